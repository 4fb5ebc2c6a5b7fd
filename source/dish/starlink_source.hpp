// The starlink source: one row of the dish's status, location and recent
// history per sampling cycle, per-second history rows for the ring table,
// and two background fetches (the obstruction map every 30 s, diagnostics
// every 300 s) whose latest results feed later rows and the published blob
// "obstruction_map_v1". Without a dish channel it runs in placeholder mode
// and asks no device anything.
//
// Thread contract: the collection loop calls the operations one at a time
// and awaits `sample` and `backfill_history` before calling anything else,
// so the cycle owns the deadlines, counters and `status_seen`. The cycle runs
// on a thread of its own behind the returned future. The background fetches
// run beside later cycles on threads of their own; they share only the two
// slots (each behind its own lock, held just long enough to copy or replace)
// and the two in-flight flags, and hold their own references to them and to
// the DishCaller. No lock is held across a dish call. Destroying the source
// waits for its running fetches, each bounded by the channel's time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "source/dish/dish_caller.hpp"
#include "source/dish/dish_diagnostics.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/source.hpp"

namespace qx {

// ---- Store operations of the starlink domain ----

// "timestamp, downlink_mbps, ..., gps_valid": the read list of the queries.
const std::string& starlink_query_columns();
// A result row of the read list as a starlink Row; a cell of the wrong
// storage class fails the read, naming its column.
Result<Row> map_starlink_row(const Statement& st);

class DishClient;

// The DishCaller over a dish channel: dish_call on `client`.
std::shared_ptr<DishCaller> make_dish_caller(DishClient client);

// ---- The source ----

struct StarlinkTimings {
    int64_t pause_ms = 5'000;
    int64_t obstruction_period_ms = 30'000;
    int64_t diagnostics_period_ms = 300'000;
    int64_t snr_max_age_ms = 59'999;
    int64_t diagnostics_max_age_ms = 599'999;
    int64_t first_history_window_ms = 900'000;
    int64_t history_window_ms = 30'000;
    uint32_t location_misses_before_backoff = 4;
    int64_t location_backoff_ms = 300'000;
};

class StarlinkSource final : public Source {
public:
    // `client` none: placeholder mode for the life of the source.
    explicit StarlinkSource(std::shared_ptr<DishCaller> client);
    ~StarlinkSource() override;
    StarlinkSource(const StarlinkSource&) = delete;
    StarlinkSource& operator=(const StarlinkSource&) = delete;

    const SourceSchema& schema() const override;
    SampleFuture sample(const SampleContext& ctx) override;
    BackfillFuture backfill_history(int64_t window_ms, int64_t now_ms) override;
    std::vector<Row> take_ring_samples() override;
    std::vector<Blob> current_blobs() const override;
    std::vector<Blob> take_new_blobs() override;
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override;
    Result<std::optional<Row>> latest_row(StoreConnection& conn, std::string_view collector_id) override;
    Result<std::vector<Row>> rows_since(StoreConnection& conn, std::string_view collector_id, int64_t since_ms,
                                        uint32_t limit) override;
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection& conn, int64_t since_ms) override;
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection& conn, std::span<const std::string> collector_ids,
                                                    int64_t since_ms) override;

    // The cycle itself, run on the calling thread (the body of `sample`).
    Result<std::vector<Row>> run_cycle(int64_t now_ms);
    // Whether a background fetch runs now (tests and benchmarks).
    bool obstruction_in_flight() const { return obstruction_in_flight_->load(); }
    bool diagnostics_in_flight() const { return diagnostics_in_flight_->load(); }
    // Waits for the background fetches started so far (tests and benchmarks).
    void wait_for_fetches();

    template <typename T>
    struct Slot {
        mutable Mutex mu;
        std::optional<T> value QX_GUARDED_BY(mu);
    };

private:
    Result<std::vector<Row>> placeholder_cycle(int64_t now_ms);
    void start_fetches(int64_t now_ms);

    const std::shared_ptr<DishCaller> client_;
    const StarlinkTimings timings_{};
    RawInsert insert_;

    Mutex ring_mu_;
    std::vector<Row> ring_rows_ QX_GUARDED_BY(ring_mu_);
    std::shared_ptr<Slot<ObstructionSnapshot>> obstruction_;
    std::shared_ptr<std::atomic<bool>> obstruction_in_flight_;
    std::shared_ptr<Slot<DiagnosticsSnapshot>> diagnostics_;
    std::shared_ptr<std::atomic<bool>> diagnostics_in_flight_;
    std::atomic<int64_t> placeholder_count_{0};
    std::atomic<int64_t> not_before_ms_{0};
    int64_t location_retry_at_ms_ = 0;
    uint32_t location_misses_ = 0;
    int64_t next_obstruction_ms_ = 0;
    int64_t next_diagnostics_ms_ = 0;
    bool status_seen_ = false;

    // The running background fetches; each ends within the channel's limit.
    std::future<void> obstruction_task_;
    std::future<void> diagnostics_task_;
};

}  // namespace qx
