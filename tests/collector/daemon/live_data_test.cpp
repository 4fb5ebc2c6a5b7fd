// Live data: the outbox, State changes, urgent events, daily snapshots and
// the backfill of a new live lease.
#include "collector/daemon/live_data.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/collect_fixture.hpp"
#include "tests/support/logged_run.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::CollectHarness;
using test::kCollectT0;

// The one Int cell and the timestamp are both t, so a row's timestamp tells which push or index it
// came from after draining or thinning.
Row row_at(int64_t t) { return Row{"host", {CellValue::Int(t)}, t}; }

TEST(LiveOutbox, KeepsTheNewestThousandItemsAndLeavesAWakeUp) {
    CollectorState state;
    // This pushes 1001 items, one more than the cap. The oldest, with timestamp 0, is dropped, so
    // the survivors run from 1 to 1000.
    for (int64_t i = 0; i <= 1000; ++i) push_live_item(state, {row_at(i)}, LiveItemKind::Readings);
    EXPECT_EQ(state.live_outbox.size(), 1000u);
    // The beat sender's next wait ends at once.
    EXPECT_TRUE(state.live_outbox_signal.wait_for({}, 0ms));
    auto items = state.live_outbox.drain();
    ASSERT_EQ(items.size(), 1000u);
    EXPECT_EQ(items.front().rows.at(0).timestamp, 1);
    EXPECT_EQ(items.back().rows.at(0).timestamp, 1000);
}

// Only State-kind columns are compared, so a change in the Level column alone is no change. A
// value turning Null is no change, while Null turning into a value is. A type change counts. NaN
// on both sides counts as a change, signed zeros compare equal, and a previous row shorter than
// the columns counts as a change.
TEST(LiveData, StateColumnChanges) {
    const std::vector<ColumnDef> columns = {
        test::make_column("mode", ValueType::Text, ColumnKind::State),
        test::make_column("level", ValueType::Real, ColumnKind::Level),
        test::make_column("ratio", ValueType::Real, ColumnKind::State),
        test::make_column("code", ValueType::Int, ColumnKind::State),
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Builds the four cells in the order of columns: mode, level, ratio, code.
    auto cells = [](CellValue a, CellValue b, CellValue c, CellValue d) {
        std::vector<CellValue> v;
        v.push_back(std::move(a));
        v.push_back(std::move(b));
        v.push_back(std::move(c));
        v.push_back(std::move(d));
        return v;
    };
    using C = CellValue;
    const auto base = cells(C::Text("up"), C::Real(1), C::Real(0.5), C::Int(3));
    struct Case {
        const char* name;
        std::vector<CellValue> previous, next;
        bool changed;
    } cases[] = {
        {"same", base, base, false},
        {"text", base, cells(C::Text("down"), C::Real(1), C::Real(0.5), C::Int(3)), true},
        {"other kinds ignored", base, cells(C::Text("up"), C::Real(9), C::Real(0.5), C::Int(3)), false},
        {"int", base, cells(C::Text("up"), C::Real(1), C::Real(0.5), C::Int(4)), true},
        {"real", base, cells(C::Text("up"), C::Real(1), C::Real(0.25), C::Int(3)), true},
        {"null to value", cells(C::Null(), C::Real(1), C::Real(0.5), C::Int(3)), base, true},
        {"value to null", base, cells(C::Null(), C::Real(1), C::Real(0.5), C::Int(3)), false},
        {"type", base, cells(C::Text("up"), C::Real(1), C::Int(0), C::Int(3)), true},
        {"nan both sides", cells(C::Text("up"), C::Real(1), C::Real(nan), C::Int(3)),
         cells(C::Text("up"), C::Real(1), C::Real(nan), C::Int(3)), true},
        {"signed zeros", cells(C::Text("up"), C::Real(1), C::Real(0.0), C::Int(3)),
         cells(C::Text("up"), C::Real(1), C::Real(-0.0), C::Int(3)), false},
        {"previous too short", {C::Text("up")}, base, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state_columns_changed(columns, c.previous, c.next), c.changed) << c.name;
}

TEST(LiveData, BackfillRowsAreThinnedEvenly) {
    std::vector<Row> rows;
    for (int64_t i = 0; i < 500; ++i) rows.push_back(row_at(i));
    thin_backfill_rows(rows);
    // 500 rows thin to 160. Kept row i is the one at index floor(i × 500 / 160) = floor(i ×
    // 3.125). For example, i = 8 gives 25, which is why the list jumps from 21 to 25.
    ASSERT_EQ(rows.size(), 160u);
    const int64_t first[] = {0, 3, 6, 9, 12, 15, 18, 21, 25, 28};
    for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(rows[i].timestamp, first[i]) << i;
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].timestamp, static_cast<int64_t>(static_cast<double>(i) * 3.125)) << i;

    std::vector<Row> few;
    for (int64_t i = 0; i < 160; ++i) few.push_back(row_at(i));
    thin_backfill_rows(few);
    // At 160 rows or fewer, nothing is thinned.
    EXPECT_EQ(few.size(), 160u);
    EXPECT_EQ(few.back().timestamp, 159);
}

// A dish whose State column follows the given values, one per pass (a
// missing value is Null).
void follow_states(test::FakeSource& dish, std::vector<std::optional<std::string>> states) {
    // dish is captured by reference and must outlive the harness passes; states is captured by
    // copy. Pass n reads states[n-1], and states.at throws if a test runs more passes than it gave
    // values.
    dish.on_sample = [&dish, states](const SampleContext& ctx) -> Result<std::vector<Row>> {
        Row r = test::plain_row(test::fake_dish_schema(), ctx.now_ms);
        // sampled_at already holds the current pass when on_sample runs, so size() - 1 is this
        // pass's index.
        const auto& s = states.at(dish.sampled_at.size() - 1);
        r.values[0] = s ? CellValue::Text(*s) : CellValue::Null();
        return std::vector<Row>{std::move(r)};
    };
}

TEST(LiveData, StateChangesOutsideALeaseArePushedAtMostEveryTwoSeconds) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    // Passes 1 to 7 sample these states at one second apart.
    follow_states(dish, {"up", "down", "up", "up", std::nullopt, "up", "down"});
    h.start(1);
    h.steps(3);
    // Setting the wall clock back does not silence the next events.
    h.clock.set_wall_ms(kCollectT0 - 3'600'000);
    h.steps(4);
    // The pushes tested are those of passes 2 and 6; the rest are held back or are no change.
    auto items = h.drain_outbox();
    // Pass 2 changes (pushed); pass 3 changes back 1 s later (too soon, and
    // never pushed later); pass 5 turns Null (no change); pass 6 turns from
    // Null to a value (pushed); pass 7 changes again 1 s later (too soon).
    ASSERT_EQ(items.size(), 2u);
    struct Want {
        int64_t previous_pass;
        const char* previous_state;  // nullptr: Null
        const char* state;
    } want[] = {{1, "up", "down"}, {5, nullptr, "up"}};
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].kind, LiveItemKind::Readings);
        ASSERT_EQ(items[i].rows.size(), 2u);
        // Passes are 1-based and sampled_at is 0-based. An event carries the row of its previous
        // pass at index pass - 1 and the row of the changing pass at index pass.
        const auto pass = static_cast<size_t>(want[i].previous_pass);
        EXPECT_EQ(items[i].rows[0].timestamp, dish.sampled_at.at(pass - 1));
        EXPECT_EQ(items[i].rows[1].timestamp, dish.sampled_at.at(pass));
        const auto* before = items[i].rows[0].values[0].if_text();
        if (want[i].previous_state) {
            ASSERT_TRUE(before);
            EXPECT_EQ(*before, want[i].previous_state);
        } else {
            EXPECT_TRUE(items[i].rows[0].values[0].is_null());
        }
        EXPECT_EQ(*items[i].rows[1].values[0].if_text(), want[i].state);
    }
}

// Each step is an hour, and the first pass runs at T0 + 1 h. The first fresh blob ships at once,
// and the next can ship only once a day has passed: at 24 h it waits, and at 25 h it ships.
TEST(LiveData, ADailySnapshotShipsWithTheFirstNewBlobOncePerDay) {
    CollectHarness h;
    auto& ping = h.add(test::fake_ping_schema(), 60'000);
    auto& connection = h.add(test::fake_connection_schema(), std::nullopt);
    const Blob first{"ping_targets_v1", {1}};
    ping.fresh = {first};
    // A domain that declares no blob never ships a snapshot.
    connection.fresh = {Blob{"other", {9}}};
    // Only the ping domain's blob is shipped, as a single Readings row of the ping domain.
    h.start(3600);
    h.step();
    auto items = h.drain_outbox();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, LiveItemKind::Readings);
    ASSERT_EQ(items[0].rows.size(), 1u);
    EXPECT_EQ(items[0].rows[0].domain_key, "ping");
    {
        // recent_blobs is keyed by domain and blob name, and records the bytes and when they were
        // stored.
        auto recent = h.state->recent_blobs.lock();
        ASSERT_EQ(recent->size(), 1u);
        EXPECT_EQ(recent->at({"ping", "ping_targets_v1"}).bytes, first.data);
        EXPECT_EQ(recent->at({"ping", "ping_targets_v1"}).stored_at_ms, kCollectT0 + 3'600'000);
    }
    // The next blob waits for the snapshot a day later.
    ping.fresh = {Blob{"ping_targets_v1", {2}}};
    h.steps(23);
    EXPECT_TRUE(h.drain_outbox().empty());
    EXPECT_FALSE(ping.fresh.empty());
    h.step();
    EXPECT_EQ(h.drain_outbox().size(), 1u);
    EXPECT_TRUE(ping.fresh.empty());
    // Due again a day later without a new blob: shipped with the next one.
    h.steps(24);
    EXPECT_TRUE(h.drain_outbox().empty());
    ping.fresh = {Blob{"ping_targets_v1", {3}}};
    h.step();
    EXPECT_EQ(h.drain_outbox().size(), 1u);
    EXPECT_EQ(h.state->recent_blobs.lock()->at({"ping", "ping_targets_v1"}).bytes, std::vector<uint8_t>{3});
    // The connection domain's undeclared blob is never consumed.
    EXPECT_FALSE(connection.fresh.empty());
}

TEST(LiveData, DuringALeaseEveryRowGoesOutWithNewBlobsBehindTheNewestRow) {
    CollectHarness h;
    auto& ping = h.add(test::fake_ping_schema(), std::nullopt);
    // Each pass yields two ping rows 500 ms apart, the newer one at the pass time.
    ping.on_sample = [](const SampleContext& ctx) -> Result<std::vector<Row>> {
        return std::vector<Row>{Row{"ping", {CellValue::Real(1), CellValue::Real(0)}, ctx.now_ms - 500},
                                Row{"ping", {CellValue::Real(2), CellValue::Real(0)}, ctx.now_ms}};
    };
    h.start(10, 1s);
    // The lease covers both passes, at T0 + 1 s and T0 + 2 s.
    h.state->live_until_ms = kCollectT0 + 60'000;
    h.step();
    // The first pass's items, including any lease backfill, are cleared so that only the second
    // pass is checked.
    h.drain_outbox();
    ping.fresh = {Blob{"ping_targets_v1", {7}}};
    h.step();
    auto items = h.drain_outbox();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, LiveItemKind::History);
    EXPECT_EQ(items[0].rows.size(), 2u);
    EXPECT_EQ(items[1].kind, LiveItemKind::Readings);
    ASSERT_EQ(items[1].rows.size(), 1u);
    // The blob's snapshot row takes the timestamp of the newest row, T0 + 2000, and ships after
    // the History item.
    EXPECT_EQ(items[1].rows[0].timestamp, kCollectT0 + 2000);
    EXPECT_EQ(h.state->recent_blobs.lock()->size(), 1u);
}

// Writes n rows straight into the store at from, from + step, and so on, under the store lock; any
// insert error throws.
void insert_rows(CollectHarness& h, const SourceSchema& schema, int64_t from, int64_t step, int n) {
    auto store = h.state->store.lock();
    RawInsert insert(schema);
    for (int i = 0; i < n; ++i) {
        auto r = insert.run(*store, "c-test", test::plain_row(schema, from + i * step));
        if (!r) throw std::runtime_error(r.error().compact());
    }
}

TEST(LiveData, ANewLeaseShipsTheSourcesHistoryOrTheirStoredRows) {
    // The first pass of a harness started with a 1 s period runs at T0 + 1000, so the lease begins
    // there and the 15-minute window reaches back 900,000 ms.
    const int64_t lease_start = kCollectT0 + 1000;  // the first pass, one live period in
    std::vector<Row> dish_history = {test::plain_row(test::fake_dish_schema(), lease_start - 2000),
                                     test::plain_row(test::fake_dish_schema(), lease_start - 1000)};
    struct Case {
        const char* name;
        std::optional<std::vector<Row>> history;
        int stored_host, stored_dish;
        // Items before the pass's own rows: history item sizes, then the stored readings.
        std::vector<size_t> history_items;
        size_t stored_readings;
    } cases[] = {
        {"history and stored host rows", dish_history, 500, 5, {2}, 160},
        {"an empty history still counts", std::vector<Row>{}, 0, 5, {0}, 0},
        {"no history: the stored rows of both", std::nullopt, 3, 5, {}, 8},
        {"nothing at all", std::nullopt, 0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectHarness h;
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        h.add(host_schema(), 10'000);
        dish.history = c.history;
        // Rows inside the 15-minute window, and one just outside it.
        insert_rows(h, host_schema(), lease_start - 800'000, 1000, c.stored_host);
        insert_rows(h, test::fake_dish_schema(), lease_start - 600'000, 1000, c.stored_dish);
        // This row sits exactly at the window's edge and must be left out, which is what the
        // strict check below tests.
        insert_rows(h, host_schema(), lease_start - 900'000, 1, 1);
        h.start(10, 1s);
        h.state->live_until_ms = lease_start + 60'000;
        h.step();
        auto items = h.drain_outbox();
        size_t i = 0;
        for (size_t n : c.history_items) {
            ASSERT_LT(i, items.size());
            EXPECT_EQ(items[i].kind, LiveItemKind::History);
            EXPECT_EQ(items[i].rows.size(), n);
            ++i;
        }
        if (c.stored_readings) {
            ASSERT_LT(i, items.size());
            EXPECT_EQ(items[i].kind, LiveItemKind::Readings);
            EXPECT_EQ(items[i].rows.size(), c.stored_readings);
            for (const auto& r : items[i].rows) {
                EXPECT_GT(r.timestamp, lease_start - 900'000);
                if (c.history) EXPECT_EQ(r.domain_key, "host");  // the dish's own history replaces its rows
            }
            // Thinning keeps index floor(8 × 3.125) = 25 as row 8, that is 25 s after the first
            // stored host row.
            if (c.stored_host == 500) EXPECT_EQ(items[i].rows[8].timestamp, lease_start - 800'000 + 25'000);
            ++i;
        }
        // Then the pass's own rows, as history.
        ASSERT_EQ(items.size(), i + 2);
        EXPECT_EQ(items[i].kind, LiveItemKind::History);
        EXPECT_EQ(items[i].rows.at(0).timestamp, lease_start);
    }
}

// Passes run at T0 + 1 s, T0 + 2 s, and so on. The lease ends at T0 + 5 s, so the first pass in it
// backfills once.
TEST(LiveData, OnlyALeaseThatStartsAfreshBackfills) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    h.start(10, 1s);
    h.state->live_until_ms = kCollectT0 + 5'000;
    h.steps(2);
    EXPECT_EQ(dish.backfill_calls, 1);
    // Extended before it ran out: no second backfill.
    raise_to(h.state->live_until_ms, kCollectT0 + 10'000);
    h.steps(8);
    EXPECT_EQ(dish.backfill_calls, 1);
    // At a time equal to live_until_ms the lease counts as over.
    EXPECT_EQ(h.clock.now_ms(), kCollectT0 + 10'000);  // this pass is past the lease
    h.steps(1);
    // The lease ran out on the previous pass, so raising it now starts a new one, and the next
    // pass backfills again.
    raise_to(h.state->live_until_ms, h.clock.now_ms() + 5'000);
    h.steps(1);
    EXPECT_EQ(dish.backfill_calls, 2);
}

TEST(LiveData, LiveDataEventsAreLogged) {
    auto run = test::run_logged([] {
        CollectHarness h;
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        auto& ping = h.add(test::fake_ping_schema(), std::nullopt);
        h.add(host_schema(), std::nullopt);
        // A configured domain whose table is missing: its read fails alone.
        static SourceSchema ghost = [] {
            SourceSchema s = test::fake_connection_schema();
            s.domain_key = "ghost";
            return s;
        }();
        h.state->schemas.insert(h.state->schemas.begin(), &ghost);
        dish.history = std::vector<Row>{test::plain_row(test::fake_dish_schema(), kCollectT0)};
        follow_states(dish, {"up", "down", "down", "down"});
        ping.fresh = {Blob{"ping_targets_v1", {1}}};
        h.start(1, 1s);
        // Pass 2 turns the dish from "up" to "down", which pushes the event, and it ships the ping
        // snapshot.
        h.steps(2);  // urgent event and snapshot outside a lease
        h.state->live_until_ms = h.clock.now_ms() + 10'000;
        h.steps(1);
        auto items = h.drain_outbox();
        // Snapshot, event, device history, stored rows, then three live items.
        if (items.size() != 7) return 10;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    struct Want {
        const char* message;
        const char* level;
        const char* event;
        const char* domain;
    } want[] = {
        {"Shipped the daily live-extra snapshot", "INFO", "collector.snapshot_shipped", "ping"},
        {"Pushed urgent event (state transition)", "INFO", "collector.event_pushed", "starlink"},
        {"Shipping the device's own history for a newly-watching operator", "INFO",
         "collector.live_backfill_device", "starlink"},
        {"Backfill read failed \u2014 the chart fills from live data instead", "WARN", nullptr, "ghost"},
        {"Shipping the recent past for a newly-watching operator", "INFO", "collector.live_backfill",
         nullptr},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.message);
        auto lines = run.with_message(w.message);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        const auto& l = lines[0];
        EXPECT_EQ(l["level"], w.level);
        EXPECT_EQ(l["target"], "qx_collector::collect");
        if (w.event) EXPECT_EQ(l["event"], w.event);
        else EXPECT_FALSE(l.contains("event"));
        if (w.domain) EXPECT_EQ(l["domain"], w.domain);
    }
    const auto device = run.with_message("Shipping the device's own history for a newly-watching operator");
    // The one row of dish.history.
    EXPECT_EQ(device.at(0)["readings"], 1);
    EXPECT_EQ(device.at(0)["window_min"], 15);
    const auto stored = run.with_message("Shipping the recent past for a newly-watching operator");
    // Two ping rows and two host rows; the dish's rows stay out.
    EXPECT_EQ(stored.at(0)["readings"], 4);
    EXPECT_EQ(stored.at(0)["window_min"], 15);
    EXPECT_TRUE(run.with_message("Backfill read failed \u2014 the chart fills from live data instead")
                    .at(0)
                    .contains("error"));
}

}  // namespace
}  // namespace qx::collector
