// The ping source ("Reachability"): once a minute it starts a reachability
// ladder on a thread of its own and records the last finished ladder as one
// row of metrics_ping, hands out the ladder's per-target report as the blob
// "ping_targets_v1" once, and asks for a link re-check when the loss rises
// to 50 % or more.
//
// The minute counts on the steady clock from the collection pass's time
// (the source's own clock when a sample carries none). A sample up to
// kLadderDueTolerance before the due time starts the ladder; the next one is
// due a minute after the later of that due time and the start. Two ladders
// thus start at least 60 s less the tolerance apart, and the k-th start
// after any one comes no sooner than k minutes less the tolerance after it.
//
// Thread contract: sample, take_new_blobs and wants_link_recheck run on the
// collection loop's thread (one caller at a time); the ladder thread shares
// only the PingState, whose mutex is held for short copies. Building the
// source contacts nothing and starts no thread; the first sample starts the
// first ladder. Destroying the source stops a running ladder (its probes
// are killed) and joins it. Store operations follow Source's contract.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/dish_client.hpp"
#include "source/network/ping_ladder.hpp"
#include "source/source_settings.hpp"
#include "source/source.hpp"

namespace qx {

// The ping domain's schema.
const SourceSchema& ping_schema();

inline constexpr std::string_view kPingQueryColumns =
    "timestamp, targets_reachable, targets_total, best_ms, avg_ms, loss_pct, verdict, best_target";
Result<Row> map_ping_row(const Statement& st);

// x rounded to one decimal, halves away from zero.
double round_one_decimal(double x);

// The row of a published ladder, stamped `now_ms`.
Result<Row> ping_row(int64_t now_ms, const PingSummary& summary, std::span<const PingTargetResult> results,
                     PingVerdict verdict);

inline constexpr std::chrono::milliseconds kLadderEvery{60'000};
// How far before its due time a sample still starts the ladder, so that a
// clock read a moment late on one sample and on time on the next skips no
// minute; well below any pass period.
inline constexpr std::chrono::milliseconds kLadderDueTolerance{500};

struct PingSourceOptions {
    // The ladder cadence and the router query spacing when a sample carries
    // no pass time; the router replies' arrival and age.
    const SteadyClock* clock = &system_steady_clock();
};

class PingSource final : public Source {
public:
    explicit PingSource(PingSettings settings, PingSourceOptions options = {});
    ~PingSource() override;

    const SourceSchema& schema() const override { return ping_schema(); }
    // Returns a ready future at once; the ladder runs on its own thread.
    SampleFuture sample(const SampleContext& ctx) override;
    bool wants_link_recheck(const Row& previous, const Row& newest) const override;
    std::optional<uint64_t> default_interval_ms() const override { return 60'000; }
    std::vector<Blob> take_new_blobs() override;
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override;
    Result<std::optional<Row>> latest_row(StoreConnection& conn, std::string_view collector_id) override;
    Result<std::vector<Row>> rows_since(StoreConnection& conn, std::string_view collector_id, int64_t since_ms,
                                        uint32_t limit) override;
    // Every collector's series of raw avg_ms values (not the 5-minute tier).
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection& conn, int64_t since_ms) override;
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection& conn, std::span<const std::string> collector_ids,
                                                    int64_t since_ms) override;

    // For tests: the configured targets and whether a router rung exists.
    const std::vector<PingTarget>& configured_targets() const { return configured_; }
    bool has_router() const { return router_.has_value(); }
    // For tests and the benchmark: waits until no ladder runs.
    void wait_for_ladder();

private:
    PingSourceOptions options_;
    std::optional<DishClient> router_;
    std::vector<PingTarget> configured_;
    std::string dish_address_;
    std::shared_ptr<PingState> state_;
    std::optional<SteadyClock::time_point> next_ladder_;
    std::jthread ladder_;
    RawInsert insert_;
};

}  // namespace qx
