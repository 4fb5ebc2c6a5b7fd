// The collection loop over fake sources, a manual clock and a real store:
// cadence, waiting, storing, failures, re-checks and location columns.
#include "collector/daemon/collect_loop_runner.hpp"

#include <atomic>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "core/sync.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logged_run.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::CollectHarness;
using test::FakeSource;
using test::kCollectT0;

// The 1-based passes in which a source was sampled, from its pass times.
std::vector<int64_t> passes_of(const FakeSource& s, int64_t start_ms, int64_t period_ms) {
    std::vector<int64_t> out;
    for (int64_t t : s.sampled_at) out.push_back((t - start_ms) / period_ms);
    return out;
}

std::vector<int64_t> every_pass(int64_t from, int64_t to, int64_t step = 1) {
    std::vector<int64_t> out;
    for (int64_t p = from; p <= to; p += step) out.push_back(p);
    return out;
}

TEST(CollectLoop, EachSourceSamplesOnItsOwnCadence) {
    struct Case {
        uint64_t poll_secs;
        int passes;
        std::vector<int64_t> dish, host, connection, ping;
    } cases[] = {
        {1, 61, every_pass(1, 61), every_pass(1, 61, 10), {1, 31, 61}, {1, 61}},
        // The ping source about every sixth pass of a 10 s poll period.
        {10, 13, every_pass(1, 13), every_pass(1, 13), {1, 4, 7, 10, 13}, {1, 7, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll_secs);
        CollectHarness h;
        auto& host = h.add(host_schema(), 10'000);
        auto& connection = h.add(test::fake_connection_schema(), 30'000);
        auto& ping = h.add(test::fake_ping_schema(), 60'000);
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        h.start(c.poll_secs);
        h.steps(c.passes);
        const int64_t period = static_cast<int64_t>(c.poll_secs) * 1000;
        EXPECT_EQ(passes_of(dish, kCollectT0, period), c.dish);
        EXPECT_EQ(passes_of(host, kCollectT0, period), c.host);
        EXPECT_EQ(passes_of(connection, kCollectT0, period), c.connection);
        EXPECT_EQ(passes_of(ping, kCollectT0, period), c.ping);
        EXPECT_EQ(h.loop->ticks(), static_cast<uint64_t>(c.passes));

        // Every sample's row is stored, stamped with its pass's wall-clock time.
        struct Stored {
            const char* table;
            const FakeSource* source;
        } stored[] = {{"host_metrics", &host},
                      {"metrics_connection", &connection},
                      {"metrics_ping", &ping},
                      {"metrics_starlink", &dish}};
        for (const auto& s : stored) {
            EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM {} WHERE collector_id = 'c-test'", s.table)),
                      static_cast<int64_t>(s.source->sampled_at.size()))
                << s.table;
            EXPECT_EQ(h.count(fmt::format("SELECT MAX(timestamp) FROM {}", s.table)),
                      s.source->sampled_at.back())
                << s.table;
        }
    }
}

// Passes that wake a moment late and a moment early in turn keep every
// source on its interval: due times count from the scheduled pass times.
TEST(CollectLoop, PassesALittleOffTheirDeadlineKeepTheIntervals) {
    CollectHarness h;
    auto& host = h.add(host_schema(), 10'000);
    auto& ping = h.add(test::fake_ping_schema(), 60'000);
    auto& loop = h.start(10);
    for (int pass = 1; pass <= 25; ++pass) {
        const auto deadline = loop.schedule_next();
        const auto off = pass % 2 ? 1ms : -1ms;
        h.clock.advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - h.clock.now()) + off);
        loop.run_pass();
    }
    // The pass numbers, to the nearest period.
    auto passes = [](const FakeSource& s) {
        std::vector<int64_t> out;
        for (int64_t t : s.sampled_at) out.push_back((t - kCollectT0 + 5'000) / 10'000);
        return out;
    };
    EXPECT_EQ(passes(host), every_pass(1, 25));
    EXPECT_EQ(passes(ping), (std::vector<int64_t>{1, 7, 13, 19, 25}));
}

TEST(CollectLoop, SampleContextCarriesHostCollectorAndPassTime) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    SampleContext seen;
    dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        seen = ctx;
        return std::vector<Row>{};
    };
    h.start(10);
    h.step();
    EXPECT_EQ(seen.hostname, "site-host");
    EXPECT_EQ(seen.collector_id, "c-test");
    EXPECT_EQ(seen.now_ms, kCollectT0 + 10'000);
    EXPECT_EQ(seen.pass_time, h.clock.now());  // the scheduled time, on the loop's steady clock
}

TEST(CollectLoop, FirstPassComesOnePeriodAfterStartAndLatePassesAreNotRepeated) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    std::chrono::milliseconds pass_takes{0};
    dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        h.clock.advance(pass_takes);
        return std::vector<Row>{test::plain_row(test::fake_dish_schema(), ctx.now_ms)};
    };
    const auto started = h.clock.now();
    auto& loop = h.start(10);
    EXPECT_EQ(loop.schedule_next(), started + 10s);
    h.clock.advance(10s);
    loop.run_pass();

    // A pass within its period keeps the cadence: the next one is due one
    // period after the previous deadline, not after the pass ended.
    pass_takes = 3s;
    EXPECT_EQ(loop.schedule_next(), started + 20s);
    h.clock.advance(10s);
    loop.run_pass();
    EXPECT_EQ(h.clock.now(), started + 23s);
    pass_takes = 0s;
    EXPECT_EQ(loop.schedule_next(), started + 30s);

    // A pass of 25 s: the two missed deadlines are dropped and the next pass
    // comes a full period after the slow one ended.
    h.clock.advance(7s);
    pass_takes = 25s;
    loop.run_pass();
    EXPECT_EQ(h.clock.now(), started + 55s);
    pass_takes = 0s;
    EXPECT_EQ(loop.schedule_next(), started + 65s);
    EXPECT_EQ(dish.sampled_at.size(), 3u);
}

TEST(CollectLoop, SettingTheWallClockBackKeepsTheCadence) {
    CollectHarness h;
    auto& host = h.add(host_schema(), 10'000);
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    h.start(1);
    h.step();
    const int64_t back = kCollectT0 - 3'600'000;
    h.clock.set_wall_ms(back);
    h.steps(20);
    EXPECT_EQ(dish.sampled_at.size(), 21u);
    // Still every 10th pass by the steady clock, stamped with the wall clock.
    ASSERT_EQ(host.sampled_at.size(), 3u);
    EXPECT_EQ(host.sampled_at[1], back + 10'000);
    EXPECT_EQ(host.sampled_at[2], back + 20'000);
    EXPECT_EQ(h.count(fmt::format("SELECT COUNT(*) FROM host_metrics WHERE timestamp < {}", kCollectT0)), 2);
}

TEST(CollectLoop, LiveWakeupStartsAPassAtOnceAndTheLivePeriodFollows) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    auto& loop = h.start(10, 1s);
    std::jthread runner([&](std::stop_token st) { loop.run(st); });
    h.state->live_until_ms = h.clock.now_ms() + 60'000;
    // A kept wake-up, so that it counts whether or not the loop waits yet.
    h.state->live_wakeup.notify_one();
    ASSERT_TRUE(test::eventually([&] { return loop.ticks() == 1; }));
    EXPECT_EQ(dish.sampled_at.at(0), kCollectT0);
    h.clock.advance(999ms);
    ASSERT_TRUE(test::waiter_caught_up(h.clock));
    EXPECT_EQ(loop.ticks(), 1u);
    h.clock.advance(1ms);
    EXPECT_TRUE(test::eventually([&] { return loop.ticks() == 2; }));
    runner.request_stop();
    runner.join();
    EXPECT_EQ(dish.sampled_at.at(1), kCollectT0 + 1000);
}

TEST(CollectLoop, SwitchesToTheLivePeriodForTheLeaseAndBack) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    auto& host = h.add(host_schema(), 10'000);
    auto& loop = h.start(10, 1s);
    h.step();  // T0 + 10 s
    h.drain_outbox();
    const int64_t lease_end = h.clock.now_ms() + 60'000;
    h.state->live_until_ms = lease_end;
    auto deadline = loop.schedule_next();
    EXPECT_EQ(deadline, h.clock.now() + 1s);
    h.clock.advance(1s);
    loop.run_pass();
    // 58 more live passes up to T0 + 69 s.
    h.steps(58);
    EXPECT_EQ(h.clock.now_ms(), lease_end - 1000);
    EXPECT_EQ(dish.sampled_at.size(), 60u);
    EXPECT_EQ(dish.backfill_calls, 1);
    auto items = h.drain_outbox();
    size_t history = 0;
    for (const auto& it : items) history += it.kind == LiveItemKind::History ? 1 : 0;
    // Each live pass pushes the dish's row and, every tenth, the host's.
    EXPECT_EQ(history, 59u + 5u);

    // The pass at the lease's end is not live and pushes nothing; the poll
    // period returns.
    h.step();
    EXPECT_EQ(h.clock.now_ms(), lease_end);
    EXPECT_TRUE(h.drain_outbox().empty());
    EXPECT_EQ(loop.schedule_next(), h.clock.now() + 10s);
    EXPECT_EQ(host.sampled_at.size(), 7u);
}

TEST(CollectLoop, ALinkRecheckGoesToTheFirstSourceThatAcceptsIt) {
    CollectHarness h;
    auto& connection = h.add(test::fake_connection_schema(), 30'000);
    auto& ping = h.add(test::fake_ping_schema(), 60'000);
    connection.accept_recheck = true;
    // Loss crossing 50 % in the ping source's seventh pass.
    double loss = 10;
    ping.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        if (ping.sampled_at.size() == 2) loss = 80;
        return std::vector<Row>{Row{"ping", {CellValue::Real(20), CellValue::Real(loss)}, ctx.now_ms}};
    };
    ping.on_wants_recheck = [](const Row& prev, const Row& next) {
        return *prev.values[1].if_real() < 50 && *next.values[1].if_real() >= 50;
    };
    h.start(10);
    h.steps(12);
    EXPECT_EQ(passes_of(ping, kCollectT0, 10'000), (std::vector<int64_t>{1, 7}));
    // Asked in pass 8, it samples at once although its interval has not run
    // out, and counts its interval from there.
    EXPECT_EQ(passes_of(connection, kCollectT0, 10'000), (std::vector<int64_t>{1, 4, 7, 8, 11}));
    EXPECT_EQ(connection.recheck_asks, 1);
    EXPECT_EQ(ping.recheck_asks, 0);
}

TEST(CollectLoop, AnUnacceptedRecheckIsDroppedAfterOneWholePass) {
    CollectHarness h;
    auto& first = h.add(host_schema(), std::nullopt);
    auto& asker = h.add(test::fake_ping_schema(), std::nullopt);
    auto& last = h.add(test::fake_connection_schema(), std::nullopt);
    asker.on_wants_recheck = [&](const Row&, const Row&) { return asker.sampled_at.size() == 2; };
    h.start(10);
    h.steps(5);
    // Raised in pass 2: offered to the source after it in pass 2, to all in
    // pass 3, then dropped.
    EXPECT_EQ(first.recheck_asks, 1);
    EXPECT_EQ(asker.recheck_asks, 1);
    EXPECT_EQ(last.recheck_asks, 2);
}

TEST(CollectLoop, AFailedSampleIsRetriedNoSoonerThanOnePollPeriod) {
    struct Case {
        const char* name;
        std::optional<uint64_t> interval;
        bool live;
        std::vector<int64_t> tries;  // seconds after the first pass
    } cases[] = {
        // A source sampled every pass, during a 1 s live lease with a 10 s poll period.
        {"no interval, live", std::nullopt, true, {0, 10, 20}},
        // The source's own 60 s stays when it is longer than the back-off.
        {"60 s interval", 60'000, false, {0, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectHarness h;
        auto& src = h.add(test::fake_dish_schema(), c.interval);
        src.on_sample = [](const SampleContext&) -> Result<std::vector<Row>> {
            return Error("dish unreachable");
        };
        h.start(10, 1s);
        if (c.live) h.state->live_until_ms = kCollectT0 + 3'600'000;
        h.steps(c.live ? 21 : 7);
        std::vector<int64_t> tries;
        for (int64_t t : src.sampled_at) tries.push_back((t - src.sampled_at[0]) / 1000);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_starlink"), 0);
    }
}

TEST(CollectLoop, FailureSpellsAreLoggedAndRequestOneRecheckEach) {
    auto run = test::run_logged([] {
        CollectHarness h;
        auto& connection = h.add(test::fake_connection_schema(), std::nullopt);
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        connection.accept_recheck = true;
        // Passes 1-3 fail, 4 has no rows, 5 has rows, 6 fails, 7 has rows.
        dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
            const size_t pass = dish.sampled_at.size();
            if (pass <= 3 || pass == 6) return Error("no reply").context("dish status failed");
            if (pass == 4) return std::vector<Row>{};
            return std::vector<Row>{test::plain_row(test::fake_dish_schema(), ctx.now_ms)};
        };
        h.start(1);
        h.steps(7);
        if (dish.sampled_at.size() != 7) return 10;
        // One re-check at the start of each spell, taken in the next pass.
        if (connection.recheck_asks != 2) return 11;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto failed = run.with_message("Source poll failed \u2014 skipping this tick");
    ASSERT_EQ(failed.size(), 4u) << run.err;
    for (const auto& l : failed) {
        EXPECT_EQ(l["level"], "WARN");
        EXPECT_EQ(l["target"], "qx_collector::collect");
        EXPECT_EQ(l["event"], "collector.domain_poll_failed");
        EXPECT_EQ(l["error"], "dish status failed: no reply");
        EXPECT_EQ(l["retry_in_secs"], 1);
        EXPECT_EQ(l["domain"], "starlink");
        EXPECT_EQ(l["collector_id"], "c-test");
        EXPECT_EQ(l["span"], "poll");
    }
    // Not after the empty sample; once after each spell.
    auto recovered = run.with_message("Source poll recovered");
    ASSERT_EQ(recovered.size(), 2u) << run.err;
    EXPECT_EQ(recovered[0]["event"], "collector.domain_recovered");
    EXPECT_EQ(recovered[0]["domain"], "starlink");
    auto started = run.with_message("Collection loop started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["interval_secs"], 1);
    EXPECT_EQ(started[0]["hostname"], "site-host");
    EXPECT_EQ(started[0]["raw_days"], 7);
    EXPECT_EQ(started[0]["fine_days"], 90);
    EXPECT_EQ(started[0]["coarse_days"], 365);
    EXPECT_EQ(started[0]["domains"], "[\"connection\", \"starlink\"]");
    EXPECT_FALSE(started[0].contains("event"));
}

TEST(CollectLoop, ASlowSourceIsLeftAloneUntilItsWorkHasFinished) {
    CollectHarness h;
    auto& slow = h.add(test::fake_dish_schema(), std::nullopt);
    auto& after = h.add(host_schema(), std::nullopt);
    std::promise<Result<std::vector<Row>>> pending;
    slow.slow_sample = [&] { return pending.get_future(); };
    h.start(1, 1s, 0ms);
    h.step();
    // The pass did not wait beyond its deadline: the source after it sampled.
    EXPECT_EQ(after.sampled_at.size(), 1u);
    h.steps(2);
    EXPECT_EQ(slow.sampled_at.size(), 1u);  // still running: not called again
    EXPECT_EQ(after.sampled_at.size(), 3u);
    pending.set_value(std::vector<Row>{test::plain_row(test::fake_dish_schema(), 1)});
    slow.slow_sample = nullptr;
    h.step();
    EXPECT_EQ(slow.sampled_at.size(), 2u);
    // The late result is dropped; the new sample is stored.
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_starlink"), 1);
    EXPECT_EQ(h.count("SELECT MIN(timestamp) FROM metrics_starlink"), slow.sampled_at[1]);
}

TEST(CollectLoop, ASourceStillBusyKeepsItsOwnIntervalForTheNextTry) {
    CollectHarness h;
    auto& ping = h.add(test::fake_ping_schema(), 60'000);
    std::promise<Result<std::vector<Row>>> pending;
    ping.slow_sample = [&] { return pending.get_future(); };
    h.start(10, 1s, 0ms);
    h.steps(7);  // pass 1 leaves its sample running; pass 7 finds it still busy
    pending.set_value(std::vector<Row>{});
    ping.slow_sample = nullptr;
    h.steps(7);
    // Busy in pass 7 counts as a failure there: 60 s on, not one poll period.
    EXPECT_EQ(passes_of(ping, kCollectT0, 10'000), (std::vector<int64_t>{1, 13}));
}

TEST(CollectLoop, StoresEachRowAndTheLatestInLiveValues) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    const auto& schema = test::fake_dish_schema();
    dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        Row bad = test::plain_row(schema, ctx.now_ms - 2);
        bad.values.pop_back();  // refused by the store; the others still go in
        return std::vector<Row>{test::plain_row(schema, ctx.now_ms - 1), std::move(bad),
                                test::plain_row(schema, ctx.now_ms)};
    };
    h.start(10);
    h.step();
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_starlink"), 2);
    auto live = h.state->live_values.lock();
    ASSERT_TRUE(live->contains("starlink"));
    EXPECT_EQ(live->at("starlink").timestamp, kCollectT0 + 10'000);
}

TEST(CollectLoop, APassStoresEverySourcesRowsInOneCommit) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    h.add(host_schema(), std::nullopt);
    h.add(test::fake_ping_schema(), std::nullopt);
    dish.ring = {test::plain_row(test::fake_dish_schema(), 1000), test::plain_row(test::fake_dish_schema(), 2000)};
    h.start(10);
    int commits = 0;
    sqlite3_commit_hook(
        h.state->store.lock()->handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    h.step();
    EXPECT_EQ(commits, 1);
    h.step();
    EXPECT_EQ(commits, 2);
    sqlite3_commit_hook(h.state->store.lock()->handle(), nullptr, nullptr);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_starlink"), 2);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM host_metrics"), 2);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_ping"), 2);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM starlink_ring"), 2);
}

TEST(CollectLoop, AStopInAPassStillStoresWhatItSampled) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    auto& ping = h.add(test::fake_ping_schema(), std::nullopt);
    std::stop_source stop;
    dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        stop.request_stop();
        return std::vector<Row>{test::plain_row(test::fake_dish_schema(), ctx.now_ms)};
    };
    auto& loop = h.start(10);
    h.clock.advance(std::chrono::ceil<std::chrono::milliseconds>(loop.schedule_next() - h.clock.now()));
    loop.run_pass(stop.get_token());
    EXPECT_TRUE(ping.sampled_at.empty());
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_starlink"), 1);
    EXPECT_EQ(loop.ticks(), 0u);
}

TEST(CollectLoop, RingSamplesGoToTheRingTable) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    const auto& schema = test::fake_dish_schema();
    // Columns: state, downlink, uplink, ping, drop rate, power, lat, lon, status.
    auto ring_row = [&](int64_t t, CellValue power) {
        Row r = test::plain_row(schema, t);
        r.values[1] = CellValue::Real(100.5);
        r.values[2] = CellValue::Int(12);
        r.values[3] = CellValue::Text("not a number");
        r.values[5] = std::move(power);
        return r;
    };
    dish.ring = {ring_row(1000, CellValue::Real(40)), ring_row(1000, CellValue::Real(41)),
                 ring_row(2000, CellValue::Null())};
    h.start(10);
    h.step();
    EXPECT_TRUE(dish.ring.empty());
    auto store = h.state->store.lock();
    auto st = store->prepare(
        "SELECT collector_id, timestamp, downlink_mbps, uplink_mbps, ping_ms, pop_ping_drop_rate, power_w "
        "FROM starlink_ring ORDER BY timestamp");
    ASSERT_TRUE(st.ok());
    struct Want {
        int64_t t;
        std::optional<double> power;
    } want[] = {{1000, 40}, {2000, std::nullopt}};
    for (const auto& w : want) {
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->column_text(0), "c-test");
        EXPECT_EQ(st->column_int(1), w.t);
        EXPECT_EQ(*st->get_real(2), 100.5);
        EXPECT_EQ(st->column_type(3), SqlType::Real);
        EXPECT_EQ(*st->get_real(3), 12.0);
        EXPECT_EQ(st->column_type(4), SqlType::Null);
        EXPECT_EQ(*st->get_opt_real(5), 1.5);
        EXPECT_EQ(*st->get_opt_real(6), w.power);
    }
    EXPECT_FALSE(*st->step());
}

TEST(CollectLoop, PublishesTheSourcesCurrentBlobs) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    dish.current = {Blob{"obstruction_map_v1", {1, 2, 3}}};
    h.start(10);
    h.step();
    dish.current = {Blob{"obstruction_map_v1", {4}}};
    h.step();
    auto published = h.state->published_blobs.lock();
    ASSERT_EQ(published->size(), 1u);
    const auto& entry = published->at({"starlink", "obstruction_map_v1"});
    EXPECT_EQ(entry.bytes, (std::vector<uint8_t>{4}));
    EXPECT_EQ(entry.stored_at_ms, kCollectT0 + 20'000);
    // Published blobs are not new blobs: nothing for the fleet.
    EXPECT_TRUE(h.state->recent_blobs.lock()->empty());
}

TEST(CollectLoop, FillsTheLocationColumnsBeforeStoring) {
    using namespace location;
    struct Case {
        const char* name;
        LocationSource configured;
        std::optional<LocationSource> override_;
        bool locked;
        std::optional<ExternalFix> external;  // at_ms relative to the pass time
        std::string dish_status;
        double dish_lat, dish_lon;
        std::string status;
        double lat, lon;
    } cases[] = {
        {"off", Off{}, std::nullopt, false, std::nullopt, "ok", 10, 20, "off", 0, 0},
        {"fixed", Fixed{1.5, 2.5}, std::nullopt, false, std::nullopt, "ok", 10, 20, "fixed", 1.5, 2.5},
        {"pushed", Dish{}, Fixed{3, 4}, false, std::nullopt, "ok", 10, 20, "pushed", 3, 4},
        {"locked", Off{}, Fixed{3, 4}, true, std::nullopt, "ok", 10, 20, "off", 0, 0},
        {"dish fix", Dish{}, std::nullopt, false, std::nullopt, "ok", 10, 20, "ok", 10, 20},
        {"dish no fix", Dish{}, std::nullopt, false, std::nullopt, "searching", 10, 20, "searching", 0, 0},
        {"dish at zero", Dish{}, std::nullopt, false, std::nullopt, "ok", 0, 0, "ok", 0, 0},
        {"gps fresh", Gpsd{"localhost", 2947}, std::nullopt, false, ExternalFix{7, 8, -30'000}, "ok", 10, 20,
         "ok", 7, 8},
        {"gps old", Gpsd{"localhost", 2947}, std::nullopt, false, ExternalFix{7, 8, -30'001}, "ok", 10, 20,
         "no_fix", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectHarness h;
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
            Row r = test::plain_row(test::fake_dish_schema(), ctx.now_ms);
            r.values[6] = CellValue::Real(c.dish_lat);
            r.values[7] = CellValue::Real(c.dish_lon);
            r.values[8] = CellValue::Text(c.dish_status);
            return std::vector<Row>{std::move(r)};
        };
        {
            auto loc = h.state->location.lock();
            loc->configured = c.configured;
            loc->override = c.override_;
            loc->locked = c.locked;
            if (c.external) {
                ExternalFix fix = *c.external;
                fix.at_ms += kCollectT0 + 10'000;
                loc->fix_slot->fix = fix;
            }
        }
        h.start(10);
        h.step();
        auto store = h.state->store.lock();
        auto st = store->prepare("SELECT latitude, longitude, location_status FROM metrics_starlink");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(*st->get_real(0), c.lat);
        EXPECT_EQ(*st->get_real(1), c.lon);
        EXPECT_EQ(*st->get_text(2), c.status);
        // The live values carry the rewritten row too.
        EXPECT_EQ(*h.state->live_values.lock()->at("starlink").values[8].if_text(), c.status);
    }
}

TEST(CollectLoop, TheDishHoldsItsLastFixAndWarnsOnTheFifthMiss) {
    auto run = test::run_logged([] {
        CollectHarness h;
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
            const size_t pass = dish.sampled_at.size();
            Row r = test::plain_row(test::fake_dish_schema(), ctx.now_ms);
            const bool fix = pass == 1 || pass == 8;
            r.values[6] = CellValue::Real(fix ? 10 : 0);
            r.values[7] = CellValue::Real(fix ? 20 : 0);
            r.values[8] = CellValue::Text(fix ? "ok" : "no_fix");
            return std::vector<Row>{std::move(r)};
        };
        h.start(1);
        h.steps(8);
        auto store = h.state->store.lock();
        auto st = store->prepare(
            "SELECT latitude, longitude, location_status FROM metrics_starlink ORDER BY timestamp");
        for (int pass = 1; pass <= 8; ++pass) {
            if (!*st->step()) return 10;
            const bool fix = pass == 1 || pass == 8;
            if (*st->get_real(0) != 10 || *st->get_real(1) != 20) return 11;
            if (*st->get_text(2) != (fix ? "ok" : "stale")) return 12;
        }
        auto loc = h.state->location.lock();
        if (loc->dish_failures != 0 || loc->dish_backoff_logged) return 13;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto backoff = run.with_message("Dish has not returned a fix \u2014 holding last-known position");
    ASSERT_EQ(backoff.size(), 1u) << run.err;
    EXPECT_EQ(backoff[0]["event"], "location.dish_backoff");
    EXPECT_EQ(backoff[0]["target"], "qx_collector::location");
    EXPECT_EQ(backoff[0]["failures"], 5);
    EXPECT_EQ(backoff[0]["holding_last_known"], true);
    auto recovered = run.with_message("Dish location recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["event"], "location.dish_recovered");
}

TEST(CollectSettings, LivePeriodFromItsVariable) {
    struct Case {
        std::optional<std::string> value;
        int64_t ms;
    } cases[] = {{std::nullopt, 1000}, {"100", 250},  {"20000", 10000}, {"+500", 500},
                 {" 500", 1000},       {"abc", 1000}, {"", 1000},        {"99999999999999999999", 1000},
                 {"250", 250},         {"10000", 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(live_period_from(c.value).count(), c.ms) << c.value.value_or("unset");
}

TEST(CollectSettings, APollIntervalOfZeroBecomesOneSecondWithOneWarning) {
    auto run = test::run_logged([] {
        Config config;
        config.poll_interval_secs = 0;
        auto no_env = [](const char*) { return std::optional<std::string>(); };
        if (collect_settings(config, no_env).poll_interval_secs != 1) return 10;
        config.poll_interval_secs = 30;
        if (collect_settings(config, no_env).poll_interval_secs != 30) return 11;
        // The loop itself never waits 0 s either.
        CollectHarness h;
        h.add(test::fake_dish_schema(), std::nullopt);
        auto& loop = h.start(0);
        if (loop.schedule_next() != h.clock.now() + 1s) return 12;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    size_t warnings = 0;
    for (const auto& l : run.lines) warnings += l.value("level", "") == "WARN" ? 1 : 0;
    EXPECT_EQ(warnings, 1u) << run.err;
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

TEST(CollectLoop, StoreFailuresAreLoggedAndTheLoopGoesOn) {
    auto run = test::run_logged([] {
        CollectHarness h;
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
            Row bad = test::plain_row(test::fake_dish_schema(), ctx.now_ms - 1);
            bad.values.pop_back();
            return std::vector<Row>{std::move(bad), test::plain_row(test::fake_dish_schema(), ctx.now_ms)};
        };
        dish.ring = {test::plain_row(test::fake_dish_schema(), 5)};
        if (!h.state->store.lock()->execute_batch("DROP TABLE starlink_ring")) return 10;
        h.start(10);
        h.steps(2);
        if (h.count("SELECT COUNT(*) FROM metrics_starlink") != 2) return 11;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto insert = run.with_message("Failed to insert reading");
    ASSERT_EQ(insert.size(), 2u) << run.err;
    EXPECT_EQ(insert[0]["level"], "WARN");
    EXPECT_EQ(insert[0]["domain"], "starlink");
    EXPECT_TRUE(insert[0].contains("error"));
    auto ring = run.with_message("Failed to store ring samples");
    ASSERT_EQ(ring.size(), 1u) << run.err;
    EXPECT_EQ(ring[0]["domain"], "starlink");
    EXPECT_NE(ring[0]["error"].get<std::string>().find("starlink_ring"), std::string::npos);
}

// Readings the store could not take are counted, and once it takes rows
// again one line says how many and since when. A store that refuses writes
// (as a full disk or a file system remounted read-only does) says so at
// each failure, whose WARN is no count, as the log may have lost them too;
// a store with no open connection (a new store in place of a damaged one
// not started yet, which the renewal says itself) has no line for each, and
// never SQLite's words for a closed connection.
TEST(CollectLoop, ReadingsTheStoreCouldNotTakeAreCountedOnceItTakesThemAgain) {
    const struct {
        const char* name;
        bool closed;
        size_t failure_lines;
    } cases[] = {{"a store that refuses writes", false, 6}, {"no store open", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = test::run_logged([&] {
            CollectHarness h;
            h.add(test::fake_dish_schema(), std::nullopt);
            h.add(test::fake_connection_schema(), std::nullopt);
            h.start(10);
            h.step();
            StoreConnection kept;
            if (c.closed) kept = std::move(*h.state->store.lock());
            else if (!h.state->store.lock()->execute_batch("PRAGMA query_only = ON")) return 10;
            h.steps(3);
            if (c.closed) *h.state->store.lock() = std::move(kept);
            else if (!h.state->store.lock()->execute_batch("PRAGMA query_only = OFF")) return 11;
            h.steps(2);
            if (h.count("SELECT COUNT(*) FROM metrics_starlink") != 3) return 12;
            return 0;
        });
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.with_message("Failed to insert reading").size(), c.failure_lines) << run.err;
        EXPECT_EQ(run.err.find("misuse"), std::string::npos) << run.err;
        // The first failed pass came 10 s after the start: 2024-06-10 00:00:20.
        auto again = run.with_message("Storing readings again: 6 could not be stored since 2024-06-10 00:00 UTC");
        ASSERT_EQ(again.size(), 1u) << run.err;
        EXPECT_EQ(again[0]["level"], "WARN");
        EXPECT_EQ(again[0]["event"], "collector.readings_unstored");
        EXPECT_EQ(again[0]["readings"], 6);
        EXPECT_EQ(again[0]["since_ms"], test::kCollectT0 + 20'000);
    }
}


// A store call that does not come back (a card browning out, waited out
// beneath SQLite) holds the first pass's rows. The store writer holds
// them; the collection thread goes on.
struct StuckStore {
    Latch stuck;    // the first store call has begun
    Latch release;  // and may end
    std::atomic<bool> first{true};
    // Passes ended, their rows handed to the writer.
    std::atomic<int> passes_done{0};

    void hold_first_store(FakeSource& source) {
        source.before_store = [this] {
            if (!first.exchange(false)) return;
            stuck.raise();
            (void)release.wait_for({}, 2min);
        };
    }
    bool holding() const { return stuck.is_raised() && !release.is_raised(); }

    // `count` passes on a thread of their own: the first, and the rest once
    // its rows are stuck in the store.
    std::jthread passes(CollectHarness& h, int count) {
        return std::jthread([this, &h, count] {
            h.pass();
            ++passes_done;
            (void)stuck.wait_for({}, 2min);
            for (int i = 1; i < count; ++i) {
                h.pass();
                ++passes_done;
            }
        });
    }
};

// The passes sampled while the store held the first one's rows: every one,
// each with its own time, and every reading is in the store once it answers.
TEST(CollectLoop, ReadingsAreTakenOnTheirCadenceWhileAStoreCallIsStuck) {
    CollectHarness h;
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    StuckStore store;
    store.hold_first_store(dish);
    std::atomic<int> sampled_while_stuck{0};
    dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        if (store.holding()) ++sampled_while_stuck;
        return std::vector<Row>{test::plain_row(test::fake_dish_schema(), ctx.now_ms)};
    };
    h.start(10);
    constexpr int kPasses = 6;
    std::jthread passes = store.passes(h, kPasses);
    EXPECT_TRUE(test::eventually([&] { return sampled_while_stuck == kPasses - 1; }));
    store.release.raise();
    passes.join();

    std::vector<int64_t> expected;
    for (int i = 1; i <= kPasses; ++i) expected.push_back(kCollectT0 + i * 10'000);
    EXPECT_EQ(dish.sampled_at, expected);
    h.written();
    auto st = h.state->store.lock()->prepare("SELECT timestamp FROM metrics_starlink ORDER BY timestamp");
    ASSERT_TRUE(st.ok());
    auto stored = st->collect([](Statement& row) { return row.get_int(0); });
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, expected);
}

// Rows held while the store does not take them are bounded: beyond the
// bound the oldest pass's go, and the line said once the store takes rows
// again counts them, from that pass's time.
TEST(CollectLoop, RowsHeldBeyondTheBoundDropTheOldestAndAreCounted) {
    constexpr int kRowsPerPass = static_cast<int>(kRowsHeldForTheStore / 5);
    auto run = test::run_logged([&] {
        CollectHarness h;
        auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
        StuckStore store;
        store.hold_first_store(dish);
        std::atomic<int> sampled{0};
        dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
            ++sampled;
            std::vector<Row> rows;
            for (int i = kRowsPerPass - 1; i >= 0; --i)
                rows.push_back(test::plain_row(test::fake_dish_schema(), ctx.now_ms - i));
            return rows;
        };
        h.start(10);
        // The first pass's rows are in the writer's hands; six more passes
        // are held, one more than the bound holds: all handed over before
        // the store answers.
        std::jthread passes = store.passes(h, 7);
        const bool on_time = test::eventually([&] { return sampled == 7 && store.passes_done == 7; });
        store.release.raise();
        passes.join();
        if (!on_time) return 10;
        if (h.count("SELECT COUNT(*) FROM metrics_starlink") != 6 * kRowsPerPass) return 11;
        // The second pass's rows went.
        if (h.count(fmt::format("SELECT COUNT(*) FROM metrics_starlink WHERE timestamp BETWEEN {} AND {}",
                                kCollectT0 + 10'001, kCollectT0 + 20'000)) != 0)
            return 12;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto again = run.with_message(fmt::format("Storing readings again: {} could not be stored since 2024-06-10 00:00 UTC",
                                              kRowsPerPass));
    ASSERT_EQ(again.size(), 1u) << run.err;
    EXPECT_EQ(again[0]["event"], "collector.readings_unstored");
    EXPECT_EQ(again[0]["readings"], kRowsPerPass);
    EXPECT_EQ(again[0]["since_ms"], kCollectT0 + 20'000);
}

}  // namespace
}  // namespace qx::collector
