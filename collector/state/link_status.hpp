// The fleet link's shared state and the acknowledgement cursor cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qx::collector {

// Shared by the stream session, the status writer and the reconnect loop.
struct LinkStatus {
    // Unix ms of the last acknowledgement received; 0 means none yet.
    std::atomic<int64_t> last_ack_ms{0};
    // Sessions that ended after the stream had been open.
    std::atomic<uint64_t> reconnects{0};
    // The stream to the fleet server is open.
    std::atomic<bool> connected{false};

    // What became of a store found damaged in this run (daemon/store_renewal.hpp),
    // published beside the link's state; empty when nothing happened.
    void set_store_notice(std::string text) {
        std::lock_guard g(notice_mu_);
        store_notice_ = std::move(text);
    }
    std::string store_notice() const {
        std::lock_guard g(notice_mu_);
        return store_notice_;
    }

private:
    mutable std::mutex notice_mu_;
    std::string store_notice_;
};

// A cursor cell that only grows; shared on its own so that holders need not
// keep the whole daemon state.
using CursorCell = std::shared_ptr<std::atomic<int64_t>>;

inline CursorCell make_cursor_cell() { return std::make_shared<std::atomic<int64_t>>(0); }

// Atomic maximum: raises `cell` to `value` unless it already holds as much.
// Returns the previous value.
template <typename T>
T raise_to(std::atomic<T>& cell, T value) {
    T cur = cell.load(std::memory_order_relaxed);
    while (cur < value && !cell.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
    }
    return cur;
}

}  // namespace qx::collector
