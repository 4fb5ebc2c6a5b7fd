// Fake sources over a real encrypted store and a manual clock, for the
// collection loop's tests and benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collector/daemon/collect_loop_runner.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "source/host/host.hpp"
#include "source/source.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/schema_fixture.hpp"

namespace qx::test {

inline constexpr std::string_view kCollectDekHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A Monday at 00:00 UTC.
inline constexpr int64_t kCollectT0 = 1'717'977'600'000;

// A dish-like domain: a State column, the five ring columns and the three
// location columns, publishing one blob.
inline const SourceSchema& fake_dish_schema() {
    static const SourceSchema s = [] {
        SourceSchema s;
        s.domain_key = "starlink";
        s.title = "Dish";
        s.columns = {make_column("state", ValueType::Text, ColumnKind::State),
                     make_column("downlink_mbps", ValueType::Real, ColumnKind::Tail),
                     make_column("uplink_mbps", ValueType::Real, ColumnKind::Tail),
                     make_column("ping_ms", ValueType::Real, ColumnKind::Tail),
                     make_column("pop_ping_drop_rate", ValueType::Real, ColumnKind::Spread),
                     make_column("power_w", ValueType::Real, ColumnKind::Level),
                     make_column("latitude", ValueType::Real, ColumnKind::Last),
                     make_column("longitude", ValueType::Real, ColumnKind::Last),
                     make_column("location_status", ValueType::Text, ColumnKind::Last)};
        s.blobs = {"obstruction_map_v1"};
        return s;
    }();
    return s;
}

inline const SourceSchema& fake_connection_schema() {
    static const SourceSchema s = [] {
        SourceSchema s;
        s.domain_key = "connection";
        s.title = "Connection";
        s.columns = {make_column("rtt_ms", ValueType::Real, ColumnKind::Tail),
                     make_column("link", ValueType::Text, ColumnKind::State)};
        return s;
    }();
    return s;
}

inline const SourceSchema& fake_ping_schema() {
    static const SourceSchema s = [] {
        SourceSchema s;
        s.domain_key = "ping";
        s.title = "Ping";
        s.columns = {make_column("avg_ms", ValueType::Real, ColumnKind::Tail),
                     make_column("loss_pct", ValueType::Real, ColumnKind::Level)};
        s.blobs = {"ping_targets_v1"};
        return s;
    }();
    return s;
}

// A row of `schema` at `t` with a plain value in every column.
inline Row plain_row(const SourceSchema& schema, int64_t t) {
    Row r{schema.domain_key, {}, t};
    for (const auto& c : schema.columns) {
        switch (c.value_type) {
        case ValueType::Int: r.values.push_back(CellValue::Int(1)); break;
        case ValueType::Real: r.values.push_back(CellValue::Real(1.5)); break;
        case ValueType::Text: r.values.push_back(CellValue::Text("up")); break;
        }
    }
    return r;
}

// A source whose every answer the test sets, recording what the loop asks.
class FakeSource final : public Source {
public:
    FakeSource(const SourceSchema& schema, std::optional<uint64_t> interval_ms)
        : schema_(schema), interval_(interval_ms), insert_(schema) {}

    // Rows of the next samples; by default one plain row stamped with the pass time.
    std::function<Result<std::vector<Row>>(const SampleContext&)> on_sample;
    // When set, sample returns this future instead (a slow source).
    std::function<SampleFuture()> slow_sample;
    std::function<bool(const Row&, const Row&)> on_wants_recheck;
    bool accept_recheck = false;
    std::optional<std::vector<Row>> history;
    std::vector<Row> ring;
    std::vector<Blob> current;
    std::vector<Blob> fresh;

    std::vector<int64_t> sampled_at;  // the pass times of the samples
    int recheck_asks = 0;
    int backfill_calls = 0;

    const SourceSchema& schema() const override { return schema_; }
    SampleFuture sample(const SampleContext& ctx) override {
        sampled_at.push_back(ctx.now_ms);
        if (slow_sample) return slow_sample();
        if (on_sample) return ready_future(on_sample(ctx));
        return ready_future(Result<std::vector<Row>>(std::vector<Row>{plain_row(schema_, ctx.now_ms)}));
    }
    BackfillFuture backfill_history(int64_t, int64_t) override {
        ++backfill_calls;
        return ready_future(history);
    }
    std::vector<Row> take_ring_samples() override { return std::exchange(ring, {}); }
    std::vector<Blob> current_blobs() const override { return current; }
    bool wants_link_recheck(const Row& previous, const Row& newest) const override {
        return on_wants_recheck && on_wants_recheck(previous, newest);
    }
    bool request_recheck() override {
        ++recheck_asks;
        return accept_recheck;
    }
    std::optional<uint64_t> default_interval_ms() const override { return interval_; }
    std::vector<Blob> take_new_blobs() override { return std::exchange(fresh, {}); }
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override {
        if (before_store) before_store();
        if (no_store) return 1;
        return insert_.run(conn, collector_id, row);
    }
    Result<std::optional<Row>> latest_row(StoreConnection&, std::string_view) override {
        return Error("not used");
    }
    Result<std::vector<Row>> rows_since(StoreConnection&, std::string_view, int64_t, uint32_t) override {
        return Error("not used");
    }
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection&, int64_t) override {
        return Error("not used");
    }
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection&, std::span<const std::string>,
                                                    int64_t) override {
        return Error("not used");
    }

    bool no_store = false;  // store_row counts a row without touching the store
    // Called by store_row first, on the loop's store writer (set before the
    // loop starts): a store call that takes its time.
    std::function<void()> before_store;

private:
    const SourceSchema& schema_;
    std::optional<uint64_t> interval_;
    RawInsert insert_;
};

// A collector state over a fresh store with the given domains registered, a
// manual clock, and the loop built over fake sources.
class CollectHarness {
public:
    explicit CollectHarness(int64_t wall_ms = kCollectT0) : clock(wall_ms) {
        state = std::make_shared<collector::CollectorState>();
        state->collector_id = "c-test";
        auto conn = open_encrypted_store(dir / "collector.db", kCollectDekHex);
        if (!conn) throw std::runtime_error(conn.error().compact());
        *state->store.lock() = std::move(*conn);
    }

    FakeSource& add(const SourceSchema& schema, std::optional<uint64_t> interval_ms) {
        auto src = std::make_unique<FakeSource>(schema, interval_ms);
        FakeSource& ref = *src;
        sources.push_back(std::move(src));
        state->schemas.push_back(&schema);
        auto st = ensure_registered(*state->store.lock(), schema);
        if (!st) throw std::runtime_error(st.error().compact());
        return ref;
    }

    // A source of another kind (a real one).
    void add_source(std::unique_ptr<Source> src) {
        const SourceSchema& schema = src->schema();
        state->schemas.push_back(&schema);
        sources.push_back(std::move(src));
        auto st = ensure_registered(*state->store.lock(), schema);
        if (!st) throw std::runtime_error(st.error().compact());
    }

    // Builds the loop over the sources added so far and starts its cadence.
    collector::CollectLoop& start(uint64_t poll_secs = 10,
                                  std::chrono::milliseconds live_period = std::chrono::seconds(1),
                                  std::chrono::milliseconds source_deadline = std::chrono::seconds(60)) {
        collector::CollectSettings s;
        s.poll_interval_secs = poll_secs;
        s.live_period = live_period;
        s.hostname = "site-host";
        collector::CollectLoopOptions o;
        o.wall = &clock;
        o.steady = &clock;
        o.source_deadline = source_deadline;
        loop = std::make_unique<collector::CollectLoop>(*state, std::move(sources), s, o);
        loop->start();
        return *loop;
    }

    // Waits (on the manual clock) for the next pass and runs it, without
    // waiting for the store writer.
    void pass() {
        const auto deadline = loop->schedule_next();
        if (deadline > clock.now())
            clock.advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()));
        loop->run_pass();
    }
    // Waits until the loop's store writer has finished with every pass so far.
    void written() {
        if (!loop) return;
        if (!loop->wait_written({}, std::chrono::steady_clock::now() + std::chrono::minutes(1)))
            throw std::runtime_error("the store writer did not finish with the passes");
    }
    // A pass, and what its store writer made of it.
    void step() {
        pass();
        written();
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) step();
    }

    // One number the store answers `sql` with, once the writer has finished.
    int64_t count(std::string_view sql) {
        written();
        auto store = state->store.lock();
        auto st = store->prepare(sql);
        if (!st) throw std::runtime_error(st.error().compact());
        auto row = st->step();
        if (!row || !*row) throw std::runtime_error("no result");
        return st->column_int(0);
    }

    std::vector<collector::LiveItem> drain_outbox() { return state->live_outbox.drain(); }

    TempDir dir;
    ManualClock clock;
    std::shared_ptr<collector::CollectorState> state;
    std::vector<std::unique_ptr<Source>> sources;
    std::unique_ptr<collector::CollectLoop> loop;
};

}  // namespace qx::test
