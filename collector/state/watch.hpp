// A single-value broadcast channel: it keeps the latest value and a version;
// every receiver can wait for a version newer than the one it has seen, or
// be called on the publishing thread after each publish (set before any).
// Intermediate values may be skipped; the latest is never missed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.hpp"
#include "core/sync.hpp"

namespace qx::collector {

template <typename T>
class Watch {
public:
    explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

    // Replaces the value and wakes every waiting receiver.
    void publish(T value) {
        {
            MutexLock g(mu_);
            value_ = std::move(value);
            ++version_;
        }
        cv_.notify_all();
        if (listener_) listener_();
    }

    // Publishes `value` only when it differs from the held one, comparing
    // under the lock; returns whether it published. An equal value leaves
    // the version alone, so no receiver wakes.
    bool publish_if_changed(T value) {
        {
            MutexLock g(mu_);
            if (value_ == value) return false;
            value_ = std::move(value);
            ++version_;
        }
        cv_.notify_all();
        if (listener_) listener_();
        return true;
    }

    // Calls `f` after each publish from now on, on the publishing thread,
    // outside the lock; `f` reads current() for the latest value. Set once,
    // before anything publishes concurrently.
    void listen(std::function<void()> f) { listener_ = std::move(f); }

    // The version a new receiver starts from: publishes before this call are
    // not changes to it.
    uint64_t subscribe() const {
        MutexLock g(mu_);
        return version_;
    }

    // The current value and its version.
    std::pair<T, uint64_t> current() const {
        MutexLock g(mu_);
        return {value_, version_};
    }

    // Waits for a version newer than `seen`; the new value and version, or
    // nothing on deadline or stop.
    std::optional<std::pair<T, uint64_t>> wait_newer(uint64_t seen, std::stop_token stop,
                                                     SteadyClock::time_point deadline,
                                                     const SteadyClock& clock = system_steady_clock()) {
        MutexLock lk(mu_);
        if (!clock.wait_until(cv_, lk.waitable(), stop, deadline, [&]() QX_REQUIRES(mu_) { return version_ != seen; }))
            return std::nullopt;
        return std::pair<T, uint64_t>{value_, version_};
    }

private:
    mutable Mutex mu_;
    std::condition_variable_any cv_;
    T value_ QX_GUARDED_BY(mu_);
    uint64_t version_ QX_GUARDED_BY(mu_) = 0;
    std::function<void()> listener_;
};

}  // namespace qx::collector
