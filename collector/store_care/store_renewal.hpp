// A store found damaged while the daemon runs (a failing card leaves pages
// that no longer read): the damaged file, with its -wal and -shm, is moved
// aside beside itself (store_care/damaged_copies names the copies), never
// deleted while its rows are carried, and a new store is started at the same
// path, so that the site goes on measuring and shipping. What the fleet had
// acknowledged is on the fleet server; the rest stays in the moved file for
// whoever wants it back. Said once, as an ERROR naming both paths, and kept
// in the store's notice (StoreNotice), which status.json gives `status`.
//
// The move and its copies are store_care/store_move's: a move cut short is
// finished by the next start before it opens the store, and a move that
// fails puts every file back, or leaves them all, as its record says, for
// the next try. A stop during the renewal waits for it (process/stop.hpp,
// StopHold).
//
// The renewal is one sequence (the order: store_care.hpp), its step held
// as the care's phase: a step that fails (a rename the card refuses, a new
// store on a full disk) leaves the store out of service, says so once as an
// ERROR and in status.json at every try, and is tried again at most every
// 30 s from where it stopped, a move confirmed again first; the store
// that starts says so in one line and in status.json. Meanwhile the
// damaged connection is closed, not kept open over damage, and every use of
// the cell fails with "the store is not open".
//
// The copies beyond their bound (store_care/store_move) are removed, each
// said with its name, before the new store is started. The one just moved,
// whose rows are carried, is kept.
//
// A store behind a symbolic link (collector.db leading to another disk) is
// moved aside beside the file the link leads to, and the new store is made
// there through the link: it stays on the disk the operator chose.
//
// The store's lock file ("<store>-lock") is not moved: the daemon's claim
// on it holds across the renewal, so no reset or second daemon comes
// between the move and the new store.
//
// Thread contract: plain functions; the renewal runs under the store's lock
// (store_cell.hpp), on the care's worker while the daemon runs, which
// keeps every other user of the connection out meanwhile;
// finish_unfinished_store_move runs at start, under the daemon's claim on
// the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "collector/store_care/store_check.hpp"
#include "collector/store_care/store_move.hpp"
#include "collector/store_care/store_salvage.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_context.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/secret.hpp"

namespace qx::collector {

// Makes the tables of the daemon's domains in a store just opened.
using TableMaker = std::function<Status(StoreConnection&)>;

// The one way the care opens the store at `db_path` again with `key`, its
// tables made with `make_tables`: for the check (store_page_check), in place
// of a connection that met the card failing or damage said.
StoreReopen store_reopener(std::filesystem::path db_path, std::shared_ptr<const SecretString> key,
                           TableMaker make_tables);

// How long a store that could not be moved aside, or a new store that
// could not be started, waits before it is tried again.
inline constexpr std::chrono::seconds kNewStoreRetry{30};

// The renewal the daemon sets on its store cell: mends the store in place
// where its damage lies in indexes alone (store_salvage.hpp), and keeps it
// then; else closes the damaged connection without merging its log, moves
// the store aside, keeps the copies within their bound, opens a new store
// at the same path with `key`, makes its tables and begins the carry into it
// of what still reads of the copy (store_salvage.hpp; the care's worker,
// store_carry.hpp, woken by store.care_wakeup, goes on with it), then says so
// (ERROR, and store.store_notice, which `write_status` writes to
// status.json at once).
// Where the store cannot be moved (each rename with `rename`, ::rename when
// empty), or the new store cannot be started, it says so and tries again,
// when the cell is taken without an open connection, every kNewStoreRetry
// on `steady`. The care's phase is store.store's (StoreCell::care_held).
StoreCell::Renewal damaged_store_renewal(StoreContext& store, StatusWrite write_status,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall, const SteadyClock& steady = system_steady_clock(),
                                         fs::RenameFile rename = {});

}  // namespace qx::collector
