// The copies of a damaged store that the daemon moved aside beside its file,
// "<file>.damaged-<UTC time>" (a second move in the same second adds "-2",
// "-3" …), each with the -wal and -shm it had: their names, and finding
// them again. The daemon's renewal (daemon/store_renewal) makes and prunes
// them; `status` lists them.
//
// Thread contract: plain functions over the file system; nothing is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qx::collector {

// The file a store's path leads to, its symbolic links followed: the
// store's files and their copies lie beside it, on the disk the link leads
// to. The path itself when it is no link, or a loop of them.
std::filesystem::path store_file(const std::filesystem::path& db_path);

// Where the damaged store's file `file` goes: "<file>.damaged-<UTC time>",
// the time as 20261216T093512Z.
std::filesystem::path damaged_store_path(const std::filesystem::path& file, int64_t now_ms);

// One copy beside a store's file: its own file's path (the -wal and -shm
// beside it), what its files take together, when it was moved (from its
// name), and whether its own file is there at all (not when a move was cut
// short before it, or only the file was taken away).
struct DamagedCopy {
    std::filesystem::path path;
    uint64_t bytes = 0;
    int64_t moved_at_ms = 0;
    bool has_file = false;
};

// The copies beside `file` (a store's own file, as store_file gives it),
// oldest first; a copy of which only a -wal or -shm is there is one too.
// Nothing when the folder cannot be read.
std::vector<DamagedCopy> damaged_copies(const std::filesystem::path& file);

}  // namespace qx::collector
