#include "collector/store_care/store_move.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/statvfs.h>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"

namespace qx::collector {

namespace {

// The store's files in the order a move takes them: the store's own file
// first, so that while it is there, nothing of it has gone.
constexpr const char* kStoreFilesInMoveOrder[] = {"", "-wal", "-shm"};

int rename_file_with(const fs::RenameFile& rename, const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename ? rename(from.c_str(), to.c_str()) : std::rename(from.c_str(), to.c_str());
}

bool name_in_use(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

uint64_t file_bytes_or_none(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return ec ? 0 : size;
}

// The copy's name for a new move: the next number, and none whose file,
// -wal or -shm is there already.
std::filesystem::path next_copy_path(const std::filesystem::path& file, int64_t now_ms) {
    uint64_t number = next_copy_number(damaged_copies(file));
    for (;; ++number) {
        const std::filesystem::path to = damaged_store_path(file, number, now_ms);
        if (std::none_of(std::begin(kStoreFilesInMoveOrder), std::end(kStoreFilesInMoveOrder),
                         [&](const char* suffix) { return name_in_use(to.string() + suffix); }))
            return to;
    }
}

}  // namespace

Result<std::optional<MovedStore>> finish_unfinished_store_move(const std::filesystem::path& db_path,
                                                               const fs::RenameFile& rename) {
    auto found = unfinished_store_move(db_path);
    if (!found) return std::move(found).error();
    if (!*found) return std::optional<MovedStore>();
    const UnfinishedStoreMove& move = **found;
    for (const auto& [from, to] : move.renames)
        if (rename_file_with(rename, from, to) != 0)
            return Error::from_errno(errno).context(fmt::format(
                "Could not finish moving the damaged store {0} aside to {1} (put {0} at {1} once what the error "
                "says is put right, then start again)",
                from.string(), to.string()));
    if (move.recorded)
        if (auto removed = remove_store_move_record(move.move.file); !removed) return std::move(removed).error();
    if (move.refused_record)
        if (auto aside = set_aside_store_move_record(move.move.file, *move.refused_record); !aside)
            return std::move(aside).error();
    if (!move.moved) return std::optional<MovedStore>();
    return std::optional<MovedStore>(move.move);
}

Result<MovedStore> move_damaged_store_aside(const std::filesystem::path& db_path, int64_t now_ms,
                                            const fs::RenameFile& rename) {
    // A move that did not end (an earlier try that could not put its files
    // back) is finished, not begun again beside it.
    auto finished = finish_unfinished_store_move(db_path, rename);
    if (!finished) return std::move(finished).error();
    if (*finished) return std::move(**finished);

    MovedStore moved{store_file(db_path), {}};
    moved.moved_to = next_copy_path(moved.file, now_ms);
    uint64_t store_bytes = 0;
    for (const char* suffix : kStoreFilesInMoveOrder) store_bytes += file_bytes_or_none(moved.file.string() + suffix);
    remove_copies_beyond_bound(moved.file, store_bytes);
    if (auto recorded = write_store_move_record(moved); !recorded) return std::move(recorded).error();

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> done;
    for (const char* suffix : kStoreFilesInMoveOrder) {
        const std::filesystem::path from = moved.file.string() + suffix;
        const std::filesystem::path to = moved.moved_to.string() + suffix;
        if (rename_file_with(rename, from, to) == 0) {
            done.emplace_back(from, to);
            continue;
        }
        if (errno == ENOENT && *suffix != '\0') continue;
        const int failed = errno;
        const std::string what =
            fmt::format("Could not move the damaged store {} aside to {}", from.string(), to.string());
        // Every file renamed goes back, the last first, so that the store's
        // own file comes back last: while it is away, the record says where
        // the rest goes.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (rename_file_with(rename, it->second, it->first) == 0) continue;
            return Error::from_errno(failed).context(fmt::format(
                "{} (and {} could not be put back: the move is left for the next try, or the next start, to "
                "finish, as {} records)",
                what, it->second.string(), store_move_record_path(moved.file).string()));
        }
        (void)remove_store_move_record(moved.file);
        return Error::from_errno(failed).context(what);
    }
    // Left behind, the record is of a move whose files are all at the copy:
    // a start finds nothing more to move.
    (void)remove_store_move_record(moved.file);
    return moved;
}

namespace {

// The index of the copy that holds the most history: the one that takes
// most (of two alike, the later).
size_t history_index(const std::vector<DamagedCopy>& copies) {
    size_t most = 0;
    for (size_t i = 1; i < copies.size(); ++i)
        if (copies[i].bytes >= copies[most].bytes) most = i;
    return most;
}

}  // namespace

std::vector<DamagedCopy> copies_beyond_bound(const std::vector<DamagedCopy>& copies, uint64_t free_bytes,
                                             const std::filesystem::path& in_use) {
    if (copies.empty()) return {};
    uint64_t taken = 0;
    for (const DamagedCopy& c : copies) taken += c.bytes;
    const uint64_t without_copies = free_bytes + taken;
    const uint64_t share = without_copies / kDamagedCopiesShareDivisor;
    const uint64_t history_share = without_copies / kDamagedHistoryShareDivisor;
    const size_t history = history_index(copies);
    // The copies that may go, the one that holds least first; of two alike,
    // the earlier. The history comes last of all.
    std::vector<size_t> order;
    for (size_t i = 0; i < copies.size(); ++i)
        if (i != history && (in_use.empty() || copies[i].path != in_use)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return copies[a].bytes < copies[b].bytes; });
    std::vector<DamagedCopy> beyond;
    for (size_t i : order) {
        if (taken <= share) break;
        beyond.push_back(copies[i]);
        taken -= copies[i].bytes;
    }
    if (taken > history_share && (in_use.empty() || copies[history].path != in_use))
        beyond.push_back(copies[history]);
    return beyond;
}

void remove_copies_beyond_bound(const std::filesystem::path& file, std::optional<uint64_t> moving_bytes,
                                std::optional<uint64_t> free_bytes, const std::filesystem::path& in_use) {
    if (!free_bytes) {
        struct statvfs space {};
        const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
        if (::statvfs(dir.c_str(), &space) != 0) return;
        free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    }
    std::vector<DamagedCopy> copies = damaged_copies(file);
    // The store about to be moved is the newest copy, counted, and never
    // one to remove: it is not a copy yet, and its rows are to be carried.
    std::filesystem::path kept = in_use;
    if (moving_bytes) {
        copies.push_back(DamagedCopy{file, *moving_bytes, 0, true, next_copy_number(copies)});
        kept = file;
    }
    if (copies.empty()) return;
    const DamagedCopy history = copies[history_index(copies)];
    const std::vector<DamagedCopy> beyond = copies_beyond_bound(copies, *free_bytes, kept);
    const bool history_goes = std::any_of(beyond.begin(), beyond.end(),
                                          [&](const DamagedCopy& c) { return c.path == history.path; });
    for (const DamagedCopy& copy : beyond) {
        std::error_code failed;
        for (const char* suffix : kStoreFilesInMoveOrder) {
            std::error_code ec;
            std::filesystem::remove(copy.path.string() + suffix, ec);
            if (ec && !failed) failed = ec;
        }
        if (failed) {
            QX_WARN(log::kCollectorLogTarget, "Could not remove a copy of a damaged store",
                    {"event", "collector.store_copy_removed"}, {"path", copy.path.string()},
                    {"error", failed.message()});
            continue;
        }
        std::string words;
        if (copy.path == history.path)
            words = fmt::format("Removed the copy of a damaged store that held the most of the site's history, {} "
                                "({} bytes, moved aside {}): the copies would otherwise take more than half the "
                                "space the disk would have free without them",
                                copy.path.string(), copy.bytes, format_utc_minute(copy.moved_at_ms));
        else
            words = fmt::format("Removed a copy of a damaged store, {} ({} bytes): the copies take more than a "
                                "quarter of the space the disk would have free without them, and of those that may "
                                "go the ones that hold least go first{}",
                                copy.path.string(), copy.bytes,
                                history_goes ? std::string()
                                             : fmt::format("; the one holding the most history, {} ({} bytes), "
                                                           "is kept",
                                                           history.path.string(), history.bytes));
        QX_WARN(log::kCollectorLogTarget, words, {"event", "collector.store_copy_removed"},
                {"path", copy.path.string()}, {"bytes", copy.bytes});
    }
}

}  // namespace qx::collector
