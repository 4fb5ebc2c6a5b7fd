#include "collector/daemon/store_renewal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/log_targets.hpp"
#include "collector/state/status_snapshot.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/store/summary_store.hpp"

namespace qx::collector {

std::filesystem::path damaged_store_path(const std::filesystem::path& file, int64_t now_ms) {
    const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    if (::gmtime_r(&secs, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path out = file;
    out += ".damaged-";
    out += stamp;
    return out;
}

Result<MovedStore> move_damaged_store_aside(const std::filesystem::path& db_path, int64_t now_ms) {
    const fs::LinkEnd end = fs::follow_links(db_path);
    MovedStore moved{end.links > 0 && !end.loop ? end.at : db_path, {}};
    moved.moved_to = damaged_store_path(moved.file, now_ms);
    // Never over an earlier move's files (two in one second). A name that
    // cannot be looked at ends the search: the rename then says why.
    std::error_code ec;
    for (int n = 2; std::filesystem::symlink_status(moved.moved_to, ec).type() !=
                        std::filesystem::file_type::not_found &&
                    !ec;
         ++n)
        moved.moved_to = damaged_store_path(moved.file, now_ms).string() + fmt::format("-{}", n);
    // The store's own file last: while it is there, the others stay beside it.
    for (const char* suffix : {"-wal", "-shm", ""}) {
        const std::string from = moved.file.string() + suffix;
        const std::string to = moved.moved_to.string() + suffix;
        if (std::rename(from.c_str(), to.c_str()) == 0 || (errno == ENOENT && *suffix != '\0')) continue;
        return Error::from_errno(errno).context(fmt::format("Could not move the damaged store {} aside to {}",
                                                            from, to));
    }
    return moved;
}

namespace {

// Closes `conn` leaving its files as they are: the log is not merged into
// a damaged file.
void close_damaged_store_unmerged(StoreConnection& conn) {
    if (conn.is_open()) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn = StoreConnection();
}

}  // namespace

StoreCell::Renewal damaged_store_renewal(CollectorState& state, std::shared_ptr<LinkStatus> link,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall) {
    auto given_up = std::make_shared<bool>(false);
    return [&state, link = std::move(link), key = std::move(key), make_tables = std::move(make_tables), &wall,
            given_up](StoreConnection& conn) {
        if (*given_up || !conn.damage()) return;
        // status.json says it at once, not at the status writer's next turn.
        auto publish = [&](std::string notice) {
            link->set_store_notice(std::move(notice));
            write_status_snapshot(*link, state.data_dir, state.acked_cursor->load(), state.summary_cursor->load(),
                                  wall.now_ms());
        };
        const std::string cause = conn.damage()->compact();
        const std::filesystem::path db_path = state.db_path;
        const int64_t now = wall.now_ms();
        close_damaged_store_unmerged(conn);
        auto moved = move_damaged_store_aside(db_path, now);
        if (!moved) {
            *given_up = true;
            QX_ERROR(kCollectorLogTarget,
                     "The store is damaged and could not be moved aside: no reading can be stored until it is. "
                     "Stop the daemon, move the store aside with its -wal and -shm files (or restore it from a "
                     "copy), then start it again",
                     {"event", "collector.store_damaged"}, {"path", db_path.string()}, {"cause", cause},
                     {"error", moved.error().compact()});
            publish(fmt::format("{} is damaged ({}) and could not be moved aside: {}", db_path.string(), cause,
                                moved.error().compact()));
            if (auto reopened = open_encrypted_store(db_path, key->view())) conn = std::move(*reopened);
            return;
        }
        auto fresh = open_encrypted_store(db_path, key->view());
        Status made = fresh ? make_tables(*fresh) : Status(fresh.error());
        if (!made) {
            *given_up = true;
            QX_ERROR(kCollectorLogTarget,
                     "The store was damaged and moved aside, but a new store could not be started: no reading "
                     "can be stored. Put right what the error says, then start the daemon again",
                     {"event", "collector.store_damaged"}, {"path", db_path.string()},
                     {"moved_to", moved->moved_to.string()}, {"cause", cause}, {"error", made.error().compact()});
            publish(fmt::format("{} was damaged ({}) and moved aside to {}; no new store: {}", db_path.string(),
                                cause, moved->moved_to.string(), made.error().compact()));
            return;
        }
        conn = std::move(*fresh);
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
