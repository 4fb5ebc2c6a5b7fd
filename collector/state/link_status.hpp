// The fleet link's shared state and the acknowledgement cursor cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sync.hpp"

namespace qx::collector {

// Shared by the stream session, the status writer and the reconnect loop.
struct LinkStatus {
    // Unix ms of the last acknowledgement received; 0 means none yet.
    std::atomic<int64_t> last_ack_ms{0};
    // Unix ms of the last acknowledgement of a summary beat, the one that
    // moves the summary cursor; 0 means none yet.
    std::atomic<int64_t> last_summary_ack_ms{0};
    // Sessions that ended after the stream had been open.
    std::atomic<uint64_t> reconnects{0};
    // Attempts that failed to open the stream since it was last open (or
    // since the start): each is counted, not only the one that got through.
    std::atomic<uint64_t> failed_attempts{0};
    // The stream to the fleet server is open.
    std::atomic<bool> connected{false};

    // The settings the daemon runs with, published so that `status` shows
    // these rather than its own shell's: set once at start.
    struct RunSettings {
        // The domains of the sources it runs, in order.
        std::vector<std::string> sources;
        // Why its starlink source asks no dish (dish_address_unusable); none when it can.
        std::optional<std::string> dish_source_off;
    };
    void set_run_settings(RunSettings settings) {
        MutexLock g(notice_mu_);
        run_settings_ = std::move(settings);
    }
    std::optional<RunSettings> run_settings() const {
        MutexLock g(notice_mu_);
        return run_settings_;
    }

private:
    mutable Mutex notice_mu_;
    std::optional<RunSettings> run_settings_ QX_GUARDED_BY(notice_mu_);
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
