// The rollup tiers and their facts, in one table: each tier's bucket width,
// the suffix its tables add to the raw table's name, and how long its buckets
// are kept unless the operator says otherwise. Every place that needs the
// 5-minute width, a tier's table name or a tier's default retention reads it
// here.
//
// Constants only: usable from any thread and any layer above the store.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qx {

enum class RollupTier : uint8_t { FiveMin = 0, Hourly = 1, Daily = 2 };

struct RollupTierFacts {
    RollupTier tier;
    // The tier's word: "5min", "hourly", "daily".
    std::string_view word;
    // What the tier's tables add to the raw table's name: "_" and the word.
    std::string_view suffix;
    // The bucket width; buckets count from the Unix epoch.
    int64_t width_ms;
    // The days a bucket is kept by default; 0 keeps it for ever.
    uint64_t default_kept_days;
};

// In tier order, indexed by the tier's value.
inline constexpr std::array<RollupTierFacts, 3> kRollupTiers = {{
    {RollupTier::FiveMin, "5min", "_5min", 300'000, 90},
    {RollupTier::Hourly, "hourly", "_hourly", 3'600'000, 365},
    {RollupTier::Daily, "daily", "_daily", 86'400'000, 0},
}};

static_assert([] {
    for (size_t i = 0; i < kRollupTiers.size(); ++i)
        if (static_cast<size_t>(kRollupTiers[i].tier) != i) return false;
    return true;
}());

constexpr const RollupTierFacts& tier_facts(RollupTier tier) { return kRollupTiers.at(static_cast<size_t>(tier)); }

// "5min", "hourly", "daily".
constexpr std::string_view tier_word(RollupTier tier) { return tier_facts(tier).word; }
// 300,000, 3,600,000 or 86,400,000 ms.
constexpr int64_t tier_width_ms(RollupTier tier) { return tier_facts(tier).width_ms; }
// "_5min", "_hourly", "_daily".
constexpr std::string_view tier_suffix(RollupTier tier) { return tier_facts(tier).suffix; }

// The width of the 5-minute tier, the bucket the fleet's summaries are cut in.
inline constexpr int64_t kFiveMinuteMs = tier_width_ms(RollupTier::FiveMin);

}  // namespace qx
