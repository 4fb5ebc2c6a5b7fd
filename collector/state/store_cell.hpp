// The daemon's one store connection behind its lock, and what becomes of a
// store found damaged while in use: the first use that leaves the connection
// saying so (StoreConnection::damage) hands it, still under the lock, to the
// renewal the daemon set, so that every task's next use finds a whole store.
// A renewal that could not start a new store leaves the connection closed;
// each later use hands it to the renewal again as it takes the lock, which
// starts the new store when it is time to try.
//
// Thread contract: any thread may take the lock; set_renewal is called once,
// before the tasks that use the store are started. The renewal runs on the
// thread whose use found the damage, under the lock, when that use lets go,
// or on the thread taking the lock of a closed connection.
#pragma once

#include <functional>
#include <mutex>

#include "core/store/sql.hpp"

namespace qx::collector {

class StoreCell {
public:
    // Given the damaged connection, under the lock; it leaves a connection
    // in its place (a new store's, or the old one when it could not).
    using Renewal = std::function<void(StoreConnection&)>;

    class Handle {
    public:
        Handle(Handle&&) = delete;
        Handle& operator=(Handle&&) = delete;
        ~Handle() {
            if (value_->damage() && cell_->renewal_) cell_->renewal_(*value_);
        }
        StoreConnection& operator*() const { return *value_; }
        StoreConnection* operator->() const { return value_; }

    private:
        friend class StoreCell;
        Handle(StoreCell& cell) : lock_(cell.mu_), cell_(&cell), value_(&cell.value_) {
            if (!value_->is_open() && cell_->renewal_) cell_->renewal_(*value_);
        }
        std::unique_lock<std::mutex> lock_;
        StoreCell* cell_;
        StoreConnection* value_;
    };

    Handle lock() { return Handle(*this); }
    void set_renewal(Renewal renewal) {
        std::lock_guard g(mu_);
        renewal_ = std::move(renewal);
    }

private:
    std::mutex mu_;
    StoreConnection value_;
    Renewal renewal_;
};

}  // namespace qx::collector
