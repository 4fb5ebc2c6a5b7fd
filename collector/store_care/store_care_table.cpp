/*
 * The store care's phases and the one table of moves between them: CareStates::go looks each asked
 * move up in kMoves and changes its phase only along an entry found there. care_moves hands out
 * the whole table, and care_phase_name gives the names that logs and messages use. A move the
 * table lacks is logged as a fault of the care and leaves the phase as it was.
 */
#include "collector/store_care/store_care_table.hpp"

#include <array>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/log_targets.hpp"

namespace qx::collector {

namespace {

using P = CarePhase;

// Every (from, to) pair appears once, so care_move finds at most one reason for a move. A phase
// added must have its moves added here, or go refuses them; carrying, for one, reaches mending
// only through checking.
constexpr std::array kMoves{
    CareMove{P::in_service, P::failing_io, "a call met the card failing for longer than the store waits"},
    CareMove{P::carrying, P::failing_io, "a call met the card failing for longer than the store waits"},
    CareMove{P::failing_io, P::in_service, "the card answers again, and the store was opened again"},
    CareMove{P::in_service, P::checking, "failures without a cause, or damage SQLite said, are checked"},
    CareMove{P::carrying, P::checking, "failures without a cause, or damage SQLite said, are checked"},
    CareMove{P::failing_io, P::checking, "damage SQLite said is checked"},
    CareMove{P::checking, P::in_service, "the check found every page whole, or could not tell"},
    CareMove{P::checking, P::mending, "the check confirmed the damage"},
    CareMove{P::in_service, P::mending, "damage confirmed before the care held the store"},
    CareMove{P::mending, P::in_service, "the damage lay in indexes alone, built again: every row kept"},
    CareMove{P::mending, P::moving, "the damage lies beyond indexes: the store goes aside"},
    CareMove{P::moving, P::waiting_to_move, "the move failed, and is tried again"},
    CareMove{P::moving, P::waiting_for_new_store, "moved aside, and no new store could be started"},
    CareMove{P::moving, P::carrying, "a new store was started, and what reads of the copy is carried into it"},
    CareMove{P::moving, P::in_service, "a new store was started, with nothing of the copy to carry"},
    CareMove{P::waiting_to_move, P::checking, "a move tried again is confirmed again first"},
    CareMove{P::checking, P::waiting_to_move, "the store could not be confirmed again: the move waits"},
    CareMove{P::waiting_for_new_store, P::moving, "a new store is tried again"},
    CareMove{P::in_service, P::carrying, "a carry the store records is taken up"},
    CareMove{P::carrying, P::in_service, "the carry ended"},
};

}  // namespace

std::string_view care_phase_name(CarePhase phase) {
    switch (phase) {
    case P::in_service: return "in service";
    case P::failing_io: return "failing I/O";
    case P::checking: return "checking";
    case P::mending: return "mending";
    case P::moving: return "moving";
    case P::waiting_to_move: return "waiting to move";
    case P::waiting_for_new_store: return "waiting for a new store";
    case P::carrying: return "carrying";
    }
    // Reached only for a value outside the named phases, such as one cast from an integer, since
    // the switch returns for each named phase.
    return "unknown";
}

std::span<const CareMove> care_moves() { return kMoves; }

// A linear search of the table; none when it holds no such pair, which includes every pair with
// from equal to to.
std::optional<CareMove> care_move(CarePhase from, CarePhase to) {
    for (const CareMove& m : kMoves)
        if (m.from == from && m.to == to) return m;
    return std::nullopt;
}

// Staying in the same phase succeeds without any entry, so a go may be repeated. Otherwise the
// table decides: go(carrying) from checking finds no entry, logs the fault and returns false, and
// the phase stays checking.
bool CareStates::go(CarePhase to) {
    if (to == phase_) return true;
    if (care_move(phase_, to)) {
        phase_ = to;
        return true;
    }
    QX_ERROR(log::kCollectorLogTarget,
             fmt::format("A fault in the store's care: it was asked to go from {} to {}, which it never does; it "
                         "stays {}",
                         care_phase_name(phase_), care_phase_name(to), care_phase_name(phase_)),
             {"event", "collector.store_care_fault"}, {"from", std::string(care_phase_name(phase_))},
             {"to", std::string(care_phase_name(to))});
    return false;
}

}  // namespace qx::collector
