#include "core/store/summary_store_rollup.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

constexpr int64_t kFiveMinutes = 300'000;

// Runs a single-value query returning an optional integer (MIN/MAX).
Result<std::optional<int64_t>> optional_int(StoreConnection& conn, const std::string& sql,
                                            std::string_view collector_id, std::optional<int64_t> from) {
    auto st = conn.prepare(sql);
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    if (from) QX_TRY(st->bind_int(2, *from));
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return st->get_opt_int(0);
}

// Columns whose buckets did not fit their current kind are reported once per
// domain and column while the process lives: they recur on every pass that
// reads those buckets again, and one line says all there is to say.
bool first_report(const std::string& key) {
    static std::mutex mu;
    static std::set<std::string> seen;
    std::lock_guard lock(mu);
    return seen.insert(key).second;
}

void report_misfit(const SourceSchema& schema, RollupTier tier, size_t column) {
    const std::string& name = schema.columns[column].name;
    if (!first_report(schema.domain_key + "." + name)) return;
    QX_WARN(
        kSummaryStoreLogTarget,
        "rollup-merge found buckets of a column written under another kind or type \u2014 merging what fits, "
        "skipping the rest",
        {"domain", schema.domain_key}, {"tier", tier_word(tier)}, {"column", name});
}

void merge_moments(MomentsSummary& a, const MomentsSummary& b) {
    if (b.count == 0) return;
    if (a.count == 0) {
        a = b;
        return;
    }
    const double na = static_cast<double>(a.count);
    const double nb = static_cast<double>(b.count);
    const double n = na + nb;
    const double delta = b.mean - a.mean;
    a.mean += delta * nb / n;
    a.m2 += b.m2 + delta * delta * na * nb / n;
    a.count = sat_add(a.count, b.count);
    a.min = std::fmin(a.min, b.min);
    a.max = std::fmax(a.max, b.max);
}

void merge_state(StateSummary& a, const StateSummary& b) {
    if (b.count == 0) return;
    if (a.count == 0) {
        a = clone_state_summary(b);
        return;
    }
    const bool a_first = a.first_ts <= b.first_ts;
    const StateSummary& e = a_first ? a : b;
    const StateSummary& l = a_first ? b : a;
    const bool boundary = !(e.last == l.first);
    StateSummary r;
    r.count = sat_add(e.count, l.count);
    r.first = e.first;
    r.last = l.last;
    r.first_ts = e.first_ts;
    r.last_ts = l.last_ts;
    r.changes = sat_add(sat_add(e.changes, l.changes), boundary ? 1 : 0);
    r.last_change_ts = l.changes > 0 ? l.last_change_ts : boundary ? l.first_ts : e.last_change_ts;
    r.occupied = clone_occupied(e.occupied);
    for (const auto& entry : l.occupied) add_occupied(r.occupied, entry.value, entry.ms);
    cap_occupied(r.occupied);
    a = std::move(r);
}

void merge_last(LastSummary& a, const LastSummary& b) {
    if (b.count == 0) return;
    if (a.count == 0) {
        a = b;
        return;
    }
    a.count = sat_add(a.count, b.count);
    if (b.last_ts >= a.last_ts) {
        a.last = b.last;
        a.last_ts = b.last_ts;
    }
}

// Whether a summary holds values that its current form cannot have had, which
// means its bucket was written while the column was of another kind.
bool misfits(const ColumnSummary& s) {
    if (const auto* st = std::get_if<StateSummary>(&s))
        return st->count > 0 && (st->first.is_null() || st->last.is_null());
    if (const auto* l = std::get_if<LastSummary>(&s)) return l->count > 0 && l->last.is_null();
    return false;
}

// Reads the finer bucket of the statement's current row and merges it into
// `acc` (taking it whole when `acc` is empty).
Status merge_finer_row(const Statement& st, const SourceSchema& schema, RollupTier tier,
                       std::optional<BucketSummary>& acc, std::vector<size_t>& unreadable) {
    unreadable.clear();
    auto bucket = read_bucket_row_tolerant(st, schema, unreadable);
    if (!bucket) return std::move(bucket).error();
    for (size_t i = 0; i < bucket->summaries.size(); ++i) {
        if (misfits(bucket->summaries[i])) {
            bucket->summaries[i] = empty_summary(schema.columns[i].kind);
            unreadable.push_back(i);
        }
    }
    for (size_t i : unreadable) report_misfit(schema, tier, i);
    if (!acc) {
        acc = std::move(*bucket);
        return {};
    }
    acc->observed_count = sat_add(acc->observed_count, bucket->observed_count);
    for (size_t i = 0; i < acc->summaries.size(); ++i) {
        const auto* a = std::get_if<MomentsSummary>(&acc->summaries[i]);
        const auto* b = std::get_if<MomentsSummary>(&bucket->summaries[i]);
        if (a && b && a->count > 0 && b->count > 0 && a->sketch.has_value() != b->sketch.has_value())
            report_misfit(schema, tier, i);
        QX_TRY(merge_summary(acc->summaries[i], bucket->summaries[i]));
    }
    return {};
}

Result<uint64_t> roll_up_raw_rows(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                                  int64_t cutoff, bool raw_committed);

// `raw_committed`: every raw row the connection sees is committed.
Result<uint64_t> roll_domain(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                             int64_t now, bool raw_committed) {
    auto exists = table_exists(conn, raw_table_name(schema.domain_key));
    if (!exists) return std::move(exists).error();
    if (!*exists) return uint64_t{0};  // never registered here: nothing to roll, nothing to say
    for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
        QX_TRY(ensure_rollup_table(conn, schema, tier));
    auto raw = roll_up_raw_rows(conn, schema, collector_id, floor_to_width(now, kFiveMinutes), raw_committed);
    if (!raw) return std::move(raw).error();
    auto hourly = merge_into_tier(conn, schema, collector_id, RollupTier::Hourly, now);
    if (!hourly) return std::move(hourly).error();
    auto daily = merge_into_tier(conn, schema, collector_id, RollupTier::Daily, now);
    if (!daily) return std::move(daily).error();
    return *raw + *hourly + *daily;
}

}  // namespace

// The SELECT of one collector's raw rows with ?2 <= timestamp < ?3, oldest
// first: the timestamp, then the schema's columns.
std::string raw_window_sql(const SourceSchema& schema) {
    std::string columns;
    for (const auto& c : schema.columns) {
        columns += ", ";
        columns += quote_identifier(c.name);
    }
    return fmt::format("SELECT timestamp{} FROM {} WHERE collector_id = ?1 AND timestamp >= ?2 AND "
                       "timestamp < ?3 ORDER BY timestamp ASC",
                       columns, quote_identifier(raw_table_name(schema.domain_key)));
}

namespace {

// A raw cell that read_cell would take without a question, seen in place:
// SQL NULL, a number of an Int or Real column (an integer stored in a Real
// column as its double), or the text of a Text column that is valid UTF-8.
// Anything else (a stored type that does not fit the column, text that is
// not UTF-8) is nullopt, for read_cell to answer.
struct PlainCell {
    enum class Kind { Null, Int, Real, Text } kind;
    int64_t i = 0;
    double r = 0;
    std::string_view text;
};

std::optional<PlainCell> plain_cell(const Statement& st, int col, ValueType type) {
    switch (st.column_type(col)) {
    case SqlType::Null: return PlainCell{PlainCell::Kind::Null, 0, 0, {}};
    case SqlType::Integer:
        if (type == ValueType::Int) return PlainCell{PlainCell::Kind::Int, st.column_int(col), 0, {}};
        if (type == ValueType::Real)
            return PlainCell{PlainCell::Kind::Real, 0, static_cast<double>(st.column_int(col)), {}};
        break;
    case SqlType::Real:
        if (type == ValueType::Real) return PlainCell{PlainCell::Kind::Real, 0, st.column_real(col), {}};
        break;
    case SqlType::Text:
        if (type == ValueType::Text) {
            const std::string_view text = st.column_text(col);
            if (text::valid_utf8(text)) return PlainCell{PlainCell::Kind::Text, 0, 0, text};
        }
        break;
    case SqlType::Blob: break;
    }
    return std::nullopt;
}

}  // namespace

// Reads the statement's current row into `row`, reusing its cells. The cells
// that read_cell would take without a question are set in place; anything
// else goes through read_cell, which answers it.
Status read_raw_row_into(const Statement& st, const SourceSchema& schema, Row& row) {
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    if (row.domain_key != schema.domain_key) row.domain_key = schema.domain_key;
    row.timestamp = *ts;
    row.values.resize(schema.columns.size());
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const int col = static_cast<int>(i + 1);
        const ValueType type = schema.columns[i].value_type;
        CellValue& cell = row.values[i];
        const std::optional<PlainCell> plain = plain_cell(st, col, type);
        if (!plain) {
            auto read = read_cell(st, col, type);
            if (!read) return std::move(read).error();
            cell = std::move(*read);
            continue;
        }
        switch (plain->kind) {
        case PlainCell::Kind::Null: cell = CellValue::Null(); break;
        case PlainCell::Kind::Int: cell = CellValue::Int(plain->i); break;
        case PlainCell::Kind::Real: cell = CellValue::Real(plain->r); break;
        case PlainCell::Kind::Text: {
            // A State text mostly repeats the row before's: its cell stays.
            const std::string* had = cell.if_text();
            if (had == nullptr || *had != plain->text) cell = CellValue::Text(std::string(plain->text));
            break;
        }
        }
    }
    return {};
}

namespace {

// Hands the statement's current row (of raw_window_sql, taken at `ts`) to
// the summariser without making a row of it: the values read_raw_row_into
// would give, with the same failures, numbers going straight to their
// column's moments.
Status summarise_raw_row(const Statement& st, int64_t ts, const SourceSchema& schema,
                         WindowSummariser& summariser) {
    summariser.add_row(ts);
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const int col = static_cast<int>(i + 1);
        const ColumnDef& def = schema.columns[i];
        const bool numeric = is_numeric_kind(def.kind);
        const std::optional<PlainCell> plain = plain_cell(st, col, def.value_type);
        if (!plain) {
            auto read = read_cell(st, col, def.value_type);
            if (!read) return std::move(read).error();
            summariser.add_value(i, std::move(*read));
            continue;
        }
        switch (plain->kind) {
        case PlainCell::Kind::Null: break;
        case PlainCell::Kind::Int:
            if (numeric)
                summariser.add_number(i, static_cast<double>(plain->i));
            else
                summariser.add_value(i, CellValue::Int(plain->i));
            break;
        case PlainCell::Kind::Real:
            if (numeric)
                summariser.add_number(i, plain->r);
            else
                summariser.add_value(i, CellValue::Real(plain->r));
            break;
        case PlainCell::Kind::Text:
            if (!numeric) summariser.add_value(i, CellValue::Text(std::string(plain->text)));  // else no number
            break;
        }
    }
    return {};
}

// A raw backlog of at least this span is read by two threads (below it the
// pass reads alone): the hours of the backlog alternate between this
// connection and a reader of the same store.
constexpr int64_t kSharedReadFrom = 4 * 3'600'000;
constexpr int64_t kSharedReadHour = 3'600'000;
// Hours the reader may have read ahead of the hours stored.
constexpr size_t kReadAhead = 2;

// Reads the raw rows of [from, to) once, oldest first, cut into 5-minute
// windows and summarised row by row, and hands each window's bucket to
// `take`, which answers whether to go on. False once `take` said stop.
template <typename Take>
Result<bool> summarise_windows(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                               int64_t from, int64_t to, WindowSummariser& summariser, Take&& take) {
    auto st = conn.prepare(raw_window_sql(schema));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, from));
    QX_TRY(st->bind_int(3, to));
    size_t used = 0;
    std::optional<int64_t> window;
    const auto flush = [&]() -> Result<bool> {
        const int64_t end = sat_add(*window, kFiveMinutes);
        BucketSummary bucket{*window, end, used, summariser.finish(end)};
        used = 0;
        window.reset();
        return take(std::move(bucket));
    };
    for (;;) {
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto ts = st->get_int(0);
        if (!ts) return std::move(ts).error();
        const int64_t w = floor_to_width(*ts, kFiveMinutes);
        if (window && w != *window) {
            auto go_on = flush();
            if (!go_on) return std::move(go_on).error();
            if (!*go_on) return false;
        }
        if (!window) summariser.start();
        window = w;
        QX_TRY(summarise_raw_row(*st, *ts, schema, summariser));
        ++used;
    }
    if (window) return flush();
    return true;
}

// The buckets of one hour read by the reader thread, ready to store, and
// the failure that ended its read early, if one did.
struct ReadHour {
    struct Bucket {
        std::vector<SqlValue> values;
        int64_t end;
    };
    std::vector<Bucket> buckets;
    std::optional<Error> error;
};

// The reader thread of a shared read: it reads every second hour of the
// backlog [start, cutoff) (the odd ones, counted from 0 at `start`) on a
// connection of its own, inside one read transaction, and hands the hours
// over in order, at most kReadAhead ahead of the one being stored. It is
// stopped and joined when this object goes.
class HourReader {
public:
    HourReader(StoreConnection reader, const SourceSchema& schema, std::string_view collector_id, int64_t start,
               int64_t cutoff)
        : reader_(std::move(reader)), schema_(schema), collector_id_(collector_id), start_(start), cutoff_(cutoff),
          thread_([this] { run(); }) {}
    HourReader(const HourReader&) = delete;
    HourReader& operator=(const HourReader&) = delete;
    ~HourReader() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // The next odd hour, waited for.
    ReadHour next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !ready_.empty() || done_; });
        if (ready_.empty()) return ReadHour{{}, make_error("the raw reader stopped early")};
        ReadHour hour = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();
        return hour;
    }

private:
    bool stopping() {
        std::lock_guard lock(mu_);
        return stop_;
    }

    void run() {
        WindowSummariser summariser(schema_.columns);
        // One snapshot for every hour it reads.
        const bool begun = reader_.execute_batch("BEGIN").ok();
        for (int64_t from = sat_add(start_, kSharedReadHour); from < cutoff_; from = sat_add(from, 2 * kSharedReadHour)) {
            if (stopping()) break;
            ReadHour hour;
            auto read = summarise_windows(
                reader_, schema_, collector_id_, from, std::min(sat_add(from, kSharedReadHour), cutoff_), summariser,
                [&](BucketSummary bucket) -> Result<bool> {
                    auto values = rollup_row_values(schema_, collector_id_, bucket);
                    if (!values) return std::move(values).error();
                    hour.buckets.push_back({std::move(*values), bucket.bucket_end});
                    return true;
                });
            if (!read) hour.error = std::move(read).error();
            const bool failed = hour.error.has_value();
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return ready_.size() < kReadAhead || stop_; });
                if (stop_) break;
                ready_.push_back(std::move(hour));
            }
            cv_.notify_all();
            if (failed) break;
        }
        if (begun) (void)reader_.execute_batch("COMMIT");
        reader_ = StoreConnection();
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
    }

    StoreConnection reader_;
    const SourceSchema& schema_;
    const std::string collector_id_;
    const int64_t start_;
    const int64_t cutoff_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ReadHour> ready_;
    bool stop_ = false;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

// Rolls the raw windows of [start, cutoff) into the 5-minute tier. When
// every raw row is committed (`raw_committed`) and the backlog is long, a
// reader of the same store reads every second hour on a thread of its own
// while this connection reads the others; the buckets are stored here, in
// time order either way, so the tier gets the same rows.
Result<uint64_t> roll_up_raw_rows(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                                  int64_t cutoff, bool raw_committed) {
    auto frontier = max_bucket_start(conn, schema.domain_key, RollupTier::FiveMin, collector_id);
    if (!frontier) return std::move(frontier).error();
    int64_t start;
    if (*frontier) {
        start = sat_add(**frontier, kFiveMinutes);
    } else {
        auto oldest = optional_int(conn,
                                   fmt::format("SELECT MIN(timestamp) FROM {} WHERE collector_id = ?1",
                                               quote_identifier(raw_table_name(schema.domain_key))),
                                   collector_id, std::nullopt);
        if (!oldest) return std::move(oldest).error();
        if (!*oldest) return uint64_t{0};
        start = floor_to_width(**oldest, kFiveMinutes);
    }
    if (start >= cutoff) return uint64_t{0};

    const std::string insert_sql = rollup_insert_sql(schema, RollupTier::FiveMin);
    uint64_t written = 0;
    // Stores one bucket; false once the pass should stop.
    const auto store = [&](std::span<const SqlValue> values, int64_t end) -> Result<bool> {
        QX_TRY(insert_rollup_row(conn, insert_sql, values));
        ++written;
        if (end >= cutoff) return false;
        if (written >= kRollupCap) {
            QX_WARN(kSummaryStoreLogTarget,
                    "rollup hit the per-pass cap; a raw backlog remains (will continue next pass)",
                    {"domain", schema.domain_key}, {"tier", "5min"});
            return false;
        }
        return true;
    };
    const auto take = [&](BucketSummary bucket) -> Result<bool> {
        auto values = rollup_row_values(schema, collector_id, bucket);
        if (!values) return std::move(values).error();
        return store(*values, bucket.bucket_end);
    };
    WindowSummariser summariser(schema.columns);

    std::optional<StoreConnection> reader;
    if (raw_committed && start == floor_to_width(start, kFiveMinutes) && cutoff - start >= kSharedReadFrom &&
        conn.can_open_reader()) {
        // A store that cannot be opened a second time is read here alone.
        if (auto opened = conn.open_reader()) reader = std::move(*opened);
    }
    if (!reader) {
        // One read over every raw row from the first window to the cut-off.
        auto read = summarise_windows(conn, schema, collector_id, start, cutoff, summariser, take);
        if (!read) return std::move(read).error();
        return written;
    }

    HourReader odd_hours(std::move(*reader), schema, collector_id, start, cutoff);
    for (int64_t from = start, hour = 0; from < cutoff; from = sat_add(from, kSharedReadHour), ++hour) {
        if (hour % 2 == 0) {
            auto read = summarise_windows(conn, schema, collector_id, from,
                                          std::min(sat_add(from, kSharedReadHour), cutoff), summariser, take);
            if (!read) return std::move(read).error();
            if (!*read) return written;
            continue;
        }
        ReadHour read = odd_hours.next();
        for (const auto& bucket : read.buckets) {
            auto go_on = store(bucket.values, bucket.end);
            if (!go_on) return std::move(go_on).error();
            if (!*go_on) return written;
        }
        if (read.error) return std::move(*read.error);
    }
    return written;
}

}  // namespace

int64_t floor_to_width(int64_t t, int64_t width) {
    int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    int64_t r;
    if (__builtin_mul_overflow(q, width, &r)) return std::numeric_limits<int64_t>::min();
    return r;
}

uint64_t run_rollups(StoreConnection& conn, std::span<const SourceSchema* const> domains,
                     std::string_view collector_id, int64_t now) {
    // The whole pass is one transaction (unless the caller has one open): its
    // buckets reach the disk in one commit instead of one commit each. A
    // failing domain keeps what it wrote before the failure, as it would
    // outside a transaction.
    const bool own = !conn.in_transaction() && conn.execute_batch("BEGIN").ok();
    uint64_t total = 0;
    uint64_t committed = 0;
    for (const SourceSchema* schema : domains) {
        // The pass writes no raw rows: in a transaction of its own, every
        // raw row it reads is committed.
        auto written = roll_domain(conn, *schema, collector_id, now, own);
        if (written) {
            total = sat_add(total, *written);
            continue;
        }
        QX_WARN(kSummaryStoreLogTarget, "rollup failed for domain \u2014 continuing with the others",
                {"domain", schema->domain_key}, {"error", written.error().compact()});
    }
    committed = total;
    // A failure SQLite answers by rolling the whole transaction back leaves
    // nothing to commit.
    if (own && conn.in_transaction()) {
        if (auto st = conn.execute_batch("COMMIT"); !st) {
            QX_WARN(kSummaryStoreLogTarget, "rollup pass could not be committed \u2014 it runs again next pass",
                    {"error", st.error().compact()});
            (void)conn.execute_batch("ROLLBACK");
            committed = 0;
        }
    }
    return committed;
}

Result<uint64_t> roll_up_raw(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                             int64_t cutoff) {
    // Outside a transaction every raw row this connection sees is committed.
    return roll_up_raw_rows(conn, schema, collector_id, cutoff, !conn.in_transaction());
}

Result<uint64_t> merge_into_tier(StoreConnection& conn, const SourceSchema& schema,
                                 std::string_view collector_id, RollupTier tier, int64_t now) {
    if (tier == RollupTier::FiveMin)
        return make_error("the 5-minute tier is rolled from raw rows, not merged");
    const RollupTier finer = tier == RollupTier::Hourly ? RollupTier::FiveMin : RollupTier::Hourly;
    const int64_t width = tier_width_ms(tier);
    const int64_t limit = floor_to_width(now, width);
    const std::string finer_table = quote_identifier(raw_table_name(schema.domain_key, finer));

    auto frontier = max_bucket_start(conn, schema.domain_key, tier, collector_id);
    if (!frontier) return std::move(frontier).error();
    int64_t start;
    if (*frontier) {
        start = **frontier;
    } else {
        auto first = optional_int(
            conn, fmt::format("SELECT MIN(bucket_start) FROM {} WHERE collector_id = ?1", finer_table),
            collector_id, std::nullopt);
        if (!first) return std::move(first).error();
        if (!*first) return uint64_t{0};
        start = floor_to_width(**first, width);
    }

    // One read over every finer bucket from the first coarse window to the
    // limit, merged window by window as it goes.
    auto st = conn.prepare(fmt::format(
        "SELECT bucket_start, bucket_end, observed_count, {} FROM {} WHERE collector_id = ?1 AND "
        "bucket_start >= ?2 AND bucket_start < ?3 ORDER BY bucket_start ASC",
        rollup_column_list(schema), finer_table));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, start));
    QX_TRY(st->bind_int(3, limit));
    const std::string insert_sql = rollup_insert_sql(schema, tier);
    std::optional<BucketSummary> merged;
    std::optional<int64_t> window;
    std::vector<size_t> unreadable;
    uint64_t written = 0;
    // Writes the window being merged; false once the pass should stop.
    const auto flush = [&]() -> Result<bool> {
        const int64_t end = sat_add(*window, width);
        BucketSummary& bucket = *merged;
        bucket.bucket_start = *window;
        bucket.bucket_end = end;
        QX_TRY(write_rollup_row(conn, schema, collector_id, bucket, insert_sql));
        ++written;
        merged.reset();
        window.reset();
        if (end >= limit) return false;
        if (written >= kRollupCap) {
            QX_WARN(
                kSummaryStoreLogTarget,
                "rollup-merge hit the per-pass cap; a finer-tier backlog remains (will continue next pass)",
                {"domain", schema.domain_key}, {"tier", tier_word(tier)});
            return false;
        }
        return true;
    };
    for (;;) {
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto finer_start = st->get_int(0);
        if (!finer_start) return std::move(finer_start).error();
        const int64_t w = floor_to_width(*finer_start, width);
        if (window && w != *window) {
            auto go_on = flush();
            if (!go_on) return std::move(go_on).error();
            if (!*go_on) return written;
        }
        window = w;
        QX_TRY(merge_finer_row(*st, schema, tier, merged, unreadable));
    }
    if (window) {
        auto go_on = flush();
        if (!go_on) return std::move(go_on).error();
    }
    return written;
}

Status merge_summary(ColumnSummary& acc, const ColumnSummary& incoming) {
    if (acc.index() != incoming.index()) return make_error("cannot merge summaries of different classes");
    if (auto* a = std::get_if<MomentsSummary>(&acc)) {
        const auto& b = std::get<MomentsSummary>(incoming);
        if (b.count == 0) return {};
        if (a->count > 0 && b.sketch) {
            // The sketch of a side without one is not known: the merged sketch
            // holds the values of the sides that have one.
            if (a->sketch) {
                auto merged = merge_sketch(*a->sketch, *b.sketch);
                if (!merged) return std::move(merged).error();
            } else {
                a->sketch = b.sketch;
            }
        }
        merge_moments(*a, b);
        return {};
    }
    if (auto* s = std::get_if<StateSummary>(&acc)) {
        merge_state(*s, std::get<StateSummary>(incoming));
        return {};
    }
    merge_last(std::get<LastSummary>(acc), std::get<LastSummary>(incoming));
    return {};
}

Result<std::vector<Row>> read_raw_window(StoreConnection& conn, const SourceSchema& schema,
                                         std::string_view collector_id, int64_t start, int64_t end) {
    auto st = conn.prepare(raw_window_sql(schema));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, start));
    QX_TRY(st->bind_int(3, end));
    std::vector<Row> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) break;
        rows.emplace_back();
        QX_TRY(read_raw_row_into(*st, schema, rows.back()));
    }
    return rows;
}

Result<std::optional<int64_t>> next_raw_timestamp(StoreConnection& conn, std::string_view domain_key,
                                                  std::string_view collector_id, int64_t from) {
    return optional_int(
        conn,
        fmt::format("SELECT MIN(timestamp) FROM {} WHERE collector_id = ?1 AND timestamp >= ?2",
                    quote_identifier(raw_table_name(domain_key))),
        collector_id, from);
}

Result<std::optional<int64_t>> max_bucket_start(StoreConnection& conn, std::string_view domain_key,
                                                RollupTier tier, std::string_view collector_id) {
    return optional_int(conn,
                        fmt::format("SELECT MAX(bucket_start) FROM {} WHERE collector_id = ?1",
                                    quote_identifier(raw_table_name(domain_key, tier))),
                        collector_id, std::nullopt);
}

}  // namespace qx
