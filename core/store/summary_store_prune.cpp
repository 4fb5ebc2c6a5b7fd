/*
 * Deletes data that has already been summarised into a coarser level, domain by domain. For each
 * collector, fine tier buckets go only below the newest bucket of the next coarser tier, and raw
 * rows only below the end of the 5-minute frontier and a gate. The two public calls loop over the
 * domains and add up the rows deleted. A failing domain is logged and skipped; store damage stops
 * the loop at once. Each helper checks that its tables exist first, so a missing table counts as
 * zero rows, not as an error.
 */
#include "core/store/summary_store_prune.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_rollup.hpp"

namespace qx {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// days × 86,400,000 ms, saturating at the i64 limit.
int64_t days_ms(uint64_t days) {
    // kI64Max / kDayMs is the largest day count whose product still fits, about 106.7 billion
    // days; any larger count returns kI64Max instead of overflowing.
    if (days > static_cast<uint64_t>(kI64Max / kDayMs)) return kI64Max;
    return static_cast<int64_t>(days) * kDayMs;
}

Result<uint64_t> prune_tier_of(StoreConnection& conn, std::string_view domain, RollupTier tier,
                               int64_t cutoff) {
    // Only FiveMin and Hourly reach here, so any tier other than FiveMin takes Daily as its coarse
    // tier.
    const RollupTier coarse = tier == RollupTier::FiveMin ? RollupTier::Hourly : RollupTier::Daily;
    const std::string fine_table = raw_table_name(domain, tier);
    const std::string coarse_table = raw_table_name(domain, coarse);
    auto fine_exists = table_exists(conn, fine_table);
    if (!fine_exists) return std::move(fine_exists).error();
    if (!*fine_exists) return uint64_t{0};
    auto coarse_exists = table_exists(conn, coarse_table);
    if (!coarse_exists) return std::move(coarse_exists).error();
    if (!*coarse_exists) return uint64_t{0};
    // A collector without any coarse bucket keeps all its fine buckets; the
    // coarse frontier's own fine buckets stay so that it can be merged again.
    const std::string fine = quote_identifier(fine_table);
    // The subquery is matched to each row's collector_id, so each collector's fine rows are
    // bounded by its own coarse frontier. For example, with cutoff 1000 and coarse MAX 600, only
    // rows below 600 go.
    const SqlValue params[] = {cutoff, kI64Min};
    auto deleted = conn.execute(
        fmt::format(
            "DELETE FROM {0} WHERE bucket_start < ?1 AND bucket_start < COALESCE((SELECT MAX(bucket_start) "
            "FROM {1} c WHERE c.collector_id = {0}.collector_id), ?2)",
            fine, quote_identifier(coarse_table)),
        params);
    if (!deleted) return std::move(deleted).error();
    return static_cast<uint64_t>(*deleted);
}

// Whether the domain's raw table is there; errors are the store's.
Result<bool> raw_exists(StoreConnection& conn, std::string_view domain) {
    return table_exists(conn, raw_table_name(domain));
}

Result<uint64_t> prune_raw_of(StoreConnection& conn, std::string_view domain, std::string_view collector_id,
                              int64_t raw_cutoff, int64_t gate) {
    auto exists = raw_exists(conn, domain);
    if (!exists) return std::move(exists).error();
    if (!*exists) return uint64_t{0};
    auto frontier = max_bucket_start(conn, domain, RollupTier::FiveMin, collector_id);
    if (!frontier) return std::move(frontier).error();
    // Rows after the 5-minute frontier are not rolled up yet and stay.
    int64_t bound = kI64Min;
    // With no 5-minute bucket the bound stays at kI64Min, so nothing is deleted. Otherwise the
    // frontier plus 300,000 ms, for example 0 → 300,000, lets the frontier bucket's own raw rows
    // go, capped by raw_cutoff. sat_add keeps this from overflowing.
    if (*frontier)
        bound = std::min(sat_add(**frontier, kFiveMinuteMs), raw_cutoff);
    // The raw table is checked again just before the delete; if it is gone, the result is zero
    // rows.
    auto still = raw_exists(conn, domain);
    if (!still) return std::move(still).error();
    if (!*still) return uint64_t{0};
    const SqlValue params[] = {bound, gate};
    auto deleted = conn.execute(fmt::format("DELETE FROM {} WHERE timestamp < ?1 AND timestamp <= ?2",
                                            quote_identifier(raw_table_name(domain))),
                                params);
    if (!deleted) return std::move(deleted).error();
    return static_cast<uint64_t>(*deleted);
}

}  // namespace

// For example, now = 1,000,000,000 and days = 3 gives 740,800,000. A huge day count saturates
// toward kI64Min instead of wrapping.
int64_t retention_cutoff(int64_t now, uint64_t days) { return std::min(now, sat_sub(now, days_ms(days))); }

Result<uint64_t> prune_tiers_guarded(StoreConnection& conn, RollupTier tier, int64_t cutoff,
                                     std::span<const std::string_view> domains) {
    // Daily buckets are never pruned, so the store is not touched for that tier.
    if (tier == RollupTier::Daily) return 0;
    uint64_t total = 0;
    for (std::string_view domain : domains) {
        auto deleted = prune_tier_of(conn, domain, tier, cutoff);
        if (deleted) {
            total += *deleted;
            continue;
        }
        QX_WARN(kSummaryStoreLogTarget, "frontier-guarded tier prune failed for domain \u2014 continuing",
                {"domain", domain}, {"tier", tier_word(tier)}, {"error", deleted.error().compact()});
        // Other errors only skip this domain; the remaining domains are still pruned.
        if (is_store_damage(deleted.error()))  // the rest fails with it too
            return std::move(deleted).error().context(
                fmt::format("pruning the {} tier of domain {}", tier_word(tier), domain));
    }
    return total;
}

Result<uint64_t> prune_raw_rows(StoreConnection& conn, std::string_view collector_id, uint64_t raw_days,
                                int64_t summary_cursor, int64_t now, std::span<const std::string_view> domains) {
    const int64_t raw_cutoff = retention_cutoff(now, raw_days);
    // 299,999 is the last millisecond of the acknowledged 5-minute bucket, so `timestamp <= gate`
    // keeps the whole bucket in range. For example, cursor 600,000 gives 899,999. A cursor of 0 or
    // less gives 0, and values near the maximum saturate.
    const int64_t acked_end =
        summary_cursor > 0 ? (summary_cursor > kI64Max - 299'999 ? kI64Max : summary_cursor + 299'999) : 0;
    // The day count is clamped before multiplying; days_ms then saturates the milliseconds.
    const uint64_t four_days =
        raw_days > static_cast<uint64_t>(kI64Max) / 4 ? static_cast<uint64_t>(kI64Max) : raw_days * 4;
    const int64_t old_end = retention_cutoff(now, four_days);
    // A row qualifies once it is either acknowledged or older than four retentions. For example,
    // with raw_days = 2 and no cursor, the gate is now minus 8 days.
    const int64_t gate = std::max(acked_end, old_end);
    uint64_t total = 0;
    for (std::string_view domain : domains) {
        auto deleted = prune_raw_of(conn, domain, collector_id, raw_cutoff, gate);
        if (deleted) {
            total += *deleted;
            continue;
        }
        QX_WARN(kSummaryStoreLogTarget, "raw prune failed for domain \u2014 continuing", {"domain", domain},
                {"error", deleted.error().compact()});
        if (is_store_damage(deleted.error()))  // the rest fails with it too
            return std::move(deleted).error().context(fmt::format("pruning the raw rows of domain {}", domain));
    }
    return total;
}

}  // namespace qx
