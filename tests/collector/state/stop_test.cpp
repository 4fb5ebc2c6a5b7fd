#include "collector/state/stop.hpp"

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qx::collector
