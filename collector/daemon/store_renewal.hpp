// A store found damaged while the daemon runs (a failing card leaves pages
// that no longer read): the damaged file, with its -wal and -shm, is moved
// aside beside itself, never deleted, and a new store is started at the
// same path, so that the site goes on measuring and shipping. What the
// fleet had acknowledged is on the fleet server; the rest stays in the
// moved file for whoever wants it back. Said once, as an ERROR naming both
// paths, and kept in status.json for `status`.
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
// out meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "collector/state/link_status.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace qx::collector {

// Where the damaged store's file `file` goes: "<file>.damaged-<UTC time>",
// the time as 20261216T093512Z.
std::filesystem::path damaged_store_path(const std::filesystem::path& file, int64_t now_ms);

struct MovedStore {
    std::filesystem::path file;      // the store's file (a link followed to its end)
    std::filesystem::path moved_to;  // where it is now
};

// Moves the store at `db_path` (the file a link leads to) aside with its
// -wal and -shm, those that are there, to damaged_store_path and the same
// suffixes. Errors: "Could not move the damaged store {file} aside to {to}"
// with the system's reason; files moved before the failure stay moved.
Result<MovedStore> move_damaged_store_aside(const std::filesystem::path& db_path, int64_t now_ms);

// Makes the tables of the daemon's domains in a store just opened.
using TableMaker = std::function<Status(StoreConnection&)>;

// The renewal the daemon sets on its store cell: closes the damaged
// connection without merging its log, moves the store aside, opens a new
// store at the same path with `key` and makes its tables, then says so
// (ERROR, and the note in status.json through `link`, written at once). Where the store
// cannot be moved or a new one made, it says that instead, with what to
// do, and goes on with what it has; it is not tried again in this run.
StoreCell::Renewal damaged_store_renewal(CollectorState& state, std::shared_ptr<LinkStatus> link,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall);

}  // namespace qx::collector
