// The collection loop's machinery behind run_collect_loop: its settings, its
// clocks, and the loop object that waits for and runs the passes and owns the
// store writer they hand their rows to. Tests and benchmarks drive it pass by
// pass. The thread contract is collect_loop.hpp's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "collector/daemon/collect_loop.hpp"
#include "collector/daemon/collect_loop_location.hpp"
#include "collector/daemon/retention.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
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

// The most rows (readings and ring rows) held for the store writer while the
// store does not take them: while a call waits out a failing card, or the
// store answers damage until its care has confirmed it and put a store in
// service (some minutes of a dish's one-second samples). Beyond it the
// oldest go, counted as readings not stored.
inline constexpr size_t kRowsHeldForTheStore = 5000;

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

    // Logs "Collection loop started", starts the store writer (once) and
    // starts the cadence now.
    void start();
    // Passes until stopped: start(), then wait and run, again and again;
    // then stop_writer(). A stop also ends at once the writer's waits for a
    // failing card (IoWaitStop) and the loop's own.
    void run(std::stop_token stop);
    // Hands the writer nothing more: it stores what it holds (giving up at
    // the card's first failure) and is joined. Called by run() and the
    // destructor; a later pass's rows are not stored.
    void stop_writer();

    // Moves the pass deadline one period on (a late one restarts from now)
    // and returns it.
    TimePoint schedule_next();
    // schedule_next(), then waits for the deadline or a live wake-up. False
    // when stopped.
    bool wait_for_pass(std::stop_token stop);
    // One pass over the sources; every 100th also rolls up and prunes. The
    // rows the sources give are handed to the store writer once every source
    // has been sampled (also when a stop ends the pass early), which stores
    // what it was handed together in one transaction, and then rolls up and
    // prunes when a pass asked for it; the pass does not wait for it. The
    // sources' due times count from the pass's scheduled time (the deadline
    // schedule_next gave, or the moment of a live wake-up); a pass run a
    // whole period away from it, or never scheduled, counts from now.
    void run_pass(std::stop_token stop = {});

    // Completed passes.
    uint64_t ticks() const { return ticks_.load(std::memory_order_acquire); }
    // Waits until the store writer has finished with everything handed to it
    // so far (stored, held again, or counted as not stored); false on the
    // deadline or stop (waited on the system's steady clock).
    bool wait_written(std::stop_token stop, TimePoint deadline);
    const CollectSettings& settings() const { return settings_; }

private:
    struct Slot;

    bool live_now(int64_t now_ms) const;
    // The time the coming pass counts from (see run_pass); takes the schedule.
    TimePoint pass_time();
    void sample_one(Slot& slot, std::stop_token stop, int64_t now_ms, TimePoint now);
    void on_failure(Slot& slot, TimePoint now, const Error& error);
    void on_rows(Slot& slot, std::vector<Row>& rows, int64_t now_ms, TimePoint now);
    struct PendingRows;
    struct Taken;
    // The pass's rows to the writer, and the rollup when `rollup_ticks` asks
    // for it (collection thread).
    void hand_to_writer(std::optional<uint64_t> rollup_ticks);
    // Drops the oldest held rows beyond kRowsHeldForTheStore, counting them.
    void drop_beyond_bound() QX_REQUIRES(hand_mu_);
    // The store writer's thread: takes what was handed, stores it, rolls up.
    void write(std::stop_token stop);
    // Waits for a hand-off (or the end) and takes everything held.
    Taken take_handed();
    // Stores rows taken in one transaction; true when the store answered
    // damage and they are to be held for the next try.
    bool store_taken(std::vector<PendingRows>& batch);
    // One try at storing `batch`, counting in `failed` the rows not stored;
    // true when the store was found damaged on the way (nothing of this try
    // kept).
    bool store_rows_once(const std::vector<PendingRows>& batch, size_t count, size_t& failed);
    // Readings not stored, from the pass of `since_ms` on.
    void count_unstored(uint64_t readings, int64_t since_ms);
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

    // Rows of one source in one pass, with the source they came from (its
    // source, domain and ring columns stay as made: the writer reads them)
    // and the pass's wall-clock time.
    struct PendingRows {
        const Slot* slot;
        std::vector<Row> rows;
        std::vector<Row> ring;
        int64_t pass_ms = 0;
    };
    // The rows of the pass so far (collection thread).
    std::vector<PendingRows> pending_;

    // What the collection thread hands the writer. `handed_` counts the
    // hand-offs, `taken_` and `written_` those the writer has taken and
    // finished with; one condition for both sides.
    Mutex hand_mu_;
    std::condition_variable_any hand_cv_;
    std::deque<PendingRows> held_ QX_GUARDED_BY(hand_mu_);  // oldest first
    size_t held_rows_ QX_GUARDED_BY(hand_mu_) = 0;
    // Readings dropped beyond the bound since the writer last took, and the
    // pass time of the oldest of them.
    uint64_t dropped_readings_ QX_GUARDED_BY(hand_mu_) = 0;
    int64_t dropped_since_ms_ QX_GUARDED_BY(hand_mu_) = 0;
    // The pass count of the latest pass that asked for the rollup.
    std::optional<uint64_t> rollup_due_ QX_GUARDED_BY(hand_mu_);
    uint64_t handed_ QX_GUARDED_BY(hand_mu_) = 0;
    uint64_t taken_ QX_GUARDED_BY(hand_mu_) = 0;
    uint64_t written_ QX_GUARDED_BY(hand_mu_) = 0;
    bool closed_ QX_GUARDED_BY(hand_mu_) = false;

    std::atomic<uint64_t> ticks_{0};
    TimePoint tick_deadline_{};
    // The scheduled time of the coming pass and the period it was scheduled with.
    std::optional<TimePoint> scheduled_;
    std::chrono::milliseconds scheduled_period_{0};
    bool was_live_ = false;
    bool recheck_pending_ = false;
    // The writer's own: readings that could not be stored since the store
    // last took them, and the pass time of the first of them.
    uint64_t unstored_readings_ = 0;
    int64_t unstored_since_ms_ = 0;
    // Last, so that it is joined before anything it uses goes.
    std::jthread writer_;
};

}  // namespace qx::collector
