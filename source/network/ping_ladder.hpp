// The reachability ladder: one background run that probes the gateway, the
// dish and the public targets at once, asks the site router (when one is
// configured) for its own view of the same targets at most every 300 s,
// states a verdict and publishes the summary, the per-target results and
// the "ping_targets_v1" report in the shared PingState.
//
// Thread contract: PingState's fields are guarded by its mutex, held only
// for short copies and updates, never across a probe or a router call.
// run_ping_ladder blocks its caller (the ladder's own thread) for about the
// slowest probe (10 s at most) plus the route probe and the router call; a
// stop request ends its probes at once. It publishes and clears
// `ladder_running` on every path. The pure helpers may run anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "source/dish/dish_client.hpp"
#include "source/network/ping_probe.hpp"
#include "source/network/ping_targets.hpp"

namespace qx {

enum class PingVerdict : uint8_t { Healthy = 0, LocalNetwork = 1, Upstream = 2, Inconclusive = 3 };

// "healthy", "local_network", "upstream", "inconclusive".
std::string_view ping_verdict_word(PingVerdict v);

struct PingTargetResult {
    std::optional<double> latency_ms;
    std::optional<double> router_latency_ms;
    std::optional<double> router_loss_pct;
    std::string address;
    std::string label;
    std::string location;
    double loss_pct = 100.0;
    bool operator==(const PingTargetResult&) const = default;
};

struct PingSummary {
    std::optional<double> avg_ms;
    double loss_pct = 100.0;
    uint64_t targets_reachable = 0;
    uint64_t targets_total = 0;
    bool operator==(const PingSummary&) const = default;
};

// A router reply counts for verdicts this long after it arrived.
inline constexpr std::chrono::seconds kRouterResultTtl{600};
// Router queries are at least this far apart (between ladder starts).
inline constexpr std::chrono::seconds kRouterQuerySpacing{300};

struct PingState {
    using time_point = std::chrono::steady_clock::time_point;

    Mutex mu;
    std::optional<PingSummary> summary QX_GUARDED_BY(mu);  // none until the first ladder has published
    std::vector<PingTargetResult> results QX_GUARDED_BY(mu);
    std::string report QX_GUARDED_BY(mu);
    bool blob_taken QX_GUARDED_BY(mu) = false;
    PingVerdict verdict QX_GUARDED_BY(mu) = PingVerdict::Inconclusive;
    std::vector<PingTargetResult> router_results QX_GUARDED_BY(mu);
    std::optional<time_point> router_results_at QX_GUARDED_BY(mu);  // arrival of router_results
    std::optional<time_point> next_router_query QX_GUARDED_BY(mu);  // none: the next ladder asks at once
    bool ladder_running QX_GUARDED_BY(mu) = false;
};

// What one ladder run is handed when it starts.
struct LadderInputs {
    std::optional<DishClient> router;
    std::vector<PingTarget> configured;
    std::string dish_address;
    std::chrono::steady_clock::time_point start;  // the starting sample's steady time
    const SteadyClock* clock = &system_steady_clock();  // router replies' arrival and age
};

// One ladder run; see the thread contract above.
void run_ping_ladder(const LadderInputs& inputs, PingState& state, std::stop_token stop = {});

// ---- The ladder's steps, for tests ----

// The gateway first (when the route probe found one), then the ladder
// targets, cut to kMaxPingTargets.
std::vector<PingTarget> ladder_run_targets(const std::optional<std::string>& gateway,
                                           std::vector<PingTarget> targets);

PingSummary summarise(std::span<const PingTargetResult> own);

// The verdict over the own results, with the router entries whose address
// the collector probed (none in common, or no router results: from local
// and public targets alone).
PingVerdict ladder_verdict(std::span<const PingTargetResult> own, std::span<const PingTargetResult> router);

std::vector<PingTargetResult> parse_dish_ping(const json::Value& reply);

bool is_local_address(std::string_view address);

std::string quote_blob_text(std::string_view text);

// The "ping_targets_v1" JSON array over the own results.
std::string ping_report(std::span<const PingTargetResult> own);

}  // namespace qx
