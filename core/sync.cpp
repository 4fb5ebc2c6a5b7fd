#include "core/sync.hpp"

namespace qx {

void Notify::notify_one() {
    {
        std::lock_guard g(mu_);
        permit_ = true;
    }
    cv_.notify_one();
}

void Notify::notify_waiters() {
    {
        std::lock_guard g(mu_);
        ++epoch_;
    }
    cv_.notify_all();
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
    }
    cv_.notify_all();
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

}  // namespace qx
