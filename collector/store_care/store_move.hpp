// A damaged store's move aside and the copies it leaves: the move of the
// store's file with its -wal and -shm to a copy's name beside it
// (store_care/damaged_copies), the end of a move that did not end, and the bound
// on the copies kept. The renewal (store_care/store_renewal) moves a store
// found damaged while running; the start finishes a move cut short before
// it opens the store.
//
// The move, in its order:
// 1. the copies beyond their bound are removed, the store counted as the
//    newest copy and kept, so that the record and the new store have room
//    on a nearly full disk;
// 2. the record of the move (store_care/store_move_record) is written whole,
//    naming the store's file and the copy's, before anything is renamed;
// 3. the store's file is renamed to the copy's name, then its -wal, then
//    its -shm (those that are there): while the file is at its name,
//    nothing of the store has gone;
// 4. the record is removed.
// A rename that fails puts back every file renamed before it, the last
// first, and removes the record: the store is as it was. Where one cannot
// be put back, the rest stay where they are, and the record says where the
// move goes: the next try (or the next start) finishes it, so that the
// store is never opened apart from its log, and no new store beside a log
// that it would read as its own.
//
// A move cut short (the process killed between two steps) is found from
// its record (store_care/store_move_record, unfinished_store_move) and finished:
// what the store had still to take joins the copy named there, whatever
// other copies lie beside it and whatever their names say.
//
// The copies kept: as many as take at most a quarter of the space the file
// system would have free without them. When one must go, the one that
// holds least goes first (its file, -wal and -shm together); the copy that
// holds the most of the site's history (the one that takes most) goes last
// of all, and only when the space truly forces it out: while the copies,
// every other one removed that may go, still take more than half of that
// space. The store about to be moved, and a copy whose rows are still
// being carried, are counted and never removed. Each copy removed is said
// in a WARN whose words are true of it; the history's name what it held.
//
// Thread contract: plain functions over the file system; the renewal runs
// them under the store's lock, the start under the daemon's claim on the
// store, so that no two run at once on one store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::collector {

using MovedStore = StoreMove;

// Moves the store at `db_path` (the file a link leads to) aside with its
// -wal and -shm to the next copy's name (store_care/damaged_copies), each with
// `rename` (::rename when empty; tests give one that fails at a chosen
// step); a move that did not end is finished instead. Errors: "Could not
// move the damaged store {file} aside to {to}" with the system's reason,
// every file put back, or, where one could not be, saying that the next
// try finishes the move; a failed record, nothing renamed; those of
// finish_unfinished_store_move.
Result<MovedStore> move_damaged_store_aside(const std::filesystem::path& db_path, int64_t now_ms,
                                            const fs::RenameFile& rename = {});

// The end of a move aside that did not end (unfinished_store_move): what
// the store had still to take joins the copy, and the record is removed;
// a record that describes no move is set aside, said in a WARN naming it.
// Nothing when there is none, or when the record was of a move that had
// not begun (it is removed) or of none. Errors: those of
// unfinished_store_move and set_aside_store_move_record, and "Could not
// finish moving the damaged store {file} aside to {to}" with the system's
// reason, the record kept for the next try.
Result<std::optional<MovedStore>> finish_unfinished_store_move(const std::filesystem::path& db_path,
                                                               const fs::RenameFile& rename = {});

// The share of the space free without them that the copies may take.
inline constexpr uint64_t kDamagedCopiesShareDivisor = 4;
// The share beyond which the copy holding the most history goes too.
inline constexpr uint64_t kDamagedHistoryShareDivisor = 2;

// Of `copies` (in their order, as damaged_copies gives them) on a file
// system with `free_bytes` free, those beyond the bound, in the order they
// go: the one that holds least first (of two alike, the earlier), the one
// that holds most (of two alike, the later) last, and only past its own
// share; never `in_use` (a copy's path; none when empty).
std::vector<DamagedCopy> copies_beyond_bound(const std::vector<DamagedCopy>& copies, uint64_t free_bytes,
                                             const std::filesystem::path& in_use = {});

// Removes the copies beside `file` beyond the bound, each with its -wal and
// -shm, and says each in a WARN naming it. `moving_bytes`: the bytes of a
// store about to be moved aside, counted as the newest copy and kept.
// `free_bytes`: the space free (the file system's when none). `in_use`: a
// copy kept whatever it takes (the one a carry still reads).
void remove_copies_beyond_bound(const std::filesystem::path& file, std::optional<uint64_t> moving_bytes = std::nullopt,
                                std::optional<uint64_t> free_bytes = std::nullopt,
                                const std::filesystem::path& in_use = {});

}  // namespace qx::collector
