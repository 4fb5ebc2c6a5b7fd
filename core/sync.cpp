/*
 * Implements the waiting primitives declared in the header, each pairing a Mutex-guarded flag or
 * counter with a condition variable waited on through the injectable clock. Notify and Latch keep
 * lists of attached Wakeup objects and poke each one whenever they are signalled, so one thread
 * can wait on a single Wakeup for several signals at once.
 */
#include "core/sync.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qx {

namespace {

void remove_wakeup(std::vector<Wakeup*>& list, Wakeup* w) {
    list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

}  // namespace

void Wakeup::poke() {
    {
        MutexLock g(mu_);
        poked_ = true;
    }
    // poked_ is set under the lock and the notify follows its release, so a waiter that checks
    // poked_ under the same lock cannot miss the poke.
    cv_.notify_all();
}

bool Wakeup::wait_until(std::stop_token stop, SteadyClock::time_point deadline, const SteadyClock& clock) {
    MutexLock lk(mu_);
    const bool woken = clock.wait_until(cv_, lk.waitable(), stop, deadline, [&]() QX_REQUIRES(mu_) { return poked_; });
    // Cleared after every return, woken or not, so the poke is consumed and the next wait needs a
    // new one.
    poked_ = false;
    return woken;
}

void Notify::notify_one() {
    {
        MutexLock g(mu_);
        permit_ = true;
        // Pokes are made with this lock held, so a Wakeup's lock is taken inside the signal's
        // lock.
        for (Wakeup* w : wakeups_) w->poke();
    }
    cv_.notify_one();
}

void Notify::notify_waiters() {
    {
        MutexLock g(mu_);
        // Waiters compare epoch_ with the value they started with, so only those already waiting
        // see the change, and no permit remains for later waits.
        ++epoch_;
        for (Wakeup* w : wakeups_) w->poke();
    }
    cv_.notify_all();
}

bool Notify::try_take() {
    MutexLock g(mu_);
    return std::exchange(permit_, false);
}

void Notify::attach(Wakeup* w) {
    MutexLock g(mu_);
    wakeups_.push_back(w);
    // A permit pending before attaching pokes the Wakeup at once, so a waiter that attaches after
    // notify_one still wakes.
    if (permit_) w->poke();
}

void Notify::detach(Wakeup* w) {
    MutexLock g(mu_);
    remove_wakeup(wakeups_, w);
}

bool Notify::wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                        const SteadyClock& clock) {
    MutexLock lk(mu_);
    const uint64_t start = epoch_;
    bool woken = clock.wait_until(cv_, lk.waitable(), stop, deadline,
                                  [&]() QX_REQUIRES(mu_) { return permit_ || epoch_ != start; });
    // Only a permit is consumed here; a waiter woken by the epoch leaves any pending permit for
    // the next wait.
    if (woken && permit_) permit_ = false;
    return woken;
}

void Latch::raise() {
    {
        MutexLock g(mu_);
        raised_ = true;
        for (Wakeup* w : wakeups_) w->poke();
    }
    cv_.notify_all();
}

void Latch::attach(Wakeup* w) {
    MutexLock g(mu_);
    wakeups_.push_back(w);
    if (raised_) w->poke();
}

void Latch::detach(Wakeup* w) {
    MutexLock g(mu_);
    remove_wakeup(wakeups_, w);
}

bool Latch::is_raised() const {
    MutexLock g(mu_);
    return raised_;
}

bool Latch::wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                       const SteadyClock& clock) {
    MutexLock lk(mu_);
    return clock.wait_until(cv_, lk.waitable(), stop, deadline, [&]() QX_REQUIRES(mu_) { return raised_; });
}

bool sleep_until(std::stop_token stop, SteadyClock::time_point deadline, const SteadyClock& clock) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Nothing notifies this local condition variable and the predicate is always false, so the
    // wait ends only at the deadline or on stop. The result is therefore read from the token, not
    // from the wait.
    clock.wait_until(cv, lk, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

void name_this_thread(const char* name) {
    char shown[16] = {};
    // Linux takes thread names of at most 15 bytes plus the terminator and refuses longer ones, so
    // the name is cut to fit; a failure is ignored.
    std::strncpy(shown, name, sizeof shown - 1);
    (void)::pthread_setname_np(::pthread_self(), shown);
}

}  // namespace qx
