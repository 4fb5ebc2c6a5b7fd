// The check of the store's pages that repeated failures without a cause of
// their own call for. A page that fails its check (a failing card) does not
// always come back as damage: the connection answers "SQL logic error",
// then "out of memory" or "cannot commit - no transaction is active" to
// every call, for as long as it is open. After kFailuresBeforeCheck such
// failures (StoreConnection::unexplained_failures) SQLite's quick_check
// runs on a reader of the store, on a thread of its own, so that the uses
// of the store (the collection above all) never wait for it; damage it
// finds goes to the store cell, whose renewal moves the store aside.
// Checks begin kCheckSpacing apart at least: failures of another cause
// cost one check of the store's pages each time, no more. Damage SQLite
// says is confirmed here too before the store is renewed, as
// store_confirm.hpp tells. Nothing is checked or confirmed until the card
// has answered every call for a while (core/store/brownout_vfs.hpp,
// card_steady), and a finding made while the card failed a call is not
// believed; a connection that met the card failing for longer than the
// store waits (StoreConnection::card_failed) is replaced by the store
// opened again, with no check.
//
// Where the check comes among the care's steps: store_care.hpp. The care's
// phase goes to checking while a check runs, and back to in service when it
// finds the pages whole or cannot tell (StoreCell::check_ended).
//
// Thread contract: the check (StoreCell::Check) runs under the store's
// lock, on the care's worker (on the thread that lets the lock go when
// the cell has no worker); it starts one thread at a time, which reads on a
// connection of its own, off the lock, then takes the lock to report what
// it found (the renewal then runs on the worker). A running check is
// waited for when the store cell goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "collector/store_care/store_cell.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx::collector {

inline constexpr uint64_t kFailuresBeforeCheck = 2;
inline constexpr std::chrono::minutes kCheckSpacing{10};

// Opens the store again, its tables made, in place of a connection that
// met what SQLite said is damage.
using StoreReopen = std::function<Result<StoreConnection>()>;

// The check the daemon sets on `cell` (StoreCell::set_check); `cell` must
// outlive it, as the cell that keeps it does. Damage SQLite said of the
// store is confirmed (store_confirm.hpp) with `reopen`: the store opened
// again in place of the connection that met it, then its pages checked on
// the check's thread, at once when no check began within kCheckSpacing,
// else at a later report; one whose check finds its pages whole stays in
// service, said once in a WARN with the count of reports. Without `reopen`,
// SQLite's word is taken as it is said.
StoreCell::Check store_page_check(StoreCell& cell, const SteadyClock& clock = system_steady_clock(),
                                  StoreReopen reopen = {});

}  // namespace qx::collector
