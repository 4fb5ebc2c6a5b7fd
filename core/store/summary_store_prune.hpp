// Deletion of old data after a rollup pass. Every deletion of summarised data
// is guarded by a frontier so that nothing goes before the next coarser level
// holds it: a 5-minute bucket only once the hourly tier has a bucket at or
// after it, an hourly bucket only once the daily tier has, a raw row only
// once the 5-minute tier covers it and the fleet has acknowledged its bucket
// (or it is four times the raw retention old). Daily buckets stay for ever.
//
// Nothing here locks; the pass-level operations log one WARN per failing
// domain (target qx_core::summary_store) and go on with the next, unless the
// failure found the store damaged (is_store_damage: the connection fails
// every later call with it): they stop there and return it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/store/sql.hpp"
#include "core/store/summary_store_tiers.hpp"

namespace qx {

constexpr int64_t kDayMs = 86'400'000;

// now − days × 86,400,000, saturating: the result is never above `now` and
// never wraps.
int64_t retention_cutoff(int64_t now, uint64_t days);

// Deletes the buckets of `tier` (FiveMin or Hourly; Daily is never pruned)
// older than `cutoff` that start before the newest bucket of the next tier
// for the same collector. Returns the rows deleted over all domains; domains
// missing either table are skipped.
Result<uint64_t> prune_tiers_guarded(StoreConnection& conn, RollupTier tier, int64_t cutoff,
                                     std::span<const std::string_view> domains = kBuiltinDomainKeys);

// Deletes raw rows older than `raw_days` that lie inside the collector's
// rolled-up 5-minute buckets and either at or before the end of the
// acknowledged bucket `summary_cursor` (0: none yet) or older than four times
// `raw_days`. Returns the rows deleted over all domains.
Result<uint64_t> prune_raw_rows(StoreConnection& conn, std::string_view collector_id, uint64_t raw_days,
                                int64_t summary_cursor, int64_t now,
                                std::span<const std::string_view> domains = kBuiltinDomainKeys);

}  // namespace qx
