// The process's own engine for gRPC's tasks and timers, driven directly.
#include "collector/fleet/grpc_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sanitizer.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

// What the tasks of one test record, and a wait for it with a deadline.
struct EngineLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ran;

    // Notifies under the lock: a waiter that sees the record may destroy
    // the log at once, and a task may be the last thing to touch it.
    void add(std::string what) {
        std::lock_guard g(mu);
        ran.push_back(std::move(what));
        cv.notify_all();
    }
    // Waits, 30 s at most, until `what` has run; then the whole record.
    std::vector<std::string> wait_for(const std::string& what) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 30s, [&] { return std::find(ran.begin(), ran.end(), what) != ran.end(); });
        return ran;
    }
};

std::string record_text(const std::vector<std::string>& ran) {
    std::string out;
    for (const auto& r : ran) out += r + " ";
    return out;
}

std::string this_thread_name() {
    char name[32] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class RecordingClosure final : public EventEngine::Closure {
public:
    RecordingClosure(EngineLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    void Run() override { log_.add(name_); }

private:
    EngineLog& log_;
    std::string name_;
};

TEST(GrpcEngine, RunsTasksByDueTimeThenArrivalOnOneThreadOfItsOwn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;  // negative: Run, at once
    };
    // Scheduled in this order; they run in the order of `expected`.
    const std::vector<Case> cases = {
        {"late", 300ms}, {"now-1", -1ms}, {"soon", 100ms}, {"now-2", -1ms}, {"past", -50ms}, {"soon-2", 100ms},
    };
    const std::vector<std::string> expected = {"now-1", "now-2", "past", "soon", "soon-2", "late"};

    // The engine goes first at the end: what its tasks use outlives it.
    EngineLog log;
    std::mutex threads_mu;
    std::vector<std::pair<std::thread::id, std::string>> threads;
    // Held until every task is in: a task that ran at once would otherwise
    // be ahead of tasks due before it that were not scheduled yet.
    std::mutex gate;
    auto engine = make_grpc_engine();
    std::unique_lock hold(gate);
    for (const auto& c : cases) {
        auto task = [&, name = std::string(c.name)] {
            std::lock_guard g(gate);
            {
                std::lock_guard t(threads_mu);
                threads.emplace_back(std::this_thread::get_id(), this_thread_name());
            }
            log.add(name);
        };
        if (std::string_view(c.name).starts_with("now"))
            engine->Run(std::move(task));
        else
            engine->RunAfter(c.delay, std::move(task));
    }
    hold.unlock();

    EXPECT_EQ(log.wait_for("late"), expected) << "waited 30 s for every task; ran: " << record_text(log.ran);
    std::lock_guard t(threads_mu);
    ASSERT_EQ(threads.size(), cases.size());
    for (const auto& [id, name] : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, threads.front().first) << "the tasks ran on more than one thread";
        EXPECT_EQ(name, "qx-grpc-engine");
    }
}

TEST(GrpcEngine, ADelayedTaskRunsNoEarlierThanItsDelay) {
    EngineLog log;
    auto engine = make_grpc_engine();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> ran_after_ms{-1};
    engine->RunAfter(250ms, [&] {
        ran_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count();
        log.add("delayed");
    });
    ASSERT_EQ(log.wait_for("delayed").size(), 1u) << "waited 30 s for the task due after 250 ms";
    EXPECT_GE(ran_after_ms.load(), 250);
}

TEST(GrpcEngine, CancelStopsOnlyATaskThatHasNotStarted) {
    EngineLog log;
    RecordingClosure owned(log, "owned");
    auto engine = make_grpc_engine();

    // Cancelled while due in a minute: gone, its function destroyed at once.
    auto token = std::make_shared<int>(0);
    const auto pending = engine->RunAfter(60s, [&log, token] { log.add("pending"); });
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_TRUE(engine->Cancel(pending));
    EXPECT_EQ(token.use_count(), 1) << "the cancelled task's function is still held";
    EXPECT_FALSE(engine->Cancel(pending)) << "a second cancel of the same task";

    // A closure the caller owns, cancelled before its time: not run.
    const auto owned_handle = engine->RunAfter(100ms, &owned);
    EXPECT_TRUE(engine->Cancel(owned_handle));

    // A task that has run can no longer be cancelled.
    const auto done = engine->RunAfter(1ms, [&log] { log.add("done"); });
    // Due after the cancelled ones: once it has run, they would have run too.
    engine->RunAfter(300ms, [&log] { log.add("sentinel"); });
    const auto ran = log.wait_for("sentinel");
    EXPECT_EQ(ran, (std::vector<std::string>{"done", "sentinel"})) << "waited 30 s for the sentinel task";
    EXPECT_FALSE(engine->Cancel(done));
    EXPECT_FALSE(engine->Cancel(EventEngine::TaskHandle{{987654, 0}})) << "a handle the engine never gave";
}

TEST(GrpcEngine, KnowsItsOwnThread) {
    EngineLog log;
    std::atomic<bool> inside{false};
    auto engine = make_grpc_engine();
    engine->Run([&] {
        inside = engine->IsWorkerThread();
        log.add("asked");
    });
    ASSERT_EQ(log.wait_for("asked").size(), 1u) << "waited 30 s for the task";
    EXPECT_TRUE(inside.load());
    EXPECT_FALSE(engine->IsWorkerThread());
}

TEST(GrpcEngine, AnEngineDroppedByItsOwnTaskEndsCleanly) {
    EngineLog log;
    std::shared_ptr<EventEngine> engine = make_grpc_engine();
    // The task holds the last reference and lets go of it while it runs.
    engine->RunAfter(20ms, [&log, last = engine]() mutable {
        last.reset();
        log.add("dropped");
    });
    engine.reset();
    EXPECT_EQ(log.wait_for("dropped").size(), 1u) << "waited 30 s for the task that drops the engine";
}

TEST(GrpcEngine, AnEngineDestroyedWithTasksPendingDropsThemUnrun) {
    EngineLog log;
    auto token = std::make_shared<int>(0);
    {
        auto engine = make_grpc_engine();
        engine->RunAfter(1h, [&log, token] { log.add("pending"); });
        engine->Run([&log] { log.add("first"); });
        ASSERT_EQ(log.wait_for("first").size(), 1u) << "waited 30 s for the first task";
    }
    EXPECT_EQ(token.use_count(), 1) << "the pending task's function outlived the engine";
    std::lock_guard g(log.mu);
    EXPECT_EQ(log.ran, std::vector<std::string>{"first"});
}

TEST(GrpcEngine, ATaskCancelledWhileTheThreadWaitsForItLeavesTheNextToRun) {
    // The thread waits for the only task, due in a minute; the task goes
    // while it waits, and the next one must still run. (Under
    // AddressSanitizer this also checks that the wait let go of the task's
    // entry once the entry was gone.)
    EngineLog log;
    auto engine = make_grpc_engine();
    engine->Run([&log] { log.add("started"); });
    ASSERT_EQ(log.wait_for("started").size(), 1u) << "waited 30 s for the engine's thread";
    const auto far = engine->RunAfter(60s, [&log] { log.add("far"); });
    engine->Run([&log] { log.add("queued"); });
    ASSERT_EQ(log.wait_for("queued").size(), 2u) << "waited 30 s for the task before the wait";
    // The thread is now waiting for `far`, or about to.
    EXPECT_TRUE(engine->Cancel(far));
    engine->RunAfter(1ms, [&log] { log.add("next"); });
    EXPECT_EQ(log.wait_for("next"), (std::vector<std::string>{"started", "queued", "next"}))
        << "waited 30 s for the task after the cancelled one";
}

// GCC warns that ThreadSanitizer does not follow fences: here that is the point.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
TEST(GrpcEngine, AnEngineFirstUsedByAThreadThatGotItUnseenStartsCleanly) {
    // gRPC makes an engine on the thread that first needs one and hands it to
    // its own threads through synchronisation ThreadSanitizer cannot follow;
    // the first task, which starts the engine's thread, may come from one of
    // them, through gRPC's code, which is not checked. Here a fence pair
    // hands the engine over, which it does not follow either, and the thread
    // that gets it calls it unchecked. The engine's thread must still find
    // the queue's first state ordered before its reads: under
    // ThreadSanitizer, a report ends this program.
    EngineLog log;
    std::atomic<EventEngine*> handed{nullptr};
    std::thread grpc_thread([&] {
        EventEngine* engine = nullptr;
        while ((engine = handed.load(std::memory_order_relaxed)) == nullptr) std::this_thread::yield();
        std::atomic_thread_fence(std::memory_order_acquire);
        test::run_unchecked_by_tsan([&] { engine->RunAfter(1ms, [&log] { log.add("ran"); }); });
    });
    // Made after the thread started, so that its start orders nothing of the engine.
    auto engine = make_grpc_engine();
    std::atomic_thread_fence(std::memory_order_release);
    handed.store(engine.get(), std::memory_order_relaxed);
    grpc_thread.join();
    EXPECT_EQ(log.wait_for("ran").size(), 1u) << "waited 30 s for the task";
}
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace qx::collector
