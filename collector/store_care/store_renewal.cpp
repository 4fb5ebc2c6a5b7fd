#include "collector/store_care/store_renewal.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/store_salvage.hpp"
#include "core/log/log_targets.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/process/stop.hpp"
#include "core/log/log.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"

namespace qx::collector {

namespace {

// Closes `conn` leaving its files as they are: the log is not merged into
// a damaged file.
void close_damaged_store_unmerged(StoreConnection& conn) {
    if (conn.is_open()) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn = StoreConnection();
}

// A damaged store not moved aside yet (no `moved`), or moved aside and
// waiting for its new store.
struct Waiting {
    std::optional<MovedStore> moved;
    std::string cause;
    int64_t moved_at_ms = 0;
    SteadyClock::time_point next_try{};
};

struct RenewalState {
    std::optional<Waiting> waiting;
};

}  // namespace

StoreCell::Renewal damaged_store_renewal(CollectorState& state, std::shared_ptr<LinkStatus> link,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall, const SteadyClock& steady, RenameFile rename) {
    auto self = std::make_shared<RenewalState>();
    return [&state, link = std::move(link), key = std::move(key), make_tables = std::move(make_tables), &wall,
            &steady, rename = std::move(rename), self](StoreConnection& conn) {
        const bool damaged = conn.damage().has_value();
        if (!damaged && !(self->waiting && !conn.is_open() && steady.now() >= self->waiting->next_try)) return;
        // status.json says it at once, not at the status writer's next turn.
        auto publish = [&](std::string notice) {
            link->set_store_notice(std::move(notice));
            write_status_snapshot(*link, state.data_dir, state.acked_cursor->load(), state.summary_cursor->load(),
                                  wall.now_ms());
        };
        const std::filesystem::path db_path = state.db_path;
        // The new store at the store's path, once the older copies are
        // within their bound, holding what still reads of the moved copy
        // before it takes a reading; the connection is left closed when it
        // fails.
        auto start_new_store = [&](const MovedStore& moved) -> Status {
            remove_copies_beyond_bound(moved.file, std::nullopt, std::nullopt, moved.moved_to);
            auto fresh = open_encrypted_store(db_path, key->view());
            Status made = fresh ? make_tables(*fresh) : Status(fresh.error());
            if (!made) return made;
            // Begun here, before the new store takes a reading; carried
            // in steps by the carry's worker.
            if (begin_carry_into_new_store(*fresh, moved.moved_to, key->view(), state, wall.now_ms()))
                state.carry_wakeup.notify_one();
            conn = std::move(*fresh);
            return made;
        };

        // The move aside, tried again until it goes through; the store's
        // uses meanwhile find no open connection.
        auto could_not_move = [&](const std::string& cause, const Error& failed) {
            return fmt::format("{} is damaged ({}) and could not be moved aside (tried again every {} s): {}",
                               db_path.string(), cause, kNewStoreRetry.count(), failed.compact());
        };

        if (!damaged) {
            Waiting& w = *self->waiting;
            if (!w.moved) {
                // Confirmed again before each try: the card may have failed
                // the first confirmation's reads, and answer now. The store
                // opened anew, its pages checked once the card has answered
                // for a while; one found whole goes back into service.
                if (!card_steady()) {
                    w.next_try = steady.now() + kNewStoreRetry;
                    return;
                }
                const uint64_t failures_before = io_failure_count();
                auto again = open_encrypted_store(db_path, key->view());
                Result<std::optional<Error>> found =
                    again ? Result<std::optional<Error>>(std::optional<Error>()) : Result<std::optional<Error>>(again.error());
                if (again) {
                    found = check_store_pages(*again);
                    // Whole: back into service, with its tables.
                    if (found && !*found)
                        if (auto made = make_tables(*again); !made) found = std::move(made).error();
                } else if (is_store_damage(again.error())) {
                    found = std::optional<Error>(again.error());
                }
                if (io_failure_count() != failures_before || (!found && !is_store_damage(found.error()))) {
                    // The card failed again, or the store could not be looked
                    // at: the next try confirms anew.
                    w.next_try = steady.now() + kNewStoreRetry;
                    return;
                }
                if (found && !*found) {
                    QX_WARN(log::kCollectorLogTarget,
                            fmt::format("The store said to be damaged ({}) was checked again before it was moved "
                                        "aside, and every page reads whole: it stays in service",
                                        w.cause),
                            {"event", "collector.store_checked"}, {"path", db_path.string()});
                    conn = std::move(*again);
                    self->waiting.reset();
                    publish("");
                    return;
                }
                StopHold hold(fmt::format("the move aside of the damaged store {}", db_path.string()));
                auto moved = move_damaged_store_aside(db_path, wall.now_ms(), rename);
                if (!moved) {
                    w.next_try = steady.now() + kNewStoreRetry;
                    publish(could_not_move(w.cause, moved.error()));
                    return;
                }
                w.moved = std::move(*moved);
                w.moved_at_ms = wall.now_ms();
            }
            if (auto made = start_new_store(*w.moved); !made) {
                w.next_try = steady.now() + kNewStoreRetry;
                publish(fmt::format("{} was damaged ({}) and moved aside to {}; no new store yet (tried again "
                                    "every {} s): {}",
                                    db_path.string(), w.cause, w.moved->moved_to.string(), kNewStoreRetry.count(),
                                    made.error().compact()));
                return;
            }
            QX_WARN(log::kCollectorLogTarget,
                    "A new store was started in place of the damaged one moved aside: storing readings again",
                    {"event", "collector.store_renewed"}, {"path", w.moved->file.string()},
                    {"moved_to", w.moved->moved_to.string()});
            publish(fmt::format("{} was damaged ({}) and moved aside to {} at {}; a new store was started at {}",
                                w.moved->file.string(), w.cause, w.moved->moved_to.string(),
                                format_utc_minute(w.moved_at_ms), format_utc_minute(wall.now_ms())));
            self->waiting.reset();
            return;
        }

        const std::string cause = conn.damage()->compact();
        // Damage in an index alone is mended, and the store stays.
        if (mend_store_in_place(
                conn, [&] { return open_encrypted_store(db_path, key->view()); }, make_tables, cause))
            return;
        const int64_t now = wall.now_ms();
        // A stop meanwhile waits for the renames, or says that it left them.
        StopHold hold(fmt::format("the move aside of the damaged store {}", db_path.string()));
        close_damaged_store_unmerged(conn);
        auto moved = move_damaged_store_aside(db_path, now, rename);
        if (!moved) {
            // Closed, not reopened: a damaged store's uses fail as a store
            // not open, counted as readings not stored, until the move goes
            // through (a new store would read a log left at its name).
            self->waiting = Waiting{std::nullopt, cause, now, steady.now() + kNewStoreRetry};
            QX_ERROR(log::kCollectorLogTarget,
                     fmt::format("The store is damaged and could not be moved aside: no reading can be stored "
                                 "until it is. It is tried again every {} s; put right what the error says",
                                 kNewStoreRetry.count()),
                     {"event", "collector.store_damaged"}, {"path", db_path.string()}, {"cause", cause},
                     {"error", moved.error().compact()});
            publish(could_not_move(cause, moved.error()));
            return;
        }
        if (auto made = start_new_store(*moved); !made) {
            self->waiting = Waiting{std::move(*moved), cause, now, steady.now() + kNewStoreRetry};
            QX_ERROR(log::kCollectorLogTarget,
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
        QX_ERROR(log::kCollectorLogTarget,
                 "The store was damaged: it was moved aside with its -wal and -shm files, and a new store was "
                 "started in its place, so collecting and shipping go on. Readings the fleet had acknowledged "
                 "are on the fleet server; what still read was carried into the new store, as the line before "
                 "says, and the rest stays in the moved file. Keep it for recovery, or remove it "
                 "once it is no longer wanted",
                 {"event", "collector.store_damaged"}, {"path", moved->file.string()},
                 {"moved_to", moved->moved_to.string()}, {"cause", cause});
        publish(fmt::format("{} was damaged ({}) and moved aside to {} at {}; a new store was started",
                            moved->file.string(), cause, moved->moved_to.string(), format_utc_minute(now)));
    };
}

}  // namespace qx::collector
