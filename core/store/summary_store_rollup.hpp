// Rollup passes: finished 5-minute windows of raw rows summarised into the
// 5-minute tier, and finished 5-minute and hourly buckets merged into the
// hourly and daily tiers. Every step starts at its tier's frontier (the newest
// bucket stored), reads what it rolls with one query from there (empty
// stretches cost nothing) and writes at most kRollupCap buckets per domain and
// tier in one pass.
//
// Nothing here locks: the caller holds the store lock for the whole pass and
// every call runs on the caller's thread, with one exception. A raw backlog
// of four hours or more, when every raw row is committed (a pass in its own
// transaction, or roll_up_raw outside one), is read an hour at a time by the
// caller's connection and by threads started for the step, one per
// processor beside the caller's, at least one and at most two. Each thread
// reads on a read-only connection of its own (StoreConnection::open_reader)
// inside one read transaction and hands the buckets of its hours over, ready
// to store. Whoever is free takes the next hour, a few at most past the one
// being stored. The threads touch neither the caller's connection nor
// anything shared but the hand-over (its own mutex); the caller stores every
// bucket, in time order, merges the hours and days each stored hour
// finishes, and the threads are stopped and joined before the step returns.
// Damage a thread's read meets is noted on the caller's connection
// (StoreConnection::damage), as if the caller had met it.
// Only run_rollups and the steps' cap notices log (target qx_core::summary_store).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/sql.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "core/schema/schema.hpp"
#include "core/schema/summary.hpp"

namespace qx {

inline constexpr std::string_view kSummaryStoreLogTarget = "qx_core::summary_store";

// Buckets written per domain and tier in one pass.
constexpr uint64_t kRollupCap = 4000;

// The SELECT of one collector's raw rows of `schema` with ?2 <= timestamp
// < ?3 (?1 the collector id), oldest first: the timestamp, then the
// schema's columns in order.
std::string raw_window_sql(const SourceSchema& schema);

// Reads the statement's current row (of raw_window_sql) into `row`, reusing
// its cells.
Status read_raw_row_into(const Statement& st, const SourceSchema& schema, Row& row);

// `t` rounded down (towards negative infinity) to a multiple of `width`.
int64_t floor_to_width(int64_t t, int64_t width);

// Rolls every domain whose raw table exists, in the given order (the daemon
// passes the built-in host, starlink, connection and ping schemas): ensures
// its three tiers, rolls raw rows up to `now` floored to 5 minutes, then
// merges the hourly and daily tiers. A failing domain is logged with one WARN
// and left for the next pass; a failure that finds the store damaged
// (is_store_damage: the connection fails every later call with it) is logged
// so too, ends the pass there, nothing committed, and is returned. The pass
// is one transaction, committed at its end, unless the caller already has
// one open. Returns the buckets written by the domains that succeeded (none
// when the commit fails, logged).
Result<uint64_t> run_rollups(StoreConnection& conn, std::span<const SourceSchema* const> domains,
                             std::string_view collector_id, int64_t now);

// Summarises the finished windows after the 5-minute frontier, up to `cutoff`
// (a multiple of 5 minutes), into the 5-minute tier. Returns the buckets written.
Result<uint64_t> roll_up_raw(StoreConnection& conn, const SourceSchema& schema, std::string_view collector_id,
                             int64_t cutoff);

// Merges the finer tier into `tier` (Hourly or Daily) from the target's
// frontier bucket (merged again each pass) to `now` floored to the tier's
// width. Columns whose finer aggregates were written under another kind or
// value type are merged as far as they fit and skipped otherwise (one WARN per
// domain and column in the process's life). Returns the buckets written.
Result<uint64_t> merge_into_tier(StoreConnection& conn, const SourceSchema& schema,
                                 std::string_view collector_id, RollupTier tier, int64_t now);

// Merges `incoming` (from a later bucket) into `acc`. Both must have the
// same form. Moments combine by the parallel variance formula and add their
// sketches; a side without a sketch adds its moments only.
Status merge_summary(ColumnSummary& acc, const ColumnSummary& incoming);

// One collector's raw rows with start ≤ timestamp < end, oldest first.
Result<std::vector<Row>> read_raw_window(StoreConnection& conn, const SourceSchema& schema,
                                         std::string_view collector_id, int64_t start, int64_t end);
// The smallest raw timestamp ≥ `from` of the collector, or none.
Result<std::optional<int64_t>> next_raw_timestamp(StoreConnection& conn, std::string_view domain_key,
                                                  std::string_view collector_id, int64_t from);
// The tier's frontier for the collector, or none.
Result<std::optional<int64_t>> max_bucket_start(StoreConnection& conn, std::string_view domain_key,
                                                RollupTier tier, std::string_view collector_id);

}  // namespace qx
