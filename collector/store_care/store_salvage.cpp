/*
 * Saves what it can of a damaged store. mend_store_in_place rebuilds one damaged index per round,
 * checking again each time, until a check finds nothing but unused pages. It then reclaims those
 * pages, makes the tables and hands the writer back in `conn`. On every failing path it closes its
 * connection without merging the log. begin_carry_into_new_store starts a RowCarry from a
 * read-only opener of the moved copy into the fresh store, in carry_plan's order. carry_words and
 * log_carry_end turn a CarryReport into one line, and carry_on_record vets a recorded carry before
 * it is taken up.
 */
#include "collector/store_care/store_salvage.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/damaged_copies.hpp"
#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/secret.hpp"
#include "collector/store_care/index_rebuild.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// Closes `conn` leaving its files as they are: its log is not merged into
// a store that may be moved aside yet.
void close_unmerged(StoreConnection& conn) {
    // Setting SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE to 1 stops the final close from checkpointing the
    // -wal into the main file, so the files stay as they were for a move aside. A closed
    // connection has no handle to configure, hence the test.
    if (conn.is_open()) sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn = StoreConnection();
}

// Drops every problem that is_unused_page_problem matches. An empty result means the store is
// either clean or holds only pages no tree uses.
std::vector<std::string> real_problems(const std::vector<std::string>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems)
        if (!is_unused_page_problem(p)) out.push_back(p);
    return out;
}

// The pages of the store `writer` holds that no tree uses, reclaimed by
// rebuilding it into a new file; `writer` holds the store again after it
// (closed when it could not be opened again). What became of them, in
// words.
std::string reclaim_unused_pages(StoreConnection& writer, const StoreOpener& reopen) {
    // The count is taken before the rebuild so the line can say how many pages went. If either
    // count is missing, the line gives no number.
    const auto before = store_page_count(writer);
    const Status rebuilt = rebuild_store_file(writer);
    // rebuild_store_file may leave `writer` closed whether or not it succeeded, so it is opened
    // again either way. If that open fails, the result is empty words and a closed `writer`, which
    // the caller tests.
    if (!writer.is_open()) {
        auto again = reopen();
        if (!again) {
            QX_WARN(log::kCollectorLogTarget, "The store could not be opened again after its pages were reclaimed",
                    {"event", "collector.store_mended"}, {"error", again.error().compact()});
            return {};
        }
        writer = std::move(*again);
    }
    if (!rebuilt)
        return fmt::format("the pages it left unused stay, holding nothing, until a later check finds them with room "
                           "to rebuild the store ({})",
                           rebuilt.error().compact());
    const auto after = store_page_count(writer);
    // For example, 1200 pages before and 1150 after gives "the 50 pages …". If the count did not
    // fall, no number is said.
    if (before && after && *before > *after)
        return fmt::format("the {} pages no table or index used were reclaimed, the store rebuilt into a new file",
                           *before - *after);
    return "the pages no table or index used were reclaimed, the store rebuilt into a new file";
}

// Whether `copy`, as a carry's record names it, is a copy of the store at
// `db_path` beside its file: a record that names anything else is not
// followed.
bool is_copy_of_store(const std::filesystem::path& db_path, const std::filesystem::path& copy) {
    // The copy must be absolute, lie in the same directory as the store's file, and bear a
    // damaged-copy name for that file. A relative path or one elsewhere fails before its name is
    // looked at.
    const std::filesystem::path file = store_file(db_path);
    return copy.is_absolute() && copy.parent_path() == file.parent_path() &&
           is_damaged_copy_name(file, copy.filename().string());
}

}  // namespace

Result<std::optional<CarryOnRecord>> carry_on_record(const std::filesystem::path& db_path, StoreConnection& store) {
    // An error reading the record passes through. No record at all is an empty optional, not an
    // error.
    auto recorded = recorded_carry(store);
    if (!recorded) return std::move(recorded).error();
    if (!*recorded) return std::optional<CarryOnRecord>();
    CarryOnRecord out{std::move(**recorded), {}};
    // A garbled record is set aside before its copy path is compared. Either reason leaves `carry`
    // filled, with `set_aside` saying why not to go on.
    if (out.carry.garbled)
        out.set_aside = fmt::format("a carry whose record is garbled ({})", text::shown_visibly(*out.carry.garbled));
    else if (!is_copy_of_store(db_path, out.carry.record.copy))
        out.set_aside = fmt::format("a carry from {}, which is no copy of it beside its file",
                                    text::shown_visibly(out.carry.record.copy));
    return std::optional<CarryOnRecord>(std::move(out));
}

std::string carry_progress_words(const CarryRecord& record, const CarryReport& report) {
    return fmt::format("a carry of what still reads of {} into the new store is under way since {}: {} rows carried "
                       "so far, {} of {} tables through",
                       record.copy, format_utc_minute(record.began_ms), report.carried(), report.tables_whole(),
                       report.tables.size());
}

bool mend_store_in_place(StoreConnection& conn, const StoreOpener& reopen,
                         const std::function<Status(StoreConnection&)>& make_tables, std::string_view cause,
                         std::optional<std::vector<std::string>> findings) {
    // The caller's connection is closed first, unmerged, so every check runs on a fresh open
    // through `reopen`. If that open fails, `conn` stays closed and the result is false.
    close_unmerged(conn);
    auto opened = reopen();
    if (!opened) return false;
    StoreConnection writer = std::move(*opened);
    std::vector<DamagedIndex> mended;
    // Round 0 through kMaxIndexMends gives at most 8 rebuilds, each followed by a check. The last
    // round only checks, and breaks if real problems remain.
    for (int round = 0; round <= kMaxIndexMends; ++round) {
        std::vector<std::string> problems;
        // Given findings replace only the first check, saving one pass over the store.
        if (round == 0 && findings) {
            problems = std::move(*findings);
        } else {
            // On a reader: the read of a damaged page leaves its connection
            // failing every later call.
            auto reader = writer.open_reader();
            if (!reader) break;
            auto found = store_check_problems(*reader);
            if (!found) break;
            problems = std::move(*found);
        }
        if (real_problems(problems).empty()) {
            // Pages no tree uses: those of an index built again around a
            // page that no longer reads, or left so by an earlier version.
            const bool unused = !problems.empty();
            // A store that checks clean with nothing mended shows no damage this mend can act on.
            // It returns false so the caller moves the store aside.
            if (mended.empty() && !unused) break;
            // Pages are reclaimed only when the check reported unused ones. The reclaim can leave
            // `writer` closed, which the next line catches.
            const std::string reclaimed = unused ? reclaim_unused_pages(writer, reopen) : std::string();
            if (!writer.is_open()) return false;
            if (auto made = make_tables(writer); !made) break;
            std::string names;
            for (const auto& i : mended) {
                if (!names.empty()) names += ", ";
                names += fmt::format("{} (of {})", text::shown_visibly(i.name), text::shown_visibly(i.table));
            }
            // For example, two mended indexes and no unused pages give "The store's indexes a (of
            // t), b (of u) were damaged (cause): built again from their tables, …".
            const std::string words =
                mended.empty()
                    ? fmt::format("The store held pages that no table or index uses ({}): {}; the store stays in "
                                  "service and nothing was lost",
                                  cause, reclaimed)
                    : fmt::format("The store's {} {} {} damaged ({}): built again from {} table{}{}, the store "
                                  "stays in service and nothing was lost",
                                  mended.size() == 1 ? "index" : "indexes", names,
                                  mended.size() == 1 ? "was" : "were", cause, mended.size() == 1 ? "its" : "their",
                                  mended.size() == 1 ? "" : "s", unused ? "; " + reclaimed : std::string());
            QX_WARN(log::kCollectorLogTarget, words, {"event", "collector.store_mended"}, {"indexes", names},
                    {"cause", std::string(cause)});
            // `conn` takes the writer only here, on success. Every other path closes it.
            conn = std::move(writer);
            return true;
        }
        if (round == kMaxIndexMends) break;
        // An error, or no index behind the problems (damage in a table), ends the mend with false.
        auto index = index_behind_problems(writer, problems);
        if (!index || !*index) break;
        if (auto rebuilt = rebuild_index(writer, **index); !rebuilt) {
            QX_WARN(log::kCollectorLogTarget, "A damaged index of the store could not be built again",
                    {"event", "collector.store_mended"}, {"index", text::shown_visibly((*index)->name)},
                    {"error", rebuilt.error().compact()});
            break;
        }
        mended.push_back(std::move(**index));
    }
    // Every break lands here, so `writer` is closed without merging its log, just as `conn` was.
    close_unmerged(writer);
    return false;
}

std::string carry_words(const CarryReport& report, const std::filesystem::path& copy,
                        std::optional<int64_t> began_ms, std::optional<int64_t> now_ms) {
    const auto when = [](const std::optional<int64_t>& ms) {
        return ms ? format_utc_minute(*ms) : std::string("?");
    };
    // Nothing carried and a failure means the copy could not be read at all. The line then names
    // the copy that keeps the rows.
    if (report.failed && report.carried() == 0) {
        // A copy that does not open for its damage (its first page, which
        // holds where every table starts) is said in SQLite's word, not in
        // the words that send one to move it aside: it was.
        const std::string why = is_store_damage(*report.failed)
                                    ? fmt::format("the copy does not open: {}",
                                                  sqlite3_errstr(report.failed->code() & 0xff))
                                    : report.failed->compact();
        return fmt::format("Nothing of the damaged store could be carried into the new store ({}): its rows stay in "
                           "{}",
                           why, copy.string());
    }
    std::string carried;
    // Only tables that gave rows are listed, as "name count".
    for (const auto& t : report.tables) {
        if (t.carried == 0) continue;
        if (!carried.empty()) carried += ", ";
        carried += fmt::format("{} {}", t.table, t.carried);
    }
    std::string words = report.carried() == 0 ? std::string("Carried no rows of the damaged store into the new store")
                                              : fmt::format("Carried {} rows of the damaged store into the new store "
                                                            "({})",
                                                            report.carried(), carried);
    std::string lost;
    for (const auto& t : report.tables) {
        for (const auto& l : t.lost) {
            if (!lost.empty()) lost += ", ";
            // A bounded range counts its ids inclusively: ids 101 to 150 give "at most 50 rows".
            // An unbounded range runs to the table's end and has no count.
            const std::string count = l.bounded ? fmt::format("at most {} rows", l.last_rowid - l.first_rowid + 1)
                                                : std::string("the rows");
            // An unbounded range from id 1 with no times is the whole table. With a time it is
            // "before" that time. Otherwise it is "after id first-1": first_rowid 201 gives "after
            // id 200".
            if (!l.bounded && l.first_rowid <= 1 && !l.before_ms && !l.after_ms)
                lost += fmt::format("{}: every row", t.table);
            else if (!l.bounded && l.first_rowid <= 1)
                lost += fmt::format("{}: {} before {}", t.table, count, when(l.before_ms));
            else if (!l.bounded)
                lost += fmt::format("{}: {} after id {}", t.table, count, l.first_rowid - 1);
            else if (l.after_ms || l.before_ms)
                lost += fmt::format("{}: {} from {} to {}", t.table, count, when(l.after_ms), when(l.before_ms));
            else
                lost += fmt::format("{}: {} (ids {} to {})", t.table, count, l.first_rowid, l.last_rowid);
        }
        if (t.unreadable) {
            if (!lost.empty()) lost += ", ";
            lost += fmt::format("{}: not read ({})", t.table, t.unreadable->compact());
        }
    }
    if (!lost.empty()) words += fmt::format("; lost, as they no longer read: {}", lost);
    else if (!report.failed) words += "; nothing lost";
    if (report.failed) {
        std::string left;
        for (const auto& t : report.tables) {
            // Tables carried whole or unreadable are skipped. The rest are named with their oldest
            // time when known, and "every table" stands in when none are left.
            if (t.whole || t.unreadable) continue;
            if (!left.empty()) left += ", ";
            left += t.oldest_ms ? fmt::format("{} before {}", t.table, when(t.oldest_ms)) : t.table;
        }
        if (left.empty()) left = "every table";
        words += fmt::format("; the carry stopped ({}), and what it did not carry ({}) stays in {}",
                             report.failed->compact(), left, copy.string());
    } else if (now_ms) {
        words += fmt::format("; the carry finished at {}", when(now_ms));
        // The span is clamped at zero against a clock that stepped back, then cut to whole
        // seconds: 125400 ms gives 125 s.
        if (began_ms) words += fmt::format(", {} s after it began", std::max<int64_t>(0, *now_ms - *began_ms) / 1000);
    }
    return words;
}

CarryPlan carry_plan(const StoreContext& store) {
    CarryPlan plan;
    // The configured domains' raw tables come first. Then, for each tier in turn, every builtin
    // domain's table of that tier, then starlink_ring.
    for (const SourceSchema* s : store.schemas) plan.first.push_back(raw_table_name(s->domain_key));
    for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
        for (std::string_view domain : kBuiltinDomainKeys) plan.then.push_back(raw_table_name(domain, tier));
    plan.then.emplace_back("starlink_ring");
    return plan;
}

StoreOpener carry_copy_opener(const std::filesystem::path& copy, std::string_view key_hex) {
    // The key is copied into a shared SecretString so that the opener owns it after `key_hex` is
    // gone. Each call opens a new read-only connection with no writers.
    return [copy, key = std::make_shared<const SecretString>(std::string(key_hex))] {
        return open_encrypted_store_read_only(copy, key->view(), StoreWriters::None);
    };
}

void log_carry_end(const CarryReport& report, const std::filesystem::path& copy, int64_t began_ms, int64_t now_ms) {
    const std::string words = carry_words(report, copy, began_ms, now_ms);
    // The tables whose lost rows the line says without a number (from or
    // to the table's end, or the table not read at all): the field `lost`
    // then counts none, and says so, rather than a number that leaves them out.
    std::string uncounted;
    // A table is named here when it was not read or has a range with no count. The `lost` field
    // cannot hold a true number for it.
    for (const TableCarry& t : report.tables)
        if (t.unreadable || std::ranges::any_of(t.lost, [](const LostRows& l) { return !l.bounded; })) {
            if (!uncounted.empty()) uncounted += ", ";
            uncounted += text::shown_visibly(t.table);
        }
    // The line is WARN when the carry stopped, any rows were lost, or any table has lost ranges or
    // could not be read. Otherwise it is INFO.
    const log::Level level =
        report.failed || report.lost_rows() > 0 ||
                std::ranges::any_of(report.tables, [](const TableCarry& t) { return !t.lost.empty() || t.unreadable; })
            ? log::Level::Warn
            : log::Level::Info;
    if (uncounted.empty())
        QX_LOG(level, log::kCollectorLogTarget, words, {"event", "collector.store_carried"},
               {"carried", report.carried()}, {"lost", report.lost_rows()}, {"moved_to", copy.string()});
    else
        QX_LOG(level, log::kCollectorLogTarget, words, {"event", "collector.store_carried"},
               {"carried", report.carried()}, {"lost", "uncounted"}, {"lost_uncounted", uncounted},
               {"lost_counted", report.lost_rows()}, {"moved_to", copy.string()});
}

bool begin_carry_into_new_store(StoreConnection& fresh, const std::filesystem::path& copy,
                                  std::string_view key_hex, const StoreContext& store, int64_t now_ms) {
    // The record holds the copy's path and `now_ms` as its start. It is written into `fresh`
    // before that store takes any reading.
    auto carry = RowCarry::begin(carry_copy_opener(copy, key_hex), fresh, CarryRecord{copy.string(), now_ms},
                                 carry_plan(store));
    // A carry that cannot begin is said through log_carry_end as a finished report with its
    // failure and no rows. carry_words therefore takes its "nothing could be carried" branch,
    // naming the copy.
    if (!carry) {
        CarryReport report;
        report.failed = std::move(carry).error();
        report.finished = true;
        log_carry_end(report, copy, now_ms, now_ms);
        return false;
    }
    QX_INFO(log::kCollectorLogTarget,
            fmt::format("Carrying what still reads of the damaged store into the new store, in steps beside the "
                        "collection: {} tables of {}",
                        carry->report().tables.size(), copy.string()),
            {"event", "collector.store_carry_begun"}, {"moved_to", copy.string()});
    return true;
}

}  // namespace qx::collector
