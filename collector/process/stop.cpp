#include "collector/process/stop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace {

std::atomic<bool> g_watching{false};
std::atomic<bool> g_armed{false};
// Set before g_armed, read by the watcher only once it is armed.
StopWork g_stop_work;
std::atomic<bool> g_noting{false};
// Set before g_noting, read by the watcher only once it is set.
StopWork g_stop_note;

// How much longer the end waits for a StopHold to be let go.
constexpr auto kHoldGrace = std::chrono::seconds(5);

// The held steps: at most one at a time in the daemon (they run under the
// store's lock), the last one's words kept.
struct Holds {
    Mutex mu;
    std::condition_variable released;
    int count QX_GUARDED_BY(mu) = 0;
    std::string what QX_GUARDED_BY(mu);
};

Holds& holds() {
    static Holds* h = new Holds;  // never destroyed: the watcher may use it at the process's end
    return *h;
}

// At the stop's end: waits for the held steps to be let go, up to
// kHoldGrace, saying what it waits for and what it left.
void wait_for_holds() {
    Holds& h = holds();
    MutexLock lock(h.mu);
    if (h.count == 0) return;
    const std::string what = h.what;
    QX_WARN(log::kCollectorLogTarget, "The stop came during " + what + ": waiting for it to finish before stopping",
            {"event", "collector.stop_waiting"});
    if (h.released.wait_for(lock.waitable(), kHoldGrace, [&]() QX_REQUIRES(h.mu) { return h.count == 0; })) return;
    QX_WARN(log::kCollectorLogTarget,
            "Stopping with " + what + " unfinished: its files are left as they are, and the next start "
            "finishes it",
            {"event", "collector.stop_unfinished"});
}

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
    if (g_noting) g_stop_note();
    if (!g_armed) die_by(sig);
    const auto end = std::chrono::steady_clock::now() + kStopGrace;
    QX_INFO(log::kCollectorLogTarget, "Stop requested - announcing to the fleet", {"event", "collector.stopping"});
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
    wait_for_holds();
    std::_Exit(0);
}

}  // namespace

StopHold::StopHold(std::string what) {
    Holds& h = holds();
    MutexLock lock(h.mu);
    ++h.count;
    h.what = std::move(what);
}

StopHold::~StopHold() {
    Holds& h = holds();
    {
        MutexLock lock(h.mu);
        --h.count;
    }
    h.released.notify_all();
}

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
        QX_WARN(log::kCollectorLogTarget, "Could not install the SIGTERM watcher - stops will be unannounced");
        return;
    }
    g_stop_work = std::move(work);
    g_armed = true;
}

void note_stop_signal(StopWork note) {
    g_stop_note = std::move(note);
    g_noting = true;
}

void hold_until_exit() {
    // The process ends after the stop signal, while this waits.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace qx::collector
