/*
 * Drives StarlinkSource through sampling cycles against scripted dish replies, each typed test
 * running once in process and once over loopback gRPC. A cycle asks get_status, get_location and
 * get_history in that order and returns one row. The obstruction map and diagnostics are fetched
 * in the background, so their values appear only in a later cycle's row, and wait_for_fetches lets
 * a test count those requests. Ring samples and blobs are drained through take_ methods, so each
 * is handed out once. Other tests cover the pause after a failed status, the location back-off,
 * freshness windows, a clock set back, backfill, placeholder mode, a hand-encoded reply and
 * extreme timestamps.
 */
#include "source/dish/starlink_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "source/dish/placeholder.hpp"
#include "tests/support/scripted_dish.hpp"
#include "tests/support/dish_bytes.hpp"
#include "tests/source/dish/starlink_cells.hpp"

namespace qx {
namespace {

using test::cell;
using C = CellValue;

// Millisecond time used as now by most cycles; offsets from it drive the pause, back-off and
// freshness windows.
constexpr int64_t kT = 1'700'000'000'000;

// Builds a history reply of n values cycling from 20 to 69, used for both popPingLatencyMs and
// powerIn, with current sent as a string; for example n = 3 gives [20,21,22], and i = 50 wraps
// back to 20.
std::string history_json(int current, int n) {
    std::string a = "[";
    for (int i = 0; i < n; ++i) a += (i ? "," : "") + std::to_string(i % 50 + 20);
    a += "]";
    return R"({"dishGetHistory":{"current":")" + std::to_string(current) + R"(","popPingLatencyMs":)" + a +
           R"(,"powerIn":)" + a + "}}";
}

// 123456789 bps appears in the row as a downlink_mbps of 123.5, that is 123.456789 Mbps at one
// decimal.
const char* kStatus = R"({"dishGetStatus":{"downlinkThroughputBps":123456789,"deviceInfo":{"softwareVersion":"v9"}}})";
const char* kLocation = R"({"getLocation":{"lla":{"lat":51.5,"lon":-0.1}}})";
// A one-by-two map whose SNR values 0.25 and 0.75 give the snr_mean of 0.5 checked in later rows.
const char* kMap = R"({"dishGetObstructionMap":{"numRows":1,"numCols":2,"snr":[0.25,0.75]}})";
const char* kDiag = R"({"dishGetDiagnostics":{"hardwareSelfTest":"PASSED","alerts":{"dishIsHeating":true}}})";

// The cycle's own requests, without the background fetches.
std::vector<std::string> cycle_calls(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& c : log)
        if (c == "get_status" || c == "get_location" || c == "get_history") out.push_back(c);
    return out;
}

template <typename Dish>
class StarlinkCycle : public ::testing::Test {
protected:
    // Scripts every request that a cycle or background fetch makes, so each test overrides only
    // the one it studies; kMap is also the held reply for the test that holds the map request.
    void SetUp() override {
        dish_->set("get_status", kStatus);
        dish_->set("get_location", kLocation);
        dish_->set("get_history", history_json(1000, 900));
        dish_->set("dish_get_obstruction_map", kMap);
        dish_->set("get_diagnostics", kDiag);
        dish_->set_held_reply(kMap);
    }
    Result<std::vector<Row>> cycle(int64_t now) {
        SampleContext ctx;
        ctx.now_ms = now;
        return source_.sample(ctx).get();
    }
    // Expects exactly one row; on failure it returns an empty Row so the calling test keeps
    // running and reports further mismatches.
    Row one_row(int64_t now) {
        auto rows = cycle(now);
        EXPECT_TRUE(rows) << rows.error().compact();
        EXPECT_EQ(rows ? rows->size() : 0, 1u);
        return rows && !rows->empty() ? rows->front() : Row{};
    }

    // dish_ is declared before source_ and so is initialised first, which source_'s initializer
    // needs because it calls dish_->caller().
    std::shared_ptr<Dish> dish_ = std::make_shared<Dish>();
    StarlinkSource source_{dish_->caller()};
};

// In process, and over loopback gRPC through the real dish client.
using Dishes = ::testing::Types<test::ScriptedDish, test::PeerDish>;
TYPED_TEST_SUITE(StarlinkCycle, Dishes);

// The first row lacks SNR and self-test values because the background fetches it starts have not
// finished, and its history fills the ring with all 900 samples; the second row, one second later,
// takes the finished snapshots and only 30 samples.
TYPED_TEST(StarlinkCycle, FirstCycle) {
    Row row = this->one_row(kT);
    EXPECT_EQ(cycle_calls(this->dish_->log()), (std::vector<std::string>{"get_status", "get_location", "get_history"}));
    // Background fetches run apart from the cycle, so they are counted only after waiting for
    // them.
    this->source_.wait_for_fetches();
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 1u);
    EXPECT_EQ(this->dish_->count("get_diagnostics"), 1u);
    EXPECT_EQ(row.timestamp, kT);
    EXPECT_EQ(cell(row, "downlink_mbps"), C::Real(123.5));
    EXPECT_EQ(cell(row, "location_status"), C::Text("ok"));
    EXPECT_EQ(cell(row, "software_version"), C::Text("v9"));
    EXPECT_TRUE(cell(row, "snr_mean").is_null());
    EXPECT_TRUE(cell(row, "self_test").is_null());
    EXPECT_EQ(this->source_.take_ring_samples().size(), 900u);
    EXPECT_TRUE(this->source_.take_ring_samples().empty());

    // The next cycle uses the finished fetches and the short window.
    Row second = this->one_row(kT + 1000);
    EXPECT_EQ(cell(second, "snr_mean"), C::Real(0.5));
    EXPECT_EQ(cell(second, "self_test"), C::Text("PASSED"));
    EXPECT_EQ(cell(second, "dish_heating"), C::Int(1));
    EXPECT_EQ(this->source_.take_ring_samples().size(), 30u);
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 1u);
    // One map, handed out once.
    EXPECT_EQ(this->source_.take_new_blobs().size(), 1u);
    EXPECT_TRUE(this->source_.take_new_blobs().empty());
    // current_blobs does not drain, unlike take_new_blobs, so it returns the map on every call.
    auto blobs = this->source_.current_blobs();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].name, "obstruction_map_v1");
    EXPECT_EQ(std::string(blobs[0].data.begin(), blobs[0].data.end()), "v1:1:2:0.0:0.0:raw:QL8=");
    EXPECT_EQ(this->source_.current_blobs().size(), 1u);
    // The remaining hooks keep their base behaviour: no link recheck, no recheck request and no
    // default sampling interval.
    EXPECT_FALSE(this->source_.wants_link_recheck(second, second));
    EXPECT_FALSE(this->source_.request_recheck());
    EXPECT_FALSE(this->source_.default_interval_ms());
}

// A failed status pauses the source for 5 s: cycles at +1, +1000 and +4999 ms return no rows and
// send nothing, backfill is refused without a request, and at +5000 a full cycle runs again.
TYPED_TEST(StarlinkCycle, PauseAfterAFailedStatus) {
    this->dish_->fail("get_status", "dish request failed: unavailable");
    auto failed = this->cycle(kT);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().compact().find("dish request failed"), std::string::npos) << failed.error().compact();
    this->source_.wait_for_fetches();
    // Clearing the log here makes the later empty checks cover only the pause.
    this->dish_->take_log();
    this->dish_->set("get_status", kStatus);
    for (int64_t dt : {1, 1000, 4999}) {
        auto rows = this->cycle(kT + dt);
        ASSERT_TRUE(rows);
        EXPECT_TRUE(rows->empty());
    }
    EXPECT_TRUE(this->dish_->take_log().empty());
    EXPECT_FALSE(this->source_.backfill_history(900'000, kT + 4999).get());
    EXPECT_TRUE(this->dish_->take_log().empty());
    this->one_row(kT + 5000);
    EXPECT_EQ(cycle_calls(this->dish_->take_log()), (std::vector<std::string>{"get_status", "get_location", "get_history"}));
}

// A status reply that is not JSON fails the cycle before location or history are asked, and pauses
// the source just as a failed request does.
TEST(StarlinkCycleInProcess, StatusNotJson) {
    auto dish = std::make_shared<test::ScriptedDish>();
    dish->set("get_status", "not json");
    StarlinkSource source(dish->caller());
    EXPECT_FALSE(source.run_cycle(kT));
    EXPECT_EQ(cycle_calls(dish->log()), std::vector<std::string>{"get_status"});
    auto paused = source.run_cycle(kT + 4999);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(paused->empty());
}

// After the failed status at kT the source is paused until kT + 5000, while the next cycle's clock
// reads an hour earlier.
TYPED_TEST(StarlinkCycle, ClockSetBackDuringAPause) {
    this->dish_->fail("get_status", "down");
    ASSERT_FALSE(this->cycle(kT));
    this->dish_->set("get_status", kStatus);
    // An hour back: the pause's end lies more than 5 s ahead; it counts as over.
    this->one_row(kT - 3'600'000);
}

// Each empty location reply is a miss; after the fifth, at t, location is not asked for 300 s
// while rows keep reporting no_fix, and one success resets the back-off so the next cycle asks
// again.
TYPED_TEST(StarlinkCycle, LocationBackOff) {
    this->dish_->set("get_location", R"({"getLocation":{}})");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cell(this->one_row(kT + i * 1000), "location_status"), C::Text("no_fix"));
    const int64_t t = kT + 4000;  // the fifth miss
    this->one_row(t);
    EXPECT_EQ(this->dish_->count("get_location"), 5u);
    // Both times lie inside the back-off that began at t, so the request count stays at 5.
    for (int64_t now : {t + 1000, t + 299'999}) {
        Row row = this->one_row(now);
        EXPECT_EQ(cell(row, "location_status"), C::Text("no_fix"));
    }
    EXPECT_EQ(this->dish_->count("get_location"), 5u);
    // The dish answers again: one request at the end of the back-off resets it.
    this->dish_->set("get_location", kLocation);
    EXPECT_EQ(cell(this->one_row(t + 300'000), "location_status"), C::Text("ok"));
    EXPECT_EQ(this->dish_->count("get_location"), 6u);
    this->one_row(t + 301'000);
    EXPECT_EQ(this->dish_->count("get_location"), 7u);
}

// Failed location requests give location_status a value taken from the error, here
// permission_denied, and count toward the same five-miss back-off.
TYPED_TEST(StarlinkCycle, LocationFailuresCountAsMisses) {
    this->dish_->fail("get_location", "dish request failed: permission denied");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(cell(this->one_row(kT + i * 1000), "location_status"), C::Text("permission_denied"));
    // Clock set back an hour: a back-off ending further ahead than 300 s is over.
    this->one_row(kT - 3'600'000);
    EXPECT_EQ(this->dish_->count("get_location"), 6u);
}

// While the held map fetch runs, the cycles at +30 s and +31 s find it due but start no other;
// after release, the cycle at +32 s starts one, and the next is due 30 s after that, at +62 s
// rather than +61.999 s.
TYPED_TEST(StarlinkCycle, RunningFetchNotStartedTwice) {
    this->dish_->hold("dish_get_obstruction_map");
    this->one_row(kT);
    this->one_row(kT + 30'000);
    this->one_row(kT + 31'000);
    EXPECT_TRUE(this->source_.obstruction_in_flight());
    this->dish_->release();
    this->source_.wait_for_fetches();
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 1u);
    this->one_row(kT + 32'000);
    this->source_.wait_for_fetches();
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 2u);
    // Due again 30 s after the cycle that started it.
    this->one_row(kT + 61'999);
    this->source_.wait_for_fetches();
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 2u);
    this->one_row(kT + 62'000);
    this->source_.wait_for_fetches();
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 3u);
}

// Snapshots taken at kT stay in rows while younger than 60 s for the map and 600 s for
// diagnostics; each case sits on one side of a boundary, and the failing fetches leave the old
// snapshots in place.
TYPED_TEST(StarlinkCycle, Freshness) {
    this->one_row(kT);
    this->source_.wait_for_fetches();
    // No more fetches succeed: the snapshots of kT age.
    this->dish_->fail("dish_get_obstruction_map", "gone");
    this->dish_->fail("get_diagnostics", "gone");
    struct Case {
        int64_t dt;
        bool snr, diag;
    };
    for (const Case& c : {Case{59'999, true, true}, Case{60'000, false, true}, Case{599'999, false, true},
                          Case{600'000, false, false}}) {
        Row row = this->one_row(kT + c.dt);
        EXPECT_EQ(!cell(row, "snr_mean").is_null(), c.snr) << c.dt;
        EXPECT_EQ(!cell(row, "self_test").is_null(), c.diag) << c.dt;
        this->source_.wait_for_fetches();
    }
    // A snapshot stamped after now (the clock went back) is not fresh.
    Row back = this->one_row(kT - 1);
    EXPECT_TRUE(cell(back, "snr_mean").is_null());
    EXPECT_TRUE(cell(back, "self_test").is_null());
}

// A cycle an hour earlier than the last finds both background fetches due again rather than
// scheduled an hour ahead, so each is requested a second time.
TYPED_TEST(StarlinkCycle, FetchesResumeAfterTheClockGoesBack) {
    this->one_row(kT);
    this->source_.wait_for_fetches();
    this->one_row(kT - 3'600'000);
    this->source_.wait_for_fetches();
    EXPECT_EQ(this->dish_->count("dish_get_obstruction_map"), 2u);
    EXPECT_EQ(this->dish_->count("get_diagnostics"), 2u);
}

// A failed history still yields a row, with a null power_w and no ring samples.
TYPED_TEST(StarlinkCycle, HistoryFailureStillGivesARow) {
    this->dish_->fail("get_history", "timeout");
    Row row = this->one_row(kT);
    EXPECT_TRUE(cell(row, "power_w").is_null());
    EXPECT_TRUE(this->source_.take_ring_samples().empty());
    // The long window stays until a status parsed: it has, so 30 s now.
    this->dish_->set("get_history", history_json(1000, 900));
    this->one_row(kT + 1000);
    EXPECT_EQ(this->source_.take_ring_samples().size(), 30u);
}

// Backfill asks only for history, returns one row per history value, and leaves the ring empty; a
// reply without samples or a failed request makes it fail.
TYPED_TEST(StarlinkCycle, Backfill) {
    auto rows = this->source_.backfill_history(900'000, kT).get();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 900u);
    EXPECT_EQ(this->dish_->log(), std::vector<std::string>{"get_history"});
    EXPECT_TRUE(this->source_.take_ring_samples().empty());
    this->dish_->set("get_history", R"({"dishGetHistory":{}})");
    EXPECT_FALSE(this->source_.backfill_history(900'000, kT).get());
    this->dish_->fail("get_history", "down");
    EXPECT_FALSE(this->source_.backfill_history(900'000, kT).get());
}

// A null caller puts the source in placeholder mode: fixed values for the first cycle, an SNR
// mean, no ring samples and no backfill.
TEST(StarlinkPlaceholder, Cycles) {
    StarlinkSource source(nullptr);
    SampleContext ctx;
    ctx.now_ms = kT;
    auto first = source.sample(ctx).get();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    const Row& r = first->front();
    EXPECT_EQ(r.timestamp, kT);
    EXPECT_EQ(cell(r, "downlink_mbps"), C::Real(120.0));
    EXPECT_EQ(cell(r, "uplink_mbps"), C::Real(12.0));
    EXPECT_EQ(cell(r, "ping_ms"), C::Real(28.0));
    EXPECT_EQ(cell(r, "obstruction_pct"), C::Real(0.0));
    EXPECT_EQ(cell(r, "outages_24h"), C::Int(0));
    EXPECT_EQ(cell(r, "uptime_secs"), C::Int(0));
    EXPECT_EQ(cell(r, "power_w"), C::Real(45.0));
    EXPECT_EQ(cell(r, "boresight_az_deg"), C::Real(-171.5));
    EXPECT_EQ(cell(r, "software_version"), C::Text("2026.06.0-placeholder"));
    EXPECT_EQ(cell(r, "hardware_version"), C::Text("rev3_placeholder"));
    EXPECT_FALSE(cell(r, "snr_mean").is_null());
    EXPECT_TRUE(source.take_ring_samples().empty());
    EXPECT_FALSE(source.backfill_history(900'000, kT).get());

    // placeholder_row's first argument shifts the values, so 61 gives 121.0 Mbps down and 3660 s
    // of uptime; with no SNR summary, snr_mean is null.
    auto row61 = placeholder_row(61, kT, std::nullopt);
    ASSERT_TRUE(row61);
    EXPECT_EQ(cell(*row61, "downlink_mbps"), C::Real(121.0));
    EXPECT_EQ(cell(*row61, "uplink_mbps"), C::Real(17.0));
    EXPECT_EQ(cell(*row61, "ping_ms"), C::Real(29.0));
    EXPECT_EQ(cell(*row61, "obstruction_pct"), C::Real(0.1));
    EXPECT_EQ(cell(*row61, "outages_24h"), C::Int(1));
    EXPECT_EQ(cell(*row61, "uptime_secs"), C::Int(3660));
    EXPECT_EQ(cell(*row61, "pop_ping_drop_rate"), C::Real(0.5));
    EXPECT_EQ(cell(*row61, "power_w"), C::Real(46.0));
    EXPECT_TRUE(cell(*row61, "snr_mean").is_null());

    // A new map every 30 s, each handed out once.
    EXPECT_EQ(source.take_new_blobs().size(), 1u);
    size_t maps = 0;
    for (int64_t dt = 10'000; dt <= 90'000; dt += 10'000) {
        ctx.now_ms = kT + dt;
        ASSERT_TRUE(source.sample(ctx).get());
        const size_t fresh = source.take_new_blobs().size();
        // Only the cycles at kT + 30, 60 and 90 s bring a new map, three in all, while
        // current_blobs keeps exactly one.
        EXPECT_EQ(fresh, dt % 30'000 == 0 ? 1u : 0u) << dt;
        maps += fresh;
        EXPECT_EQ(source.current_blobs().size(), 1u);
    }
    EXPECT_EQ(maps, 3u);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A status reply written byte by byte from the dish's field numbers, so that
// a wrong number in our message definitions shows in the row.
TEST(StarlinkCycleWire, HandEncodedStatus) {
    // Serves the hand-written bytes through a real dish channel and caller, so the row checks the
    // message field numbers end to end.
    test::FakeDish fake;
    const std::string inner =
        "0a 04 1a 02 76 31"      // 1 device_info { 3 software_version "v1" }
        "12 03 08 ac 02"         // 2 device_state { 1 uptime_s 300 }
        "fd 3e 20 bc be 4c"      // 1007 downlink_throughput_bps 1e8f
        "8d 3f 00 00 cc 41"      // 1009 pop_ping_latency_ms 25.5f
        "c0 3f e8 07"            // 1016 eth_speed_mbps 1000
        "ba 3f 04 08 01 10 0c";  // 1015 gps_stats { 1 gps_valid true, 2 gps_sats 12 }
    fake.script("get_status", test::FakeReply::of_bytes(test::from_hex("a2 7d 22" + inner)));  // 2004 dish_get_status
    auto client = connect_dish_channel(fake.address(), std::nullopt, kDishRequestLimitS);
    ASSERT_TRUE(client);
    StarlinkSource source(make_dish_caller(std::move(*client)));
    auto rows = source.run_cycle(kT);
    ASSERT_TRUE(rows) << rows.error().compact();
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = rows->front();
    EXPECT_EQ(cell(row, "software_version"), C::Text("v1"));
    EXPECT_EQ(cell(row, "uptime_secs"), C::Int(300));
    EXPECT_EQ(cell(row, "downlink_mbps"), C::Real(100.0));
    EXPECT_EQ(cell(row, "ping_ms"), C::Real(25.5));
    EXPECT_EQ(cell(row, "eth_speed_mbps"), C::Int(1000));
    EXPECT_EQ(cell(row, "gps_sats"), C::Int(12));
    EXPECT_EQ(cell(row, "gps_valid"), C::Int(1));
    // Lets the background fetches started by the cycle finish before the source and the fake dish
    // are destroyed.
    source.wait_for_fetches();
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// Deadlines near the ends of the time range saturate instead of wrapping.
TEST(StarlinkCycleInProcess, ExtremeTimes) {
    // Cycles at the int64 extremes still produce a row and ring samples; a status failure near the
    // maximum pauses the next cycle, and kMin then runs a cycle that fails again.
    auto dish = std::make_shared<test::ScriptedDish>();
    dish->set("get_status", kStatus);
    dish->set("get_history", history_json(1000, 900));
    StarlinkSource source(dish->caller());
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (int64_t now : {kMax - 1, kMax, kMin, kMin + 1}) {
        auto rows = source.run_cycle(now);
        ASSERT_TRUE(rows) << now;
        ASSERT_EQ(rows->size(), 1u) << now;
        source.wait_for_fetches();
        EXPECT_FALSE(source.take_ring_samples().empty()) << now;
    }
    dish->fail("get_status", "down");
    // This failure sets a pause ending near kMax - 5000, so the cycle at kMax - 9000 is still
    // paused.
    EXPECT_FALSE(source.run_cycle(kMax - 10'000));
    auto paused = source.run_cycle(kMax - 9'000);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(paused->empty());
    auto back = source.run_cycle(kMin);  // far behind the pause's end: the pause is over
    EXPECT_FALSE(back);
    source.wait_for_fetches();
}

}  // namespace
}  // namespace qx
