/*
 * Checks the once-only flags: a SaidOnce answers true on its first first() call and false after
 * that, until forget_said_once() makes it answer true once more. SaidOncePerKey keeps that answer
 * separately for each key string. The race test checks that exactly one of many concurrent calls
 * wins.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/said_once.hpp"

namespace qx::log {
namespace {

TEST(SaidOnce, FirstCallOnlyUntilForgotten) {
    SaidOnce flag;
    EXPECT_TRUE(flag.first());
    EXPECT_FALSE(flag.first());
    forget_said_once();
    EXPECT_TRUE(flag.first()) << "said again after the process forgot";
    EXPECT_FALSE(flag.first());
}

TEST(SaidOnce, OneOfManyRacingThreadsSaysIt) {
    SaidOnce flag;
    std::atomic<int> said{0};
    {
        // The jthreads join when this vector leaves the inner scope, so all 800 calls have
        // finished before said is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                for (int k = 0; k < 100; ++k) said += flag.first() ? 1 : 0;
            });
    }
    EXPECT_EQ(said.load(), 1);
}

TEST(SaidOncePerKey, EachKeyOnceUntilForgotten) {
    SaidOncePerKey flags;
    struct Step {
        const char* key;
        bool forget_first;
        bool said;
    };
    const Step steps[] = {
        {"/dev/ttyUSB0", false, true}, {"/dev/ttyUSB0", false, false}, {"/dev/ttyACM0", false, true},
        {"/dev/ttyUSB0", true, true},  {"/dev/ttyACM0", false, true},  {"/dev/ttyACM0", false, false},
    };
    for (const auto& s : steps) {
        if (s.forget_first) forget_said_once();
        EXPECT_EQ(flags.first(s.key), s.said) << s.key;
    }
}

}  // namespace
}  // namespace qx::log
