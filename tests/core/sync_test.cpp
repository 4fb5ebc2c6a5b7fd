#include "core/sync.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_child.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(Notify, PermitIsRememberedOnce) {
    Notify n;
    std::stop_source ss;
    n.notify_one();
    EXPECT_TRUE(n.wait_for(ss.get_token(), 0ms));
    EXPECT_FALSE(n.wait_for(ss.get_token(), 10ms));
}

TEST(Notify, NotifyWaitersLeavesNothingBehind) {
    Notify n;
    std::stop_source ss;
    n.notify_waiters();
    EXPECT_FALSE(n.wait_for(ss.get_token(), 10ms));
    std::atomic<bool> woke{false};
    std::jthread t([&](std::stop_token st) { woke = n.wait_for(st, 60s); });
    while (!woke) {
        n.notify_waiters();
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    EXPECT_TRUE(woke);
}

TEST(Notify, StopEndsWait) {
    Notify n;
    std::jthread t([&](std::stop_token st) { EXPECT_FALSE(n.wait_for(st, 60s)); });
    t.request_stop();
}

TEST(Latch, StaysRaised) {
    Latch l;
    std::stop_source ss;
    EXPECT_FALSE(l.wait_for(ss.get_token(), 1ms));
    l.raise();
    EXPECT_TRUE(l.wait_for(ss.get_token(), 0ms));
    EXPECT_TRUE(l.wait_for(ss.get_token(), 0ms));
    EXPECT_TRUE(l.is_raised());
}

TEST(BoundedQueue, CapacityDropOldestAndClose) {
    BoundedQueue<int> q(3);
    std::stop_source ss;
    EXPECT_TRUE(q.try_push(1));
    EXPECT_TRUE(q.try_push(2));
    EXPECT_TRUE(q.try_push(3));
    EXPECT_FALSE(q.try_push(4));
    size_t dropped = 0;
    EXPECT_TRUE(q.push_drop_oldest(4, &dropped));
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(q.drain(), (std::vector<int>{2, 3, 4}));
    EXPECT_FALSE(q.pop_until(ss.get_token(), SteadyClock::time_point{}).has_value());
    q.try_push(5);
    q.close();
    EXPECT_FALSE(q.try_push(6));
    EXPECT_EQ(q.pop_until(ss.get_token(), system_steady_clock().now() + 1s), 5);
    EXPECT_FALSE(q.pop_until(ss.get_token(), system_steady_clock().now() + 1s).has_value());
}

TEST(BoundedQueue, PushWaitsForRoom) {
    BoundedQueue<int> q(1);
    std::stop_source ss;
    ASSERT_TRUE(q.try_push(1));
    EXPECT_FALSE(q.push_until(2, ss.get_token(), system_steady_clock().now() + 5ms));
    std::jthread consumer([&] {
        std::this_thread::sleep_for(5ms);
        q.try_pop();
    });
    EXPECT_TRUE(q.push_until(2, ss.get_token(), system_steady_clock().now() + 60s));
}

// Waits, generously for a loaded machine, until a wait on `clock` has begun:
// a move before it would be taken as the sleep's start.
bool wait_for_a_waiter(const ManualClock& clock) {
    return test::eventually([&] { return clock.waiters() > 0; }, 60s);
}

TEST(ManualClock, SleepEndsWhenClockMoves) {
    ManualClock clock;
    std::atomic<bool> done{false};
    std::jthread t([&](std::stop_token st) {
        EXPECT_TRUE(sleep_for(st, 10s, clock));
        done = true;
    });
    ASSERT_TRUE(wait_for_a_waiter(clock)) << "the sleep did not wait on the clock within 60 s";
    EXPECT_FALSE(done);
    clock.advance(9s);
    EXPECT_TRUE(test::waiter_caught_up(clock)) << "the sleep did not go on waiting after the move";
    EXPECT_FALSE(done);
    clock.advance(1s);
    t.join();
    EXPECT_TRUE(done);
}

TEST(ManualClock, StopEndsSleep) {
    ManualClock clock;
    std::jthread t([&](std::stop_token st) { EXPECT_FALSE(sleep_for(st, 10s, clock)); });
    t.request_stop();
}

TEST(ManualClock, WallCanGoBackSteadyCannot) {
    ManualClock clock(1000);
    auto s0 = clock.now();
    clock.set_wall_ms(10);
    EXPECT_EQ(clock.now_ms(), 10);
    EXPECT_EQ(clock.now(), s0);
    clock.advance(5ms);
    EXPECT_EQ(clock.now_ms(), 15);
    EXPECT_EQ(clock.now() - s0, 5ms);
}

// A thread that still waits on the real clocks while the process exits (a log
// worker, a detached watcher) reads them after static destruction has begun.
// Sanitizer builds report a destroyed clock there.
TEST(SystemClocks, OutliveTheExitOfTheProcess) {
    auto r = test::run_child([] {
        static std::atomic<bool> started{false};
        std::thread([] {
            Latch never;
            std::stop_source ss;
            for (;;) {
                (void)system_wall_clock().now_ms();
                (void)never.wait_for(ss.get_token(), 1ms);
                started = true;
            }
        }).detach();
        while (!started) std::this_thread::yield();
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qx
