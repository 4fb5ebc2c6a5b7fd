// Whether a damaged store's move aside is under way at a store's path: the
// one test of it, for the start that finishes such a move
// (daemon/store_renewal, finish_unfinished_store_move) and for `status`,
// which says so. A move renames the store's file first, then its -wal,
// then its -shm; a process killed between two renames leaves the file
// under the newest copy's name and the rest still at the store's.
//
// Thread contract: a plain function over the file system; nothing is kept.
#pragma once

#include <filesystem>
#include <optional>

namespace qx::collector {

struct StoreMoveUnderWay {
    std::filesystem::path file;      // the store's file (a link followed to its end)
    std::filesystem::path moved_to;  // the copy it is being moved to
};

// The move under way at the store `db_path`: its file gone while its -wal
// or -shm is there, and the newest copy beside it (damaged_copies) with its
// file and no log the store still has. None for a store whose file is
// there, whatever lies beside it (a copy's log left by someone who removed
// the copy's file), and for a log with no copy to join.
std::optional<StoreMoveUnderWay> store_move_under_way(const std::filesystem::path& db_path);

}  // namespace qx::collector
