// The daemon's one store connection behind its lock, and what becomes of a
// store found damaged while in use: the first use that leaves the connection
// saying so (StoreConnection::damage) hands it, still under the lock, to the
// renewal the daemon set, once the damage is confirmed, so that every
// task's next use finds a whole store.
// Damage that SQLite does not call so shows as failures of another name
// (StoreConnection::unexplained_failures): a use that leaves any behind
// hands the connection to the check the daemon set, which looks at the
// store's pages off the lock and reports what it found (damage_found).
// So does damage SQLite said but no check confirmed yet
// (StoreConnection::damage_confirmed): the check confirms it before the
// renewal is given the store (store_care/store_confirm.hpp), and may put a
// connection to the same store, opened again, in its place.
// A renewal that could not start a new store leaves the connection closed;
// each later use hands it to the renewal again as it takes the lock, which
// starts the new store when it is time to try.
//
// Thread contract: any thread may take the lock; set_renewal and set_check
// are called once, before the tasks that use the store are started. The
// renewal runs on the thread whose use found the damage, or on the thread
// that reports a check's finding, under the lock, when that use lets go, or
// on the thread taking the lock of a closed connection; the check is called
// where a use lets go, before the renewal. The cell's own fields are
// guarded by the lock (QX_GUARDED_BY); state that a check keeps under the
// store's lock names it by mutex() (store_care/store_check.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/store/sql.hpp"
#include "core/sync.hpp"

namespace qx::collector {

class StoreCell {
public:
    // Given the damaged connection, under the lock; it leaves a connection
    // in its place (a new store's, or the old one when it could not).
    using Renewal = std::function<void(StoreConnection&)>;
    // Given a connection with unexplained failures, under the lock, and the
    // number of the store it belongs to (one more after each renewal), to
    // hand to damage_found with what a check finds.
    using Check = std::function<void(StoreConnection&, uint64_t store_number)>;

    class Handle {
    public:
        Handle(Handle&&) = delete;
        Handle& operator=(Handle&&) = delete;
        ~Handle() {
            cell_->mu_.assert_held();  // by lock_, until this ends
            // Damage SQLite said, not yet confirmed, goes to the check as
            // failures without a cause do; without a check, it is renewed.
            const bool reported = value_->damage() && !value_->damage_confirmed();
            if (cell_->check_ && (reported || (!value_->damage() && value_->unexplained_failures() > 0)))
                cell_->check_(*value_, cell_->store_number_);
            if (value_->damage() && (value_->damage_confirmed() || !cell_->check_) && cell_->renewal_) {
                cell_->renewal_(*value_);
                ++cell_->store_number_;
            }
        }
        StoreConnection& operator*() const { return *value_; }
        // The number of the store held (one more after each renewal).
        uint64_t store_number() const {
            cell_->mu_.assert_held();
            return cell_->store_number_;
        }
        StoreConnection* operator->() const { return value_; }

    private:
        friend class StoreCell;
        Handle(StoreCell& cell) : lock_(cell.mu_), cell_(&cell), value_(&cell.value_) {
            cell_->mu_.assert_held();
            if (!value_->is_open() && cell_->renewal_) {
                cell_->renewal_(*value_);
                if (value_->is_open()) ++cell_->store_number_;
            }
        }
        std::unique_lock<Mutex> lock_;
        StoreCell* cell_;
        StoreConnection* value_;
    };

    // The check goes first, with the lock let go, so that a check still
    // running reports to nothing but its own state, which waits for it.
    ~StoreCell() {
        Check check;
        {
            MutexLock g(mu_);
            check.swap(check_);
        }
    }

    Handle lock() { return Handle(*this); }
    void set_renewal(Renewal renewal) {
        MutexLock g(mu_);
        renewal_ = std::move(renewal);
    }
    void set_check(Check check) {
        MutexLock g(mu_);
        check_ = std::move(check);
    }
    // What a check of store `store_number` found: noted on the connection
    // when the cell still holds that store, and renewed as the lock is let
    // go, on the calling thread.
    void damage_found(uint64_t store_number, Error damage) {
        auto handle = lock();
        mu_.assert_held();  // by the handle
        if (store_number == store_number_) handle->note_damage_found(std::move(damage));
    }
    // The store's lock, for naming in what is guarded by it and what is
    // called with it held (QX_GUARDED_BY, QX_REQUIRES): a const lock, not to
    // be taken but through lock().
    const Mutex& mutex() const QX_RETURN_CAPABILITY(mu_) { return mu_; }

private:
    Mutex mu_;
    StoreConnection value_ QX_GUARDED_BY(mu_);
    Renewal renewal_ QX_GUARDED_BY(mu_);
    uint64_t store_number_ QX_GUARDED_BY(mu_) = 0;
    Check check_ QX_GUARDED_BY(mu_);
};

}  // namespace qx::collector
