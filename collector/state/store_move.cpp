#include "collector/state/store_move.hpp"

#include <system_error>
#include <vector>

#include "collector/state/damaged_copies.hpp"

namespace qx::collector {

namespace {

bool absent(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

std::optional<StoreMoveUnderWay> store_move_under_way(const std::filesystem::path& db_path) {
    const std::filesystem::path file = store_file(db_path);
    const auto beside = [&](const char* suffix) { return std::filesystem::path(file.string() + suffix); };
    // A move takes the file first: only a store whose file has gone while
    // its log stayed is a move under way.
    if (!absent(file) || (absent(beside("-wal")) && absent(beside("-shm")))) return std::nullopt;
    const std::vector<DamagedCopy> copies = damaged_copies(file);
    // Only the newest copy can be a move under way: a later move was made
    // after any older one ended.
    if (copies.empty() || !copies.back().has_file) return std::nullopt;
    StoreMoveUnderWay move{file, copies.back().path};
    // What the move took is at the copy, what it had still to take beside
    // the store, never both: a copy that has a log the store has too is not
    // the one it was moving to.
    for (const char* suffix : {"-wal", "-shm"})
        if (!absent(beside(suffix)) && !absent(move.moved_to.string() + suffix)) return std::nullopt;
    return move;
}

}  // namespace qx::collector
