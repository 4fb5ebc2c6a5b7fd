/*
 * Copies rows from a damaged copy of the store, reached through an opener, into the store `to`, in
 * bounded steps that survive a restart. begin picks the tables both stores hold, builds SELECT and
 * INSERT statements over the columns they share, finds each table's row-id ends, and writes a
 * record of the walk into `to`. resume rebuilds that state from the record. Each step runs in one
 * transaction of `to`: it walks the pending tables downward in turn, one range at a time,
 * splitting around rows that do not read and noting them as lost. It saves the record with the
 * rows and drops the record once every table is through. Any read failure reopens the copy; a
 * failed step restores the walks and its error stays.
 */
#include "collector/store_care/row_carry.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace qx {

namespace {

// A table's time column is the first shared column, in `to`'s column order, whose name is one of
// these. Only its integer values are read as times.
constexpr std::string_view kTimeColumns[] = {"timestamp", "bucket_start", "at_ms"};

struct ColumnInfo {
    std::string name;
    std::string type;
    int pk = 0;
};

Result<std::vector<ColumnInfo>> columns_of(StoreConnection& conn, const std::string& table) {
    // A table the store lacks gives an empty list, not an error.
    auto st = conn.prepare_uncached("SELECT name, type, pk FROM pragma_table_info(?1)");
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, table));
    std::vector<ColumnInfo> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back({std::string(st->column_text(0)), std::string(st->column_text(1)),
                       static_cast<int>(st->column_int(2))});
    }
}

Result<std::vector<std::string>> tables_of(StoreConnection& conn) {
    // The ESCAPE makes '_' literal, so only names that really begin "sqlite_", such as
    // sqlite_sequence, are left out.
    auto st = conn.prepare_uncached(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY name");
    if (!st) return std::move(st).error();
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.emplace_back(st->column_text(0));
    }
}


bool is_record_table(std::string_view name) {
    for (std::string_view t : kCarryRecordTables)
        if (name == t) return true;
    return false;
}

// True when the word AUTOINCREMENT appears anywhere in the table's CREATE statement, in any case.
// A table with no schema row gives false.
Result<bool> autoincrements(StoreConnection& conn, const std::string& table) {
    auto st = conn.prepare_uncached("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, table));
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return false;
    std::string sql(st->column_text(0));
    for (char& c : sql) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return sql.find("AUTOINCREMENT") != std::string::npos;
}

// The carry's record: a single row in store_carry (id held at 1), one row per table in walk order
// keyed by position, and one row per lost range. IF NOT EXISTS lets begin run again over a record
// that is already there.
constexpr std::string_view kRecordSchema = R"sql(
CREATE TABLE IF NOT EXISTS store_carry (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    copy TEXT NOT NULL,
    began_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS store_carry_tables (
    position INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    lo INTEGER NOT NULL,
    lo_known INTEGER NOT NULL,
    next_hi INTEGER NOT NULL,
    whole INTEGER NOT NULL,
    carried INTEGER NOT NULL,
    oldest_ms INTEGER,
    unreadable TEXT
);
CREATE TABLE IF NOT EXISTS store_carry_lost (
    name TEXT NOT NULL,
    first_rowid INTEGER NOT NULL,
    last_rowid INTEGER NOT NULL,
    bounded INTEGER NOT NULL,
    after_ms INTEGER,
    before_ms INTEGER
);
)sql";

std::optional<int64_t> opt_int(Statement& st, int col) {
    if (st.column_type(col) == SqlType::Null) return std::nullopt;
    return st.column_int(col);
}

Status bind_opt(Statement& st, int index, const std::optional<int64_t>& v) {
    return v ? st.bind_int(index, *v) : st.bind_null(index);
}

// One table's carry: the statements, the ranges still to go (downwards from
// next_hi to lo) and what came of it so far.
struct TableWalk {
    TableCarry result;
    std::string select_asc;
    std::string select_desc;
    std::string insert;
    // Indices into the shared columns. Shared column c is read at select column c + 1, as column 0
    // is the row id.
    std::vector<int> read_columns;  // among the columns read after the row id, those written
    bool keep_ids = false;          // the row id is written
    int time_col = -1;              // among the columns read, after the row id
    // The walk covers row ids from lo up to next_hi, taking ranges from the top. Once next_hi is
    // below lo the table is whole.
    int64_t lo = 1;
    // False when min(rowid) did not read. The lowest gap found is then recorded as lost back to
    // the table's start, with no lower bound.
    bool lo_known = false;
    int64_t next_hi = 0;
    bool touched = false;           // changed in this step
    // Set when the lost list must be written again to store_carry_lost.
    bool lost_changed = false;
    // The times of the rows carried in this step alone, reported as the step's CarriedSpan for the
    // table.
    std::optional<int64_t> step_oldest, step_newest;
};

}  // namespace

struct RowCarry::Impl {
    StoreOpener open_from;
    CarryRecord record;
    StoreConnection from;
    std::vector<TableWalk> walks;
    // The walk the next round robin starts from; it is kept across steps.
    size_t turn = 0;
    CarryReport report;
    // Set only while begin, resume or step runs, and reset to null before each returns.
    StoreConnection* to = nullptr;
    // A failure writing to `to`. Once set, every later step returns it without walking.
    std::optional<Error> write_failed;

    Status reopen() {
        // The old connection is dropped before the opener runs. After a failed open, `from` is
        // left empty.
        from = StoreConnection();
        auto opened = open_from();
        if (!opened) return std::move(opened).error();
        from = std::move(*opened);
        return {};
    }

    bool failed() const { return report.failed.has_value() || write_failed.has_value(); }

    // The statements of a table, from the columns the two stores share.
    void prepare(TableWalk& w) {
        const std::string& table = w.result.table;
        // The columns of `to` give the shared columns their order. A failure reading `to` is a
        // write failure and ends begin or resume; a failure reading the copy marks only this table
        // unreadable.
        auto mine = columns_of(*to, table);
        auto theirs = columns_of(from, table);
        auto autoinc = autoincrements(*to, table);
        if (!mine || !theirs || !autoinc) {
            if (!mine) write_failed = std::move(mine).error();
            else if (!autoinc) write_failed = std::move(autoinc).error();
            else w.result.unreadable = std::move(theirs).error();
            return;
        }
        std::vector<std::string> shared;
        int pks = 0;
        std::string pk_type, pk_name;
        for (const ColumnInfo& c : *mine) {
            if (c.pk > 0) {
                ++pks;
                pk_type = c.type;
                pk_name = c.name;
            }
            if (std::ranges::any_of(*theirs, [&](const ColumnInfo& t) { return t.name == c.name; }))
                shared.push_back(c.name);
        }
        // A single INTEGER primary key is the row id's alias. Only the exact spellings "INTEGER"
        // and "integer" count here.
        const bool rowid_alias = pks == 1 && (pk_type == "INTEGER" || pk_type == "integer");
        // Ids are kept only for AUTOINCREMENT tables. Otherwise the alias column is left out
        // entirely and `to` hands out fresh ids. For example (id INTEGER PRIMARY KEY
        // AUTOINCREMENT, timestamp, v) reads "rowid, id, timestamp, v" and writes "rowid,
        // timestamp, v", with read_columns {1, 2} and time_col 1.
        w.keep_ids = rowid_alias && *autoinc;
        std::string read_list = "rowid";
        std::string write_list = w.keep_ids ? "rowid" : "";
        std::string params = w.keep_ids ? "?" : "";
        w.read_columns.clear();
        w.time_col = -1;
        for (size_t i = 0; i < shared.size(); ++i) {
            read_list += ", " + quote_identifier(shared[i]);
            if (w.time_col < 0)
                for (std::string_view t : kTimeColumns)
                    if (shared[i] == t) w.time_col = static_cast<int>(i);
            // The alias of the row id is written as the row id, or not at all.
            if (rowid_alias && shared[i] == pk_name) continue;
            w.read_columns.push_back(static_cast<int>(i));
            if (!write_list.empty()) write_list += ", ";
            write_list += quote_identifier(shared[i]);
            if (!params.empty()) params += ", ";
            params += "?";
        }
        // WHERE 0 reads no rows; it only proves that the copy can select every shared column.
        if (auto tried = from.prepare_uncached(
                fmt::format("SELECT {} FROM {} WHERE 0", read_list, quote_identifier(table)));
            !tried) {
            w.result.unreadable = std::move(tried).error();
            return;
        }
        const std::string qt = quote_identifier(table);
        w.select_asc = fmt::format("SELECT {} FROM {} WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid ASC", read_list, qt);
        w.select_desc = fmt::format("SELECT {} FROM {} WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid DESC", read_list, qt);
        // OR IGNORE skips rows whose keys `to` already holds. Those rows count 0 changes, so
        // `carried` counts only rows actually written.
        w.insert = fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", qt, write_list, params);
    }

    // The ends of the table's row ids, read as far as they read.
    void find_ends(TableWalk& w) {
        w.result.begun = true;
        const std::string qt = quote_identifier(w.result.table);
        // The lambda gives nullopt when the read fails, and an empty value when the table has no
        // rows. A bound of 0 means the statement takes no parameter.
        const auto one = [&](const std::string& sql, int64_t bound) -> std::optional<std::optional<int64_t>> {
            auto st = from.prepare_uncached(sql);
            if (!st) return std::nullopt;
            if (bound != 0 && !st->bind_int(1, bound)) return std::nullopt;
            auto row = st->step();
            if (!row) return std::nullopt;
            if (!*row || st->column_type(0) == SqlType::Null) return std::optional<int64_t>();
            return std::optional<int64_t>(st->column_int(0));
        };
        auto hi = one(fmt::format("SELECT max(rowid) FROM {}", qt), 0);
        std::optional<LostRows> tail;
        if (!hi) {
            (void)reopen();
            // The newest page no longer reads: its rows end where the ids
            // handed out end, when the table keeps them, else where the
            // rows below it do.
            std::optional<std::optional<int64_t>> seq;
            if (auto st = from.prepare_uncached("SELECT seq FROM sqlite_sequence WHERE name = ?1");
                st && st->bind_text(1, w.result.table)) {
                if (auto row = st->step(); row) seq = *row ? std::optional<int64_t>(st->column_int(0)) : std::optional<int64_t>();
            }
            if (!seq) (void)reopen();
            if (seq && *seq) {
                hi = seq;
            } else {
                // The bound is halved from 2^62 until a read succeeds. If 2^62 fails and 2^61
                // reads a maximum of 5000, the top is 5000, and ids 5001 up to the int64 maximum
                // are lost with no upper bound.
                for (int64_t x = int64_t{1} << 62; x > 0; x /= 2) {
                    auto below = one(fmt::format("SELECT max(rowid) FROM {} WHERE rowid <= ?1", qt), x);
                    if (!below) {
                        (void)reopen();
                        continue;
                    }
                    hi = below;
                    if (*below) tail = LostRows{**below + 1, std::numeric_limits<int64_t>::max(), false, {}, {}};
                    break;
                }
            }
        }
        // No top at all loses the whole table as one unbounded range from 1. An empty table is
        // simply whole, with nothing lost.
        if (!hi || !*hi) {
            w.lo = 1;
            w.next_hi = 0;  // nothing to read
            if (!hi) w.result.lost.push_back(LostRows{1, std::numeric_limits<int64_t>::max(), false, {}, {}});
            w.result.whole = true;
            return;
        }
        w.next_hi = **hi;
        auto lo = one(fmt::format("SELECT min(rowid) FROM {}", qt), 0);
        if (lo && *lo) {
            w.lo = **lo;
            w.lo_known = true;
        } else {
            if (!lo) (void)reopen();
            // An unknown bottom starts at 1, or at next_hi when that is lower: with next_hi 5000,
            // lo is 1; with next_hi -3, lo is -3.
            w.lo = std::min<int64_t>(1, w.next_hi);
        }
        if (tail) w.result.lost.push_back(*tail);
    }

    // Streams rows of [a, b] in one direction into the new store. False
    // when a read failed (the copy is then opened again); `last` is the id
    // of the last row read, `last_ms` its time.
    bool stream(TableWalk& w, int64_t a, int64_t b, bool up, std::optional<int64_t>& last,
                std::optional<int64_t>& last_ms) {
        // prepare (not prepare_uncached) keeps these statements cached, as every range reuses
        // them.
        auto sel = from.prepare(up ? w.select_asc : w.select_desc);
        if (!sel) return failed_read();
        (void)sel->bind_int(1, a);
        (void)sel->bind_int(2, b);
        auto ins = to->prepare(w.insert);
        if (!ins) {
            write_failed = std::move(ins).error();
            // True here means "no read failed". The caller sees the write failure through
            // failed().
            return true;
        }
        sqlite3_stmt* in = ins->handle();
        sqlite3_stmt* out = sel->handle();
        for (;;) {
            auto row = sel->step();
            if (!row) {
                // The statement is dropped before the connection it came from is replaced by
                // failed_read.
                sel = Statement();
                return failed_read();
            }
            if (!*row) return true;
            last = sel->column_int(0);
            int p = 1;
            // Values are bound raw from the select's columns, so each keeps the type it has in the
            // copy.
            if (w.keep_ids) sqlite3_bind_int64(in, p++, *last);
            for (int c : w.read_columns) sqlite3_bind_value(in, p++, sqlite3_column_value(out, c + 1));
            if (w.time_col >= 0 && sqlite3_column_type(out, w.time_col + 1) == SQLITE_INTEGER) {
                last_ms = sqlite3_column_int64(out, w.time_col + 1);
                w.result.oldest_ms = w.result.oldest_ms ? std::min(*w.result.oldest_ms, *last_ms) : *last_ms;
                w.step_oldest = w.step_oldest ? std::min(*w.step_oldest, *last_ms) : *last_ms;
                w.step_newest = w.step_newest ? std::max(*w.step_newest, *last_ms) : *last_ms;
            }
            auto put = ins->execute();
            if (!put) {
                write_failed = std::move(put).error();
                return true;
            }
            // execute gives the rows changed, which is 0 for a row the insert ignored.
            w.result.carried += static_cast<uint64_t>(*put);
        }
    }

    bool failed_read() {
        // A copy that cannot be opened again sets report.failed, and that ends the carry at the
        // step's end.
        if (auto opened = reopen(); !opened) report.failed = std::move(opened).error();
        return false;
    }

    void note_lost(TableWalk& w, LostRows lost) {
        w.lost_changed = true;
        for (LostRows& l : w.result.lost)
            if (l.bounded && lost.bounded && (l.last_rowid + 1 == lost.first_rowid || lost.last_rowid + 1 == l.first_rowid)) {
                if (lost.first_rowid < l.first_rowid) {
                    l.first_rowid = lost.first_rowid;
                    l.after_ms = lost.after_ms;
                } else {
                    l.last_rowid = lost.last_rowid;
                    l.before_ms = lost.before_ms;
                }
                return;
            }
        w.result.lost.push_back(lost);
    }

    // Carries [a, b], passing over what does not read; `after_ms` and
    // `before_ms` are the times of the rows read on either side.
    void carry_range(TableWalk& w, int64_t a, int64_t b, std::optional<int64_t> after_ms,
                     std::optional<int64_t> before_ms) {
        std::optional<int64_t> up_last, up_ms;
        // Reading upward from a stops at the first row that does not read. A true result means the
        // whole range read.
        if (stream(w, a, b, true, up_last, up_ms) || failed()) return;
        const int64_t from_id = up_last ? *up_last + 1 : a;
        if (up_ms) after_ms = up_ms;
        std::optional<int64_t> down_last, down_ms;
        // Reading downward from b stops at the first failure from the top. What neither direction
        // read lies between. For [1, 1000] read up to 400 and down to 700, the gap is [401, 699].
        if (stream(w, from_id, b, false, down_last, down_ms) || failed()) return;
        const int64_t to_id = down_last ? *down_last - 1 : b;
        if (down_ms) before_ms = down_ms;
        if (to_id < from_id) return;
        // The oldest rows of a table whose first page no longer reads: lost
        // back to its start, however many they were.
        if (!w.lo_known && from_id == w.lo) {
            note_lost(w, LostRows{from_id, to_id, false, {}, before_ms});
            return;
        }
        // A gap this small is given up as lost. A larger one is halved, here at 401 + 298 / 2 =
        // 550, and each half is tried again, so rows between damaged pages are still reached.
        if (to_id - from_id + 1 <= kCarryLostGrain) {
            note_lost(w, LostRows{from_id, to_id, true, after_ms, before_ms});
            return;
        }
        const int64_t mid = from_id + (to_id - from_id) / 2;
        // Each half keeps only its own outer time; the split point has no row read beside it.
        carry_range(w, from_id, mid, after_ms, {});
        if (failed()) return;
        carry_range(w, mid + 1, to_id, {}, before_ms);
    }

    // The next range of the table, downwards.
    void walk_range(TableWalk& w) {
        w.touched = true;
        const int64_t hi = w.next_hi;
        // The range is at most kCarryRangeRows long and never reaches below lo.
        const int64_t lo = std::max(w.lo, hi - kCarryRangeRows + 1);
        carry_range(w, lo, hi, {}, {});
        if (failed()) return;
        // Not reached on failure. The step is then rolled back and the walks restored, so the
        // range is walked again.
        w.next_hi = lo - 1;
        if (w.next_hi < w.lo) w.result.whole = true;
    }

    bool pending(const TableWalk& w) const { return !w.result.whole && !w.result.unreadable; }

    Status save_table(size_t position, const TableWalk& w) {
        auto st = to->prepare(
            "INSERT OR REPLACE INTO store_carry_tables (position, name, lo, lo_known, next_hi, whole, carried, "
            "oldest_ms, unreadable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (!st) return std::move(st).error();
        QX_TRY(st->bind_int(1, static_cast<int64_t>(position)));
        QX_TRY(st->bind_text(2, w.result.table));
        QX_TRY(st->bind_int(3, w.lo));
        QX_TRY(st->bind_int(4, w.lo_known ? 1 : 0));
        QX_TRY(st->bind_int(5, w.next_hi));
        // An unreadable table is saved as whole, so resume passes over it. Its error survives only
        // as text.
        QX_TRY(st->bind_int(6, w.result.whole || w.result.unreadable ? 1 : 0));
        QX_TRY(st->bind_int(7, static_cast<int64_t>(w.result.carried)));
        QX_TRY(bind_opt(*st, 8, w.result.oldest_ms));
        if (w.result.unreadable) QX_TRY(st->bind_text(9, w.result.unreadable->compact()));
        else QX_TRY(st->bind_null(9));
        QX_TRY(st->execute());
        // The lost ranges are replaced as a set, and only when they changed.
        if (!w.lost_changed) return {};
        auto del = to->prepare("DELETE FROM store_carry_lost WHERE name = ?1");
        if (!del) return std::move(del).error();
        QX_TRY(del->bind_text(1, w.result.table));
        QX_TRY(del->execute());
        for (const LostRows& l : w.result.lost) {
            auto ins = to->prepare(
                "INSERT INTO store_carry_lost (name, first_rowid, last_rowid, bounded, after_ms, before_ms) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            if (!ins) return std::move(ins).error();
            QX_TRY(ins->bind_text(1, w.result.table));
            QX_TRY(ins->bind_int(2, l.first_rowid));
            QX_TRY(ins->bind_int(3, l.last_rowid));
            QX_TRY(ins->bind_int(4, l.bounded ? 1 : 0));
            QX_TRY(bind_opt(*ins, 5, l.after_ms));
            QX_TRY(bind_opt(*ins, 6, l.before_ms));
            QX_TRY(ins->execute());
        }
        return {};
    }

    // The step's end: the record as the walks stand, or gone when every
    // table is through; committed with the step's rows.
    Status save(bool last) {
        // On the last step the record is dropped inside the step's transaction, so it goes away
        // together with the last rows committed.
        if (last) {
            for (std::string_view t : kCarryRecordTables)
                QX_TRY(to->execute_batch(fmt::format("DROP TABLE IF EXISTS {}", quote_identifier(t))));
            return {};
        }
        for (size_t i = 0; i < walks.size(); ++i)
            if (walks[i].touched || walks[i].lost_changed) QX_TRY(save_table(i, walks[i]));
        return {};
    }

    void fill_report() {
        report.tables.clear();
        for (const TableWalk& w : walks)
            if (w.result.begun || w.result.unreadable) report.tables.push_back(w.result);
    }
};

namespace {

// Sets the sequence of `table` in `to` at `seq` at least.
Status raise_sequence(StoreConnection& to, const std::string& table, int64_t seq) {
    // For AUTOINCREMENT tables this raises the sequence so that `to` hands out ids above every id
    // the carry may still insert. The UPDATE keeps a higher value; a table with no sequence row
    // gets one inserted.
    auto up = to.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
    if (!up) return std::move(up).error();
    QX_TRY(up->bind_text(1, table));
    QX_TRY(up->bind_int(2, seq));
    auto changed = up->execute();
    if (!changed) return std::move(changed).error();
    if (*changed > 0) return {};
    auto ins = to.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)");
    if (!ins) return std::move(ins).error();
    QX_TRY(ins->bind_text(1, table));
    QX_TRY(ins->bind_int(2, seq));
    auto put = ins->execute();
    if (!put) return std::move(put).error();
    return {};
}

// Runs `body` in one transaction of `to`, undone when it fails.
Status in_transaction(StoreConnection& to, const std::function<Status()>& body) {
    QX_TRY(to.execute_batch("BEGIN IMMEDIATE"));
    Status done = body();
    // A failed COMMIT is rolled back too.
    if (done) done = to.execute_batch("COMMIT");
    if (!done) (void)to.execute_batch("ROLLBACK");
    return done;
}

}  // namespace

RowCarry::RowCarry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowCarry::RowCarry(RowCarry&&) noexcept = default;
RowCarry& RowCarry::operator=(RowCarry&&) noexcept = default;
RowCarry::~RowCarry() = default;

namespace {

// The record as the store keeps it, each table's place with what came of it.
struct RecordRead {
    CarryRecord record;
    std::vector<TableWalk> walks;
    // The first reason the record does not read as a carry's; later ones are not kept.
    std::optional<std::string> garbled;
};

// A record's table that does not read as a carry writes it (gone, or a
// column missing) is garbled; any other failure is the store's.
bool garbled_shape(const Error& e) { return (e.code() & 0xff) == SQLITE_ERROR; }

// More rows than a table of a carry's record holds: one per table of the
// store, and one per range of rows lost, a damaged page's each.
constexpr size_t kMostRecordRows = 100'000;

Result<std::optional<RecordRead>> read_record(StoreConnection& to) {
    auto exists = to.prepare_uncached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'store_carry'");
    if (!exists) return std::move(exists).error();
    auto there = exists->step();
    if (!there) return std::move(there).error();
    // No store_carry table means no carry is recorded.
    if (!*there) return std::optional<RecordRead>();
    RecordRead r;
    const auto garble = [&](std::string why) {
        if (!r.garbled) r.garbled = std::move(why);
    };
    // Whether column `col` holds an integer of at least 0, or may be NULL.
    const auto count = [](Statement& st, int col) {
        return st.column_type(col) == SqlType::Integer && st.column_int(col) >= 0;
    };
    const auto null_or = [](Statement& st, int col, SqlType type) {
        return st.column_type(col) == SqlType::Null || st.column_type(col) == type;
    };
    // Reads each row of `sql` with `row`; a table of the wrong shape, or of
    // more rows than a carry writes, garbles the record. (The store's folder
    // is the service user's: `status`, run by root, reads no more of it
    // than a carry could have written.)
    const auto each = [&](std::string_view sql, const std::function<void(Statement&)>& row) -> Status {
        auto st = to.prepare_uncached(sql);
        // A table of the wrong shape garbles the record and ends only this read; any other failure
        // is returned.
        if (!st && garbled_shape(st.error())) {
            garble(fmt::format("its tables are not a carry's ({})", st.error().compact()));
            return {};
        }
        if (!st) return std::move(st).error();
        for (size_t rows = 0;; ++rows) {
            auto more = st->step();
            if (!more) return std::move(more).error();
            if (!*more) return {};
            // The row after the limit garbles the record, so at most kMostRecordRows rows are read
            // from each table.
            if (rows == kMostRecordRows) {
                garble(fmt::format("it holds more than the {} rows a table of a carry's record holds", kMostRecordRows));
                return {};
            }
            row(*st);
        }
    };
    bool found = false;
    QX_TRY(each("SELECT copy, began_ms FROM store_carry WHERE id = 1", [&](Statement& st) {
        found = true;
        if (st.column_type(0) != SqlType::Text) garble("the copy it names is not text");
        else r.record.copy = std::string(st.column_text(0));
        if (!count(st, 1)) garble("the time it began is not a time");
        else r.record.began_ms = st.column_int(1);
    }));
    // A store_carry with no row for id 1 and nothing garbled also counts as no carry.
    if (!found && !r.garbled) return std::optional<RecordRead>();
    QX_TRY(each("SELECT name, lo, lo_known, next_hi, whole, carried, oldest_ms, unreadable FROM store_carry_tables "
                "ORDER BY position",
                [&](Statement& st) {
                    if (st.column_type(0) != SqlType::Text || !count(st, 5) ||
                        std::ranges::any_of(std::array{1, 2, 3, 4},
                                            [&](int c) { return st.column_type(c) != SqlType::Integer; }) ||
                        !null_or(st, 6, SqlType::Integer) || !null_or(st, 7, SqlType::Text)) {
                        garble(fmt::format("the place of its table {} is not one a carry records", r.walks.size() + 1));
                        return;
                    }
                    TableWalk w;
                    w.result.table = std::string(st.column_text(0));
                    w.lo = st.column_int(1);
                    w.lo_known = st.column_int(2) != 0;
                    w.next_hi = st.column_int(3);
                    w.result.whole = st.column_int(4) != 0;
                    w.result.carried = static_cast<uint64_t>(st.column_int(5));
                    w.result.oldest_ms = opt_int(st, 6);
                    if (st.column_type(7) != SqlType::Null) w.result.unreadable = Error(std::string(st.column_text(7)));
                    // Every recorded table counts as begun, so the report lists it.
                    w.result.begun = true;
                    r.walks.push_back(std::move(w));
                }));
    QX_TRY(each("SELECT name, first_rowid, last_rowid, bounded, after_ms, before_ms FROM store_carry_lost ORDER BY "
                "rowid",
                [&](Statement& st) {
                    if (st.column_type(0) != SqlType::Text ||
                        std::ranges::any_of(std::array{1, 2, 3},
                                            [&](int c) { return st.column_type(c) != SqlType::Integer; }) ||
                        st.column_int(1) > st.column_int(2) || !null_or(st, 4, SqlType::Integer) ||
                        !null_or(st, 5, SqlType::Integer)) {
                        garble("a range of rows it lost is not one a carry records");
                        return;
                    }
                    const std::string name(st.column_text(0));
                    // A lost range whose table has no recorded place is dropped.
                    for (TableWalk& w : r.walks)
                        if (w.result.table == name)
                            w.result.lost.push_back(LostRows{st.column_int(1), st.column_int(2),
                                                             st.column_int(3) != 0, opt_int(st, 4), opt_int(st, 5)});
                }));
    return std::optional<RecordRead>(std::move(r));
}

}  // namespace

Result<std::optional<CarryRecord>> carry_record(StoreConnection& to) {
    auto read = read_record(to);
    if (!read) return std::move(read).error();
    if (!*read) return std::optional<CarryRecord>();
    return std::optional<CarryRecord>(std::move((*read)->record));
}

Result<std::optional<RecordedCarry>> recorded_carry(StoreConnection& to) {
    auto read = read_record(to);
    if (!read) return std::move(read).error();
    if (!*read) return std::optional<RecordedCarry>();
    // Unlike resume, a garbled record is still returned, with its reason.
    RecordedCarry out{std::move((*read)->record), {}, std::move((*read)->garbled)};
    for (TableWalk& w : (*read)->walks) out.report.tables.push_back(std::move(w.result));
    return std::optional<RecordedCarry>(std::move(out));
}

Status forget_carry(StoreConnection& to) {
    return in_transaction(to, [&]() -> Status {
        for (std::string_view t : kCarryRecordTables)
            QX_TRY(to.execute_batch(fmt::format("DROP TABLE IF EXISTS {}", quote_identifier(t))));
        return {};
    });
}

Result<RowCarry> RowCarry::begin(StoreOpener open_from, StoreConnection& to, CarryRecord record,
                                 const CarryPlan& plan) {
    auto impl = std::make_unique<Impl>();
    impl->open_from = std::move(open_from);
    impl->record = std::move(record);
    impl->to = &to;
    QX_TRY(impl->reopen());
    auto names = tables_of(to);
    if (!names) return std::move(names).error();
    auto theirs = tables_of(impl->from);
    if (!theirs) return std::move(theirs).error();
    std::set<std::string> both;
    for (const auto& n : *names)
        if (!is_record_table(n) && std::ranges::find(*theirs, n) != theirs->end()) both.insert(n);
    std::vector<std::string> order;
    auto take = [&](const std::string& n) {
        if (both.contains(n) && std::ranges::find(order, n) == order.end()) order.push_back(n);
    };
    for (const auto& n : plan.first) take(n);
    for (const auto& n : plan.then) take(n);
    // The order is plan.first, then plan.then, then the rest by name. With first {b}, then {a, z}
    // and shared tables {a, b, c}, it is b, a, c; z is passed over.
    for (const auto& n : both) take(n);
    for (const auto& n : order) {
        TableWalk w;
        w.result.table = n;
        impl->prepare(w);
        if (impl->write_failed) return std::move(*impl->write_failed);
        if (!w.result.unreadable) impl->find_ends(w);
        // Every table is marked touched, so the first record holds a row for each.
        w.touched = true;
        w.lost_changed = !w.result.lost.empty();
        impl->walks.push_back(std::move(w));
    }
    // A copy that could not be opened again while finding the ends fails begin, and nothing is
    // written to `to`.
    if (impl->report.failed) return std::move(*impl->report.failed);
    Status recorded = in_transaction(to, [&]() -> Status {
        QX_TRY(to.execute_batch(kRecordSchema));
        auto rec = to.prepare("INSERT OR REPLACE INTO store_carry (id, copy, began_ms) VALUES (1, ?1, ?2)");
        if (!rec) return std::move(rec).error();
        QX_TRY(rec->bind_text(1, impl->record.copy));
        QX_TRY(rec->bind_int(2, impl->record.began_ms));
        QX_TRY(rec->execute());
        for (const TableWalk& w : impl->walks)
            if (w.keep_ids && w.result.begun && w.next_hi > 0) QX_TRY(raise_sequence(to, w.result.table, w.next_hi));
        return impl->save(false);
    });
    if (!recorded) return std::move(recorded).error();
    for (TableWalk& w : impl->walks) w.touched = w.lost_changed = false;
    impl->fill_report();
    impl->to = nullptr;
    return RowCarry(std::move(impl));
}

Result<RowCarry> RowCarry::resume(StoreOpener open_from, StoreConnection& to) {
    auto read = read_record(to);
    if (!read) return std::move(read).error();
    if (!*read) return Error("no carry is recorded in the store", ErrorKind::NotFound);
    if ((*read)->garbled) return Error(fmt::format("the carry's record in the store is garbled: {}", *(*read)->garbled));
    auto impl = std::make_unique<Impl>();
    impl->open_from = std::move(open_from);
    impl->record = std::move((*read)->record);
    impl->walks = std::move((*read)->walks);
    impl->to = &to;
    QX_TRY(impl->reopen());
    for (TableWalk& w : impl->walks) {
        // Finished and unreadable tables keep their saved state and need no statements.
        if (w.result.whole || w.result.unreadable) continue;
        impl->prepare(w);
        if (impl->write_failed) return std::move(*impl->write_failed);
    }
    impl->fill_report();
    impl->to = nullptr;
    return RowCarry(std::move(impl));
}

Result<std::vector<CarriedSpan>> RowCarry::step(StoreConnection& to, SteadyClock::duration budget,
                                                const SteadyClock& clock) {
    Impl& m = *impl_;
    std::vector<CarriedSpan> spans;
    // A finished carry walks nothing and gives no spans.
    if (m.report.finished) return spans;
    if (m.write_failed) return *m.write_failed;
    m.to = &to;
    const auto deadline = clock.now() + budget;
    for (TableWalk& w : m.walks) {
        w.step_oldest.reset();
        w.step_newest.reset();
    }
    // Backed up, to be put back when the step is undone.
    const std::vector<TableWalk> before = m.walks;
    const size_t turn_before = m.turn;
    Status done = in_transaction(to, [&]() -> Status {
        // A range of each table in turn, until the time is up.
        for (;;) {
            bool any = false;
            // Each pass visits every table once, starting at turn. A table is walked even when the
            // deadline has already passed, so a step with any pending table carries at least one
            // range.
            for (size_t k = 0; k < m.walks.size() && !m.failed(); ++k) {
                TableWalk& w = m.walks[m.turn];
                m.turn = (m.turn + 1) % m.walks.size();
                if (!m.pending(w)) continue;
                any = true;
                m.walk_range(w);
                if (clock.now() >= deadline) break;
            }
            if (m.write_failed) return *m.write_failed;
            // The loop ends when no table is pending, when a read or write failed, or at the
            // deadline.
            if (!any || m.failed() || clock.now() >= deadline) break;
        }
        // A copy that could not be reopened also ends the carry: the record is dropped and the
        // step commits what it read.
        const bool last = m.report.failed || std::ranges::none_of(m.walks, [&](const TableWalk& w) { return m.pending(w); });
        QX_TRY(m.save(last));
        if (last) m.report.finished = true;
        return {};
    });
    m.to = nullptr;
    if (!done) {
        m.walks = before;
        m.turn = turn_before;
        m.report.finished = false;
        // The step's error is kept, so every later step returns it.
        m.write_failed = done.error();
        return std::move(done).error();
    }
    for (TableWalk& w : m.walks) {
        if (w.step_oldest) spans.push_back(CarriedSpan{w.result.table, *w.step_oldest, *w.step_newest});
        w.touched = w.lost_changed = false;
    }
    m.fill_report();
    // The copy's connection is released once the carry is through.
    if (m.report.finished) m.from = StoreConnection();
    return spans;
}

bool RowCarry::finished() const { return impl_->report.finished; }
const CarryReport& RowCarry::report() const { return impl_->report; }
const CarryRecord& RowCarry::record() const { return impl_->record; }

uint64_t CarryReport::carried() const {
    uint64_t n = 0;
    for (const auto& t : tables) n += t.carried;
    return n;
}

uint64_t CarryReport::lost_rows() const {
    uint64_t n = 0;
    for (const auto& t : tables)
        for (const auto& l : t.lost)
            if (l.bounded) n += static_cast<uint64_t>(l.last_rowid - l.first_rowid + 1);
    return n;
}

size_t CarryReport::tables_whole() const {
    size_t n = 0;
    for (const auto& t : tables)
        if (t.whole || t.unreadable) ++n;
    return n;
}

CarryReport carry_rows(const StoreOpener& open_from, StoreConnection& to, const CarryPlan& plan, std::string copy,
                       int64_t now_ms) {
    auto carry = RowCarry::begin(open_from, to, CarryRecord{std::move(copy), now_ms}, plan);
    if (!carry) {
        CarryReport report;
        report.failed = std::move(carry).error();
        report.finished = true;
        return report;
    }
    while (!carry->finished()) {
        // Steps of one hour each, until the carry is finished or a step fails. A failure is folded
        // into the report, which is then marked finished.
        auto stepped = carry->step(to, std::chrono::hours(1));
        if (!stepped) {
            CarryReport report = carry->report();
            report.failed = std::move(stepped).error();
            report.finished = true;
            return report;
        }
    }
    return carry->report();
}

}  // namespace qx
