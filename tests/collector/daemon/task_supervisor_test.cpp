#include "collector/daemon/task_supervisor.hpp"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/sync.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto kBound = 500ms;

// What a task does when asked to stop.
enum class TaskKind {
    Honours,  // waits with its token and returns
    Ignores,  // waits on something else, as a call blocked in the system
};

struct TaskCase {
    std::string name;
    TaskKind kind;
};

struct StopCase {
    const char* what;
    std::vector<TaskCase> tasks;
    std::vector<std::string> joined;
    std::vector<std::string> late;
};

// Shared with a task's thread, which may outlive the test's frame when the
// supervisor lets it go.
struct Blocker {
    Latch release;
};

TEST(TaskSupervisor, AStopJoinsTheTasksThatEndAndNamesTheOnesThatDoNot) {
    const std::vector<StopCase> cases = {
        {"every task honours its token", {{"qx-a", TaskKind::Honours}, {"qx-b", TaskKind::Honours}}, {"qx-a", "qx-b"}, {}},
        {"one ignores its token", {{"qx-a", TaskKind::Honours}, {"qx-stuck", TaskKind::Ignores}, {"qx-c", TaskKind::Honours}},
         {"qx-a", "qx-c"}, {"qx-stuck"}},
        {"none honours it", {{"qx-x", TaskKind::Ignores}, {"qx-y", TaskKind::Ignores}}, {}, {"qx-x", "qx-y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture logs;
        ManualClock clock;
        auto blocker = std::make_shared<Blocker>();
        size_t ignoring = 0;
        TaskSupervisor tasks(clock);
        for (const auto& t : c.tasks) {
            if (t.kind == TaskKind::Honours) {
                // Waits on the real clock: only the token ends it.
                tasks.start(t.name, [](std::stop_token stop) { (void)sleep_for(stop, 1h); });
            } else {
                ++ignoring;
                tasks.start(t.name, [blocker](std::stop_token) {
                    (void)blocker->release.wait_for(std::stop_token{}, 1h);
                });
            }
        }
        ASSERT_TRUE(eventually([&] { return tasks.running() == c.tasks.size(); }));

        const auto deadline = clock.now() + kBound;
        auto stopping = std::async(std::launch::async, [&] { return tasks.stop_and_join(deadline); });
        if (ignoring > 0) {
            // The deadline passes only once every task that honours its
            // token has ended and the supervisor waits for the rest.
            ASSERT_TRUE(eventually([&] { return tasks.running() == ignoring && clock.waiters() > 0; }));
            EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout) << "returned before its deadline";
            clock.advance(kBound);
        }
        ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
        const TaskSupervisor::StopReport report = stopping.get();
        EXPECT_EQ(report.joined, c.joined);
        EXPECT_EQ(report.late, c.late);

        const auto said = logs.events();
        ASSERT_FALSE(said.empty());
        const test::CapturedEvent& last = said.back();
        if (c.late.empty()) {
            EXPECT_EQ(last.level, "INFO");
            EXPECT_EQ(last.field("event"), "collector.tasks_stopped");
            EXPECT_EQ(last.field("tasks"), "qx-a,qx-b");
        } else {
            EXPECT_EQ(last.level, "WARN");
            EXPECT_EQ(last.field("event"), "collector.tasks_late");
            EXPECT_EQ(last.field("late"), c.late.size() == 1 ? "qx-stuck" : "qx-x,qx-y");
        }
        // A second stop has nothing left to report.
        const auto again = tasks.stop_and_join(clock.now());
        EXPECT_TRUE(again.joined.empty());
        EXPECT_TRUE(again.late.empty());

        // The tasks let go end once what blocked them does.
        blocker->release.raise();
        EXPECT_TRUE(eventually([&] { return tasks.running() == 0; }));
    }
}

TEST(TaskSupervisor, ATaskStartedAfterTheStopGetsAStoppedToken) {
    TaskSupervisor tasks;
    (void)tasks.stop_and_join(system_steady_clock().now());
    auto saw = std::make_shared<std::promise<bool>>();
    auto seen = saw->get_future();
    tasks.start("qx-late-start", [saw](std::stop_token stop) { saw->set_value(stop.stop_requested()); });
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

}  // namespace
}  // namespace qx::collector
