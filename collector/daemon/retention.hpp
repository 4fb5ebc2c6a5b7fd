// The rollup and retention pass the collection loop runs every 100th pass:
// raw rows rolled into the 5-minute tier and on into the hourly and daily
// tiers, then the one-second ring, the 5-minute and hourly tiers and the old
// raw rows pruned, all under the store lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collector/state/state.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/schema/schema.hpp"

namespace qx::collector {

// Reads one environment variable: its value when set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// How long each level of the store keeps its rows, in days.
struct RetentionSettings {
    uint64_t raw_days = 7;      // raw rows
    uint64_t fine_days = tier_facts(RollupTier::FiveMin).default_kept_days;   // 5-minute tier
    uint64_t coarse_days = tier_facts(RollupTier::Hourly).default_kept_days;  // hourly tier
    // The daily tier is kept for ever.
};

// QX_RAW_RETENTION_DAYS (else the older QX_LOCAL_RETENTION_DAYS, read only
// when the first is unset), QX_FINE_RETENTION_DAYS and
// QX_COARSE_RETENTION_DAYS. Each is a whole number of days; 0, an unset or
// unreadable value gives the default, silently.
RetentionSettings retention_settings(const EnvLookup& env = process_env);

// The dish's one-second samples are kept 48 hours.
inline constexpr int64_t kRingRetentionMs = 172'800'000;

// The schemas the pass rolls up, in the fixed order host, starlink,
// connection, ping: a configured source's schema for its domain, else the
// built-in schema when this build has it. Domains without one are left out
// (their raw tables cannot be read without it).
std::vector<const SourceSchema*> rollup_schemas(std::span<const SourceSchema* const> configured);

// One rollup and retention pass at wall-clock time `now` (Unix ms), after
// the loop's `ticks`-th pass. Holds the store lock from the first rollup to
// the last raw deletion. Failures are logged and never end the pass early,
// but for one that finds the store damaged: the pass ends there. Raw rows
// are kept until the fleet has acknowledged their summaries (`shipping`'s
// summary cursor), those a carry brought in until theirs have shipped
// (`carried_unshipped`).
void run_rollup_and_retention_pass(const IdentityContext& identity, const ShippingContext& shipping, StoreCell& store,
                                   Guarded<std::map<std::string, CarriedSpans>>& carried_unshipped,
                                   std::span<const SourceSchema* const> schemas, const RetentionSettings& retention,
                                   uint64_t ticks, int64_t now);

}  // namespace qx::collector
