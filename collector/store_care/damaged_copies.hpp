// The copies of a damaged store that the daemon moved aside beside its file,
// "<file>.damaged-<n>-<UTC time>", each with the -wal and -shm it had:
// their names, and finding them again. <n> is one more than the highest
// of the copies there, so that the order of the copies is the order of
// their moves whatever the clock said (a board without a real-time clock
// boots a day behind); the time is for the people who read the names.
// Copies made before the names had a number, "<file>.damaged-<UTC time>"
// (a second in the same second with "-2", "-3" …), are still found, and
// come before every numbered one, in the order of their times. The
// daemon's move aside (store_care/store_move) makes and prunes them; `status`
// lists them.
//
// Thread contract: plain functions over the file system; nothing is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qx::collector {

// The file a store's path leads to, its symbolic links followed: the
// store's files and their copies lie beside it, on the disk the link leads
// to. The path itself when it is no link, or a loop of them.
std::filesystem::path store_file(const std::filesystem::path& db_path);

// Where the damaged store's file `file` goes as copy number `number`:
// "<file>.damaged-<number>-<UTC time>", the time as 20261216T093512Z.
std::filesystem::path damaged_store_path(const std::filesystem::path& file, uint64_t number, int64_t now_ms);

// One copy beside a store's file: its own file's path (the -wal and -shm
// beside it), what its files take together, when it was moved (from its
// name), whether its own file is there at all (not when a move was cut
// short before it, or only the file was taken away), and its number (0 for
// a name without one).
struct DamagedCopy {
    std::filesystem::path path;
    uint64_t bytes = 0;
    int64_t moved_at_ms = 0;
    bool has_file = false;
    uint64_t number = 0;
};

// The copies beside `file` (a store's own file, as store_file gives it),
// in the order they were moved, the earliest first; a copy of which only a
// -wal or -shm is there is one too. Nothing when the folder cannot be read.
std::vector<DamagedCopy> damaged_copies(const std::filesystem::path& file);

// The number the next copy of `copies` (as damaged_copies gives them)
// takes: one more than the highest there, 1 for the first.
uint64_t next_copy_number(const std::vector<DamagedCopy>& copies);

// Whether `name` is the name of a copy's own file beside the store's file
// `file` (its -wal or -shm is not), numbered or not.
bool is_damaged_copy_name(const std::filesystem::path& file, std::string_view name);

}  // namespace qx::collector
