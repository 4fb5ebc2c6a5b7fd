/*
 * Watch keeps a latest value and a version: current gives both, and wait_newer returns the value
 * and its version only once a version past the given one is published, or nothing when the
 * deadline passes.
 */
#include "collector/state/watch.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiverSeesTheLatestValueOnce) {
    Watch<int> w(1);
    std::stop_source ss;
    auto [v0, seen] = w.current();
    EXPECT_EQ(v0, 1);
    EXPECT_FALSE(w.wait_newer(seen, ss.get_token(), std::chrono::steady_clock::now() + 5ms));
    w.publish(2);
    w.publish(3);  // the receiver skips 2 and gets the latest
    auto got = w.wait_newer(seen, ss.get_token(), std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 3);
    // Passing the version just returned makes the next wait time out, so each value is delivered
    // once.
    EXPECT_FALSE(w.wait_newer(got->second, ss.get_token(), std::chrono::steady_clock::now() + 5ms));
}

TEST(Watch, PublishWakesAWaitingReceiver) {
    Watch<int> w;
    std::optional<std::pair<int, uint64_t>> got;
    std::jthread rx([&](std::stop_token st) {
        got = w.wait_newer(0, st, std::chrono::steady_clock::now() + 10s);
    });
    // The wait checks versions, so it still returns 7 if publish comes before the receiver waits.
    std::this_thread::sleep_for(10ms);
    w.publish(7);
    rx.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 7);
}

}  // namespace
}  // namespace qx::collector
