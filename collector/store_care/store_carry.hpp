// The care's worker (run_store_care), and the carry it steps: the carry
// goes through what a renewal began in the new store (store_salvage.hpp,
// begin_carry_into_new_store; row_carry.hpp) in steps of about
// kCarryStep, each under the store's lock, letting it go
// for kCarryPause between them, so that the collection, the beat sender and
// the pages take the store between any two steps; every table is served in
// turn, newest rows first, until every row that still reads in the copy is
// in the new store. A carry recorded in the store at start (a process's end
// cut it short, or the move it follows was finished at start) goes on from
// its last step.
//
// While it runs, `status` (status.json's store notice: StoreNotice, written
// through the daemon's StatusWrite) says that a carry is under way and how
// far it is. The rows of the configured domains it carries are noted in
// StoreContext::carried_unshipped, for the beat sender to ship their
// summaries. At its end one line says what it carried, what it lost and
// when it finished, and the new store's write-ahead log is merged and cut
// back.
//
// Thread contract: StoreCarry is used by one thread, the care's worker
// (run_store_care); it takes the store's lock for each step and holds
// nothing between steps.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "collector/store_care/store_context.hpp"
#include "core/clock.hpp"
#include "core/secret.hpp"
#include "collector/store_care/row_carry.hpp"

namespace qx::collector {

inline constexpr std::chrono::milliseconds kCarryStep{50};
inline constexpr std::chrono::milliseconds kCarryPause{20};
// How long the worker waits, when no carry is under way, before it looks
// for one again, or after a step that failed: a renewal, and a use of the
// store that leaves work for the care (a closed store to try again among
// it), wake it at once.
inline constexpr std::chrono::seconds kCarryIdle{30};

class StoreCarry {
public:
    StoreCarry(StoreContext& store, StatusWrite write_status, std::shared_ptr<const SecretString> key,
               const WallClock& wall = system_wall_clock(), const SteadyClock& steady = system_steady_clock(),
               SteadyClock::duration step = kCarryStep);

    // Under the store's lock once: takes up the carry the store records
    // when none is held, and makes one step of it. True while a carry is
    // under way after it; false when none is (or the step failed: the
    // carry is taken up again from its record later).
    bool step();

private:
    void publish(bool now);

    StoreContext& store_;
    StatusWrite write_status_;
    std::shared_ptr<const SecretString> key_;
    const WallClock& wall_;
    const SteadyClock& steady_;
    SteadyClock::duration step_;
    std::optional<RowCarry> carry_;
    uint64_t store_number_ = 0;
    SteadyClock::time_point published_{};
};

// From here on, what a use of the store leaves for its care (the check,
// the renewal, a new store or a move tried again) only wakes the care's
// worker (StoreCell::set_worker); called before the tasks that use the
// store start, with the worker started beside them.
void hand_store_care_to_worker(StoreContext& store);

// The care's worker, the daemon's task for the store's care: at each turn
// tends the store (what the uses left for the care, run on this thread:
// store_cell.hpp) and steps the carry while one is under way,
// kCarryPause apart; else waits for store.care_wakeup, at most kCarryIdle.
// Ends when `stop` is requested.
void run_store_care(std::stop_token stop, StoreContext& store, StatusWrite write_status,
                    std::shared_ptr<const SecretString> key);

}  // namespace qx::collector
