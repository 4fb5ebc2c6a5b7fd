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
        std::lock_guard g(mu_);
        poked_ = true;
    }
    cv_.notify_all();
}

bool Wakeup::wait_until(std::stop_token stop, SteadyClock::time_point deadline, const SteadyClock& clock) {
    std::unique_lock lk(mu_);
    const bool woken = clock.wait_until(cv_, lk, stop, deadline, [&] { return poked_; });
    poked_ = false;
    return woken;
}

void Notify::notify_one() {
    {
        std::lock_guard g(mu_);
        permit_ = true;
        for (Wakeup* w : wakeups_) w->poke();
    }
    cv_.notify_one();
}

void Notify::notify_waiters() {
    {
        std::lock_guard g(mu_);
        ++epoch_;
        for (Wakeup* w : wakeups_) w->poke();
    }
    cv_.notify_all();
}

bool Notify::try_take() {
    std::lock_guard g(mu_);
    return std::exchange(permit_, false);
}

void Notify::attach(Wakeup* w) {
    std::lock_guard g(mu_);
    wakeups_.push_back(w);
    if (permit_) w->poke();
}

void Notify::detach(Wakeup* w) {
    std::lock_guard g(mu_);
    remove_wakeup(wakeups_, w);
}

bool Notify::wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                        const SteadyClock& clock) {
    std::unique_lock lk(mu_);
    const uint64_t start = epoch_;
    bool woken = clock.wait_until(cv_, lk, stop, deadline,
                                  [&] { return permit_ || epoch_ != start; });
    if (woken && permit_) permit_ = false;
    return woken;
}

void Latch::raise() {
    {
        std::lock_guard g(mu_);
        raised_ = true;
        for (Wakeup* w : wakeups_) w->poke();
    }
    cv_.notify_all();
}

void Latch::attach(Wakeup* w) {
    std::lock_guard g(mu_);
    wakeups_.push_back(w);
    if (raised_) w->poke();
}

void Latch::detach(Wakeup* w) {
    std::lock_guard g(mu_);
    remove_wakeup(wakeups_, w);
}

bool Latch::is_raised() const {
    std::lock_guard g(mu_);
    return raised_;
}

bool Latch::wait_until(std::stop_token stop, SteadyClock::time_point deadline,
                       const SteadyClock& clock) {
    std::unique_lock lk(mu_);
    return clock.wait_until(cv_, lk, stop, deadline, [&] { return raised_; });
}

bool sleep_until(std::stop_token stop, SteadyClock::time_point deadline, const SteadyClock& clock) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    clock.wait_until(cv, lk, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

void name_this_thread(const char* name) {
    char shown[16] = {};
    std::strncpy(shown, name, sizeof shown - 1);
    (void)::pthread_setname_np(::pthread_self(), shown);
}

}  // namespace qx
