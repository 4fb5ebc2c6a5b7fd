// A store found damaged while the daemon runs (a failing card leaves pages
// that no longer read): the damaged file, with its -wal and -shm, is moved
// aside beside itself (state/damaged_copies names the copies), never
// deleted while it is the newest, and a new store is started at the same
// path, so that the site goes on measuring and shipping. What the fleet had
// acknowledged is on the fleet server; the rest stays in the moved file for
// whoever wants it back. Said once, as an ERROR naming both paths, and kept
// in status.json for `status`.
//
// The move renames the file first, then the -wal, then the -shm. A move cut
// short (the process killed between two renames) leaves the store's -wal
// or -shm where its file has gone, and the file under the newest copy's
// name; the next start finishes it before it opens the store
// (finish_unfinished_store_move), so that no store is ever opened without
// the log that belongs to it, and no new store beside a stray log, which it
// would read as its own. Only a store whose file has gone is taken for a
// move under way: a copy's -wal left behind by whoever removed the copy's
// file does not move the store. A move that fails after the file went puts
// the file back. A stop during the renewal waits for it (state/stop.hpp,
// StopHold).
//
// A new store that cannot be started (a full disk) is tried again at later
// uses of the store, at most every 30 s; the one that starts says so in one
// line and in status.json. Meanwhile the cell holds no open connection, and
// every use of it fails with "the store is not open".
//
// The copies kept are bounded: the newest three at most, and no more than
// take a quarter of the space the file system would have free without them;
// older ones are removed, each said with its name, before the new store is
// started. The newest, just moved, is always kept.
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
// (state/store_cell.hpp), which keeps every other user of the connection
// out meanwhile; finish_unfinished_store_move runs at start, under the
// daemon's claim on the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "collector/enrolment/identity_swap.hpp"
#include "collector/state/damaged_copies.hpp"
#include "collector/state/link_status.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace qx::collector {

struct MovedStore {
    std::filesystem::path file;      // the store's file (a link followed to its end)
    std::filesystem::path moved_to;  // where it is now
};

// Moves the store at `db_path` (the file a link leads to) aside with its
// -wal and -shm, those that are there, to damaged_store_path and the same
// suffixes, in that order, each with `rename` (::rename when empty; tests
// give one that fails at a chosen step). Errors: "Could not move the damaged store {file}
// aside to {to}" with the system's reason; the file is put back when it
// was moved before the failure (a log moved before it stays moved).
Result<MovedStore> move_damaged_store_aside(const std::filesystem::path& db_path, int64_t now_ms,
                                            const RenameFile& rename = {});

// The end of a move aside that a killed process left half done: where the
// store's file has gone but its -wal or -shm is there, and the newest copy
// beside it has its file (state/store_move.hpp, store_move_under_way, which
// `status` asks too), those are moved to join it (never over one the copy
// has). Nothing when there is none (the result is then empty). Errors:
// "Could not finish moving the damaged store {file} aside to {to}" with the
// system's reason.
Result<std::optional<MovedStore>> finish_unfinished_store_move(const std::filesystem::path& db_path,
                                                               const RenameFile& rename = {});

// How many copies are kept, and the share of the space free without them
// that they may take.
inline constexpr size_t kKeptDamagedCopies = 3;
inline constexpr uint64_t kDamagedCopiesShareDivisor = 4;

// Of `copies` (oldest first, as damaged_copies gives them) on a file system
// with `free_bytes` free, those beyond the bound, oldest first: the newest is
// always kept.
std::vector<DamagedCopy> copies_beyond_bound(const std::vector<DamagedCopy>& copies, uint64_t free_bytes);

// Removes the copies beside `file` beyond the bound, each with its -wal and
// -shm, and says each in a WARN naming it.
void remove_copies_beyond_bound(const std::filesystem::path& file);

// Makes the tables of the daemon's domains in a store just opened.
using TableMaker = std::function<Status(StoreConnection&)>;

// How long a new store that could not be started waits before it is tried
// again.
inline constexpr std::chrono::seconds kNewStoreRetry{30};

// The renewal the daemon sets on its store cell: closes the damaged
// connection without merging its log, moves the store aside, keeps the
// copies within their bound, opens a new store at the same path with `key`
// and makes its tables, then says so (ERROR, and the note in status.json
// through `link`, written at once). Where the store cannot be moved it says
// that instead, with what to do, and goes on with what it has, not trying
// again in this run; where the new store cannot be started it says so and
// tries again, when the cell is used without an open connection, every
// kNewStoreRetry on `steady`.
StoreCell::Renewal damaged_store_renewal(CollectorState& state, std::shared_ptr<LinkStatus> link,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall, const SteadyClock& steady = system_steady_clock());

}  // namespace qx::collector
