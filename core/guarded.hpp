// A value behind a lock of its own: the only way to reach it is through a
// handle that holds the lock.
//
// Thread contract: any thread may take a handle; the value is guarded by
// the cell's lock (QX_GUARDED_BY, checked by the compiler within the cell),
// and the handle's type is what holds a caller to it: the compiler's
// analysis does not follow a lock out of the function that returns it.
#pragma once

#include <mutex>
#include <utility>

#include "core/sync.hpp"

namespace qx {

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
        explicit Handle(Guarded& cell) : lock_(cell.mu_), value_(&cell.value_) {}
        std::unique_lock<Mutex> lock_;
        T* value_;
    };

    Handle lock() { return Handle(*this); }

private:
    Mutex mu_;
    T value_ QX_GUARDED_BY(mu_);
};

}  // namespace qx
