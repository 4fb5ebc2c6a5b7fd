// The tests' one wait for a condition: `ready` asked again every 10 ms
// until it holds or the time runs out. Runs on the calling thread; `ready`
// must be safe to call from it.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace qx::test
