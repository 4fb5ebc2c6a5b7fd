// A value behind a lock of its own: the only way to reach it is through a
// handle that holds the lock.
#pragma once

#include <mutex>
#include <utility>

namespace qx::collector {

template <typename T>
class Guarded {
public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Handle {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Guarded;
        Handle(std::mutex& mu, T& v) : lock_(mu), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Handle lock() { return Handle(mu_, value_); }

private:
    std::mutex mu_;
    T value_;
};

}  // namespace qx::collector
