// The built daemon with the starlink source against the fake dish on
// loopback: its rows, ring rows and tier tables in the store, the status
// command's starlink block, and placeholder mode on an unusable address.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/placeholder.hpp"
#include "source/dish/starlink_source.hpp"
#include "tests/support/dish_replies.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

int64_t count(StoreConnection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st) return -1;
    auto more = st->step();
    if (!more || !*more) return -1;
    return st->column_int(0);
}

// The status command's starlink block for the newest row of the replies
// above (the location is the dish's own fix).
constexpr std::string_view kStatusGolden = R"(    Download: 187.70 Mbps
    Upload: 12.30 Mbps
    Latency: 27.50 ms
    Obstruction: 2.3%
    Outages (24h): 2
    State: CONNECTED
    Uptime: 1d 0h
    Disablement: OKAY
    Plan: CONSUMER
    Mobility: NOMADIC
    Downlink policy: NO_LIMIT
    Outage cause: NO_SCHEDULE
    Alerts: dishWaterDetected,thermalThrottle,unexpectedLocation
    Location: ok
    Latitude: (a position, not shown)
    Longitude: (a position, not shown)
    LAN speed: 1000 Mbps
    Uplink policy: OVERAGE_LIMIT
    Drop Rate: 1.3%
    Thermal throttle: 1
    Thermal shutdown: 0
    Motors stuck: 0
    Water detected: dish
    Low SNR: 1
    Firmware: 2026.05.1.mr41234
    Power: 45.00 W
    Satellites: 13
    Attitude ±: 0.20 °
    Tilt: 35.30 °
    Boots: 17
    Time to stable: 0h 0m
    Boresight azimuth: -171.50 °
    Boresight elevation: 70.80 °
    Target azimuth: -170.00 °
    Target elevation: 70.10 °
    Attitude state: FILTER_CONVERGED
    RF ready: 0h 0m
    Burst detected: 0h 1m
    Network entry: 0h 1m
    First cplane: 0h 2m
    Network schedule: 0h 2m
    First PoP ping: 0h 2m
    Attitude init: 0h 3m
    EKF converged: 0h 3m
    Hardware: rev4_prod1
    SNR above noise floor: 1
    SNR mean: 0.91
    SNR min: 0.25
    SNR max: 1.00
    Self-test: FAILED
    Self-test failed: 1
    Self-test detail: CPU_VOLTAGE,DBF_READ_ERRORS
    Dish heating: 1
    Subsystems: aap:1,cady:1,l1l2:1,scp:1,xphy:1
    Snow melt: ALWAYS_ON
    Currently obstructed: 1
    Observation time: 12h 0m
    Time obstructed: 61.80
    Avg prolonged: 4.30
    Patches valid: 5120
    GPS valid: 1
)";

struct DaemonRun {
    test::ProcessResult result;
    std::vector<json::Value> lines;
};

// Runs the enrolled daemon with host and starlink sources, a 1 s poll and
// the dish at `dish_addr`, from its loop's start until `until` holds (a
// minute at most).
DaemonRun run_daemon(const test::TempDir& dir, const std::string& dish_addr, const std::function<bool()>& until) {
    const stdfs::path data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(dir / "collector.toml", "poll_interval_secs = 1\n");
    test::SpawnOptions o;
    o.args = {"--config", (dir / "collector.toml").string()};
    o.cwd = dir.path();
    o.env = test::loopback_daemon_env(data);
    o.env["QX_LOG"] = "info";
    o.env["QX_SOURCES"] = "host,starlink";
    o.env["QX_STARLINK_ADDR"] = dish_addr;
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    DaemonRun run;
    if (!daemon.wait_for_stderr("\"Collection loop started\"", 20s)) {
        daemon.signal(SIGKILL);
        run.result = daemon.wait(10s);
        return run;
    }
    (void)test::eventually(until, 60s);
    daemon.signal(SIGTERM);
    run.result = daemon.wait(10s);
    std::istringstream in(run.result.err);
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse_strict(line)) run.lines.push_back(std::move(*v));
    return run;
}

TEST(StarlinkDaemon, StoresTheDishRowsAndTheStatusShowsThem) {
    test::FakeDish dish;
    const int64_t started = system_wall_clock().now_ms();
    dish.script("get_status", test::FakeReply::of_json(test::dish_status_reply()));
    dish.script("get_location", test::FakeReply::of_json(test::dish_location_reply()));
    dish.script("get_history", test::FakeReply::of_json(test::dish_history_reply(100'000, 900, started)));
    dish.script("dish_get_obstruction_map", test::FakeReply::of_json(test::dish_obstruction_map_reply()));
    dish.script("get_diagnostics", test::FakeReply::of_json(test::dish_diagnostics_reply()));

    test::TempDir dir;
    // Until the third pass has asked for the status: the two before it have
    // stored their rows.
    auto run = run_daemon(dir, dish.address(), [&] {
        size_t statuses = 0;
        for (const auto& c : dish.calls()) statuses += c.command == "get_status";
        return statuses >= 3;
    });
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    bool addr_logged = false;
    for (const auto& l : run.lines) {
        if (l["message"] == "Collection loop started") EXPECT_EQ(l["domains"], "[\"host\", \"starlink\"]");
        if (l["message"] == "Starlink terminal address") addr_logged = l["addr"] == dish.address();
        EXPECT_NE(l["message"], "invalid dish address \u2014 Starlink polling disabled");
    }
    EXPECT_TRUE(addr_logged) << run.result.err;

    // Each cycle asks status, location and history in that order; the map
    // and diagnostics once, beside the first. A cycle whose status call
    // fails (a slow machine can outlast its time limit) or that the stop
    // cuts short asks only the first of them; none asks out of order.
    const std::vector<std::string> in_order{"get_status", "get_location", "get_history"};
    std::vector<std::vector<std::string>> cycles;
    size_t maps = 0, diagnostics = 0;
    for (const auto& c : dish.calls()) {
        if (c.command == "dish_get_obstruction_map") ++maps;
        else if (c.command == "get_diagnostics") ++diagnostics;
        else if (c.command == "get_status" || cycles.empty()) cycles.push_back({c.command});
        else cycles.back().push_back(c.command);
    }
    EXPECT_EQ(maps, 1u);
    EXPECT_EQ(diagnostics, 1u);
    size_t whole = 0;
    for (const auto& cycle : cycles) {
        EXPECT_TRUE(cycle.size() <= in_order.size() && std::equal(cycle.begin(), cycle.end(), in_order.begin()))
            << testing::PrintToString(cycle);
        whole += cycle == in_order;
    }
    EXPECT_GE(whole, 2u);

    const stdfs::path data = dir / "data";
    {
        auto store = open_encrypted_store(data / "collector.db", test::kFixtureDekHex);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        const int64_t rows = count(*store, "SELECT COUNT(*) FROM metrics_starlink WHERE collector_id = 'c-test'");
        EXPECT_GE(rows, 2);
        // Cells worked out by hand from the replies (the location columns are
        // the site's location, filled in by the loop).
        EXPECT_EQ(count(*store,
                        "SELECT COUNT(*) FROM metrics_starlink WHERE downlink_mbps = 187.7 AND uplink_mbps = 12.3 "
                        "AND ping_ms = 27.5 AND obstruction_pct = 2.3 AND outages_24h = 2 AND uptime_secs = 86461 "
                        "AND outage_cause = 'NO_SCHEDULE' AND ul_bw_restricted_reason = 'OVERAGE_LIMIT' "
                        "AND alerts_active = 'dishWaterDetected,thermalThrottle,unexpectedLocation' "
                        "AND water_detected = 'dish' AND power_w = 45.0 AND tilt_deg = 35.3 "
                        "AND boresight_az_deg = -171.5 AND ready_states = 'aap:1,cady:1,l1l2:1,scp:1,xphy:1' "
                        "AND snow_melt_mode = 'ALWAYS_ON' AND obs_avg_prolonged_s = 4.3 AND gps_valid = 1"),
                  rows);
        // The first row has neither map nor diagnostics; the later ones both.
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM metrics_starlink WHERE self_test = 'FAILED' AND "
                                "self_test_failed = 1 AND dish_heating = 1 AND snr_min = 0.25 AND snr_max = 1.0"),
                  rows - 1);
        // The first cycle's 900 s of history, then at least one new second
        // per cycle, and no more than the seconds between the first row and
        // the last: each second once, however long the cycles took.
        const int64_t ring = count(*store, "SELECT COUNT(*) FROM starlink_ring WHERE collector_id = 'c-test'");
        const int64_t first_s = count(*store, "SELECT MIN(timestamp) / 1000 FROM metrics_starlink");
        const int64_t last_s = count(*store, "SELECT MAX(timestamp) / 1000 FROM metrics_starlink");
        EXPECT_GE(ring, 900 + rows - 2);
        EXPECT_LE(ring, 900 + last_s - first_s);
        for (const char* tier : {"metrics_starlink_5min", "metrics_starlink_hourly", "metrics_starlink_daily"}) {
            auto exists = table_exists(*store, tier);
            ASSERT_TRUE(exists.ok());
            EXPECT_TRUE(*exists) << tier;
        }
    }

    // The status command shows the starlink block and asks the dish nothing.
    const size_t calls_before = dish.calls().size();
    test::SpawnOptions o;
    o.env = test::loopback_daemon_env(data);
    o.env["QX_SOURCES"] = "host,starlink";
    o.env["QX_STARLINK_ADDR"] = dish.address();
    o.args = {"status", "--config", (dir / "collector.toml").string()};
    auto text = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find(kStatusGolden), std::string::npos) << text.out;
    o.args.push_back("--json");
    auto js = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(js.exit_code, 0) << js.err;
    auto report = json::parse_strict(js.out);
    ASSERT_TRUE(report.ok()) << js.out;
    const json::Value* starlink = nullptr;
    for (const auto& d : (*report)["domains"])
        if (d["domain"] == "starlink") starlink = &d;
    ASSERT_TRUE(starlink) << js.out;
    // The same pairs as the text block.
    json::Value want = json::Value::array();
    std::istringstream golden{std::string(kStatusGolden)};
    for (std::string line; std::getline(golden, line);) {
        const size_t colon = line.find(": ");
        want.push_back(json::Value::array({line.substr(4, colon - 4), line.substr(colon + 2)}));
    }
    EXPECT_EQ((*starlink)["latest"], want);
    EXPECT_EQ(dish.calls().size(), calls_before);
}

TEST(StarlinkDaemon, UnusableAddressRunsPlaceholderMode) {
    test::TempDir dir;
    const std::string kPlaceholderRows = "SELECT COUNT(*) FROM metrics_starlink WHERE software_version = "
                                         "'2026.06.0-placeholder' AND hardware_version = 'rev3_placeholder'";
    // Until a second pass has stored its placeholder row: a warning made
    // on each pass would have come twice by then.
    auto run = run_daemon(dir, "http://dish here:9200", [&] {
        auto store = open_encrypted_store_read_only(dir / "data" / "collector.db", test::kFixtureDekHex);
        return store.ok() && count(*store, kPlaceholderRows) >= 2;
    });
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    size_t warnings = 0;
    for (const auto& l : run.lines)
        if (l["message"] == "invalid dish address \u2014 Starlink polling disabled") {
            ++warnings;
            EXPECT_EQ(l["level"], "WARN");
            EXPECT_EQ(l["target"], "qx_source::starlink");
            EXPECT_EQ(l["addr"], "http://dish here:9200");
        }
    EXPECT_EQ(warnings, 1u) << run.result.err;
    auto store = open_encrypted_store(dir / "data" / "collector.db", test::kFixtureDekHex);
    ASSERT_TRUE(store.ok());
    EXPECT_GE(count(*store, kPlaceholderRows), 2);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM starlink_ring"), 0);
}

}  // namespace
}  // namespace qx::collector
