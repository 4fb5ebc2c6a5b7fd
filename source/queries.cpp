/*
 * Builds and runs the shared read queries over a source's raw table and its 5-minute tier, and
 * turns the result rows into Rows or per-collector mean series. Every table or column name passes
 * is_identifier and is quoted before it is formatted into SQL, and collector ids, times and limits
 * are bound as parameters. The single-row and since-time queries hand each result row to the
 * caller's RowMapper. The two means queries share collect_means, which relies on their ORDER BY
 * collector_id to group rows into series.
 */
#include "source/queries.hpp"

#include <fmt/format.h>

#include "core/store/rollup_tiers.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

// A plain identifier: what domain keys, column names and the table names
// built from them look like.
bool is_identifier(std::string_view s) {
    // The name must be 1 to 64 characters, start with a lower-case letter, and contain only
    // lower-case letters, digits and '_'. Upper case, spaces, quotes and punctuation are all
    // refused.
    if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Only a name that passes is_identifier gets as far as quote_identifier, so the SQL never holds an
// unchecked name.
Result<std::string> quoted_name(std::string_view name) {
    if (!is_identifier(name)) return make_error("invalid table or column name '{}'", name);
    return quote_identifier(name);
}

// "a, b ,c" -> "\"a\", \"b\", \"c\"", refusing anything but plain names.
Result<std::string> quoted_list(std::string_view columns) {
    // Each comma-separated part is trimmed, then checked on its own. "a, b ,c" gives three quoted
    // names. An empty part, as in "a,,b", a trailing comma or an empty list fails on the empty
    // name.
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t comma = columns.find(',', start);
        std::string_view part =
            text::trim(columns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        auto q = quoted_name(part);
        if (!q) return q;
        if (!out.empty()) out += ", ";
        out += *q;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

// Reads every result row as (text id, real mean). The first failing step or read returns its
// error, and any series gathered so far are dropped.
Result<std::vector<MeanSeries>> collect_means(Statement& st) {
    std::vector<MeanSeries> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto id = st.get_text(0);
        if (!id) return std::move(id).error();
        auto mean = st.get_real(1);
        if (!mean) return std::move(mean).error();
        // A new series starts whenever the id differs from the previous row's. For example, rows
        // (a,1) (a,2) (b,3) give {a:[1,2]} and {b:[3]}. Rows that are not ordered by id would
        // split one collector into several series.
        if (out.empty() || out.back().collector_id != *id) out.push_back(MeanSeries{std::move(*id), {}});
        out.back().means.push_back(*mean);
    }
    return out;
}

Result<std::optional<Row>> query_latest(StoreConnection& conn, std::string_view table, std::string_view columns,
                                        std::string_view collector_id, const RowMapper& mapper) {
    auto cols = quoted_list(columns);
    if (!cols) return std::move(cols).error();
    auto tbl = quoted_name(table);
    if (!tbl) return std::move(tbl).error();
    auto st = conn.prepare(
        fmt::format("SELECT {} FROM {} WHERE collector_id = ?1 ORDER BY timestamp DESC LIMIT 1", *cols, *tbl));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    auto more = st->step();
    if (!more) return std::move(more).error();
    // When the collector has no rows, the result is an empty optional rather than an error.
    if (!*more) return std::optional<Row>();
    auto row = mapper(*st);
    if (!row) return std::move(row).error();
    return std::optional<Row>(std::move(*row));
}

Result<std::vector<Row>> query_since(StoreConnection& conn, std::string_view table, std::string_view columns,
                                     std::string_view collector_id, int64_t since_ms, uint32_t limit,
                                     const RowMapper& mapper) {
    auto cols = quoted_list(columns);
    if (!cols) return std::move(cols).error();
    auto tbl = quoted_name(table);
    if (!tbl) return std::move(tbl).error();
    auto st = conn.prepare(fmt::format(
        "SELECT {} FROM {} WHERE collector_id = ?1 AND timestamp > ?2 ORDER BY timestamp ASC LIMIT ?3", *cols,
        *tbl));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, since_ms));
    // The uint32 limit is widened to int64 for binding, so every limit value fits. A limit of 0
    // asks for no rows.
    QX_TRY(st->bind_int(3, int64_t{limit}));
    return st->collect(mapper);
}

Result<std::vector<MeanSeries>> query_means_all(StoreConnection& conn, std::string_view table,
                                                std::string_view column, int64_t since_ms) {
    // Both the derived "<column>_mean" name and the bare column are checked. The error names the
    // caller's column rather than the derived name.
    auto mean = quoted_name(fmt::format("{}_mean", column));
    if (!mean || !is_identifier(column)) return make_error("invalid table or column name '{}'", column);
    auto tier = quoted_name(fmt::format("{}{}", table, tier_suffix(RollupTier::FiveMin)));
    if (!tier || !is_identifier(table)) return make_error("invalid table or column name '{}'", table);
    auto st = conn.prepare(fmt::format("SELECT collector_id, {0} FROM {1} WHERE bucket_start >= ?1 AND {0} IS NOT "
                                       "NULL ORDER BY collector_id, bucket_start",
                                       *mean, *tier));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_int(1, since_ms));
    return collect_means(*st);
}

Result<std::vector<MeanSeries>> query_means_for(StoreConnection& conn, std::string_view table,
                                                std::string_view column, std::span<const std::string> collector_ids,
                                                int64_t since_ms) {
    if (collector_ids.empty()) return std::vector<MeanSeries>();
    auto mean = quoted_name(fmt::format("{}_mean", column));
    if (!mean || !is_identifier(column)) return make_error("invalid table or column name '{}'", column);
    auto tier = quoted_name(fmt::format("{}{}", table, tier_suffix(RollupTier::FiveMin)));
    if (!tier || !is_identifier(table)) return make_error("invalid table or column name '{}'", table);
    std::string marks;
    // Builds one placeholder per id. Three ids give "?,?,?", and since_ms then takes the next
    // placeholder after them.
    for (size_t i = 0; i < collector_ids.size(); ++i) marks += i == 0 ? "?" : ",?";
    // The id list differs from call to call: this statement is not cached.
    auto st = conn.prepare_uncached(fmt::format("SELECT collector_id, {0} FROM {1} WHERE collector_id IN ({2}) AND "
                                                "bucket_start >= ? AND {0} IS NOT NULL ORDER BY collector_id, "
                                                "bucket_start",
                                                *mean, *tier, marks));
    if (!st) return std::move(st).error();
    int index = 1;
    for (const auto& id : collector_ids) QX_TRY(st->bind_text(index++, id));
    // After the loop, index is the id count plus one, which matches the unnumbered "?" that
    // follows the IN list.
    QX_TRY(st->bind_int(index, since_ms));
    return collect_means(*st);
}

}  // namespace qx
