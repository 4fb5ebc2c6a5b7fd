// The record of a damaged store's move aside, and what a move that did not
// end left to do: the daemon's move (store_care/store_move) writes the record
// before its first rename and removes it once every file is where it goes,
// so that a move cut short (the process killed, a rename failed and what
// went could not be put back) is found from the record at the next start,
// never guessed from the copies' names. `status` asks here whether a move
// is under way, as the start finds it.
//
// The record is "<file>-move" beside the store's file (the end of a link),
// written whole (core/staged_file): {"file": "<the store's file name>",
// "moved_to": "<the copy's file name>"}, names in the store's folder, not
// paths, so that a store reached through a relative path or a link reads
// the same record. A record is outside input: one that names another
// store, or a name that is no copy of this one, is refused, never followed.
//
// Thread contract: plain functions over the file system; nothing is kept.
// Reading touches nothing; the daemon writes and removes the record under
// its claim on the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qx::collector {

// A store's file and where it goes (or went) aside.
struct StoreMove {
    std::filesystem::path file;      // the store's file (a link followed to its end)
    std::filesystem::path moved_to;  // its copy's name
};

// "<file>-move".
std::filesystem::path store_move_record_path(const std::filesystem::path& file);

// Writes the record of `move` (durable: on disk before the first rename).
// Errors: "Could not record the move of {file} aside to {moved_to} in
// {record}" with the system's reason.
Status write_store_move_record(const StoreMove& move);

// Removes the record beside `file`; nothing when there is none.
Status remove_store_move_record(const std::filesystem::path& file);

// What a move aside that did not end left behind the store at `db_path`.
struct UnfinishedStoreMove {
    StoreMove move;
    // Found from its record; else from the layout alone (a move of an
    // earlier version, which kept no record).
    bool recorded = false;
    // The store's file has gone to the copy: what the move had still to take
    // (`renames`, in order) goes there too. Not when the store's file is at
    // its name: the record is then one of a move that had not begun, or
    // whose files were all put back, and is only removed.
    bool moved = false;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
    // A record beside the store that describes no move of it, and why
    // ("is not the daemon's", "names no copy of it: ..."): it is set aside.
    std::optional<std::string> refused_record;
};

// The move that did not end, from its record when there is one. Without a
// record, or beside one that describes no move (refused_record), only a
// layout no other state leaves is taken for a move (an earlier version's,
// cut short): the store's file gone while its -wal or -shm is there, and
// exactly one copy beside it that has its own file and lacks each of those;
// nothing otherwise, which leaves the files as they are. Errors: a log both
// at the store's name and at the copy's (the move would put one over the
// other), and, beside a record that describes no move, the store's file
// gone and its -wal or -shm there with no one copy they belong to: each
// says what to do with the files as they are.
Result<std::optional<UnfinishedStoreMove>> unfinished_store_move(const std::filesystem::path& db_path);

// Sets aside the record beside `file` that describes no move (`why`, as
// refused_record says it), with a WARN naming it. Errors: the rename's,
// with the remedy (remove it).
Status set_aside_store_move_record(const std::filesystem::path& file, std::string_view why);

// Whether a move aside of the store at `db_path` is under way, as the next
// start finds it and finishes it: the store's file gone to its copy, the
// rest of the move (or only the removal of its record) still to do.
Result<std::optional<StoreMove>> store_move_under_way(const std::filesystem::path& db_path);

}  // namespace qx::collector
