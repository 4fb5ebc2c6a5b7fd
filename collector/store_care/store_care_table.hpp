// Where the care of the daemon's store stands, and the one table of the
// moves it may make: a policy over plain data, with no I/O. The store cell
// (store_cell.hpp) holds the one phase; the check, the renewal and the
// carry (store_care.hpp tells their order) move it
// only through CareStates::go, which takes a move the table allows and
// refuses any other, said as a fault in an ERROR line, the phase kept.
//
// Thread contract: none of its own; the phase is read and moved under the
// store's lock (StoreCell::mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qx::collector {

enum class CarePhase : uint8_t {
    in_service,             // the store takes readings; nothing is done to it
    failing_io,             // a call met the card failing for longer than the store waits
    checking,               // its pages are checked, or damage SQLite said is confirmed
    mending,                // damage confirmed: indexes built again where it lies in them alone
    moving,                 // moved aside, with its -wal and -shm, and a new store started
    waiting_to_move,        // the move failed: tried again, confirmed again first
    waiting_for_new_store,  // moved aside, and no new store could be started yet
    carrying,               // in service, what still reads of the copy carried into it in steps
};

std::string_view care_phase_name(CarePhase phase);

// One allowed move, and why it is made.
struct CareMove {
    CarePhase from;
    CarePhase to;
    std::string_view why;
};

// Every move the care may make.
std::span<const CareMove> care_moves();
// The move from `from` to `to` when the table allows it.
std::optional<CareMove> care_move(CarePhase from, CarePhase to);

// The care's phase, moved only as the table allows.
class CareStates {
public:
    explicit CareStates(CarePhase start = CarePhase::in_service) : phase_(start) {}
    CarePhase phase() const { return phase_; }
    // Moves to `to` when the table allows it from the phase held (true);
    // else logs the refused move as a fault and keeps the phase (false).
    // Going to the phase held already is no move, and true.
    bool go(CarePhase to);
    // Whether the store is out of service, waiting for a move or a new
    // store (its uses fail as a store not open meanwhile).
    bool waiting() const {
        return phase_ == CarePhase::waiting_to_move || phase_ == CarePhase::waiting_for_new_store;
    }

private:
    CarePhase phase_;
};

}  // namespace qx::collector
