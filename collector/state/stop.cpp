#include "collector/state/stop.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "collector/log_targets.hpp"
#include "core/log/log.hpp"

namespace qx::collector {

namespace {

std::atomic<bool> g_watching{false};
std::atomic<bool> g_armed{false};
// Set before g_armed, read by the watcher only once it is armed.
StopWork g_stop_work;

// The stop's whole length, from the signal to the process's end.
constexpr auto kStopGrace = std::chrono::milliseconds(800);

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A hang-up (the terminal or SSH session that started the daemon gone)
    // is a stop like the others, not an end without a word.
    sigaddset(&set, SIGHUP);
    return set;
}

// What an unwatched process does: the signal's default action, which ends it.
[[noreturn]] void die_by(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action ends the process
}

void receive_stop_signals() {
    name_this_thread("qx-stop-watch");
    sigset_t set = stop_set();
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) {
        g_watching = false;
        return;
    }
    if (!g_armed) die_by(sig);
    const auto end = std::chrono::steady_clock::now() + kStopGrace;
    QX_INFO(kCollectorLogTarget, "Stop requested - announcing to the fleet", {"event", "collector.stopping"});
    stop_signal().raise();
    if (g_stop_work) {
        try {
            std::thread([] {
                name_this_thread("qx-stop-work");
                g_stop_work();
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: the stop goes on as without work.
        }
    }
    std::this_thread::sleep_until(end);
    std::_Exit(0);
}

}  // namespace

Latch& stop_signal() {
    static Latch latch;
    return latch;
}

bool start_stop_watcher() {
    sigset_t set = stop_set();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    try {
        // Started with the signals blocked like every other thread; it takes
        // them with sigwait.
        std::thread(receive_stop_signals).detach();
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    g_watching = true;
    return true;
}

void watch_for_stop(StopWork work) {
    if (!g_watching) {
        QX_WARN(kCollectorLogTarget, "Could not install the SIGTERM watcher - stops will be unannounced");
        return;
    }
    g_stop_work = std::move(work);
    g_armed = true;
}

void hold_until_exit() {
    // The process ends 800 ms after the stop signal, while this waits.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace qx::collector
