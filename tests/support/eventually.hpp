// The tests' one wait for a condition: `ready` asked again every 10 ms
// until it holds or the time runs out; and the condition a test waits for
// after moving a manual clock. Runs on the calling thread; `ready` must be
// safe to call from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/clock.hpp"

namespace qx::test {

template <typename F>
bool eventually(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether the one wait in progress on `clock` has looked at it since this
// call (after the test's last move of it), and finished what that led to
// where the waiter waits again after its work (a loop's pass, a tick and
// its line): two more comparisons of the clock with the wait's deadline. A
// test that shows a move did not end the wait looks at the work after this.
inline bool waiter_caught_up(const ManualClock& clock, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const uint64_t seen = clock.deadline_checks();
    return eventually([&] { return clock.deadline_checks() >= seen + 2; }, timeout);
}

}  // namespace qx::test
