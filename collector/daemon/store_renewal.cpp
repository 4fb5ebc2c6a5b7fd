/*
 * Moves a damaged encrypted store aside and starts a new one at its path. damaged_store_renewal
 * builds the StoreCell's renewal callback. It acts when the connection reports damage, or when a
 * replacement store is still waiting and its retry time has come. On damage it closes the
 * connection without merging its log and renames the store's file, -wal and -shm to a fresh name.
 * It then trims older moved copies to their bound, opens a new store and makes its tables,
 * publishing each outcome to the log and status.json. Across calls the callback keeps its progress
 * in a shared RenewalState. finish_unfinished_store_move completes a move that a killed run left
 * half done.
 */
#include "collector/daemon/store_renewal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/statvfs.h>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/log_targets.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/state/store_move.hpp"
#include "collector/state/stop.hpp"
#include "core/log/log.hpp"
#include "core/store/summary_store.hpp"

namespace qx::collector {

namespace {

// The store's files in the order a move takes them: the store's own file
// first, so that while it is there, nothing of it has gone.
constexpr const char* kMoveOrder[] = {"", "-wal", "-shm"};
// The log files alone: a move being finished has already taken the store's own file.
constexpr const char* kLogFiles[] = {"-wal", "-shm"};

// Uses the injected rename when there is one, else std::rename. Zero means success, and callers
// read errno after a failure.
int rename_with(const RenameFile& rename, const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename ? rename(from.c_str(), to.c_str()) : std::rename(from.c_str(), to.c_str());
}

// symlink_status keeps a dangling link from counting as absent. A path that cannot be looked at
// counts as present.
bool absent(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace

Result<MovedStore> move_damaged_store_aside(const std::filesystem::path& db_path, int64_t now_ms,
                                            const RenameFile& rename) {
    // moved_to starts empty and is filled with the first free name below.
    MovedStore moved{store_file(db_path), {}};
    moved.moved_to = damaged_store_path(moved.file, now_ms);
    // Never over an earlier move's files (two in one second). A name that
    // cannot be looked at ends the search: the rename then says why.
    std::error_code ec;
    // If the timestamped name is taken, the name with "-2" appended is tried, then "-3", and so on
    // until one is free.
    for (int n = 2; std::filesystem::symlink_status(moved.moved_to, ec).type() !=
                        std::filesystem::file_type::not_found &&
                    !ec;
         ++n)
        moved.moved_to = damaged_store_path(moved.file, now_ms).string() + fmt::format("-{}", n);
    for (const char* suffix : kMoveOrder) {
        const std::filesystem::path from = moved.file.string() + suffix;
        const std::filesystem::path to = moved.moved_to.string() + suffix;
        // A missing -wal or -shm just means there is nothing to move. A missing store file is a
        // failure like any other.
        if (rename_with(rename, from, to) == 0 || (errno == ENOENT && *suffix != '\0')) continue;
        // Saved first, because the rename back below can overwrite errno.
        const int failed = errno;
        // The store is left as it was: its file is put back beside the log
        // that stayed, when it went already.
        if (*suffix != '\0') (void)rename_with(rename, moved.moved_to, moved.file);
        return Error::from_errno(failed).context(
            fmt::format("Could not move the damaged store {} aside to {}", from.string(), to.string()));
    }
    return moved;
}

Result<std::optional<MovedStore>> finish_unfinished_store_move(const std::filesystem::path& db_path,
                                                               const RenameFile& rename) {
    const auto under_way = store_move_under_way(db_path);
    // No move under way is no error, and the result is empty.
    if (!under_way) return std::optional<MovedStore>();
    MovedStore moved{under_way->file, under_way->moved_to};
    for (const char* suffix : kLogFiles) {
        const std::filesystem::path from = moved.file.string() + suffix;
        const std::filesystem::path to = moved.moved_to.string() + suffix;
        // A log already moved, or never made, is skipped.
        if (absent(from)) continue;
        if (rename_with(rename, from, to) == 0) continue;
        return Error::from_errno(errno).context(
            fmt::format("Could not finish moving the damaged store {} aside to {}", from.string(), to.string()));
    }
    return std::optional<MovedStore>(std::move(moved));
}

std::vector<DamagedCopy> copies_beyond_bound(const std::vector<DamagedCopy>& copies, uint64_t free_bytes) {
    // Returning here also keeps copies.back() below from touching an empty list.
    if (copies.empty()) return {};
    uint64_t all = 0;
    for (const DamagedCopy& c : copies) all += c.bytes;
    // The copies' own bytes count as room, since removing them would free that space.
    const uint64_t room = (free_bytes + all) / kDamagedCopiesShareDivisor;
    // Newest first: the newest is kept whatever it takes, then each older
    // one while both bounds allow it. Once one is over, so is every older one.
    size_t kept = 1;
    // The list is oldest first. For example, with copies of 10, 20 and 30 bytes and a room of 45,
    // the 30 is kept, adding the 20 would make 50, so the 10 and the 20 are returned.
    uint64_t taken = copies.back().bytes;
    size_t keep_from = copies.size() - 1;
    while (keep_from > 0) {
        const DamagedCopy& older = copies[keep_from - 1];
        if (kept + 1 > kKeptDamagedCopies || taken + older.bytes > room) break;
        ++kept;
        taken += older.bytes;
        --keep_from;
    }
    // Returns the older copies in front of the kept ones, the ones to remove.
    return {copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(keep_from)};
}

void remove_copies_beyond_bound(const std::filesystem::path& file) {
    struct statvfs space {};
    const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
    // Without the disk's free space no bound can be worked out, so nothing is removed.
    if (::statvfs(dir.c_str(), &space) != 0) return;
    // The blocks available to unprivileged users, times the fragment size, gives free bytes.
    const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    for (const DamagedCopy& copy : copies_beyond_bound(damaged_copies(file), free_bytes)) {
        std::error_code failed;
        // A file that is not there gives no error. Only a real failure to remove is recorded, and
        // it is the first one that is kept.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::remove(copy.path.string() + suffix, ec);
            if (ec && !failed) failed = ec;
        }
        if (failed) {
            QX_WARN(kCollectorLogTarget, "Could not remove an older copy of a damaged store",
                    {"event", "collector.store_copy_removed"}, {"path", copy.path.string()},
                    {"error", failed.message()});
            continue;
        }
        QX_WARN(kCollectorLogTarget,
                fmt::format("Removed an older copy of a damaged store, {} ({} bytes): the newest {} copies are "
                            "kept, in at most a quarter of the disk's free space",
                            copy.path.string(), copy.bytes, kKeptDamagedCopies),
                {"event", "collector.store_copy_removed"}, {"path", copy.path.string()}, {"bytes", copy.bytes});
    }
}

namespace {

// Closes `conn` leaving its files as they are: the log is not merged into
// a damaged file.
void close_damaged_store_unmerged(StoreConnection& conn) {
    // Turns off the checkpoint on close, so the -wal stays beside the damaged file as it was.
    if (conn.is_open()) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn = StoreConnection();
}

// A store moved aside whose new store has not started yet.
struct Waiting {
    MovedStore moved;
    std::string cause;
    // Wall-clock time of the move, used only in the status text once the new store starts.
    int64_t moved_at_ms = 0;
    // Steady-clock time before which no new store is tried.
    SteadyClock::time_point next_try{};
};

struct RenewalState {
    // Set when a move aside failed. Every later call then returns at once, with no further try.
    bool given_up = false;
    // Set while the store is moved but no new store could be opened. Cleared once one is.
    std::optional<Waiting> waiting;
};

}  // namespace

StoreCell::Renewal damaged_store_renewal(CollectorState& state, std::shared_ptr<LinkStatus> link,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall, const SteadyClock& steady) {
    // Shared, so every copy of the callback sees the same progress.
    auto self = std::make_shared<RenewalState>();
    // state, wall and steady are held by reference and must outlive the callback.
    return [&state, link = std::move(link), key = std::move(key), make_tables = std::move(make_tables), &wall,
            &steady, self](StoreConnection& conn) {
        const bool damaged = conn.damage().has_value();
        if (self->given_up) return;
        // A healthy connection returns here, unless a replacement is waiting, the connection is
        // closed, and next_try has passed. The same test keeps the dereference of waiting below
        // from running when it is empty.
        if (!damaged && !(self->waiting && !conn.is_open() && steady.now() >= self->waiting->next_try)) return;
        // status.json says it at once, not at the status writer's next turn.
        auto publish = [&](std::string notice) {
            link->set_store_notice(std::move(notice));
            // The link's notice is set before the snapshot is written, so status.json carries the
            // new text.
            write_status_snapshot(*link, state.data_dir, state.acked_cursor->load(), state.summary_cursor->load(),
                                  wall.now_ms());
        };
        const std::filesystem::path db_path = state.db_path;
        // The new store at the store's path, once the older copies are
        // within their bound; the connection is left closed when it fails.
        auto start_new_store = [&](const MovedStore& moved) -> Status {
            // Older copies are trimmed first, so the new store starts with that space freed.
            remove_copies_beyond_bound(moved.file);
            auto fresh = open_encrypted_store(db_path, key->view());
            Status made = fresh ? make_tables(*fresh) : Status(fresh.error());
            // conn is replaced only when the tables were made. A store opened without them is
            // dropped.
            if (made) conn = std::move(*fresh);
            return made;
        };

        if (!damaged) {
            Waiting& w = *self->waiting;
            if (auto made = start_new_store(w.moved); !made) {
                // The next try comes one retry period from now. Calls before then return at the
                // early check.
                w.next_try = steady.now() + kNewStoreRetry;
                publish(fmt::format("{} was damaged ({}) and moved aside to {}; no new store yet (tried again "
                                    "every {} s): {}",
                                    db_path.string(), w.cause, w.moved.moved_to.string(), kNewStoreRetry.count(),
                                    made.error().compact()));
                return;
            }
            QX_WARN(kCollectorLogTarget,
                    "A new store was started in place of the damaged one moved aside: storing readings again",
                    {"event", "collector.store_renewed"}, {"path", w.moved.file.string()},
                    {"moved_to", w.moved.moved_to.string()});
            publish(fmt::format("{} was damaged ({}) and moved aside to {} at {}; a new store was started at {}",
                                w.moved.file.string(), w.cause, w.moved.moved_to.string(),
                                format_utc_minute(w.moved_at_ms), format_utc_minute(wall.now_ms())));
            // Cleared, so later healthy calls return at the early check.
            self->waiting.reset();
            return;
        }

        // The cause is read before closing, because replacing the connection loses its damage. now
        // is taken once, so the moved name and the status text agree.
        const std::string cause = conn.damage()->compact();
        const int64_t now = wall.now_ms();
        // A stop meanwhile waits for the renames, or says that it left them.
        StopHold hold(fmt::format("the move aside of the damaged store {}", db_path.string()));
        // Closed before the renames, so no open handle is left on the files being moved.
        close_damaged_store_unmerged(conn);
        auto moved = move_damaged_store_aside(db_path, now);
        if (!moved) {
            // Marked given up, so no later call retries. The error below tells the operator to
            // restart after moving the files by hand.
            self->given_up = true;
            QX_ERROR(kCollectorLogTarget,
                     "The store is damaged and could not be moved aside: no reading can be stored until it is. "
                     "Stop the daemon, move the store aside with its -wal and -shm files (or restore it from a "
                     "copy), then start it again",
                     {"event", "collector.store_damaged"}, {"path", db_path.string()}, {"cause", cause},
                     {"error", moved.error().compact()});
            publish(fmt::format("{} is damaged ({}) and could not be moved aside: {}", db_path.string(), cause,
                                moved.error().compact()));
            // Reopened only where its file is back: a new store beside the
            // log left there would read that log as its own.
            if (!absent(store_file(db_path)))
                if (auto reopened = open_encrypted_store(db_path, key->view())) conn = std::move(*reopened);
            return;
        }
        if (auto made = start_new_store(*moved); !made) {
            // Remembered with its retry time, so that later calls on the closed connection try
            // again through the branch above.
            self->waiting = Waiting{*moved, cause, now, steady.now() + kNewStoreRetry};
            QX_ERROR(kCollectorLogTarget,
                     fmt::format("The store was damaged and moved aside, but a new store could not be started: "
                                 "no reading can be stored until it is. It is tried again every {} s; put right "
                                 "what the error says",
                                 kNewStoreRetry.count()),
                     {"event", "collector.store_damaged"}, {"path", db_path.string()},
                     {"moved_to", moved->moved_to.string()}, {"cause", cause}, {"error", made.error().compact()});
            publish(fmt::format("{} was damaged ({}) and moved aside to {}; no new store yet (tried again every "
                                "{} s): {}",
                                db_path.string(), cause, moved->moved_to.string(), kNewStoreRetry.count(),
                                made.error().compact()));
            return;
        }
        // Logged as an error even on success, since the moved file holds readings not yet
        // acknowledged.
        QX_ERROR(kCollectorLogTarget,
                 "The store was damaged: it was moved aside with its -wal and -shm files, and a new store was "
                 "started in its place, so collecting and shipping go on. Readings the fleet had acknowledged "
                 "are on the fleet server; the rest stay in the moved file. Keep it for recovery, or remove it "
                 "once it is no longer wanted",
                 {"event", "collector.store_damaged"}, {"path", moved->file.string()},
                 {"moved_to", moved->moved_to.string()}, {"cause", cause});
        publish(fmt::format("{} was damaged ({}) and moved aside to {} at {}; a new store was started",
                            moved->file.string(), cause, moved->moved_to.string(), format_utc_minute(now)));
    };
}

}  // namespace qx::collector
