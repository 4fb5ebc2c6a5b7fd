#include "collector/daemon/retention.hpp"

#include "core/log/log_targets.hpp"
#include "core/env.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/dish_ring.hpp"
#include "core/store/summary_store_prune.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "core/text.hpp"
#include "source/builtin/builtin_schemas.hpp"

namespace qx::collector {

namespace {

uint64_t days_or(const std::optional<std::string>& value, uint64_t fallback) {
    if (!value) return fallback;
    auto days = text::parse_u64(*value);
    return days && *days != 0 ? *days : fallback;
}

}  // namespace

std::optional<std::string> process_env(const char* name) { return env_utf8(name); }

RetentionSettings retention_settings(const EnvLookup& env) {
    RetentionSettings r;
    // A set first variable decides alone, even when it does not parse.
    auto raw = env("QX_RAW_RETENTION_DAYS");
    if (!raw) raw = env("QX_LOCAL_RETENTION_DAYS");
    r.raw_days = days_or(raw, r.raw_days);
    r.fine_days = days_or(env("QX_FINE_RETENTION_DAYS"), r.fine_days);
    r.coarse_days = days_or(env("QX_COARSE_RETENTION_DAYS"), r.coarse_days);
    return r;
}

std::vector<const SourceSchema*> rollup_schemas(std::span<const SourceSchema* const> configured) {
    std::vector<const SourceSchema*> out;
    for (std::string_view domain : kBuiltinDomainKeys) {
        const SourceSchema* schema = builtin_schema(domain);
        for (const SourceSchema* s : configured)
            if (s->domain_key == domain) schema = s;
        if (schema) out.push_back(schema);
    }
    return out;
}

void run_rollup_and_retention_pass(const IdentityContext& identity, const ShippingContext& shipping, StoreCell& store_cell,
                                   Guarded<std::map<std::string, CarriedSpans>>& carried_unshipped,
                                   std::span<const SourceSchema* const> schemas, const RetentionSettings& retention,
                                   uint64_t ticks, int64_t now) {
    QX_DEBUG(log::kCollectLogTarget, "Collection running", {"ticks", ticks});
    auto store = store_cell.lock();

    // A step returns the failure that found the store damaged, logged where
    // it was met, and the pass ends there: the connection fails every later
    // call with it, and the store is renewed as the lock is let go.
    const auto buckets = run_rollups(*store, schemas, identity.collector_id, now);
    if (!buckets) return;
    if (*buckets > 0) QX_DEBUG(log::kCollectLogTarget, "Rolled up local summaries", {"buckets", *buckets});

    if (auto ring = prune_ring(*store, sat_sub(now, kRingRetentionMs)); !ring) {
        QX_WARN(log::kCollectLogTarget, "Ring prune failed", {"error", ring.error().compact()});
        if (is_store_damage(ring.error())) return;
    }

    if (!prune_tiers_guarded(*store, RollupTier::FiveMin, retention_cutoff(now, retention.fine_days))) return;
    if (!prune_tiers_guarded(*store, RollupTier::Hourly, retention_cutoff(now, retention.coarse_days))) return;

    // An acknowledgement arriving during the pass counts from the next one.
    int64_t summary_cursor = shipping.summary_cursor->load(std::memory_order_acquire);
    // Rows a carry brought in behind it count as not acknowledged until
    // their summaries have shipped.
    const int64_t width = tier_width_ms(RollupTier::FiveMin);
    for (const auto& [domain, spans] : *carried_unshipped.lock())
        if (!spans.empty())
            summary_cursor = std::min(summary_cursor,
                                      std::max<int64_t>(0, floor_to_width(spans.front().from_ms, width) - width));
    const auto removed = prune_raw_rows(*store, identity.collector_id, retention.raw_days, summary_cursor, now);
    if (removed && *removed > 0)
        QX_DEBUG(log::kCollectLogTarget, "Pruned raw samples", {"removed", *removed}, {"raw_days", retention.raw_days});
}

}  // namespace qx::collector
