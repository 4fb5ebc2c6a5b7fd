// The ping source: its schema, rows from the last finished ladder, the blob
// handed out once, the re-check rule, the store and queries, the router
// settings, and the ladder cadence on the steady clock, from the pass's time
// in the collection loop.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "source/builtin/registry.hpp"
#include "source/network/ping.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/network_captures.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace cap = test::captures;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(PingSchema, ExactlyAsDeclared) {
    const SourceSchema& s = ping_schema();
    EXPECT_EQ(&s, &ping_schema());
    EXPECT_EQ(s.domain_key, "ping");
    EXPECT_EQ(s.title, "Reachability");
    EXPECT_EQ(s.blobs, std::vector<std::string>{"ping_targets_v1"});
    EXPECT_EQ(s.schema_version, 1);
    EXPECT_EQ(s.ordinal, 2);
    struct Col {
        const char* name;
        const char* label;
        std::optional<std::string> unit;
        ValueType type;
        ColumnKind kind;
        DisplayFormat display;
        std::optional<LiveHint> hint;
    };
    const Col want[] = {
        {"targets_reachable", "Reachable", std::nullopt, ValueType::Int, ColumnKind::Level, DisplayFormat::Number, {}},
        {"targets_total", "Targets", std::nullopt, ValueType::Int, ColumnKind::Level, DisplayFormat::Number, {}},
        {"best_ms", "Best latency", "ms", ValueType::Real, ColumnKind::Tail, DisplayFormat::Number,
         LiveHint{std::nullopt, true, true, 0}},
        {"avg_ms", "Typical latency", "ms", ValueType::Real, ColumnKind::Tail, DisplayFormat::Number,
         LiveHint{std::nullopt, true, true, 1}},
        {"loss_pct", "Loss", std::nullopt, ValueType::Real, ColumnKind::Tail, DisplayFormat::Percent,
         LiveHint{std::nullopt, false, true, 2}},
        {"verdict", "Reachability", std::nullopt, ValueType::Text, ColumnKind::State, DisplayFormat::Plain, {}},
        {"best_target", "Best target", std::nullopt, ValueType::Text, ColumnKind::State, DisplayFormat::Plain, {}},
    };
    ASSERT_EQ(s.columns.size(), std::size(want));
    for (size_t i = 0; i < s.columns.size(); ++i) {
        const auto& c = s.columns[i];
        EXPECT_EQ(c.name, want[i].name);
        EXPECT_EQ(c.label, want[i].label);
        EXPECT_EQ(c.unit, want[i].unit) << c.name;
        EXPECT_EQ(c.value_type, want[i].type) << c.name;
        EXPECT_EQ(c.kind, want[i].kind) << c.name;
        EXPECT_EQ(c.display, want[i].display) << c.name;
        EXPECT_EQ(c.live_hint.has_value(), want[i].hint.has_value()) << c.name;
        if (c.live_hint && want[i].hint) {
            EXPECT_EQ(c.live_hint->scale_max, std::nullopt);
            EXPECT_EQ(c.live_hint->flag_a, want[i].hint->flag_a) << c.name;
            EXPECT_EQ(c.live_hint->flag_b, want[i].hint->flag_b) << c.name;
            EXPECT_EQ(c.live_hint->priority, want[i].hint->priority) << c.name;
        }
        EXPECT_FALSE(c.ratio_denominator);
        EXPECT_FALSE(c.headline_rank);
        EXPECT_FALSE(c.alert_chip);
    }
    EXPECT_TRUE(validate_schema(s, {}).ok());
}

TEST(PingRow, BestTargetRoundingAndNothingReachable) {
    PingTargetResult a, b, c;
    a.address = "1.1.1.1";
    a.label = "";
    a.latency_ms = 12.25;
    a.loss_pct = 0;
    b.address = "8.8.8.8";
    b.label = "Google";
    b.latency_ms = 12.25;
    b.loss_pct = 0;
    c.address = "x";
    c.label = "x";
    auto row = ping_row(5, PingSummary{12.25, 33.35, 2, 3}, std::vector<PingTargetResult>{a, b, c}, PingVerdict::Healthy);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->timestamp, 5);
    EXPECT_EQ(row->values, (std::vector<CellValue>{CellValue::Int(2), CellValue::Int(3), CellValue::Real(12.3),
                                                   CellValue::Real(12.3), CellValue::Real(33.4),
                                                   CellValue::Text("healthy"), CellValue::Text("1.1.1.1")}));
    auto none = ping_row(6, PingSummary{std::nullopt, 100.0, 0, 3}, std::vector<PingTargetResult>{c},
                         PingVerdict::LocalNetwork);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->values, (std::vector<CellValue>{CellValue::Int(0), CellValue::Int(3), CellValue::Real(0.0),
                                                    CellValue::Real(0.0), CellValue::Real(100.0),
                                                    CellValue::Text("local_network"), CellValue::Text("")}));
    EXPECT_EQ(round_one_decimal(-0.25), -0.3);
    EXPECT_EQ(round_one_decimal(0.05), 0.1);
}

TEST(PingSource, WantsLinkRecheck) {
    PingSource source(PingSettings{});
    auto row = [](std::vector<CellValue> v) { return Row{"ping", std::move(v), 0}; };
    auto loss = [&](double l) {
        return row({CellValue::Int(1), CellValue::Int(1), CellValue::Real(1), CellValue::Real(1), CellValue::Real(l)});
    };
    EXPECT_TRUE(source.wants_link_recheck(loss(49.9), loss(50.0)));
    EXPECT_FALSE(source.wants_link_recheck(loss(50.0), loss(80.0)));
    EXPECT_FALSE(source.wants_link_recheck(loss(80.0), loss(10.0)));
    auto four = row({CellValue::Int(1), CellValue::Int(1), CellValue::Real(1), CellValue::Real(1)});
    EXPECT_FALSE(source.wants_link_recheck(four, loss(90.0)));
    EXPECT_FALSE(source.wants_link_recheck(
        row({CellValue::Int(1), CellValue::Int(1), CellValue::Real(1), CellValue::Real(1), CellValue::Int(10)}),
        loss(90.0)));
}

TEST(PingSource, RouterSettings) {
    {
        PingSettings s;
        s.router_addr = "http://192.168.1.1:9000";
        EXPECT_TRUE(PingSource(s).has_router());  // building contacts nothing
    }
    {
        test::EnvGuard env({{"QX_PING_ROUTER", "true"}, {"QX_ROUTER_ADDR", nullptr}});
        EXPECT_FALSE(ping_settings_from_env("").router_addr);
    }
    {
        test::EnvGuard env({{"QX_PING_ROUTER", "1"}, {"QX_ROUTER_ADDR", nullptr}});
        EXPECT_EQ(ping_settings_from_env("").router_addr, "http://192.168.1.1:9000");
    }
    auto run = test::run_logged([] {
        PingSettings s;
        s.router_addr = "not a uri at all";
        return PingSource(s).has_router() ? 1 : 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto lines = run.with_message("invalid QX_ROUTER_ADDR — router comparison disabled");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].value("addr", ""), "not a uri at all");
    EXPECT_EQ(lines[0].value("level", ""), "WARN");
}

struct SourceFixture : ::testing::Test {
    test::FakeCommands fakes;
    ManualClock clock;
    std::unique_ptr<PingSource> source;

    void SetUp() override {
        fakes.prints("ip", cap::kIpRoutesNone);
        fakes.prints("ping", cap::kPingAllReplies);
        PingSettings s;
        s.only_listed = true;
        s.targets_text = "127.0.0.1=lo";
        source = std::make_unique<PingSource>(s, PingSourceOptions{&clock});
    }
    std::vector<Row> sample() {
        auto f = source->sample(SampleContext{"h", "c1", clock.now_ms()});
        EXPECT_EQ(f.wait_for(0s), std::future_status::ready);  // returns at once
        auto r = f.get();
        EXPECT_TRUE(r.ok());
        return r.ok() ? std::move(*r) : std::vector<Row>{};
    }
};

TEST_F(SourceFixture, FirstSampleStartsALadderTheNextReadsItAndTheBlobGoesOutOnce) {
    EXPECT_TRUE(sample().empty());
    EXPECT_TRUE(source->take_new_blobs().empty());
    source->wait_for_ladder();
    clock.advance(60s);
    auto rows = sample();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].timestamp, clock.now_ms());
    EXPECT_EQ(rows[0].values[0], CellValue::Int(1));
    EXPECT_EQ(rows[0].values[6], CellValue::Text("lo"));
    auto blobs = source->take_new_blobs();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].name, "ping_targets_v1");
    EXPECT_EQ(std::string(blobs[0].data.begin(), blobs[0].data.end()),
              R"([{"a":"127.0.0.1","s":"lo","l":"","d":0.1,"dl":0.0,"r":null,"rl":null}])");
    EXPECT_TRUE(source->take_new_blobs().empty());
    source->wait_for_ladder();
    EXPECT_EQ(source->take_new_blobs().size(), 1u);  // the second ladder's report
}

TEST_F(SourceFixture, ASlowLadderIsNotDoubledAndTheWallClockSetBackDoesNotStopTheCadence) {
    auto started = fakes.dir() / "started";
    fakes.prints("replies", cap::kPingAllReplies);  // its output file is replies.out
    fakes.script("ping", "echo x >> '" + started.string() + "'\nsleep 1\ncat '" +
                             (fakes.dir() / "replies.out").string() + "'");
    sample();
    clock.advance(60s);
    sample();  // the first ladder still runs: nothing new starts
    source->wait_for_ladder();
    auto count = [&] {
        auto t = fs::read_file(started);
        return t.ok() ? std::count(t->begin(), t->end(), '\n') : 0;
    };
    EXPECT_EQ(count(), 1);
    // An hour back on the wall clock: the next minute's ladder starts all the same.
    clock.set_wall_ms(clock.now_ms() - 3'600'000);
    clock.advance(60s);
    auto rows = sample();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].timestamp, clock.now_ms());
    source->wait_for_ladder();
    EXPECT_EQ(count(), 2);
}

TEST_F(SourceFixture, HangingCommandsStillGiveARowTheNextLadderStartsAndDroppingTheSourceEndsIt) {
    auto pids = fakes.dir() / "pids";
    fakes.script("ip", "exec sleep 60");
    fakes.script("ping", "echo $$ >> '" + pids.string() + "'\nexec sleep 60");
    sample();
    auto start = std::chrono::steady_clock::now();
    source->wait_for_ladder();
    // The commands hang for 60 s: a ladder that ends well before that killed
    // them at its limits (about 15 s), with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
    clock.advance(60s);
    auto rows = sample();  // the first ladder's row; the second ladder has started
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].values[4], CellValue::Real(100.0));
    EXPECT_EQ(rows[0].values[5], CellValue::Text("inconclusive"));  // a local target alone
    auto lines = [&] {
        auto t = fs::read_file(pids);
        return t.ok() ? std::count(t->begin(), t->end(), '\n') : 0;
    };
    // The second ladder's ping starts after its route probe's 5 s.
    ASSERT_TRUE(test::eventually([&] { return lines() >= 2; }, 45s)) << "the second ladder's ping never started";
    ASSERT_EQ(lines(), 2);
    // Dropping the source stops the running ladder and joins it: once it
    // returns, neither ping is left. The bound is far below the hung
    // commands' 60 s and leaves a loaded machine room to kill, reap and
    // join, which takes seconds on a busy pair of processors.
    start = std::chrono::steady_clock::now();
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    auto text = fs::read_file(pids);
    ASSERT_TRUE(text.ok());
    std::istringstream in(*text);
    int n = 0;
    for (int pid; in >> pid; ++n) EXPECT_NE(::kill(pid, 0), 0) << "ping " << pid << " is still there";
    EXPECT_EQ(n, 2);
}

// Samples a moment late and a moment early in turn, as the collection loop's
// passes come: each sample due within the tolerance starts a ladder, and
// early starts never add up to more than one ladder a minute.
TEST_F(SourceFixture, ALadderStartsOnEverySampleDueWithinTheTolerance) {
    auto started = fakes.dir() / "started";
    fakes.prints("replies", cap::kPingAllReplies);
    fakes.script("ping", "echo x >> '" + started.string() + "'\ncat '" + (fakes.dir() / "replies.out").string() + "'");
    auto count = [&] {
        auto t = fs::read_file(started);
        return t.ok() ? std::count(t->begin(), t->end(), '\n') : 0;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> at_ms;  // each sample's steady time from the first
        std::vector<int> started;    // 1: the sample started a ladder
    };
    const Case cases[] = {
        {"late, then on time or early", {0, 60'005, 120'000, 180'040, 239'990, 300'000}, {1, 1, 1, 1, 1, 1}},
        {"the tolerance's edge", {0, 59'500, 119'499, 120'000}, {1, 1, 0, 1}},
        {"well early", {0, 30'000, 59'000, 60'000}, {1, 0, 0, 1}},
        // An early start counts from its due time, a late one from itself.
        {"early every time", {0, 59'600, 119'200, 178'800, 238'400, 298'000}, {1, 1, 0, 1, 1, 0}},
        {"a late start", {0, 90'000, 149'600, 200'000, 209'500}, {1, 1, 1, 0, 1}},
    };
    PingSettings settings;
    settings.only_listed = true;
    settings.targets_text = "127.0.0.1=lo";
    for (const auto& c : cases) {
        ManualClock steady;
        PingSource src(settings, PingSourceOptions{&steady});
        std::vector<int> got;
        int64_t at = 0;
        for (int64_t next : c.at_ms) {
            steady.advance(std::chrono::milliseconds(next - at));
            at = next;
            const auto before = count();
            (void)src.sample(SampleContext{"h", "c1", steady.now_ms()}).get();
            src.wait_for_ladder();
            got.push_back(static_cast<int>(count() - before));
        }
        EXPECT_EQ(got, c.started) << c.name;
    }
}

// In the collection loop a source sampled before the ping source in the same
// pass takes its time, more on one pass than the next: the ladder still
// starts on every pass the loop finds it due, a minute apart.
TEST(PingSourceInTheLoop, ALadderEveryMinuteWhateverTheSourcesBeforeItTake) {
    test::FakeCommands fakes;
    fakes.prints("ip", cap::kIpRoutesNone);
    auto started = fakes.dir() / "started";
    fakes.prints("replies", cap::kPingAllReplies);
    fakes.script("ping", "echo x >> '" + started.string() + "'\ncat '" + (fakes.dir() / "replies.out").string() + "'");

    test::CollectHarness h;
    auto& before = h.add(test::fake_connection_schema(), 10'000);
    // 2 s on the first pass, none after: the ping source is called 2 s into
    // the first pass and at the start of the later ones.
    bool first = true;
    before.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        if (std::exchange(first, false)) h.clock.advance(2s);
        return std::vector<Row>{test::plain_row(test::fake_connection_schema(), ctx.now_ms)};
    };
    PingSettings settings;
    settings.only_listed = true;
    settings.targets_text = "127.0.0.1=lo";
    auto ping = std::make_unique<PingSource>(settings, PingSourceOptions{&h.clock});
    PingSource& source = *ping;
    h.add_source(std::move(ping));
    auto& loop = h.start(10);
    std::vector<int64_t> ladders;  // the passes that started one
    for (int n = 1; n <= 19; ++n) {
        const auto deadline = loop.schedule_next();
        if (deadline > h.clock.now())
            h.clock.advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - h.clock.now()));
        const auto count = [&] {
            auto t = fs::read_file(started);
            return t.ok() ? std::count(t->begin(), t->end(), '\n') : 0;
        };
        const auto was = count();
        loop.run_pass();
        source.wait_for_ladder();
        if (count() > was) ladders.push_back(n);
    }
    EXPECT_EQ(ladders, (std::vector<int64_t>{1, 7, 13, 19}));
}

TEST(PingSourceStore, StoreQueriesAndFleetMeans) {
    test::TempDir dir;
    auto conn = open_encrypted_store(dir / "collector.db", kKey);
    ASSERT_TRUE(conn.ok());
    PingSource source(PingSettings{});
    ASSERT_TRUE(ensure_registered(*conn, source.schema()).ok());
    auto row = [](int64_t ts, double avg) {
        return *ping_row(ts, PingSummary{avg, 0.0, 1, 1}, std::vector<PingTargetResult>{}, PingVerdict::Healthy);
    };
    EXPECT_EQ(*source.store_row(*conn, "c1", row(1000, 10.0)), 1);
    EXPECT_EQ(*source.store_row(*conn, "c1", row(1000, 99.0)), 0);  // same time: dropped
    EXPECT_EQ(*source.store_row(*conn, "c1", row(2000, 20.0)), 1);
    EXPECT_EQ(*source.store_row(*conn, "c2", row(1500, 30.0)), 1);
    Row six = row(3000, 1.0);
    six.values.pop_back();
    EXPECT_FALSE(source.store_row(*conn, "c1", six).ok());
    auto latest = source.latest_row(*conn, "c1");
    ASSERT_TRUE(latest.ok() && *latest);
    EXPECT_EQ(**latest, row(2000, 20.0));
    auto since = source.rows_since(*conn, "c1", 1000, 10);
    ASSERT_TRUE(since.ok());
    EXPECT_EQ(*since, std::vector<Row>{row(2000, 20.0)});
    auto all = source.fleet_means_since(*conn, 0);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, (std::vector<MeanSeries>{{"c1", {10.0, 20.0}}, {"c2", {30.0}}}));
    std::vector<std::string> ids = {"c2"};
    auto some = source.fleet_means_for(*conn, ids, 0);
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(*some, (std::vector<MeanSeries>{{"c2", {30.0}}}));
    auto none = source.fleet_means_for(*conn, {}, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qx
