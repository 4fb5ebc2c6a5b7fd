#include "collector/store_care/store_renewal.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/store_salvage.hpp"
#include "core/log/log_targets.hpp"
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

// The renewal under way, between the turns it takes: what the store was
// said to be, and, once moved aside, its copy. Where it stands is the care's
// phase, held by the store cell.
struct Renewing {
    std::string cause;
    std::optional<MovedStore> moved;
    int64_t moved_at_ms = 0;
    // A failure of the renewal was said as an ERROR: its end is said as a
    // WARN that the store takes readings again.
    bool failure_said = false;
    SteadyClock::time_point next_try{};
};

// What the check of a store said damaged finds when the store is confirmed
// again before a move tried again: none when it cannot tell (the card failed
// again, or the store could not be looked at), else the store found whole
// (opened, its tables made), or none when the damage was found again.
struct Reconfirmed {
    std::optional<StoreConnection> whole;
};

std::optional<Reconfirmed> confirm_again(const std::filesystem::path& db_path, const SecretString& key,
                                         const TableMaker& make_tables) {
    // Looked at once the card has answered every call for a while.
    if (!card_steady()) return std::nullopt;
    const uint64_t failures_before = io_failure_count();
    auto again = open_encrypted_store(db_path, key.view());
    Result<std::optional<Error>> found =
        again ? Result<std::optional<Error>>(std::optional<Error>()) : Result<std::optional<Error>>(again.error());
    if (again) {
        found = check_store_pages(*again);
        if (found && !*found)
            if (auto made = make_tables(*again); !made) found = std::move(made).error();
    } else if (is_store_damage(again.error())) {
        found = std::optional<Error>(again.error());
    }
    if (io_failure_count() != failures_before || (!found && !is_store_damage(found.error()))) return std::nullopt;
    Reconfirmed r;
    if (found && !*found) r.whole = std::move(*again);
    return r;
}

// The renewal said once the new store, started at `started`, takes
// readings: the one ERROR when no failure was said before it, else a WARN
// that storing goes on; and the notice status.json gives, with the time the
// new store started when it came later than the move.
std::string say_new_store_started(const Renewing& r, const MovedStore& moved, int64_t started) {
    if (r.failure_said)
        QX_WARN(log::kCollectorLogTarget,
                "A new store was started in place of the damaged one moved aside: storing readings again",
                {"event", "collector.store_renewed"}, {"path", moved.file.string()},
                {"moved_to", moved.moved_to.string()});
    else
        QX_ERROR(log::kCollectorLogTarget,
                 "The store was damaged: it was moved aside with its -wal and -shm files, and a new store was "
                 "started in its place, so collecting and shipping go on. Readings the fleet had acknowledged "
                 "are on the fleet server; what still reads is being carried into the new store, as the line "
                 "before says, and a later line says what was carried and lost once it has finished; the rest "
                 "stays in the moved file. Keep it for recovery, or remove it once it is no longer wanted",
                 {"event", "collector.store_damaged"}, {"path", moved.file.string()},
                 {"moved_to", moved.moved_to.string()}, {"cause", r.cause});
    return fmt::format("{} was damaged ({}) and moved aside to {} at {}; a new store was started{}",
                       moved.file.string(), r.cause, moved.moved_to.string(), format_utc_minute(r.moved_at_ms),
                       r.failure_said ? " at " + format_utc_minute(started) : std::string());
}

}  // namespace

StoreReopen store_reopener(std::filesystem::path db_path, std::shared_ptr<const SecretString> key,
                           TableMaker make_tables) {
    return [db_path = std::move(db_path), key = std::move(key),
            make_tables = std::move(make_tables)]() -> Result<StoreConnection> {
        auto again = open_encrypted_store(db_path, key->view());
        if (again) QX_TRY(make_tables(*again));
        return again;
    };
}

StoreCell::Renewal damaged_store_renewal(StoreContext& store, StatusWrite write_status,
                                         std::shared_ptr<const SecretString> key, TableMaker make_tables,
                                         const WallClock& wall, const SteadyClock& steady, fs::RenameFile rename) {
    auto self = std::make_shared<std::optional<Renewing>>();
    return [&store, write_status = std::move(write_status), key = std::move(key),
            make_tables = std::move(make_tables), &wall, &steady, rename = std::move(rename),
            self](StoreConnection& conn) {
        // A renewal is given the connection under the store's lock.
        store.store.mutex().assert_held();
        CareStates& care = store.store.care_held();
        const std::filesystem::path db_path = store.db_path;
        if (conn.damage()) {
            // The damage taken up: a renewal from its first step.
            if (!care.go(CarePhase::mending)) return;
            self->emplace().cause = conn.damage()->compact();
        } else if (!care.waiting() || !*self || conn.is_open() || steady.now() < (*self)->next_try) {
            return;
        }
        Renewing& r = **self;
        // status.json says it at once, not at the status writer's next turn.
        auto publish = [&](std::string notice) {
            store.store_notice.set_store(std::move(notice));
            if (write_status) write_status();
        };
        // A step that failed: the store stays out of service, its uses
        // failing as a store not open, and the step is tried again. Said
        // once as an ERROR, and in status.json at every try.
        auto wait = [&](CarePhase waiting, const std::string& said, const Error& failed, std::string notice) {
            care.go(waiting);
            r.next_try = steady.now() + kNewStoreRetry;
            if (!std::exchange(r.failure_said, true))
                QX_ERROR(log::kCollectorLogTarget,
                         fmt::format("{}: no reading can be stored until it is. It is tried again every {} s; put "
                                     "right what the error says",
                                     said, kNewStoreRetry.count()),
                         {"event", "collector.store_damaged"}, {"path", db_path.string()},
                         {"moved_to", r.moved ? r.moved->moved_to.string() : std::string()}, {"cause", r.cause},
                         {"error", failed.compact()});
            publish(std::move(notice));
        };
        auto reopen = [&] { return open_encrypted_store(db_path, key->view()); };

        // A move tried again is confirmed again first: the card may have
        // failed the first confirmation's reads, and answer now.
        if (care.phase() == CarePhase::waiting_to_move) {
            if (!care.go(CarePhase::checking)) return;
            auto again = confirm_again(db_path, *key, make_tables);
            if (!again) {
                care.go(CarePhase::waiting_to_move);
                r.next_try = steady.now() + kNewStoreRetry;
                return;
            }
            if (again->whole) {
                QX_WARN(log::kCollectorLogTarget,
                        fmt::format("The store said to be damaged ({}) was checked again before it was moved "
                                    "aside, and every page reads whole: it stays in service",
                                    r.cause),
                        {"event", "collector.store_checked"}, {"path", db_path.string()});
                conn = std::move(*again->whole);
                care.go(CarePhase::in_service);
                self->reset();
                publish("");
                return;
            }
            if (!care.go(CarePhase::mending)) return;
        }

        // Damage in an index alone is mended, and the store stays.
        if (care.phase() == CarePhase::mending) {
            if (mend_store_in_place(conn, reopen, make_tables, r.cause)) {
                care.go(CarePhase::in_service);
                self->reset();
                return;
            }
            if (!care.go(CarePhase::moving)) return;
            const int64_t now = wall.now_ms();
            // A stop meanwhile waits for the renames, or says that it left them.
            StopHold hold(fmt::format("the move aside of the damaged store {}", db_path.string()));
            close_damaged_store_unmerged(conn);
            auto moved = move_damaged_store_aside(db_path, now, rename);
            if (!moved)
                // Closed, not reopened: a new store would read a log left at
                // its name.
                return wait(CarePhase::waiting_to_move, "The store is damaged and could not be moved aside",
                            moved.error(),
                            fmt::format("{} is damaged ({}) and could not be moved aside (tried again every {} s): {}",
                                        db_path.string(), r.cause, kNewStoreRetry.count(), moved.error().compact()));
            r.moved = std::move(*moved);
            r.moved_at_ms = now;
        } else if (care.phase() != CarePhase::waiting_for_new_store || !care.go(CarePhase::moving)) {
            return;
        }

        // The new store at the store's path, once the older copies are
        // within their bound, holding what still reads of the moved copy
        // before it takes a reading.
        const MovedStore& moved = *r.moved;
        remove_copies_beyond_bound(moved.file, std::nullopt, std::nullopt, moved.moved_to);
        auto fresh = open_encrypted_store(db_path, key->view());
        Status made = fresh ? make_tables(*fresh) : Status(fresh.error());
        if (!made)
            return wait(CarePhase::waiting_for_new_store,
                        "The store was damaged and moved aside, but a new store could not be started", made.error(),
                        fmt::format("{} was damaged ({}) and moved aside to {}; no new store yet (tried again every "
                                    "{} s): {}",
                                    db_path.string(), r.cause, moved.moved_to.string(), kNewStoreRetry.count(),
                                    made.error().compact()));
        // Begun here, before the new store takes a reading; carried in steps
        // by the care's worker.
        const bool carrying =
            begin_carry_into_new_store(*fresh, moved.moved_to, key->view(), store, wall.now_ms());
        conn = std::move(*fresh);
        care.go(carrying ? CarePhase::carrying : CarePhase::in_service);
        if (carrying) store.care_wakeup.notify_one();
        publish(say_new_store_started(r, moved, wall.now_ms()));
        self->reset();
    };
}

}  // namespace qx::collector
