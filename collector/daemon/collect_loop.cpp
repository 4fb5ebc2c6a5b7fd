#include "collector/daemon/collect_loop.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "collector/daemon/collect_loop_runner.hpp"
#include "collector/daemon/live_data.hpp"
#include "core/log/log_targets.hpp"
#include "core/env.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/dish_ring.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using TimePoint = SteadyClock::time_point;

// How often a wait on a source's unfinished work looks at the stop request
// and the deadline.
constexpr milliseconds kFutureSlice{20};
// How long one wait of the store writer for a hand-off lasts before it looks
// again (a hand-off or the end wakes it first).
constexpr std::chrono::hours kWriterIdle{24};

milliseconds ms_saturating(uint64_t ms) {
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return milliseconds(static_cast<int64_t>(std::min(ms, max)));
}

// t + d, held at the clock's last instant instead of wrapping.
TimePoint add_saturating(TimePoint t, milliseconds d) {
    if (d <= milliseconds::zero()) return t;
    const auto room = std::chrono::duration_cast<milliseconds>(TimePoint::max() - t);
    if (d >= room) return TimePoint::max();
    return t + d;
}

// The value of a finished future; a thrown exception becomes `on_throw`.
template <typename T>
T take(std::future<T>& future, T on_throw) {
    try {
        return future.get();
    } catch (...) {
        return on_throw;
    }
}

Result<std::vector<Row>> take_sample(SampleFuture& future) {
    try {
        return future.get();
    } catch (const std::exception& e) {
        return make_error("the sample failed: {}", e.what());
    } catch (...) {
        return Error("the sample failed");
    }
}

void keep_recent_blobs(LiveContext& live, const std::string& domain, std::vector<Blob>& blobs, int64_t now_ms) {
    for (Blob& blob : blobs) {
        auto recent = live.recent_blobs.lock();
        StoredBlob& entry = (*recent)[{domain, std::string(blob.name)}];
        entry.bytes = std::move(blob.data);
        entry.stored_at_ms = now_ms;
    }
}

}  // namespace

// ---- Settings ----

milliseconds live_period_from(const std::optional<std::string>& value) {
    if (!value) return 1000ms;
    auto ms = text::parse_u64(*value);
    if (!ms) return 1000ms;
    return milliseconds(static_cast<int64_t>(std::clamp<uint64_t>(*ms, 250, 10'000)));
}

uint64_t usable_poll_interval_secs(uint64_t configured) {
    if (configured != 0) return configured;
    QX_WARN(log::kCollectLogTarget, "A poll interval of 0 s would keep the collection loop from resting \u2014 using 1 s",
            {"event", "config.fallback"}, {"poll_interval_secs", configured}, {"using_secs", 1});
    return 1;
}

CollectSettings collect_settings(const Config& config, const EnvLookup& env) {
    CollectSettings s;
    s.poll_interval_secs = usable_poll_interval_secs(config.poll_interval_secs);
    s.live_period = live_period_from(env("QX_LIVE_POLL_MS"));
    s.retention = retention_settings(env);
    s.hostname = hostname_or_unknown();
    return s;
}

// ---- The loop ----

// One source with the loop's own record of it. The fields after `source`
// are destroyed first, so an unfinished sample is waited for before its
// source goes.
struct CollectLoop::Slot {
    std::unique_ptr<Source> source;
    const SourceSchema* schema = nullptr;
    std::string domain;
    // Steady-clock time from which the source is due again; none: due now.
    std::optional<TimePoint> next_due;
    // The source's own interval, as it last gave it.
    std::optional<uint64_t> interval;
    // In a failure spell: the last sample failed and no rows came since.
    bool failing = false;
    // The newest row of the last sample that had rows.
    std::optional<Row> previous;
    std::optional<TimePoint> last_event;
    std::optional<TimePoint> next_snapshot;
    std::optional<LocationColumns> location;
    std::array<std::optional<size_t>, kRingColumns.size()> ring_columns{};
    // Work of the source that outlived the pass's deadline.
    std::optional<SampleFuture> pending_sample;
    std::optional<BackfillFuture> pending_backfill;
};

CollectLoop::CollectLoop(CollectContexts contexts, std::vector<std::unique_ptr<Source>> sources,
                         CollectSettings settings, CollectLoopOptions options)
    : ctx_(contexts), settings_(std::move(settings)), options_(options) {
    settings_.poll_interval_secs = std::max<uint64_t>(settings_.poll_interval_secs, 1);
    poll_period_ = ms_saturating(settings_.poll_interval_secs > std::numeric_limits<uint64_t>::max() / 1000
                                     ? std::numeric_limits<uint64_t>::max()
                                     : settings_.poll_interval_secs * 1000);
    std::vector<const SourceSchema*> configured;
    slots_.reserve(sources.size());
    for (auto& source : sources) {
        Slot slot;
        slot.schema = &source->schema();
        slot.domain = slot.schema->domain_key;
        slot.location = location_columns(*slot.schema);
        for (size_t k = 0; k < kRingColumns.size(); ++k)
            for (size_t i = 0; i < slot.schema->columns.size(); ++i)
                if (slot.schema->columns[i].name == kRingColumns[k]) slot.ring_columns[k] = i;
        slot.source = std::move(source);
        configured.push_back(slot.schema);
        slots_.push_back(std::move(slot));
    }
    rollup_schemas_ = rollup_schemas(configured);
    context_.hostname = settings_.hostname;
    context_.collector_id = ctx_.identity.collector_id;
}

// What the writer takes at once: the rows held, oldest first, what the
// bound dropped since it last took, and the rollup asked for.
struct CollectLoop::Taken {
    std::vector<PendingRows> rows;
    uint64_t dropped_readings = 0;
    int64_t dropped_since_ms = 0;
    std::optional<uint64_t> rollup_ticks;
    uint64_t handed = 0;  // the hand-offs this covers
    bool last = false;    // nothing more will be handed
};

CollectLoop::~CollectLoop() { stop_writer(); }

void CollectLoop::start() {
    std::vector<std::string_view> domains;
    for (const Slot& s : slots_) domains.push_back(s.domain);
    QX_INFO(log::kCollectLogTarget, "Collection loop started", {"interval_secs", settings_.poll_interval_secs},
            {"hostname", settings_.hostname}, {"raw_days", settings_.retention.raw_days},
            {"fine_days", settings_.retention.fine_days}, {"coarse_days", settings_.retention.coarse_days},
            {"domains", log::Display{text::debug_list(domains)}});
    tick_deadline_ = options_.steady->now();
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { write(stop); });
}

void CollectLoop::run(std::stop_token stop) {
    start();
    {
        // Neither the writer nor a read of the loop's own waits out a
        // failing card past the stop.
        const IoWaitStop io_stop(stop);
        const std::stop_callback stop_writing(stop, [this] { writer_.request_stop(); });
        while (wait_for_pass(stop)) run_pass(stop);
    }
    stop_writer();
}

void CollectLoop::stop_writer() {
    if (!writer_.joinable()) return;
    {
        MutexLock lock(hand_mu_);
        closed_ = true;
    }
    hand_cv_.notify_all();
    writer_.request_stop();
    writer_.join();
}

bool CollectLoop::wait_written(std::stop_token stop, TimePoint deadline) {
    MutexLock lock(hand_mu_);
    return system_steady_clock().wait_until(hand_cv_, lock.waitable(), stop, deadline,
                                            [&]() QX_REQUIRES(hand_mu_) { return written_ == handed_; });
}

bool CollectLoop::live_now(int64_t now_ms) const {
    return now_ms < ctx_.live.live_until_ms.load(std::memory_order_acquire);
}

CollectLoop::TimePoint CollectLoop::schedule_next() {
    const milliseconds period = live_now(options_.wall->now_ms()) ? settings_.live_period : poll_period_;
    const TimePoint now = options_.steady->now();
    TimePoint next = add_saturating(tick_deadline_, period);
    // A late pass is not repeated: the cadence restarts from now.
    if (next < now) next = add_saturating(now, period);
    tick_deadline_ = next;
    scheduled_ = next;
    scheduled_period_ = period;
    return next;
}

CollectLoop::TimePoint CollectLoop::pass_time() {
    const TimePoint now = options_.steady->now();
    const std::optional<TimePoint> at = std::exchange(scheduled_, std::nullopt);
    if (!at) return now;
    const auto off = now > *at ? now - *at : *at - now;
    return off < scheduled_period_ ? *at : now;
}

bool CollectLoop::wait_for_pass(std::stop_token stop) {
    const TimePoint deadline = schedule_next();
    // Each wait names its cadence: the poll period, or the live period
    // while a lease runs.
    QX_DEBUG(log::kCollectLogTarget, "Waiting for the next collection pass",
             {"period_ms", scheduled_period_.count()});
    const bool woken = ctx_.live.live_wakeup.wait_until(stop, deadline, *options_.steady);
    if (stop.stop_requested()) return false;
    if (woken) {
        tick_deadline_ = options_.steady->now();
        scheduled_ = tick_deadline_;
    }
    return true;
}

void CollectLoop::run_pass(std::stop_token stop) {
    const int64_t now_ms = options_.wall->now_ms();
    // Due times count from the pass's scheduled time: a pass woken a moment
    // early or late keeps every source on its interval.
    const TimePoint now = pass_time();
    const bool live = live_now(now_ms);
    if (live && !was_live_) live_start_backfill(stop, now_ms);
    was_live_ = live;
    const bool recheck_at_start = recheck_pending_;
    bool cut_short = false;
    for (Slot& slot : slots_) {
        if (stop.stop_requested()) {
            cut_short = true;
            break;
        }
        sample_one(slot, stop, now_ms, now);
    }
    // What the pass sampled is stored even when a stop cut it short.
    if (cut_short) {
        hand_to_writer(std::nullopt);
        return;
    }
    // A re-check no source took during one whole pass is dropped.
    if (recheck_at_start && recheck_pending_) recheck_pending_ = false;

    const uint64_t ticks = ticks_.load(std::memory_order_relaxed) + 1;
    hand_to_writer(ticks % 100 == 0 ? std::optional<uint64_t>(ticks) : std::nullopt);
    ticks_.store(ticks, std::memory_order_release);
}

template <typename T>
bool CollectLoop::await(std::future<T>& future, std::stop_token stop, TimePoint deadline) const {
    auto status = future.wait_for(0ms);
    while (status == std::future_status::timeout) {
        if (stop.stop_requested() || options_.steady->now() >= deadline) return false;
        status = future.wait_for(kFutureSlice);
    }
    return true;  // ready, or deferred and run by get()
}

bool CollectLoop::source_free(Slot& slot) {
    auto finished = [](auto& pending) {
        if (!pending) return true;
        if (pending->wait_for(0ms) == std::future_status::timeout) return false;
        // The pass that waited for it is over: its result is not used.
        try {
            (void)pending->get();
        } catch (...) {
        }
        pending.reset();
        return true;
    };
    const bool sample_done = finished(slot.pending_sample);
    const bool backfill_done = finished(slot.pending_backfill);
    return sample_done && backfill_done;
}

void CollectLoop::sample_one(Slot& slot, std::stop_token stop, int64_t now_ms, TimePoint now) {
    Source& source = *slot.source;
    const bool free = source_free(slot);
    if (recheck_pending_ && free && source.request_recheck()) {
        recheck_pending_ = false;
        slot.next_due.reset();
    }
    if (slot.next_due && now < *slot.next_due) return;
    // A source still busy with earlier work is not called; its interval is
    // the one it gave last. Being busy counts as a failed sample, and a
    // failure keeps an interval longer than the back-off.
    if (free) slot.interval = source.default_interval_ms();
    if (slot.interval) slot.next_due = add_saturating(now, ms_saturating(*slot.interval));

    Result<std::vector<Row>> result = std::vector<Row>{};
    {
        // The span names the domain for the events of the sample itself; the
        // later events carry their domain as a field of their own.
        log::Span span("poll", {{"domain", slot.domain}, {"collector_id", ctx_.identity.collector_id}});
        if (!free) {
            on_failure(slot, now, Error("the previous sample of this source has not finished"));
            return;
        }
        context_.now_ms = now_ms;
        context_.pass_time = now;
        SampleFuture future = source.sample(context_);
        if (!future.valid()) {
            on_failure(slot, now, Error("the source returned no sample"));
            return;
        }
        if (!await(future, stop, add_saturating(options_.steady->now(), options_.source_deadline))) {
            slot.pending_sample = std::move(future);
            if (stop.stop_requested()) return;
            const auto waited = options_.source_deadline.count();
            on_failure(slot, now, make_error("the sample did not finish within {} ms", waited));
            return;
        }
        result = take_sample(future);
        if (!result) {
            on_failure(slot, now, result.error());
            return;
        }
        // An empty list leaves a spell running.
        if (!result->empty() && slot.failing) {
            slot.failing = false;
            QX_INFO(log::kCollectLogTarget, "Source poll recovered", {"event", "collector.domain_recovered"});
        }
    }
    on_rows(slot, *result, now_ms, now);
}

void CollectLoop::on_failure(Slot& slot, TimePoint now, const Error& error) {
    // Tried again no sooner than one poll period on, even during a live
    // lease; a longer interval of the source's own stays.
    const TimePoint retry = add_saturating(now, poll_period_);
    if (!slot.next_due || *slot.next_due < retry) slot.next_due = retry;
    if (!slot.failing) {
        slot.failing = true;
        recheck_pending_ = true;
    }
    QX_WARN(log::kCollectLogTarget, "Source poll failed \u2014 skipping this tick",
            {"event", "collector.domain_poll_failed"}, {"error", error.compact()},
            {"retry_in_secs", settings_.poll_interval_secs});
}

void CollectLoop::on_rows(Slot& slot, std::vector<Row>& rows, int64_t now_ms, TimePoint now) {
    Source& source = *slot.source;
    if (slot.location && !rows.empty()) {
        auto location = ctx_.location.location.lock();
        for (Row& row : rows) fill_location_columns(*location, row, now_ms, now, *slot.location);
    }

    {
        // Stored with the rest of the pass's rows when the pass ends.
        std::vector<Row> ring = source.take_ring_samples();
        if (!rows.empty() || !ring.empty()) pending_.push_back(PendingRows{&slot, rows, std::move(ring), now_ms});
    }

    for (Blob& blob : source.current_blobs()) {
        auto published = ctx_.live.published_blobs.lock();
        StoredBlob& entry = (*published)[{slot.domain, std::string(blob.name)}];
        entry.bytes = std::move(blob.data);
        entry.stored_at_ms = now_ms;
    }

    live_step(slot, rows, now_ms, now);

    if (rows.empty()) return;
    Row& newest = rows.back();
    if (slot.previous && source.wants_link_recheck(*slot.previous, newest)) recheck_pending_ = true;
    {
        auto live = ctx_.live.live_values.lock();
        auto it = live->find(slot.domain);
        if (it == live->end()) live->emplace(slot.domain, newest);
        else it->second = newest;
    }
    slot.previous = std::move(newest);
}

// ---- The store writer ----

void CollectLoop::hand_to_writer(std::optional<uint64_t> rollup_ticks) {
    {
        MutexLock lock(hand_mu_);
        if (closed_) {
            pending_.clear();
            return;
        }
        for (PendingRows& p : pending_) {
            held_rows_ += p.rows.size() + p.ring.size();
            held_.push_back(std::move(p));
        }
        drop_beyond_bound();
        if (rollup_ticks) rollup_due_ = rollup_ticks;
        ++handed_;
    }
    pending_.clear();
    hand_cv_.notify_all();
}

void CollectLoop::drop_beyond_bound() {
    while (held_rows_ > kRowsHeldForTheStore && !held_.empty()) {
        const PendingRows& oldest = held_.front();
        held_rows_ -= oldest.rows.size() + oldest.ring.size();
        if (!oldest.rows.empty()) {
            if (dropped_readings_ == 0 || oldest.pass_ms < dropped_since_ms_) dropped_since_ms_ = oldest.pass_ms;
            dropped_readings_ += oldest.rows.size();
        }
        held_.pop_front();
    }
}

CollectLoop::Taken CollectLoop::take_handed() {
    Taken taken;
    MutexLock lock(hand_mu_);
    while (!system_steady_clock().wait_until(hand_cv_, lock.waitable(), std::stop_token{},
                                             system_steady_clock().now() + kWriterIdle,
                                             [&]() QX_REQUIRES(hand_mu_) { return closed_ || handed_ != taken_; })) {
    }
    taken.rows.reserve(held_.size());
    for (PendingRows& p : held_) taken.rows.push_back(std::move(p));
    held_.clear();
    held_rows_ = 0;
    taken.dropped_readings = std::exchange(dropped_readings_, 0);
    taken.dropped_since_ms = dropped_since_ms_;
    taken.rollup_ticks = std::exchange(rollup_due_, std::nullopt);
    taken.handed = taken_ = handed_;
    taken.last = closed_;
    return taken;
}

void CollectLoop::write(std::stop_token stop) {
    name_this_thread("qx-store-write");
    // Once stopped, a call that meets a failing card gives up at once: what
    // is held then is stored only if the store answers.
    const IoWaitStop io_stop(stop);
    for (;;) {
        Taken taken = take_handed();
        count_unstored(taken.dropped_readings, taken.dropped_since_ms);
        if (store_taken(taken.rows) && !taken.last) {
            // The store answered damage: the rows wait for the next
            // hand-off, before what came since, within the bound.
            MutexLock lock(hand_mu_);
            for (auto it = taken.rows.rbegin(); it != taken.rows.rend(); ++it) {
                held_rows_ += it->rows.size() + it->ring.size();
                held_.push_front(std::move(*it));
            }
            drop_beyond_bound();
        }
        if (taken.rollup_ticks)
            run_rollup_and_retention_pass(ctx_.identity, ctx_.shipping, ctx_.store, ctx_.carried_unshipped,
                                          rollup_schemas_, settings_.retention, *taken.rollup_ticks,
                                          options_.wall->now_ms());
        {
            MutexLock lock(hand_mu_);
            written_ = taken.handed;
        }
        hand_cv_.notify_all();
        if (taken.last) return;
    }
}

void CollectLoop::count_unstored(uint64_t readings, int64_t since_ms) {
    if (readings == 0) return;
    if (unstored_readings_ == 0 || since_ms < unstored_since_ms_) unstored_since_ms_ = since_ms;
    unstored_readings_ += readings;
}

bool CollectLoop::store_taken(std::vector<PendingRows>& batch) {
    if (batch.empty()) return false;
    size_t count = 0;
    for (const PendingRows& p : batch) count += p.rows.size() + p.ring.size();
    // A store found damaged is renewed as the lock is let go (the store
    // cell's renewal); the rows then go into the new store, once.
    size_t failed = 0;
    bool damaged = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        failed = 0;
        damaged = store_rows_once(batch, count, failed);
        if (!damaged) break;
    }
    // The store still answers damage: the care has it (confirming it, or
    // putting a store in service on its worker). The rows are held for the
    // next hand-off, and go into the store in service then, the same one
    // opened again or a new one.
    if (damaged) return true;
    // Readings lost while the store could not be written (a full disk, a
    // file system remounted read-only) or dropped beyond the bound are
    // counted, and said in one line once the store takes rows again.
    if (failed > 0) {
        count_unstored(failed, batch.front().pass_ms);
    } else if (unstored_readings_ > 0) {
        QX_WARN(log::kCollectLogTarget,
                fmt::format("Storing readings again: {} could not be stored since {}", unstored_readings_,
                            format_utc_minute(unstored_since_ms_)),
                {"event", "collector.readings_unstored"}, {"readings", unstored_readings_},
                {"since_ms", unstored_since_ms_});
        unstored_readings_ = 0;
    }
    return false;
}

bool CollectLoop::store_rows_once(const std::vector<PendingRows>& batch, size_t count, size_t& failed) {
    {
        auto store = ctx_.store.lock();
        if (!store->is_open()) {
            // No store (a new one in place of a damaged one not started
            // yet): the renewal said why; the readings are counted.
            for (const PendingRows& p : batch) failed += p.rows.size();
            return false;
        }
        // Every source's rows and ring rows (up to 900 on a dish's first
        // cycle) go in one transaction: one commit a hand-off, not one a
        // source, since each commit writes every page it touched to the log
        // again.
        const bool batched = count > 1 && store->execute_batch("BEGIN").ok();
        // A store that met damage fails every later call with it: the try
        // ends at the first, and its rows go again into the store in
        // service after the care has had it.
        for (const PendingRows& p : batch) {
            for (const Row& row : p.rows) {
                auto stored = p.slot->source->store_row(*store, ctx_.identity.collector_id, row);
                if (stored) continue;
                if (is_store_damage(stored.error())) return true;
                ++failed;
                QX_WARN(log::kCollectLogTarget, "Failed to insert reading", {"domain", p.slot->domain},
                        {"error", stored.error().compact()});
            }
            if (!p.ring.empty())
                if (auto stored = store_ring_rows(*store, *p.slot, p.ring); !stored) return true;
        }
        if (batched) {
            if (auto committed = store->execute_batch("COMMIT"); !committed) {
                if (is_store_damage(committed.error())) return true;
                failed = 0;
                for (const PendingRows& p : batch) failed += p.rows.size();
                for (const PendingRows& p : batch)
                    QX_WARN(log::kCollectLogTarget, "Failed to insert reading", {"domain", p.slot->domain},
                            {"error", committed.error().compact()});
                (void)store->execute_batch("ROLLBACK");
            }
        }
        return false;
    }
}

Status CollectLoop::store_ring_rows(StoreConnection& conn, const Slot& slot, const std::vector<Row>& ring) {
    std::vector<RingSample> samples(ring.size());
    for (size_t r = 0; r < ring.size(); ++r) {
        const Row& row = ring[r];
        samples[r].timestamp = row.timestamp;
        for (size_t k = 0; k < kRingColumns.size(); ++k) {
            const auto& pos = slot.ring_columns[k];
            const CellValue* cell = pos && *pos < row.values.size() ? &row.values[*pos] : nullptr;
            if (cell && cell->if_real())
                samples[r].values[k] = *cell->if_real();
            else if (cell && cell->if_int())
                samples[r].values[k] = static_cast<double>(*cell->if_int());
        }
    }
    // Rows inserted before a failure stay: they commit with the pass's rows.
    auto stored = insert_ring_samples(conn, ctx_.identity.collector_id, samples);
    if (stored) return {};
    if (is_store_damage(stored.error())) return std::move(stored).error();
    QX_WARN(log::kCollectLogTarget, "Failed to store ring samples", {"domain", slot.domain},
            {"error", stored.error().compact()});
    return {};
}

void CollectLoop::live_step(Slot& slot, std::vector<Row>& rows, int64_t now_ms, TimePoint now) {
    if (rows.empty()) return;
    Source& source = *slot.source;
    const Row& newest = rows.back();

    // A lease that began during this pass already counts here.
    if (live_now(now_ms)) {
        push_live_item(ctx_.live, rows, LiveItemKind::History);
        std::vector<Blob> blobs = source.take_new_blobs();
        if (!blobs.empty()) {
            keep_recent_blobs(ctx_.live, slot.domain, blobs, now_ms);
            push_live_item(ctx_.live, {newest}, LiveItemKind::Readings);
        }
        return;
    }

    if (!slot.schema->blobs.empty() && (!slot.next_snapshot || now >= *slot.next_snapshot)) {
        std::vector<Blob> blobs = source.take_new_blobs();
        if (!blobs.empty()) {
            slot.next_snapshot = add_saturating(now, milliseconds(kSnapshotPeriodMs));
            keep_recent_blobs(ctx_.live, slot.domain, blobs, now_ms);
            push_live_item(ctx_.live, rows, LiveItemKind::Readings);
            QX_INFO(log::kCollectLogTarget, "Shipped the daily live-extra snapshot", {"event", "collector.snapshot_shipped"},
                    {"domain", slot.domain});
        }
    }

    // The spacing is checked first: a change inside it is neither pushed nor
    // remembered.
    const bool spaced = !slot.last_event || now - *slot.last_event >= milliseconds(kUrgentEventSpacingMs);
    if (slot.previous && spaced &&
        state_columns_changed(slot.schema->columns, slot.previous->values, newest.values)) {
        push_live_item(ctx_.live, {*slot.previous, newest}, LiveItemKind::Readings);
        slot.last_event = now;
        QX_INFO(log::kCollectLogTarget, "Pushed urgent event (state transition)", {"event", "collector.event_pushed"},
                {"domain", slot.domain});
    }
}

void CollectLoop::live_start_backfill(std::stop_token stop, int64_t now_ms) {
    const int64_t since = sat_sub(now_ms, kLiveBackfillWindowMs);
    constexpr uint64_t kWindowMin = kLiveBackfillWindowMs / 60'000;
    std::vector<bool> delivered(slots_.size(), false);
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (!source_free(slot)) continue;
        BackfillFuture future = slot.source->backfill_history(kLiveBackfillWindowMs, now_ms);
        if (!future.valid()) continue;
        if (!await(future, stop, add_saturating(options_.steady->now(), options_.source_deadline))) {
            // Its stored rows stand in for it.
            slot.pending_backfill = std::move(future);
            if (stop.stop_requested()) return;
            continue;
        }
        std::optional<std::vector<Row>> history = take(future, std::optional<std::vector<Row>>());
        if (!history) continue;
        QX_INFO(log::kCollectLogTarget, "Shipping the device's own history for a newly-watching operator",
                {"event", "collector.live_backfill_device"}, {"domain", slot.domain},
                {"readings", history->size()}, {"window_min", kWindowMin});
        delivered[i] = true;
        push_live_item(ctx_.live, std::move(*history), LiveItemKind::History);
    }

    auto has_history = [&](const std::string& domain) {
        for (size_t i = 0; i < slots_.size(); ++i)
            if (delivered[i] && slots_[i].domain == domain) return true;
        return false;
    };
    std::vector<Row> combined;
    {
        auto store = ctx_.store.lock();
        for (const SourceSchema* schema : ctx_.identity.schemas) {
            if (has_history(schema->domain_key)) continue;
            auto rows = raw_rows_since(*store, *schema, ctx_.identity.collector_id, since, kBackfillReadLimit);
            if (!rows) {
                QX_WARN(log::kCollectLogTarget, "Backfill read failed \u2014 the chart fills from live data instead",
                        {"domain", schema->domain_key}, {"error", rows.error().compact()});
                continue;
            }
            thin_backfill_rows(*rows);
            std::move(rows->begin(), rows->end(), std::back_inserter(combined));
        }
    }
    if (combined.empty()) return;
    QX_INFO(log::kCollectLogTarget, "Shipping the recent past for a newly-watching operator",
            {"event", "collector.live_backfill"}, {"readings", combined.size()}, {"window_min", kWindowMin});
    push_live_item(ctx_.live, std::move(combined), LiveItemKind::Readings);
}

void run_collect_loop(std::stop_token stop, CollectContexts contexts, std::vector<std::unique_ptr<Source>> sources) {
    CollectSettings settings = collect_settings(contexts.identity.config);
    CollectLoop loop(contexts, std::move(sources), std::move(settings));
    loop.run(stop);
}

}  // namespace qx::collector
