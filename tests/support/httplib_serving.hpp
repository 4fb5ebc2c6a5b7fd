// A bound test server's loop on a thread of its own. The library's stop()
// only ends a loop already running: a server stopped before its thread got
// as far as its loop would run on, and joining it would never return. So
// the thread is handed back once the loop runs.
#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace qx::test {

inline std::thread serve_bound(httplib::Server& server) {
    std::thread serving([&server] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            server.stop();  // in case it starts after all
            serving.detach();
            throw std::runtime_error("test server: its loop did not start within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return serving;
}

}  // namespace qx::test
