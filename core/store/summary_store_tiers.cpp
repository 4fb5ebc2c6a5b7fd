/*
 * Maps each column summary of a schema onto a fixed run of SQL aggregate columns named
 * column_suffix, and maps stored rows back into summaries. rollup_columns_for_kind fixes the
 * suffixes and their order for each kind. ensure_rollup_table creates or widens a tier table from
 * them, and rollup_insert_sql and rollup_row_values build an INSERT OR REPLACE whose values follow
 * the same order. read_bucket walks a selected row in that order, stepping by aggregate_width, so
 * the column lists, the widths and push_values must agree kind by kind or values land in the wrong
 * cells. Occupied lists are stored as JSON text of [value, ms] pairs.
 */
#include "core/store/summary_store_tiers.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/store/summary_store.hpp"

namespace qx {

namespace {

// Shared by the three moment kinds: Tail keeps all six cells, while Spread and Level drop the
// trailing sketch, which is why rollup_columns_for_kind trims the last entry for them.
constexpr RollupColumn kMomentsColumns[] = {
    {"count", "INTEGER"}, {"mean", "REAL"}, {"m2", "REAL"},
    {"min", "REAL"},      {"max", "REAL"},  {"sketch", "BLOB"},
};

// Number of aggregate columns of a kind: 6, 5, 5, 8 or 3.
size_t aggregate_width(ColumnKind kind) {
    // Must equal the length of rollup_columns_for_kind and the number of values push_values emits
    // for the same kind, because read_bucket steps from one column's cells to the next by this
    // width.
    switch (kind) {
    case ColumnKind::Tail: return 6;
    case ColumnKind::Spread:
    case ColumnKind::Level: return 5;
    case ColumnKind::State: return 8;
    case ColumnKind::Last: return 3;
    }
    // Reached only for a value outside the enum.
    return 0;
}

std::string aggregate_name(std::string_view column, std::string_view suffix) {
    return fmt::format("{}_{}", column, suffix);
}

// Clamps instead of wrapping, so 2^63 is stored as 9223372036854775807 rather than as a negative
// number.
int64_t to_i64(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
}

Error out_of_range(const Statement& st, int col) {
    return make_error("integer out of range at index {}, name {}", col, st.column_name(col));
}

// An optional non-negative integer column: NULL reads as 0.
Result<uint64_t> read_count(const Statement& st, int col) {
    auto v = st.get_opt_int(col);
    if (!v) return std::move(v).error();
    if (!*v) return uint64_t{0};
    if (**v < 0) return out_of_range(st, col);
    return static_cast<uint64_t>(**v);
}

// A NULL time reads as 0, and unlike read_count, negative values are accepted.
Result<int64_t> read_time(const Statement& st, int col) {
    auto v = st.get_opt_int(col);
    if (!v) return std::move(v).error();
    return v->value_or(0);
}

// Binds `var` to the value of a Result-returning expression after returning its error from the
// enclosing function; the var_r name keeps several uses in one scope distinct.
#define QX_READ(var, expr)                           \
    auto var##_r = (expr);                           \
    if (!var##_r) return std::move(var##_r).error(); \
    auto var = std::move(*var##_r)

// `sketch_lost`, when given, makes a sketch that does not decode no error:
// the summary keeps its count and moments without a sketch and the flag is set.
Result<ColumnSummary> read_moments(const Statement& st, int col, ColumnKind kind, bool* sketch_lost) {
    QX_READ(count, read_count(st, col));
    // A zero count ignores the remaining cells, which push_values writes as NULL for empty
    // summaries anyway.
    if (count == 0) return empty_summary(kind);
    MomentsSummary m;
    m.count = count;
    QX_READ(mean, st.get_real(col + 1));
    QX_READ(m2, st.get_real(col + 2));
    QX_READ(min, st.get_real(col + 3));
    QX_READ(max, st.get_real(col + 4));
    m.mean = mean;
    m.m2 = m2;
    m.min = min;
    m.max = max;
    // Only Tail reads a sixth cell. A Blob is decoded into the sketch, and a NULL leaves the
    // summary without one, matching what push_values writes for sketchless Tail summaries. Any
    // other SQL type is an error even when the caller tolerates lost sketches.
    if (kind == ColumnKind::Tail) {
        const int sk = col + 5;
        SqlType t = st.column_type(sk);
        if (t == SqlType::Blob) {
            auto sketch = decode_sketch(st.column_blob(sk));
            if (sketch)
                m.sketch = std::move(*sketch);
            else if (sketch_lost)
                *sketch_lost = true;
            else
                return make_error("Conversion error from type Blob at index: {}, {}", sk,
                                  sketch.error().compact());
        } else if (t != SqlType::Null) {
            return st.invalid_column_type(sk);
        }
    }
    return ColumnSummary(std::move(m));
}

Result<ColumnSummary> read_state(const Statement& st, int col, ValueType type) {
    QX_READ(count, read_count(st, col));
    // An empty state is a default StateSummary, whatever the other seven cells hold.
    if (count == 0) return ColumnSummary(StateSummary{});
    StateSummary s;
    s.count = count;
    QX_READ(first, read_cell(st, col + 1, type));
    QX_READ(last, read_cell(st, col + 2, type));
    QX_READ(changes, read_count(st, col + 3));
    QX_READ(first_ts, read_time(st, col + 4));
    QX_READ(last_ts, read_time(st, col + 5));
    QX_READ(last_change_ts, read_time(st, col + 6));
    QX_READ(occupied, st.get_opt_text(col + 7));
    s.first = std::move(first);
    s.last = std::move(last);
    s.changes = changes;
    s.first_ts = first_ts;
    s.last_ts = last_ts;
    s.last_change_ts = last_change_ts;
    // A NULL occupied cell leaves the list empty, and text that is not a JSON array also gives an
    // empty list without an error.
    if (occupied) s.occupied = occupied_from_json(*occupied);
    return ColumnSummary(std::move(s));
}

Result<ColumnSummary> read_last(const Statement& st, int col, ValueType type) {
    QX_READ(count, read_count(st, col));
    if (count == 0) return ColumnSummary(LastSummary{});
    LastSummary l;
    l.count = count;
    QX_READ(last, read_cell(st, col + 1, type));
    QX_READ(last_ts, read_time(st, col + 2));
    l.last = std::move(last);
    l.last_ts = last_ts;
    return ColumnSummary(std::move(l));
}

#undef QX_READ

Result<ColumnSummary> read_column(const Statement& st, int col, const ColumnDef& def, bool* sketch_lost) {
    switch (def.kind) {
    case ColumnKind::Tail:
    case ColumnKind::Spread:
    case ColumnKind::Level: return read_moments(st, col, def.kind, sketch_lost);
    case ColumnKind::State: return read_state(st, col, def.value_type);
    case ColumnKind::Last: return read_last(st, col, def.value_type);
    }
    return make_error("unknown column kind");
}

// Expects bucket_start, bucket_end and observed_count at indices 0 to 2, then each column's
// aggregates from index 3 on, in schema order. With `unreadable`, a column that fails to read
// becomes an empty summary of its kind and its index is recorded. A lost sketch also records the
// index but keeps the moments. Failures in the three leading cells still fail the whole row.
// Without `unreadable`, the first column error is returned.
Result<BucketSummary> read_bucket(const Statement& st, const SourceSchema& schema,
                                  std::vector<size_t>* unreadable) {
    auto start = st.get_int(0);
    if (!start) return std::move(start).error();
    auto end = st.get_int(1);
    if (!end) return std::move(end).error();
    auto observed = st.get_int(2);
    if (!observed) return std::move(observed).error();
    if (*observed < 0) return out_of_range(st, 2);
    BucketSummary b{*start, *end, static_cast<uint64_t>(*observed), {}};
    b.summaries.reserve(schema.columns.size());
    int col = 3;
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const ColumnDef& def = schema.columns[i];
        bool sketch_lost = false;
        auto summary = read_column(st, col, def, unreadable ? &sketch_lost : nullptr);
        if (summary) {
            if (sketch_lost) unreadable->push_back(i);
            b.summaries.push_back(std::move(*summary));
        } else if (unreadable) {
            unreadable->push_back(i);
            b.summaries.push_back(empty_summary(def.kind));
        } else {
            return std::move(summary).error();
        }
        // Advances after a failed column too, so later columns are still read from their own
        // cells.
        col += static_cast<int>(aggregate_width(def.kind));
    }
    return b;
}

// Moments for the kinds is_numeric_kind accepts, StateSummary for State, and LastSummary for any
// other kind.
bool form_fits(const ColumnSummary& s, ColumnKind kind) {
    if (is_numeric_kind(kind)) return std::holds_alternative<MomentsSummary>(s);
    if (kind == ColumnKind::State) return std::holds_alternative<StateSummary>(s);
    return std::holds_alternative<LastSummary>(s);
}

// Emits exactly aggregate_width(kind) values in the suffix order of rollup_columns_for_kind,
// assuming form_fits already held for this summary.
void push_values(std::vector<SqlValue>& out, const ColumnSummary& summary, ColumnKind kind) {
    if (const auto* m = std::get_if<MomentsSummary>(&summary)) {
        out.emplace_back(to_i64(m->count));
        bool has = m->count > 0;
        // An empty moments summary stores count 0 with NULL mean, m2, min and max.
        for (double v : {m->mean, m->m2, m->min, m->max})
            out.push_back(has ? SqlValue(v) : SqlValue(SqlNull{}));
        // A Tail summary without a sketch (its buckets predate the column's
        // kind) is stored with a NULL sketch, which reads back the same way.
        if (kind == ColumnKind::Tail) out.push_back(SqlNull{});
        return;
    }
    if (const auto* s = std::get_if<StateSummary>(&summary)) {
        out.emplace_back(to_i64(s->count));
        out.push_back(cell_to_sql(s->first));
        out.push_back(cell_to_sql(s->last));
        out.emplace_back(to_i64(s->changes));
        out.emplace_back(s->first_ts);
        out.emplace_back(s->last_ts);
        out.emplace_back(s->last_change_ts);
        auto json = occupied_to_json(s->occupied);
        out.push_back(json ? SqlValue(std::move(*json)) : SqlValue(SqlNull{}));
        return;
    }
    const auto& l = std::get<LastSummary>(summary);
    out.emplace_back(to_i64(l.count));
    out.push_back(cell_to_sql(l.last));
    out.emplace_back(l.last_ts);
}

}  // namespace

// One table per domain and tier: the domain's raw table name followed by the tier's suffix.
std::string raw_table_name(std::string_view domain_key, RollupTier tier) {
    return fmt::format("{}{}", raw_table_name(domain_key), tier_suffix(tier));
}

std::vector<RollupColumn> rollup_columns_for_kind(ValueType type, ColumnKind kind) {
    // State and Last value cells take the SQL type of the column's value type, and every other
    // cell has a fixed type.
    const std::string_view t = sql_type_name(type);
    switch (kind) {
    case ColumnKind::Tail: return {std::begin(kMomentsColumns), std::end(kMomentsColumns)};
    case ColumnKind::Spread:
    case ColumnKind::Level: return {std::begin(kMomentsColumns), std::end(kMomentsColumns) - 1};
    case ColumnKind::State:
        return {{"count", "INTEGER"},
                {"first", t},
                {"last", t},
                {"changes", "INTEGER"},
                {"first_ts", "INTEGER"},
                {"last_ts", "INTEGER"},
                {"last_change_ts", "INTEGER"},
                {"occupied", "TEXT"}};
    case ColumnKind::Last: return {{"count", "INTEGER"}, {"last", t}, {"last_ts", "INTEGER"}};
    }
    return {};
}

// Quoted names joined by commas, in the same order the insert builds and read_bucket expects.
std::string rollup_column_list(const SourceSchema& schema) {
    std::string out;
    for (const auto& c : schema.columns) {
        for (const auto& rc : rollup_columns_for_kind(c.value_type, c.kind)) {
            if (!out.empty()) out += ", ";
            out += quote_identifier(aggregate_name(c.name, rc.suffix));
        }
    }
    return out;
}

Status ensure_rollup_table(StoreConnection& conn, const SourceSchema& schema, RollupTier tier) {
    const std::string table = raw_table_name(schema.domain_key, tier);
    std::string defs;
    for (const auto& c : schema.columns) {
        for (const auto& rc : rollup_columns_for_kind(c.value_type, c.kind)) {
            if (!defs.empty()) defs += ",\n            ";
            defs += fmt::format("{} {}", quote_identifier(aggregate_name(c.name, rc.suffix)), rc.sql_type);
        }
    }
    // UNIQUE(collector_id, bucket_start) lets the INSERT OR REPLACE from rollup_insert_sql
    // overwrite a bucket that a later pass writes again, rather than adding a second row for it.
    QX_TRY(conn.execute_batch(
        fmt::format("CREATE TABLE IF NOT EXISTS {0} (\n"
                    "            id              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                    "            collector_id    TEXT NOT NULL,\n"
                    "            bucket_start    INTEGER NOT NULL,\n"
                    "            bucket_end      INTEGER NOT NULL,\n"
                    "            observed_count  INTEGER NOT NULL,\n"
                    "            schema_version  INTEGER NOT NULL,\n"
                    "            {1},\n"
                    "            UNIQUE(collector_id, bucket_start)\n"
                    "        );\n"
                    "        CREATE INDEX IF NOT EXISTS {2} ON {0}(bucket_start);",
                    quote_identifier(table), defs, quote_identifier(fmt::format("idx_{}_start", table)))));

    // A table made for an older schema gains any missing aggregate columns. Columns are only
    // added, never dropped or retyped, so a column whose kind changed keeps its old cells beside
    // the new ones.
    auto existing = table_columns(conn, table);
    if (!existing) return std::move(existing).error();
    for (const auto& c : schema.columns) {
        for (const auto& rc : rollup_columns_for_kind(c.value_type, c.kind)) {
            std::string name = aggregate_name(c.name, rc.suffix);
            if (existing->contains(name)) continue;
            QX_TRY(conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", quote_identifier(table),
                                                  quote_identifier(name), rc.sql_type)));
        }
    }
    return {};
}

std::string rollup_insert_sql(const SourceSchema& schema, RollupTier tier) {
    std::string columns = "collector_id, bucket_start, bucket_end, observed_count, schema_version";
    // Five fixed columns, then one per aggregate cell: a schema with one Tail and one Last column
    // gets 5 + 6 + 3 = 14 placeholders, ?1 to ?14.
    size_t count = 5;
    for (const auto& c : schema.columns) {
        for (const auto& rc : rollup_columns_for_kind(c.value_type, c.kind)) {
            columns += ", ";
            columns += quote_identifier(aggregate_name(c.name, rc.suffix));
            ++count;
        }
    }
    std::string placeholders;
    for (size_t i = 1; i <= count; ++i) {
        if (i > 1) placeholders += ", ";
        placeholders += fmt::format("?{}", i);
    }
    return fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})",
                       quote_identifier(raw_table_name(schema.domain_key, tier)), columns, placeholders);
}

// Builds the INSERT text on every call; the overload below takes it ready-made, so a caller
// writing many buckets can build it once.
Status write_rollup_row(StoreConnection& conn, const SourceSchema& schema, RollupTier tier,
                        std::string_view collector_id, const BucketSummary& bucket) {
    return write_rollup_row(conn, schema, collector_id, bucket, rollup_insert_sql(schema, tier));
}

Status write_rollup_row(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                        const BucketSummary& bucket, std::string_view insert_sql) {
    auto values = rollup_row_values(schema, collector_id, bucket);
    if (!values) return std::move(values).error();
    return insert_rollup_row(conn, insert_sql, *values);
}

Result<std::vector<SqlValue>> rollup_row_values(const SourceSchema& schema, std::string_view collector_id,
                                                const BucketSummary& bucket) {
    // A count mismatch is rejected before any value is built, because summaries are matched to
    // columns by position.
    if (bucket.summaries.size() != schema.columns.size())
        return make_error("bucket holds {} summaries for {} columns", bucket.summaries.size(),
                          schema.columns.size());
    std::vector<SqlValue> values;
    // 8 is the widest kind (State), so this reserve covers any schema.
    values.reserve(5 + schema.columns.size() * 8);
    values.emplace_back(std::string(collector_id));
    values.emplace_back(bucket.bucket_start);
    values.emplace_back(bucket.bucket_end);
    values.emplace_back(to_i64(bucket.observed_count));
    values.emplace_back(int64_t{schema.schema_version});
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const ColumnDef& c = schema.columns[i];
        const ColumnSummary& s = bucket.summaries[i];
        if (!form_fits(s, c.kind))
            return make_error("summary of {}.{} does not fit its kind {}", schema.domain_key, c.name,
                              column_kind_name(c.kind));
        push_values(values, s, c.kind);
        // Replaces the NULL sketch placeholder that push_values appended last; empty or sketchless
        // Tail summaries keep the NULL.
        if (c.kind == ColumnKind::Tail) {
            const auto& m = std::get<MomentsSummary>(s);
            if (m.count > 0 && m.sketch) {
                auto blob = encode_sketch(*m.sketch);
                if (!blob) return std::move(blob).error();
                values.back() = std::move(*blob);
            }
        }
    }
    return values;
}

// Prepares the statement afresh on each call and binds the values by position from ?1 onward.
Status insert_rollup_row(StoreConnection& conn, std::string_view insert_sql, std::span<const SqlValue> values) {
    auto st = conn.prepare(insert_sql);
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_all(values));
    auto done = st->execute();
    if (!done) return std::move(done).error();
    return {};
}

Result<BucketSummary> read_bucket_row(const Statement& st, const SourceSchema& schema) {
    return read_bucket(st, schema, nullptr);
}

// Indices are appended to `unreadable`, which is not cleared first.
Result<BucketSummary> read_bucket_row_tolerant(const Statement& st, const SourceSchema& schema,
                                               std::vector<size_t>& unreadable) {
    return read_bucket(st, schema, &unreadable);
}

std::optional<std::string> occupied_to_json(const std::vector<OccupiedEntry>& list) {
    // An empty list is stored as NULL rather than "[]"; both read back as an empty list.
    if (list.empty()) return std::nullopt;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : list) {
        nlohmann::json value;
        if (const int64_t* i = e.value.if_int())
            value = *i;
        else if (const double* r = e.value.if_real())
            value = std::isfinite(*r) ? nlohmann::json(*r) : nullptr;
        else if (const std::string* t = e.value.if_text())
            value = *t;
        else
            continue;
        out.push_back(nlohmann::json::array({std::move(value), e.ms}));
    }
    // Compact output; invalid UTF-8 in text values is replaced rather than throwing.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<OccupiedEntry> occupied_from_json(std::string_view text) {
    using nlohmann::json;
    std::vector<OccupiedEntry> out;
    // Parses without exceptions, so malformed text or a non-array gives an empty list.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return out;
    constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    size_t seen = 0;
    for (const json& el : doc) {
        // At most kMaxOccupied elements are examined, malformed ones included, so a list with
        // skipped entries can return fewer than kMaxOccupied.
        if (seen++ == kMaxOccupied) break;
        if (!el.is_array() || el.size() != 2) continue;
        const json& v = el[0];
        const json& ms = el[1];
        int64_t millis = 0;
        // Durations must be positive integers. A float, a string, 0 or an unsigned value above
        // INT64_MAX leaves millis at or below 0, and the entry is dropped.
        if (ms.type() == json::value_t::number_unsigned && ms.get<uint64_t>() <= kI64Max)
            millis = static_cast<int64_t>(ms.get<uint64_t>());
        else if (ms.type() == json::value_t::number_integer)
            millis = ms.get<int64_t>();
        if (millis <= 0) continue;
        CellValue cell;
        switch (v.type()) {
        case json::value_t::string: cell = CellValue::Text(v.get<std::string>()); break;
        case json::value_t::number_integer: cell = CellValue::Int(v.get<int64_t>()); break;
        case json::value_t::number_unsigned:
            // Unsigned values too large for int64, such as 2^63, are kept as a Real instead of
            // wrapping to a negative Int.
            cell = v.get<uint64_t>() <= kI64Max ? CellValue::Int(static_cast<int64_t>(v.get<uint64_t>()))
                                                : CellValue::Real(static_cast<double>(v.get<uint64_t>()));
            break;
        case json::value_t::number_float: cell = CellValue::Real(v.get<double>()); break;
        default: continue;
        }
        out.push_back({std::move(cell), millis});
    }
    return out;
}

}  // namespace qx
