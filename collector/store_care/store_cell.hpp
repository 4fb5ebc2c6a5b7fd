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
// The cell holds the one phase of the store's care (store_care_table.hpp),
// which the check, the renewal and the carry move under the lock.
//
// Thread contract: any thread may take the lock; set_renewal, set_check and
// set_worker are called once, before the tasks that use the store are
// started. With a worker set (the daemon's, store_care/store_carry.hpp), a
// use that leaves something for the care to do only wakes it: the check
// and the renewal run on the worker's thread, in tend(), under the lock,
// and the use returns without waiting for them. Without one (a command, a
// test of a step alone), they run under the lock on the thread whose use
// lets go, or that takes the lock of a closed connection. The cell's own
// fields are guarded by the lock (QX_GUARDED_BY); state that a check keeps
// under the store's lock names it by mutex() (store_care/store_check.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "collector/store_care/store_care_table.hpp"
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
            if (!cell_->wake_ || tending_) cell_->tend_held(*value_);
            else if (cell_->wanted(*value_)) cell_->wake_();
        }
        StoreConnection& operator*() const { return *value_; }
        // The number of the store held (one more after each renewal).
        uint64_t store_number() const {
            cell_->mu_.assert_held();
            return cell_->store_number_;
        }
        // The phase of the store's care, moved only as its table allows.
        CareStates& care() const {
            cell_->mu_.assert_held();
            return cell_->care_;
        }
        StoreConnection* operator->() const { return value_; }

    private:
        friend class StoreCell;
        Handle(StoreCell& cell, bool tending = false)
            : lock_(cell.mu_), cell_(&cell), value_(&cell.value_), tending_(tending) {
            cell_->mu_.assert_held();
            if (value_->is_open() || !cell_->renewal_) return;
            if (cell_->wake_ && !tending_) {
                cell_->wake_();
                return;
            }
            cell_->renewal_(*value_);
            if (value_->is_open()) ++cell_->store_number_;
        }
        std::unique_lock<Mutex> lock_;
        StoreCell* cell_;
        StoreConnection* value_;
        bool tending_;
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
    // Hands the care's work to a worker: `wake` is called, under the lock,
    // where a use leaves work for it; the worker then calls tend().
    void set_worker(std::function<void()> wake) {
        MutexLock g(mu_);
        wake_ = std::move(wake);
    }
    // The lock as the care's worker takes it: a store out of service is
    // tried again as it is taken, and what the uses left (the check, the
    // renewal) runs as it is let go, on the calling thread, the worker's.
    Handle care_lock() { return Handle(*this, true); }
    // The worker's turn: the care's lock taken and let go.
    void tend() { (void)care_lock(); }
    // What a check of store `store_number` found: noted on the connection
    // when the cell still holds that store, and renewed as the lock is let
    // go, on the calling thread.
    void damage_found(uint64_t store_number, Error damage) {
        auto handle = lock();
        mu_.assert_held();  // by the handle
        if (store_number == store_number_) handle->note_damage_found(std::move(damage));
        else if (care_.phase() == CarePhase::checking) care_.go(CarePhase::in_service);
    }
    // The phase of the store's care, for the steps the cell runs under its
    // lock (the check, the renewal): taken only with the lock held.
    CareStates& care_held() QX_REQUIRES(mu_) {
        mu_.assert_held();
        return care_;
    }
    // What a check of store `store_number` found whole (or could not
    // tell): the care goes back into service from its check.
    void check_ended(uint64_t store_number) {
        auto handle = lock();
        mu_.assert_held();  // by the handle
        if (store_number == store_number_ && care_.phase() == CarePhase::checking) care_.go(CarePhase::in_service);
    }
    // The store's lock, for naming in what is guarded by it and what is
    // called with it held (QX_GUARDED_BY, QX_REQUIRES): a const lock, not to
    // be taken but through lock().
    const Mutex& mutex() const QX_RETURN_CAPABILITY(mu_) { return mu_; }

private:
    // Whether a connection left as `conn` is holds work for the care: damage
    // SQLite said, not yet confirmed, or failures without a cause, for the
    // check; damage confirmed (or said, without a check), for the renewal.
    bool wanted(const StoreConnection& conn) const QX_REQUIRES(mu_) {
        const bool reported = conn.damage() && !conn.damage_confirmed();
        if (check_ && (reported || (!conn.damage() && conn.unexplained_failures() > 0))) return true;
        return conn.damage() && (conn.damage_confirmed() || !check_) && renewal_;
    }
    // Damage SQLite said, not yet confirmed, goes to the check as failures
    // without a cause do; without a check, it is renewed.
    void tend_held(StoreConnection& conn) QX_REQUIRES(mu_) {
        const bool reported = conn.damage() && !conn.damage_confirmed();
        if (check_ && (reported || (!conn.damage() && conn.unexplained_failures() > 0))) check_(conn, store_number_);
        if (conn.damage() && (conn.damage_confirmed() || !check_) && renewal_) {
            renewal_(conn);
            ++store_number_;
        }
    }

    Mutex mu_;
    StoreConnection value_ QX_GUARDED_BY(mu_);
    Renewal renewal_ QX_GUARDED_BY(mu_);
    uint64_t store_number_ QX_GUARDED_BY(mu_) = 0;
    Check check_ QX_GUARDED_BY(mu_);
    std::function<void()> wake_ QX_GUARDED_BY(mu_);
    CareStates care_ QX_GUARDED_BY(mu_);
};

}  // namespace qx::collector
