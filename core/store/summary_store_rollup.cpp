#include "core/store/summary_store_rollup.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"

namespace qx {

namespace {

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
    static Mutex mu;
    static std::set<std::string> seen QX_GUARDED_BY(mu);
    MutexLock lock(mu);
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

// A raw backlog of at least this span is read by the pass and reader
// threads (below it the pass reads alone), an hour at a time.
constexpr int64_t kSharedReadFrom = 4 * 3'600'000;
constexpr int64_t kSharedReadHour = 3'600'000;
// Hours that may be taken for reading past the one being stored.
constexpr int64_t kReadAhead = 4;

// Reader threads of a shared read: one per processor beside the caller's,
// at least one and at most two. The caller stores every bucket and merges
// the tiers, so a third reader would mostly wait for it.
size_t shared_readers() { return std::clamp<size_t>(platform::usable_cpus(), 2, 3) - 1; }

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
        const int64_t end = sat_add(*window, kFiveMinuteMs);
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
        const int64_t w = floor_to_width(*ts, kFiveMinuteMs);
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

// The buckets of one hour of a shared read, ready to store, and the failure
// that ended its read early, if one did.
struct ReadHour {
    struct Bucket {
        std::vector<SqlValue> values;
        int64_t end;
    };
    std::vector<Bucket> buckets;
    std::optional<Error> error;
};

ReadHour read_hour(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id, int64_t from,
                   int64_t to, WindowSummariser& summariser) {
    ReadHour hour;
    auto read = summarise_windows(conn, schema, collector_id, from, to, summariser,
                                  [&](BucketSummary bucket) -> Result<bool> {
                                      auto values = rollup_row_values(schema, collector_id, bucket);
                                      if (!values) return std::move(values).error();
                                      hour.buckets.push_back({std::move(*values), bucket.bucket_end});
                                      return true;
                                  });
    if (!read) hour.error = std::move(read).error();
    return hour;
}

// The hours of a shared read: the backlog [start, cutoff) cut into hours
// numbered from 0. The caller stores them in order; each thread of this
// object reads on a connection of its own, inside one read transaction.
// Whichever reader is free takes the next hour nobody has taken, at most
// kReadAhead past the one being stored, so the caller, which also stores and
// merges, reads only what the threads have not got to. The threads are
// stopped and joined when this object goes, and their connections closed
// after them, one by one: the cipher library's own counters of its memory
// are not guarded against connections closing on two threads at once.
class SharedHours {
public:
    SharedHours(std::vector<StoreConnection> readers, const SourceSchema& schema, std::string_view collector_id,
                int64_t start, int64_t cutoff)
        : schema_(schema), collector_id_(collector_id), start_(start), cutoff_(cutoff),
          count_((cutoff - start + kSharedReadHour - 1) / kSharedReadHour), readers_(std::move(readers)),
          running_(readers_.size()) {
        threads_.reserve(readers_.size());
        for (auto& reader : readers_) threads_.emplace_back([this, &reader] { run(reader); });
    }
    SharedHours(const SharedHours&) = delete;
    SharedHours& operator=(const SharedHours&) = delete;
    ~SharedHours() {
        {
            MutexLock lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        readers_.clear();
    }

    int64_t count() const { return count_; }
    int64_t from(int64_t hour) const { return start_ + hour * kSharedReadHour; }
    int64_t to(int64_t hour) const { return std::min(from(hour) + kSharedReadHour, cutoff_); }

    // Hour `hour`, the one after the last taken. While a thread still reads
    // it, `read` (hour → ReadHour, on the caller's connection) reads the next
    // free hour meanwhile.
    template <typename Read>
    ReadHour take(int64_t hour, Read&& read) {
        MutexLock lock(mu_);
        storing_ = hour;
        cv_.notify_all();  // a thread waiting to read further ahead may go on
        for (;;) {
            if (auto it = ready_.find(hour); it != ready_.end()) {
                ReadHour taken = std::move(it->second);
                ready_.erase(it);
                return taken;
            }
            if (may_take()) {
                const int64_t mine = next_++;
                lock.unlock();
                ReadHour done = read(mine);
                if (mine == hour) return done;
                lock.lock();
                ready_.emplace(mine, std::move(done));
                continue;
            }
            if (running_ == 0) return ReadHour{{}, make_error("the raw reader stopped early")};
            cv_.wait(lock.waitable());
        }
    }

private:
    bool may_take() const QX_REQUIRES(mu_) { return next_ < count_ && next_ <= storing_ + kReadAhead; }

    void run(StoreConnection& reader) {
        WindowSummariser summariser(schema_.columns);
        // One snapshot for every hour it reads.
        const bool begun = reader.execute_batch("BEGIN").ok();
        for (;;) {
            int64_t mine;
            {
                MutexLock lock(mu_);
                cv_.wait(lock.waitable(), [&]() QX_REQUIRES(mu_) { return stop_ || next_ >= count_ || may_take(); });
                if (stop_ || next_ >= count_) break;
                mine = next_++;
            }
            ReadHour hour = read_hour(reader, schema_, collector_id_, from(mine), to(mine), summariser);
            const bool failed = hour.error.has_value();
            {
                MutexLock lock(mu_);
                ready_.emplace(mine, std::move(hour));
            }
            cv_.notify_all();
            if (failed) break;
        }
        if (begun) (void)reader.execute_batch("COMMIT");
        {
            MutexLock lock(mu_);
            --running_;
        }
        cv_.notify_all();
    }

    const SourceSchema& schema_;
    const std::string collector_id_;
    const int64_t start_;
    const int64_t cutoff_;
    const int64_t count_;
    std::vector<StoreConnection> readers_;  // one per thread, used by it alone
    Mutex mu_;
    std::condition_variable cv_;
    int64_t next_ QX_GUARDED_BY(mu_) = 0;  // the first hour nobody has taken
    int64_t storing_ QX_GUARDED_BY(mu_) = 0;  // the hour the caller takes next
    std::map<int64_t, ReadHour> ready_ QX_GUARDED_BY(mu_);
    bool stop_ QX_GUARDED_BY(mu_) = false;
    size_t running_ QX_GUARDED_BY(mu_);  // reader threads not yet ended
    std::vector<std::thread> threads_;  // last: they start once the rest is made
};

// Rolls the raw windows of [start, cutoff) into the 5-minute tier. When
// every raw row is committed (`raw_committed`) and the backlog is long, it
// is read an hour at a time by this connection and readers of the same
// store; the buckets are stored here, in time order either way, so the tier
// gets the same rows. After each hour of such a backlog is stored,
// `stored_through` is told the time before which every window is stored.
template <typename StoredThrough>
Result<uint64_t> roll_up_raw_rows(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                                  int64_t cutoff, bool raw_committed, StoredThrough&& stored_through) {
    auto frontier = max_bucket_start(conn, schema.domain_key, RollupTier::FiveMin, collector_id);
    if (!frontier) return std::move(frontier).error();
    int64_t start;
    if (*frontier) {
        start = sat_add(**frontier, kFiveMinuteMs);
    } else {
        auto oldest = optional_int(conn,
                                   fmt::format("SELECT MIN(timestamp) FROM {} WHERE collector_id = ?1",
                                               quote_identifier(raw_table_name(schema.domain_key))),
                                   collector_id, std::nullopt);
        if (!oldest) return std::move(oldest).error();
        if (!*oldest) return uint64_t{0};
        start = floor_to_width(**oldest, kFiveMinuteMs);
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
                    {"domain", schema.domain_key}, {"tier", tier_word(RollupTier::FiveMin)});
            return false;
        }
        return true;
    };
    WindowSummariser summariser(schema.columns);

    std::vector<StoreConnection> readers;
    if (raw_committed && start == floor_to_width(start, kFiveMinuteMs) && cutoff - start >= kSharedReadFrom &&
        conn.can_open_reader()) {
        // A store that cannot be opened a second time is read here alone.
        for (size_t i = 0; i < shared_readers(); ++i) {
            auto opened = conn.open_reader();
            if (!opened) break;
            readers.push_back(std::move(*opened));
        }
    }
    if (readers.empty()) {
        // One read over every raw row from the first window to the cut-off.
        auto read = summarise_windows(conn, schema, collector_id, start, cutoff, summariser,
                                      [&](BucketSummary bucket) -> Result<bool> {
                                          auto values = rollup_row_values(schema, collector_id, bucket);
                                          if (!values) return std::move(values).error();
                                          return store(*values, bucket.bucket_end);
                                      });
        if (!read) return std::move(read).error();
        return written;
    }

    SharedHours hours(std::move(readers), schema, collector_id, start, cutoff);
    for (int64_t hour = 0; hour < hours.count(); ++hour) {
        ReadHour read = hours.take(hour, [&](int64_t other) {
            return read_hour(conn, schema, collector_id, hours.from(other), hours.to(other), summariser);
        });
        for (const auto& bucket : read.buckets) {
            auto go_on = store(bucket.values, bucket.end);
            if (!go_on) return std::move(go_on).error();
            if (!*go_on) return written;
        }
        if (read.error) {
            // A reader's failure is this store's: damage a reader met is
            // noted here, where the store's keeper looks for it.
            if (is_store_damage(*read.error)) conn.note_failure(*read.error);
            return std::move(*read.error);
        }
        stored_through(hours.to(hour));
    }
    return written;
}

// The merge of the finer tier into `tier` (Hourly or Daily) for one pass, in
// steps: each merges the windows that start before its end, from where the
// step before stopped, with one read. The first step starts at the tier's
// frontier bucket (merged again each pass), or, with none, at the first
// finer bucket. Steps that each end where no finer bucket before them is
// still to come give the rows of one step to the limit.
class TierMerge {
public:
    TierMerge(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id, RollupTier tier,
              int64_t now)
        : conn_(conn), schema_(schema), collector_id_(collector_id), tier_(tier), width_(tier_width_ms(tier)),
          limit_(floor_to_width(now, width_)),
          finer_table_(quote_identifier(
              raw_table_name(schema.domain_key, tier == RollupTier::Hourly ? RollupTier::FiveMin : RollupTier::Hourly))),
          select_sql_(fmt::format("SELECT bucket_start, bucket_end, observed_count, {} FROM {} WHERE collector_id = ?1 "
                                  "AND bucket_start >= ?2 AND bucket_start < ?3 ORDER BY bucket_start ASC",
                                  rollup_column_list(schema), finer_table_)),
          insert_sql_(rollup_insert_sql(schema, tier)) {}

    // Merges the windows that start before `to` floored to the width, and
    // before the limit (`now` floored).
    Status advance(int64_t to);
    // Every window of the tier that starts before this is merged for the
    // pass; none before the start is known and once the pass stopped early.
    std::optional<int64_t> merged_before() const { return stopped_ ? std::nullopt : next_; }
    uint64_t written() const { return written_; }

private:
    StoreConnection& conn_;
    const SourceSchema& schema_;
    const std::string_view collector_id_;
    const RollupTier tier_;
    const int64_t width_;
    const int64_t limit_;
    const std::string finer_table_;
    const std::string select_sql_;  // a step's read of the finer buckets
    const std::string insert_sql_;
    std::optional<int64_t> next_;  // the first window not merged yet
    bool stopped_ = false;         // the limit or the cap was reached
    uint64_t written_ = 0;
};

Status TierMerge::advance(int64_t to) {
    if (stopped_) return {};
    if (!next_) {
        auto frontier = max_bucket_start(conn_, schema_.domain_key, tier_, collector_id_);
        if (!frontier) return std::move(frontier).error();
        if (*frontier) {
            next_ = **frontier;
        } else {
            auto first = optional_int(
                conn_, fmt::format("SELECT MIN(bucket_start) FROM {} WHERE collector_id = ?1", finer_table_),
                collector_id_, std::nullopt);
            if (!first) return std::move(first).error();
            if (!*first) return {};  // nothing to merge yet
            next_ = floor_to_width(**first, width_);
        }
    }
    const int64_t end = std::min(floor_to_width(to, width_), limit_);
    if (end <= *next_) return {};

    // One read over every finer bucket of the step, merged window by window
    // as it goes.
    auto st = conn_.prepare(select_sql_);
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id_));
    QX_TRY(st->bind_int(2, *next_));
    QX_TRY(st->bind_int(3, end));
    std::optional<BucketSummary> merged;
    std::optional<int64_t> window;
    std::vector<size_t> unreadable;
    // Writes the window being merged; false once the pass should stop.
    const auto flush = [&]() -> Result<bool> {
        const int64_t window_end = sat_add(*window, width_);
        BucketSummary& bucket = *merged;
        bucket.bucket_start = *window;
        bucket.bucket_end = window_end;
        QX_TRY(write_rollup_row(conn_, schema_, collector_id_, bucket, insert_sql_));
        ++written_;
        merged.reset();
        window.reset();
        if (window_end >= limit_) return false;
        if (written_ >= kRollupCap) {
            QX_WARN(
                kSummaryStoreLogTarget,
                "rollup-merge hit the per-pass cap; a finer-tier backlog remains (will continue next pass)",
                {"domain", schema_.domain_key}, {"tier", tier_word(tier_)});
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
        const int64_t w = floor_to_width(*finer_start, width_);
        if (window && w != *window) {
            auto go_on = flush();
            if (!go_on) return std::move(go_on).error();
            if (!*go_on) {
                stopped_ = true;
                return {};
            }
        }
        window = w;
        QX_TRY(merge_finer_row(*st, schema_, tier_, merged, unreadable));
    }
    if (window) {
        auto go_on = flush();
        if (!go_on) return std::move(go_on).error();
        if (!*go_on) stopped_ = true;
    }
    next_ = end;
    if (end >= limit_) stopped_ = true;
    return {};
}

// `raw_committed`: every raw row the connection sees is committed.
Result<uint64_t> roll_domain(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                             int64_t now, bool raw_committed) {
    auto exists = table_exists(conn, raw_table_name(schema.domain_key));
    if (!exists) return std::move(exists).error();
    if (!*exists) return uint64_t{0};  // never registered here: nothing to roll, nothing to say
    for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
        QX_TRY(ensure_rollup_table(conn, schema, tier));
    TierMerge hourly(conn, schema, collector_id, RollupTier::Hourly, now);
    TierMerge daily(conn, schema, collector_id, RollupTier::Daily, now);
    // A long backlog is stored an hour at a time: the hours and days it has
    // finished are merged as it goes, while the readers read on. A step
    // that fails ends the stepping; the merges below take it up again and
    // answer for it.
    bool stepping = true;
    const auto stored_through = [&](int64_t t) {
        if (!stepping) return;
        stepping = hourly.advance(t).ok();
        const std::optional<int64_t> hours_done = hourly.merged_before();
        if (stepping && hours_done) stepping = daily.advance(*hours_done).ok();
    };
    auto raw = roll_up_raw_rows(conn, schema, collector_id, floor_to_width(now, kFiveMinuteMs), raw_committed,
                                stored_through);
    if (!raw) return std::move(raw).error();
    QX_TRY(hourly.advance(now));
    QX_TRY(daily.advance(now));
    return *raw + hourly.written() + daily.written();
}

}  // namespace

int64_t floor_to_width(int64_t t, int64_t width) {
    int64_t q = t / width;
    if (t % width != 0 && t < 0) --q;
    int64_t r;
    if (__builtin_mul_overflow(q, width, &r)) return std::numeric_limits<int64_t>::min();
    return r;
}

Result<uint64_t> run_rollups(StoreConnection& conn, std::span<const SourceSchema* const> domains,
                             std::string_view collector_id, int64_t now) {
    // The whole pass is one transaction (unless the caller has one open): its
    // buckets reach the disk in one commit instead of one commit each. A
    // failing domain keeps what it wrote before the failure, as it would
    // outside a transaction.
    bool own = false;
    if (!conn.in_transaction()) {
        Status begun = conn.execute_batch("BEGIN");
        // A connection that met damage fails every call with it: the pass
        // ends at its first.
        if (!begun && is_store_damage(begun.error())) {
            QX_WARN(kSummaryStoreLogTarget, "rollup pass could not begin \u2014 it runs again next pass",
                    {"error", begun.error().compact()});
            return std::move(begun).error().context("beginning the rollup pass");
        }
        own = begun.ok();
    }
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
        // Whatever follows on a damaged store fails with the damage too, and
        // the store is renewed when the pass lets it go.
        if (is_store_damage(written.error()))
            return std::move(written).error().context(fmt::format("rolling up domain {}", schema->domain_key));
    }
    committed = total;
    // A failure SQLite answers by rolling the whole transaction back leaves
    // nothing to commit.
    if (own && conn.in_transaction()) {
        if (auto st = conn.execute_batch("COMMIT"); !st) {
            QX_WARN(kSummaryStoreLogTarget, "rollup pass could not be committed \u2014 it runs again next pass",
                    {"error", st.error().compact()});
            if (is_store_damage(st.error())) return std::move(st).error().context("committing the rollup pass");
            (void)conn.execute_batch("ROLLBACK");
            committed = 0;
        }
    }
    return committed;
}

Result<uint64_t> roll_up_raw(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                             int64_t cutoff) {
    // Outside a transaction every raw row this connection sees is committed.
    return roll_up_raw_rows(conn, schema, collector_id, cutoff, !conn.in_transaction(), [](int64_t) {});
}

Result<uint64_t> merge_into_tier(StoreConnection& conn, const SourceSchema& schema,
                                 std::string_view collector_id, RollupTier tier, int64_t now) {
    if (tier == RollupTier::FiveMin)
        return make_error("the 5-minute tier is rolled from raw rows, not merged");
    TierMerge merge(conn, schema, collector_id, tier, now);
    QX_TRY(merge.advance(now));
    return merge.written();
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
