// The rollup tiers of a domain's raw table: tables of 5-minute, hourly and
// daily buckets, one row per collector and bucket holding the summary of
// every schema column, and the mapping between a BucketSummary and a row.
//
// Like the rest of the summary store these operations neither lock nor log;
// the caller serialises use of the connection. rollup_row_values touches no
// connection and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/store/sql.hpp"
#include "core/schema/schema.hpp"
#include "core/schema/summary.hpp"

namespace qx {

// The built-in domains, in the order the rollup and prune passes walk them
// whatever sources are configured.
inline constexpr std::string_view kBuiltinDomainKeys[] = {"host", "starlink", "connection", "ping"};

// The raw table's name and the tier's suffix: host_metrics_5min,
// metrics_ping_daily.
std::string raw_table_name(std::string_view domain_key, RollupTier tier);

// One aggregate column of a schema column: its suffix and SQL type.
struct RollupColumn {
    std::string_view suffix;
    std::string_view sql_type;
};

// The aggregate columns of a column of this type and kind, in table order.
std::vector<RollupColumn> rollup_columns_for_kind(ValueType type, ColumnKind kind);

// The quoted names of every aggregate column of the schema in table order,
// joined by ", " (the column list of the tier SELECTs).
std::string rollup_column_list(const SourceSchema& schema);

// Creates the tier table when missing and adds the aggregate columns it
// lacks. Columns are only ever added.
Status ensure_rollup_table(StoreConnection& conn, const SourceSchema& schema, RollupTier tier);

// Stores one bucket, replacing the row of the same (collector_id, bucket_start).
// A summary whose form does not fit its column's kind is refused.
Status write_rollup_row(StoreConnection& conn, const SourceSchema& schema, RollupTier tier,
                        std::string_view collector_id, const BucketSummary& bucket);
// The statement write_rollup_row runs for the schema's buckets of `tier`.
std::string rollup_insert_sql(const SourceSchema& schema, RollupTier tier);
// As write_rollup_row, with the text of rollup_insert_sql(schema, tier) made
// once by a caller that stores many buckets of one tier.
Status write_rollup_row(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                        const BucketSummary& bucket, std::string_view insert_sql);

// The values write_rollup_row binds for one bucket, in the order of
// rollup_insert_sql, with the same refusals. It needs no connection, so
// another thread may make them for the connection's thread to store.
Result<std::vector<SqlValue>> rollup_row_values(const SourceSchema& schema, std::string_view collector_id,
                                                const BucketSummary& bucket);
// Stores values made by rollup_row_values with the statement `insert_sql`.
Status insert_rollup_row(StoreConnection& conn, std::string_view insert_sql, std::span<const SqlValue> values);

// Decodes the current result row of a SELECT of bucket_start, bucket_end,
// observed_count and then rollup_column_list(schema).
Result<BucketSummary> read_bucket_row(const Statement& st, const SourceSchema& schema);

// As read_bucket_row, except that a column whose stored aggregates cannot be
// read as its current kind and value type (the column changed since they were
// written) gets its kind's empty summary and its index is appended to
// `unreadable`. A sketch that does not decode loses only the sketch: the
// column keeps its count and moments, and its index is appended as well. The
// bucket's own fields stay strict.
Result<BucketSummary> read_bucket_row_tolerant(const Statement& st, const SourceSchema& schema,
                                               std::vector<size_t>& unreadable);

// The `occupied` text: a compact JSON array of [value, ms] pairs; Null values
// are left out; an empty list is no text at all (SQL NULL).
std::optional<std::string> occupied_to_json(const std::vector<OccupiedEntry>& list);
// Reads at most the first 32 elements; malformed text or elements are skipped.
std::vector<OccupiedEntry> occupied_from_json(std::string_view text);

}  // namespace qx
