// The collection loop's machinery behind run_collect_loop: its settings, its
// clocks, and the loop object that waits for and runs the passes. Tests and
// benchmarks drive it pass by pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "collector/daemon/collect_loop.hpp"
#include "collector/daemon/collect_loop_location.hpp"
#include "collector/daemon/retention.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "source/source.hpp"

namespace qx::collector {

// Read once when the loop starts.
struct CollectSettings {
    // The poll period in whole seconds, never 0.
    uint64_t poll_interval_secs = 10;
    // The period while an operator's live lease runs.
    std::chrono::milliseconds live_period{1000};
    RetentionSettings retention;
    std::string hostname = "unknown";
};

// QX_LIVE_POLL_MS: a whole number of milliseconds clamped to 250..10000;
// unset or unreadable gives 1000.
std::chrono::milliseconds live_period_from(const std::optional<std::string>& value);

// A poll interval of 0 s would make the loop spin: it becomes 1 s, with one
// warning.
uint64_t usable_poll_interval_secs(uint64_t configured);

// The settings from the configuration's poll interval, the environment and
// the host's name.
CollectSettings collect_settings(const Config& config, const EnvLookup& env = process_env);

struct CollectLoopOptions {
    const WallClock* wall = &system_wall_clock();
    const SteadyClock* steady = &system_steady_clock();
    // How long one pass waits for a source's sample or history. A source
    // whose work is still running after it counts as failed and is left
    // alone until that work has finished.
    std::chrono::milliseconds source_deadline{60'000};
};

// The loop's contexts must outlive it.
class CollectLoop {
public:
    using TimePoint = SteadyClock::time_point;

    CollectLoop(CollectContexts contexts, std::vector<std::unique_ptr<Source>> sources,
                CollectSettings settings, CollectLoopOptions options = {});
    ~CollectLoop();
    CollectLoop(const CollectLoop&) = delete;
    CollectLoop& operator=(const CollectLoop&) = delete;

    // Logs "Collection loop started" and starts the cadence now.
    void start();
    // Passes until stopped: start(), then wait and run, again and again.
    void run(std::stop_token stop);

    // Moves the pass deadline one period on (a late one restarts from now)
    // and returns it.
    TimePoint schedule_next();
    // schedule_next(), then waits for the deadline or a live wake-up. False
    // when stopped.
    bool wait_for_pass(std::stop_token stop);
    // One pass over the sources; every 100th also rolls up and prunes. The
    // rows the sources give are stored together in one transaction once every
    // source has been sampled (also when a stop ends the pass early). The
    // sources' due times count from the pass's scheduled time (the deadline
    // schedule_next gave, or the moment of a live wake-up); a pass run a
    // whole period away from it, or never scheduled, counts from now.
    void run_pass(std::stop_token stop = {});

    // Completed passes.
    uint64_t ticks() const { return ticks_.load(std::memory_order_acquire); }
    const CollectSettings& settings() const { return settings_; }

private:
    struct Slot;

    bool live_now(int64_t now_ms) const;
    // The time the coming pass counts from (see run_pass); takes the schedule.
    TimePoint pass_time();
    void sample_one(Slot& slot, std::stop_token stop, int64_t now_ms, TimePoint now);
    void on_failure(Slot& slot, TimePoint now, const Error& error);
    void on_rows(Slot& slot, std::vector<Row>& rows, int64_t now_ms, TimePoint now);
    // Stores the pass's rows and ring rows in one transaction.
    void store_pass_rows();
    // One try at storing the pass's rows, counting in `failed` the rows not
    // stored; true when the store was found damaged on the way (nothing of
    // this try kept).
    bool store_rows_once(size_t count, size_t& failed);
    // The ring rows of a pass: failing only with damage of the store (a
    // failure of another cause is said, and the pass goes on).
    Status store_ring_rows(StoreConnection& conn, const Slot& slot, const std::vector<Row>& ring);
    void live_step(Slot& slot, std::vector<Row>& rows, int64_t now_ms, TimePoint now);
    void live_start_backfill(std::stop_token stop, int64_t now_ms);
    // Whether the source may be called: false while an earlier sample or
    // history of it is still running.
    bool source_free(Slot& slot);
    template <typename T>
    bool await(std::future<T>& future, std::stop_token stop, TimePoint deadline) const;

    CollectContexts ctx_;
    std::vector<Slot> slots_;
    CollectSettings settings_;
    CollectLoopOptions options_;
    std::chrono::milliseconds poll_period_;
    std::vector<const SourceSchema*> rollup_schemas_;
    SampleContext context_;

    // The rows of the pass so far, with the source each came from.
    struct PendingRows {
        Slot* slot;
        std::vector<Row> rows;
        std::vector<Row> ring;
    };
    std::vector<PendingRows> pending_;

    std::atomic<uint64_t> ticks_{0};
    TimePoint tick_deadline_{};
    // The scheduled time of the coming pass and the period it was scheduled with.
    std::optional<TimePoint> scheduled_;
    std::chrono::milliseconds scheduled_period_{0};
    bool was_live_ = false;
    bool recheck_pending_ = false;
    // Readings that could not be stored since the store last took them,
    // and when the first of them failed.
    uint64_t unstored_readings_ = 0;
    int64_t unstored_since_ms_ = 0;
};

}  // namespace qx::collector
