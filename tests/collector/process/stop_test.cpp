#include "collector/process/stop.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/log/logging.hpp"
#include "tests/support/log_child.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// A stop signal before the watcher is armed ends the process as if nothing
// watched it; once armed, it is announced and the process exits with 0.
TEST(StopWatcher, DefaultActionUntilArmedThenAnnouncedStop) {
    struct Case {
        const char* name;
        int sig;
        bool armed;
        int expect_signal;  // 0: exited normally
    } cases[] = {
        {"SIGTERM before arming", SIGTERM, false, SIGTERM},
        {"SIGINT before arming", SIGINT, false, SIGINT},
        {"SIGTERM once armed", SIGTERM, true, 0},
        {"SIGINT once armed", SIGINT, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        auto r = test::run_child([&] {
            // First, as in the daemon: every later thread inherits the mask.
            if (!start_stop_watcher()) return 10;
            log::init_logging({.filter = "info", .dir = std::nullopt, .format = log::LogFormat::Json});
            if (c.armed) watch_for_stop();
            ::kill(::getpid(), c.sig);
            // Reached only if the signal did not end the process.
            std::this_thread::sleep_for(60s);
            return 11;
        });
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.signal, c.expect_signal) << r.err;
        const bool announced = r.err.find("\"Stop requested - announcing to the fleet\"") != std::string::npos;
        EXPECT_EQ(announced, c.armed) << r.err;
        if (c.armed) {
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_NE(r.err.find("\"event\":\"collector.stopping\""), std::string::npos) << r.err;
            EXPECT_GE(took, 800ms);
        }
        // Far below the child's 60 s: the signal, not the sleep, ended it
        // (wide, for a loaded machine).
        EXPECT_LT(took, 30s) << "the child ran for " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
    }
}

// A stop while a few steps are held (a damaged store's renames) waits past
// its 800 ms for them, saying what it waits for; steps never let go are
// left for the next start, and the log says that too.
TEST(StopWatcher, AStopWaitsForHeldStepsOrSaysItLeftThem) {
    const struct {
        const char* name;
        bool let_go;
    } cases[] = {{"let go while the stop waits", true}, {"never let go", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = test::run_child([&] {
            if (!start_stop_watcher()) return 10;
            log::init_logging({.filter = "info", .dir = std::nullopt, .format = log::LogFormat::Json});
            watch_for_stop();
            auto hold = std::make_unique<StopHold>("the move aside of the damaged store /data/collector.db");
            ::kill(::getpid(), SIGTERM);
            // Let go once the stop says it waits (in this process's
            // standard error, a file).
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (c.let_go && hold && std::chrono::steady_clock::now() < deadline) {
                auto err = fs::read_file("/proc/self/fd/2");
                if (err && err->find("collector.stop_waiting") != std::string::npos) hold.reset();
                else std::this_thread::sleep_for(10ms);
            }
            // Reached only if the stop did not end the process.
            std::this_thread::sleep_for(60s);
            return 11;
        });
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("\"The stop came during the move aside of the damaged store /data/collector.db: "
                             "waiting for it to finish before stopping\""),
                  std::string::npos)
            << r.err;
        const bool left = r.err.find("\"Stopping with the move aside of the damaged store /data/collector.db "
                                     "unfinished: its files are left as they are, and the next start finishes "
                                     "it\"") != std::string::npos;
        EXPECT_EQ(left, !c.let_go) << r.err;
    }
}

}  // namespace
}  // namespace qx::collector
