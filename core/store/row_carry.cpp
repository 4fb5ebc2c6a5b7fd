/*
 * Copies the rows of every table that both the damaged copy and the new store hold into the new
 * store, inside one write transaction on `to`. carry_rows builds a Carry and calls run once. run
 * orders the tables, makes a TableWalk for each with prepare, and walks them twice: first the
 * plan's first tables from their newest rows, then every table from where it stands. A walk calls
 * find_ends once, then calls carry_range on ranges of ids going down; carry_range streams each
 * range up and down and halves what neither direction reached. Any failure lands in
 * report_.failed, which every loop checks, and from_ is replaced after each failed read.
 */
#include "core/store/row_carry.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace qx {

namespace {

// The time column is the first shared column, in the new table's column order, whose name is one
// of these.
constexpr std::string_view kTimeColumns[] = {"timestamp", "bucket_start", "at_ms"};

struct ColumnInfo {
    std::string name;
    std::string type;
    int pk = 0;
};

// A table the connection does not hold yields no rows, so the result is an empty list rather than
// an error. A failed step returns the error and drops what was read.
Result<std::vector<ColumnInfo>> columns_of(StoreConnection& conn, const std::string& table) {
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

// Sorted by name. The escaped underscore drops only names that begin with the literal "sqlite_",
// so "sqlite_sequence" is dropped and "sqlitex" is kept.
Result<std::vector<std::string>> tables_of(StoreConnection& conn) {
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

// One table's carry: the statements, the ranges still to go (downwards from
// next_hi to lo) and what came of it so far.
struct TableWalk {
    TableCarry result;
    std::string select_asc;
    std::string select_desc;
    std::string insert;
    int columns = 0;         // read after the row id
    bool rowid_alias = false;  // a column is the row id: it is not written twice
    int time_col = -1;       // among the columns read, after the row id
    // The lowest id to read stays 1 until min(rowid) reads, and lo_known tells whether it did. The
    // walk is over once next_hi falls below lo.
    int64_t lo = 1;
    bool lo_known = false;
    int64_t next_hi = 0;
    // Set once find_ends has run, or set at once for an unreadable table, so find_ends runs at
    // most once per table across both passes.
    bool started = false;
    bool first_done = false;  // past the rows the first pass wants
};

// Holds the whole carry's state and is used once, through run.
class Carry {
public:
    Carry(const StoreOpener& open_from, StoreConnection& to, const CarryPlan& plan, SteadyClock::duration budget,
          const SteadyClock& clock)
        : open_from_(open_from), to_(to), plan_(plan), deadline_(clock.now() + budget), clock_(clock) {}

    CarryReport run() {
        if (auto opened = reopen(); !opened) {
            report_.failed = std::move(opened).error();
            return std::move(report_);
        }
        auto names = tables_of(to_);
        if (!names) {
            report_.failed = std::move(names).error();
            return std::move(report_);
        }
        auto theirs = tables_of(from_);
        if (!theirs) {
            report_.failed = std::move(theirs).error();
            return std::move(report_);
        }
        // A std::set, so the tables left for the end of the order come out sorted by name.
        const std::set<std::string> both = [&] {
            std::set<std::string> s;
            for (const auto& n : *names)
                if (std::ranges::find(*theirs, n) != theirs->end()) s.insert(n);
            return s;
        }();
        // The order: the first tables, the then tables, the rest.
        std::vector<std::string> order;
        // Adds a table once, and only if both stores hold it. Example: first {a}, then {c, a} and
        // both {a, b, c} give the order a, c, b.
        auto take = [&](const std::string& n) {
            if (both.contains(n) && std::ranges::find(order, n) == order.end()) order.push_back(n);
        };
        for (const auto& n : plan_.first) take(n);
        for (const auto& n : plan_.then) take(n);
        for (const auto& n : both) take(n);

        // Every insert of the carry goes into this one transaction. IMMEDIATE takes the write lock
        // now, so a busy store fails here before any table is read.
        if (auto begun = to_.execute_batch("BEGIN IMMEDIATE"); !begun) {
            report_.failed = std::move(begun).error();
            return std::move(report_);
        }
        walks_.reserve(order.size());
        for (const auto& n : order) walks_.push_back(prepare(n));

        // The first pass: the first tables' newest rows.
        for (TableWalk& w : walks_)
            if (std::ranges::find(plan_.first, w.result.table) != plan_.first.end())
                if (!walk(w, true)) break;
        // Takes every table, the first tables included, from the next_hi their first pass left. A
        // false from walk (time spent or a failure) leaves this table and all later ones where
        // they stand.
        for (TableWalk& w : walks_)
            if (!walk(w, false)) break;

        // A rollback leaves none of the carried rows in the new store, so each count goes back to
        // 0; a failed COMMIT is handled the same way.
        if (report_.failed) {
            (void)to_.execute_batch("ROLLBACK");
            for (TableWalk& w : walks_) w.result.carried = 0;
        } else if (auto committed = to_.execute_batch("COMMIT"); !committed) {
            report_.failed = std::move(committed).error();
            (void)to_.execute_batch("ROLLBACK");
            for (TableWalk& w : walks_) w.result.carried = 0;
        }
        // A table read whole whose inserts were all ignored (every row already present) has
        // nothing to tell and is left out.
        for (TableWalk& w : walks_)
            if (w.result.carried > 0 || !w.result.lost.empty() || w.result.unreadable || !w.result.whole)
                report_.tables.push_back(std::move(w.result));
        from_ = StoreConnection();
        return std::move(report_);
    }

private:
    // Closes the old connection before opening a new one. If opening fails, from_ stays closed and
    // its later calls fail with the not-open error.
    Status reopen() {
        from_ = StoreConnection();
        auto opened = open_from_();
        if (!opened) return std::move(opened).error();
        from_ = std::move(*opened);
        return {};
    }

    // walk checks this before each range. The deadline is fixed at construction as the clock's
    // time plus the budget.
    bool out_of_time() {
        if (clock_.now() < deadline_) return false;
        report_.out_of_time = true;
        return true;
    }

    // Builds the statements from the shared columns in the new table's order. The row id is read
    // first, so shared column c is result column c + 1. When the new table's only primary key
    // column is declared INTEGER (in that case or all lower case) and is shared, that column is
    // the row id, so only the shared columns are written. Example: shared id, ts and v, with id
    // INTEGER PRIMARY KEY, read "rowid, id, ts, v" and write id, ts, v through three parameters.
    TableWalk prepare(const std::string& table) {
        TableWalk w;
        w.result.table = table;
        auto mine = columns_of(to_, table);
        auto theirs = columns_of(from_, table);
        if (!mine || !theirs) {
            w.result.unreadable = !mine ? std::move(mine).error() : std::move(theirs).error();
            // next_hi below lo gives no pass anything to read.
            w.started = true;
            w.next_hi = w.lo - 1;
            return w;
        }
        std::vector<std::string> shared;
        int pks = 0;
        std::string pk_type;
        std::string pk_name;
        for (const ColumnInfo& c : *mine) {
            if (c.pk > 0) {
                ++pks;
                pk_type = c.type;
                pk_name = c.name;
            }
            if (std::ranges::any_of(*theirs, [&](const ColumnInfo& t) { return t.name == c.name; }))
                shared.push_back(c.name);
        }
        w.rowid_alias = pks == 1 && (pk_type == "INTEGER" || pk_type == "integer") &&
                        std::ranges::find(shared, pk_name) != shared.end();
        std::string read_list = "rowid";
        std::string write_list = w.rowid_alias ? "" : "rowid";
        std::string params = w.rowid_alias ? "" : "?";
        for (size_t i = 0; i < shared.size(); ++i) {
            read_list += ", " + quote_identifier(shared[i]);
            if (!write_list.empty()) write_list += ", ";
            write_list += quote_identifier(shared[i]);
            if (!params.empty()) params += ", ";
            params += "?";
            if (w.time_col < 0)
                for (std::string_view t : kTimeColumns)
                    if (shared[i] == t) w.time_col = static_cast<int>(i);
        }
        w.columns = static_cast<int>(shared.size());
        // Compiling with WHERE 0 reads no row but finds a table whose schema the copy can no
        // longer use; the statement is dropped at once.
        if (auto tried = from_.prepare_uncached(fmt::format("SELECT {} FROM {} WHERE 0", read_list, quote_identifier(table)));
            !tried) {
            w.result.unreadable = std::move(tried).error();
            w.started = true;
            w.next_hi = w.lo - 1;
            return w;
        }
        const std::string qt = quote_identifier(table);
        // ?1 and ?2 bound one range of ids, both ends included. The two orders let carry_range
        // read a range from either end.
        w.select_asc = fmt::format("SELECT {} FROM {} WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid ASC", read_list, qt);
        w.select_desc = fmt::format("SELECT {} FROM {} WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid DESC", read_list, qt);
        // OR IGNORE keeps a row the new store already holds under the same key, and execute then
        // counts 0 for that row.
        w.insert = fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", qt, write_list, params);
        return w;
    }

    // The ends of the table's row ids, read as far as they read.
    void find_ends(TableWalk& w) {
        w.started = true;
        w.result.begun = true;
        const std::string qt = quote_identifier(w.result.table);
        // Returns no value when the read failed, an empty inner value when the result is NULL (no
        // rows), and otherwise the number. A bound of 0 means the query has no parameter.
        const auto one = [&](const std::string& sql, int64_t bound) -> std::optional<std::optional<int64_t>> {
            auto st = from_.prepare_uncached(sql);
            if (!st) return std::nullopt;
            if (bound != 0 && !st->bind_int(1, bound)) return std::nullopt;
            auto row = st->step();
            if (!row) return std::nullopt;
            if (!*row || st->column_type(0) == SqlType::Null) return std::optional<int64_t>();
            return std::optional<int64_t>(st->column_int(0));
        };
        // If max(rowid) fails, the probe halves x down from 2^62, and the first max(rowid) <= x
        // that reads gives the top. Example: probes fail down to 2^20 and 2^19 returns 500000, so
        // reading starts at 500000 and ids from 500001 up are noted as lost without an upper
        // bound.
        auto hi = one(fmt::format("SELECT max(rowid) FROM {}", qt), 0);
        std::optional<LostRows> tail;
        if (!hi) {
            (void)reopen();
            // The newest page no longer reads: its rows end where the ids
            // handed out end, when the table keeps them, else where the
            // rows below it do.
            std::optional<std::optional<int64_t>> seq;
            if (auto st = from_.prepare_uncached("SELECT seq FROM sqlite_sequence WHERE name = ?1");
                st && st->bind_text(1, w.result.table)) {
                if (auto row = st->step(); row) seq = *row ? std::optional<int64_t>(st->column_int(0)) : std::optional<int64_t>();
            }
            if (!seq) (void)reopen();
            if (seq && *seq) {
                hi = seq;
            } else {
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
        // With no top at all, the whole table is noted as lost. An empty table, whose top is NULL,
        // is only marked whole.
        if (!hi || !*hi) {
            w.next_hi = w.lo - 1;  // nothing to read
            if (!hi) w.result.lost.push_back(LostRows{1, std::numeric_limits<int64_t>::max(), false, {}, {}});
            w.result.whole = true;
            return;
        }
        w.next_hi = **hi;
        // If min(rowid) fails, lo is 1, or the top when the top is lower, and lo_known stays
        // false. carry_range then notes a gap that reaches lo as lost back to the table's start.
        auto lo = one(fmt::format("SELECT min(rowid) FROM {}", qt), 0);
        if (lo && *lo) {
            w.lo = **lo;
            w.lo_known = true;
        } else if (!lo) {
            (void)reopen();
            w.lo = std::min<int64_t>(1, w.next_hi);
        }
        if (tail) w.result.lost.push_back(*tail);
    }

    // Walks the table down from where it stands: in the first pass until a
    // range holds no row as new as the plan's; false when the carry ends.
    bool walk(TableWalk& w, bool first) {
        // An unreadable table returns true, so the pass moves on to the next table.
        if (report_.failed) return false;
        if (w.result.unreadable) return true;
        if (!w.started) {
            find_ends(w);
            if (report_.failed) return false;
        }
        // A table whose first pass has already stopped waits for the second pass.
        if (first && w.first_done) return true;
        while (w.next_hi >= w.lo) {
            if (out_of_time()) return false;
            const int64_t hi = w.next_hi;
            // Example: next_hi 5000 and lo 1 give the ranges [2953, 5000], [905, 2952] and then
            // [1, 904].
            const int64_t lo = std::max(w.lo, hi - kCarryRangeRows + 1);
            RangeSeen seen;
            carry_range(w, lo, hi, {}, {}, seen);
            if (report_.failed) return false;
            w.next_hi = lo - 1;
            // The range that triggers the stop has already been carried. A table without a time
            // column is read to its start in the first pass.
            if (first && w.time_col >= 0 && seen.rows > 0 && seen.newest_ms < plan_.first_since_ms) {
                w.first_done = true;
                break;
            }
        }
        if (w.next_hi < w.lo) w.result.whole = true;
        return true;
    }

    // rows counts every row read in the range, inserted or not. newest_ms starts at the lowest
    // int64, so the first time read replaces it.
    struct RangeSeen {
        uint64_t rows = 0;
        int64_t newest_ms = std::numeric_limits<int64_t>::min();
    };

    // Streams rows of [a, b] in one direction into the new store. False
    // when a read failed (the copy is then opened again); `last` is the id
    // of the last row read, `last_ms` its time.
    bool stream(TableWalk& w, int64_t a, int64_t b, bool up, std::optional<int64_t>& last,
                std::optional<int64_t>& last_ms, RangeSeen& seen) {
        // A failed prepare on the copy counts as a failed read: the copy is opened again and the
        // caller gets false.
        auto sel = from_.prepare(up ? w.select_asc : w.select_desc);
        if (!sel) return failed_read();
        (void)sel->bind_int(1, a);
        (void)sel->bind_int(2, b);
        // Failing to prepare the insert is a failure of the new store, and returning true stops
        // carry_range.
        auto ins = to_.prepare(w.insert);
        if (!ins) {
            report_.failed = std::move(ins).error();
            return true;
        }
        // The raw handles pass each sqlite3_value straight from the select to the insert, so every
        // value keeps its storage class and bytes.
        sqlite3_stmt* in = ins->handle();
        sqlite3_stmt* out = sel->handle();
        for (;;) {
            auto row = sel->step();
            if (!row) {
                // The select is released while the connection it came from still exists;
                // failed_read then replaces that connection.
                sel = Statement();
                return failed_read();
            }
            if (!*row) return true;
            // last is set before the insert, so after a later failed read the caller knows the
            // last id that read.
            last = sel->column_int(0);
            int p = 1;
            if (!w.rowid_alias) sqlite3_bind_int64(in, p++, *last);
            for (int c = 0; c < w.columns; ++c) sqlite3_bind_value(in, p++, sqlite3_column_value(out, c + 1));
            // Only integer times count. A NULL or text time leaves last_ms and oldest_ms as they
            // were.
            if (w.time_col >= 0 && sqlite3_column_type(out, w.time_col + 1) == SQLITE_INTEGER) {
                last_ms = sqlite3_column_int64(out, w.time_col + 1);
                seen.newest_ms = std::max(seen.newest_ms, *last_ms);
                w.result.oldest_ms = w.result.oldest_ms ? std::min(*w.result.oldest_ms, *last_ms) : *last_ms;
            }
            ++seen.rows;
            auto put = ins->execute();
            if (!put) {
                report_.failed = std::move(put).error();
                return true;
            }
            // An ignored row changes 0 rows, so carried counts only rows that were newly written.
            w.result.carried += static_cast<uint64_t>(*put);
        }
    }

    // A copy that will not open again fails the whole carry. Returns false either way.
    bool failed_read() {
        if (auto opened = reopen(); !opened) report_.failed = std::move(opened).error();
        return false;
    }

    // Merges a bounded loss with a bounded loss next to it in ids, taking the outer edge's id and
    // time from the new one. Unbounded losses are never merged. Example: [100, 163], then [36,
    // 99], become [36, 163] with the new after_ms.
    void note_lost(TableWalk& w, LostRows lost) {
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
                     std::optional<int64_t> before_ms, RangeSeen& seen) {
        // If reading up from a reaches b, the range is done. Otherwise the gap starts after the
        // last id read up, and reading down from b ends it before the last id read down. Example:
        // in [1, 2048], up stops after 700 and down after 900, which leaves [701, 899]. That is
        // 199 ids, so it is halved into [701, 800] and [801, 899].
        std::optional<int64_t> up_last, up_ms;
        if (stream(w, a, b, true, up_last, up_ms, seen) || report_.failed) return;
        const int64_t from = up_last ? *up_last + 1 : a;
        if (up_ms) after_ms = up_ms;
        std::optional<int64_t> down_last, down_ms;
        if (stream(w, from, b, false, down_last, down_ms, seen) || report_.failed) return;
        const int64_t to = down_last ? *down_last - 1 : b;
        if (down_ms) before_ms = down_ms;
        // The two directions met, so nothing was passed over.
        if (to < from) return;
        // The oldest rows of a table whose first page no longer reads: lost
        // back to its start, however many they were.
        if (!w.lo_known && from == w.lo) {
            note_lost(w, LostRows{from, to, false, {}, before_ms});
            return;
        }
        // Some ids in such a gap may never have held a row.
        if (to - from + 1 <= kCarryLostGrain) {
            note_lost(w, LostRows{from, to, true, after_ms, before_ms});
            return;
        }
        const int64_t mid = from + (to - from) / 2;
        // Each half keeps the outer time it borders; the time at the cut is not known until the
        // halves read.
        carry_range(w, from, mid, after_ms, {}, seen);
        if (report_.failed) return;
        carry_range(w, mid + 1, to, {}, before_ms, seen);
    }

    // The opener, the new store, the plan and the clock belong to the caller and must outlive the
    // Carry; from_ belongs to the Carry.
    const StoreOpener& open_from_;
    StoreConnection& to_;
    const CarryPlan& plan_;
    const SteadyClock::time_point deadline_;
    const SteadyClock& clock_;
    StoreConnection from_;
    std::vector<TableWalk> walks_;
    CarryReport report_;
};

}  // namespace

uint64_t CarryReport::carried() const {
    uint64_t n = 0;
    for (const auto& t : tables) n += t.carried;
    return n;
}

// Counts ids, not rows: [701, 764] adds 64 whether or not every id held a row. Unbounded losses
// add nothing.
uint64_t CarryReport::lost_rows() const {
    uint64_t n = 0;
    for (const auto& t : tables)
        for (const auto& l : t.lost)
            if (l.bounded) n += static_cast<uint64_t>(l.last_rowid - l.first_rowid + 1);
    return n;
}

// Makes one Carry per call and runs it once.
CarryReport carry_rows(const StoreOpener& open_from, StoreConnection& to, const CarryPlan& plan,
                       SteadyClock::duration budget, const SteadyClock& clock) {
    return Carry(open_from, to, plan, budget, clock).run();
}

}  // namespace qx
