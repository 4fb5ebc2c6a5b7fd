#include "collector/stop.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>

#include "core/log.hpp"

namespace qx::collector {

namespace {

constexpr const char* kTarget = "qx_collector";

std::atomic<bool> g_blocked{false};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

Latch& stop_signal() {
    static Latch latch;
    return latch;
}

bool block_stop_signals() {
    sigset_t set = stop_set();
    bool ok = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    g_blocked = ok;
    return ok;
}

void unblock_stop_signals() {
    sigset_t set = stop_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    g_blocked = false;
}

void watch_for_stop() {
    // The signals must be blocked in every thread; otherwise one of them
    // would take the default action and end the process unannounced.
    sigset_t set = stop_set();
    if (!g_blocked || ::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        QX_WARN(kTarget, "Could not install the SIGTERM watcher - stops will be unannounced");
        return;
    }
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) {
        unblock_stop_signals();  // a stop then ends the process unannounced
        QX_WARN(kTarget, "Could not install the SIGTERM watcher - stops will be unannounced");
        return;
    }
    QX_INFO(kTarget, "Stop requested - announcing to the fleet", {"event", "collector.stopping"});
    stop_signal().raise();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::_Exit(0);
}

}  // namespace qx::collector
