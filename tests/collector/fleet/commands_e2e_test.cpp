// The fleet's commands end to end: the fake fleet server sends each command
// to the built daemon over the stream and reads its answer, and the test
// looks at the effect where the daemon shows it (the dish's calls, the
// status command, the onboard page, a TCP target of the reachability
// ladder). The log lines of the commands are checked in process, through a
// real session and the log capture. Every address is loopback or a closed
// local port; the ladder runs inside a network namespace.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/clock.hpp"
#include "collector/fleet/command_dispatch.hpp"
#include "collector/location/location.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/store/summary_store.hpp"
#include "source/network/ping_targets.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/nmea_lines.hpp"
#include "tests/support/dish_replies.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Messages = std::vector<pb::CollectorMessage>;
using Clock = std::chrono::steady_clock;

pb::ServerCommand command_with_id(std::string id) {
    pb::ServerCommand c;
    c.set_command_id(std::move(id));
    return c;
}

void send(test::FakeFleetServer& server, const pb::ServerCommand& c) {
    pb::ServerMessage m;
    *m.mutable_server_command() = c;
    server.send(m);
}

// The outcome of the CommandResult answering `id`, or "<no answer>".
std::string outcome_of(const Messages& got, const std::string& id) {
    for (const auto& g : got)
        if (g.has_command_result() && g.command_result().command_id() == id) return g.command_result().outcome();
    return "<no answer>";
}

// Sends the command and waits for its answer.
std::string ask(test::FakeFleetServer& server, const pb::ServerCommand& c, std::chrono::milliseconds timeout = 15s) {
    send(server, c);
    const std::string& id = c.command_id();
    (void)server.wait_for([&](const Messages& got) { return outcome_of(got, id) != "<no answer>"; }, timeout);
    return outcome_of(server.received(), id);
}

pb::ServerCommand live_mode(std::string id, uint32_t lease_secs) {
    auto c = command_with_id(std::move(id));
    c.mutable_live_mode()->set_lease_secs(lease_secs);
    return c;
}

pb::ServerCommand set_location(std::string id, const LocationSource& source) {
    auto c = command_with_id(std::move(id));
    c.mutable_set_location()->set_config_json(write_location_source(source));
    return c;
}

pb::ServerCommand set_ping_targets(std::string id, std::string spec) {
    auto c = command_with_id(std::move(id));
    c.mutable_set_ping_targets()->set_spec(std::move(spec));
    return c;
}

// The enrolled daemon of the fixture identity, its stream on a fake fleet
// server of this process.
struct DaemonUnderTest {
    explicit DaemonUnderTest(const stdfs::path& root) : root(root), data(root / "data") {
        test::write_identity_fixture(data);
        test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
        server = std::make_unique<test::FakeFleetServer>(test::fixture_pki());
        env = test::loopback_daemon_env(data);
        env["QX_STREAM_URL"] = server->url();
        env["QX_LOG"] = "info";
        env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    }
    ~DaemonUnderTest() {
        if (daemon) stop();
    }

    // Starts the daemon and waits for its Hello; false when none came.
    bool start(uint64_t poll_interval_secs) {
        test::put_file(root / "collector.toml", fmt::format("poll_interval_secs = {}\n", poll_interval_secs));
        test::SpawnOptions o;
        o.args = {"--config", (root / "collector.toml").string()};
        o.cwd = root;
        o.env = env;
        daemon = std::make_unique<test::Subprocess>(QX_COLLECTOR_EXE, o);
        return server->wait_for([](const Messages& got) { return !got.empty() && got.front().has_hello(); }, 30s);
    }

    test::ProcessResult stop() {
        daemon->signal(SIGTERM);
        auto r = daemon->wait(15s);
        daemon.reset();
        return r;
    }

    // Runs the status command every 250 ms until its output holds `want`;
    // the last output otherwise.
    std::string status_until(const std::string& want, std::chrono::milliseconds timeout) {
        test::SpawnOptions o;
        o.args = {"status", "--config", (root / "collector.toml").string()};
        o.env = env;
        const auto end = Clock::now() + timeout;
        std::string last;
        for (;;) {
            auto r = test::run_process(QX_COLLECTOR_EXE, o, 10s);
            last = r.out + r.err;
            if (r.exit_code == 0 && r.out.find(want) != std::string::npos) return r.out;
            if (Clock::now() >= end) return last;
            std::this_thread::sleep_for(250ms);
        }
    }

    // The newest dish row's location, "<status> <latitude> <longitude>" to
    // two places, read from the store beside the running daemon every 250
    // ms until it starts with `want` (status shows no position); the last
    // one read otherwise.
    std::string position_until(const std::string& want, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        std::string last;
        for (;;) {
            if (auto conn = open_encrypted_store_read_only(data / "collector.db", test::kFixtureDekHex)) {
                if (auto st = conn->prepare("SELECT printf('%s %.2f %.2f', location_status, latitude, longitude) "
                                            "FROM metrics_starlink ORDER BY timestamp DESC LIMIT 1")) {
                    auto more = st->step();
                    if (more && *more) last = std::string(st->column_text(0));
                }
            }
            if (last.starts_with(want)) return last;
            if (Clock::now() >= end) return last;
            std::this_thread::sleep_for(250ms);
        }
    }

    stdfs::path root;
    stdfs::path data;
    std::unique_ptr<test::FakeFleetServer> server;
    std::map<std::string, std::string> env;
    std::unique_ptr<test::Subprocess> daemon;
};

void script_dish(test::FakeDish& dish) {
    dish.script("get_status", test::FakeReply::of_json(test::dish_status_reply()));
    dish.script("get_location", test::FakeReply::of_json(test::dish_location_reply()));
    dish.script("get_history", test::FakeReply::of_json(test::dish_history_reply(100'000, 60, system_wall_clock().now_ms())));
}

// The times the dish was asked for its status: one per collection pass.
std::vector<Clock::time_point> status_calls(const test::FakeDish& dish) {
    std::vector<Clock::time_point> at;
    for (const auto& c : dish.calls())
        if (c.command == "get_status") at.push_back(c.at);
    return at;
}

// The period of each wait of the collection loop for its next pass, in the
// order the daemon logged them (at debug level for its collect target).
std::vector<int64_t> pass_waits(test::Subprocess& daemon) {
    std::vector<int64_t> periods;
    std::istringstream err(daemon.stderr_so_far());
    for (std::string line; std::getline(err, line);) {
        if (line.find("\"Waiting for the next collection pass\"") == std::string::npos) continue;
        if (auto v = json::parse_strict(line); v && v->value("message", "") == "Waiting for the next collection pass")
            periods.push_back(v->value("period_ms", int64_t{-1}));
    }
    return periods;
}

// ---- LiveMode ----

// A 60 s poll and a 2 s live period: a pass that comes long before the 60 s
// tick was woken by a lease, and one that comes before its turn in the live
// cadence was woken too. A slow machine only makes passes later, which no
// check below takes for a fault but the count of passes and the start of
// the last, and those leave seconds to spare.
TEST(CommandsEndToEnd, LiveModeWakesTheLoopOnceAndLaterLeasesOnlyExtend) {
    constexpr std::chrono::milliseconds kLivePeriod{2000};
    constexpr uint32_t kFirstLeaseSecs = 8;
    constexpr uint32_t kSecondLeaseSecs = 18;
    test::FakeDish dish;
    script_dish(dish);
    test::TempDir dir;
    DaemonUnderTest d(dir.path());
    d.env["QX_SOURCES"] = "starlink";
    d.env["QX_STARLINK_ADDR"] = dish.address();
    d.env["QX_LIVE_POLL_MS"] = "2000";
    d.env["QX_LOG"] = "info,qx_collector::collect=debug";
    ASSERT_TRUE(d.start(60));
    auto& server = *d.server;
    auto live_rows = [](const Messages& got) { return test::count_of(got, pb::CollectorMessage::kLiveHistory); };
    auto ms = [](Clock::duration t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t).count(); };
    ASSERT_TRUE(status_calls(dish).empty()) << "no pass before the first 60 s tick";

    // No lease runs: the lease wakes the loop at once, and the pass's rows
    // reach the server as LiveHistory. Without the wake-up the first pass
    // would wait for the 60 s tick.
    const auto t0 = Clock::now();
    send(server, live_mode("l1", kFirstLeaseSecs));
    ASSERT_TRUE(server.wait_for([&](const Messages& got) { return live_rows(got) >= 1; }, 20s))
        << "no live rows 20 s after the first lease: it did not wake the loop";
    const auto first_rows = Clock::now() - t0;
    ::testing::Test::RecordProperty("first_live_rows_ms", static_cast<int>(ms(first_rows)));
    for (const auto& m : server.received())
        if (m.has_live_history()) EXPECT_EQ(m.live_history().domain(), "starlink");

    // While it runs, a second lease only moves the end on: no wake-up. The
    // first lease's wake-up set the cadence: it came no sooner than t0, so
    // pass i is due at t0 + i live periods at the earliest. The second lease
    // is sent a quarter period after a pass began, while the loop waits for
    // the next one's turn; a pass that begins after it was sent and before
    // that turn was woken by it. A pass that began too late to leave such a
    // window is passed over for the next, while the first lease runs.
    size_t pass = 1;
    Clock::time_point turn;
    for (;; ++pass) {
        std::vector<Clock::time_point> calls;
        ASSERT_TRUE(test::eventually([&] { return (calls = status_calls(dish)).size() > pass; }, 20s))
            << "waited for pass " << pass << " of the first lease; passes seen: " << calls.size();
        std::this_thread::sleep_until(calls[pass] + kLivePeriod / 4);
        turn = t0 + (pass + 1) * kLivePeriod;
        const auto now = Clock::now();
        if (now + kLivePeriod / 4 < turn) break;
        if (now > t0 + std::chrono::seconds(kFirstLeaseSecs) - 2 * kLivePeriod) {
            std::cout << "note: every pass of the first lease came too late to leave a window before the next "
                         "one's turn; the second lease's wake-up could not be looked for\n";
            break;
        }
    }
    const auto sending = Clock::now();
    send(server, live_mode("l2", kSecondLeaseSecs));
    const auto t1 = Clock::now();
    ::testing::Test::RecordProperty("second_lease_window_ms", static_cast<int>(ms(turn - sending)));

    // The first lease ended no later than its length after the pass it woke;
    // a pass two live periods past that end was the second lease's.
    const auto first_end = status_calls(dish).front() + std::chrono::seconds(kFirstLeaseSecs);
    ASSERT_TRUE(test::eventually(
        [&] {
            auto calls = status_calls(dish);
            return !calls.empty() && calls.back() > first_end + 2 * kLivePeriod;
        },
        30s))
        << "no pass came two live periods after the first lease's end: the second lease did not extend it";

    // Past the second lease's end (and the one pass that may still begin
    // after it), the loop is back on its 60 s tick: three live periods pass
    // without one.
    std::vector<Clock::time_point> passes;
    ASSERT_TRUE(test::eventually(
        [&] {
            passes = status_calls(dish);
            return Clock::now() - passes.back() > 3 * kLivePeriod;
        },
        std::chrono::seconds(kSecondLeaseSecs) + 30s))
        << "the passes went on past the second lease; " << passes.size() << " so far, the last "
        << ms(Clock::now() - passes.back()) << " ms ago";
    // The first lease's wake-up, a pass at its cadence and one of the second
    // lease's, at least; how many more fit in the leases depends on how long
    // each pass takes on this machine (under load, several seconds).
    ASSERT_GE(passes.size(), 3u);
    EXPECT_LT(passes.front() - t0, 20s) << "the first lease woke the loop";
    for (size_t i = 0; i < passes.size(); ++i)
        EXPECT_FALSE(passes[i] > sending && passes[i] < turn)
            << "pass " << i << " began " << ms(passes[i] - sending)
            << " ms after the second lease was sent, before its turn: the second lease woke the loop";
    EXPECT_LT(passes.back(), t1 + std::chrono::seconds(kSecondLeaseSecs) + kLivePeriod + 3s)
        << "passes went on past the lease: the last began " << ms(passes.back() - t1)
        << " ms after the second lease was sent";
    // Every pass of the leases but the last ships live rows; the last
    // pass's may still be on their way.
    EXPECT_TRUE(test::eventually([&] { return live_rows(server.received()) >= passes.size() - 1; }, 20s))
        << live_rows(server.received()) << " live rows for " << passes.size() << " passes";

    // A sample that failed (a dish call past its time limit on a loaded
    // machine) leaves the source undue for a poll period: later passes do
    // not ask the dish, and the zero lease's pass would not show. Then the
    // lease waits for the next call, at the 60 s tick, and quiet again.
    auto failed_samples = [&] {
        const std::string err = d.daemon->stderr_so_far();
        size_t n = 0;
        for (size_t at = err.find("Source poll failed"); at != std::string::npos;
             at = err.find("Source poll failed", at + 1))
            ++n;
        return n;
    };
    for (size_t failed = 0; failed_samples() > failed;) {
        failed = failed_samples();
        std::cout << "note: " << failed << " dish samples failed; the zero lease waits for the next call\n";
        const size_t calls_before = status_calls(dish).size();
        ASSERT_TRUE(test::eventually([&] { return status_calls(dish).size() > calls_before; }, 90s))
            << "no dish call a poll period after a failed sample";
        ASSERT_TRUE(test::eventually(
            [&] {
                passes = status_calls(dish);
                return Clock::now() - passes.back() > 3 * kLivePeriod;
            },
            60s));
    }

    // A zero lease with none running: one pass at once, no live rows.
    const size_t waits = pass_waits(*d.daemon).size();
    const auto t2 = Clock::now();
    const int64_t t2_wall_ms = system_wall_clock().now_ms();
    send(server, live_mode("l3", 0));
    ASSERT_TRUE(test::eventually([&] { return status_calls(dish).size() > passes.size(); }, 20s))
        << "a zero lease did not wake the loop";
    EXPECT_GE(status_calls(dish).back(), t2);
    // Its pass done, the loop waits for the 60 s tick: a live cadence would
    // bring a second pass a live period on.
    std::vector<int64_t> periods;
    ASSERT_TRUE(test::eventually([&] { return (periods = pass_waits(*d.daemon)).size() > waits; }, 20s))
        << "the loop did not wait again after the zero lease's pass";
    EXPECT_EQ(periods[waits], 60'000) << "a zero lease wakes the loop once";
    EXPECT_EQ(status_calls(dish).size(), passes.size() + 1) << "a zero lease wakes the loop once";
    // Rows of the leases' passes may still arrive (a loaded machine ships
    // them late); none may be of the zero lease's pass. The leases' last
    // pass began three live periods before it was sent. A lease sent now
    // ships its rows the same way, after whatever the zero lease's pass
    // shipped. Sent in a later second than that pass, its first message
    // (the device's own history, which ends on a whole second, or its
    // pass's row) is the first to hold a row of that second or later: what
    // came before it is all the zero lease's pass may have shipped.
    const int64_t t3_wall_ms = (system_wall_clock().now_ms() / 1000 + 1) * 1000;
    ASSERT_TRUE(test::eventually([&] { return system_wall_clock().now_ms() >= t3_wall_ms; }));
    send(server, live_mode("l4", 1));
    auto first_of_l4 = [t3_wall_ms](const Messages& got) {
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].has_live_history())
                for (const auto& row : got[i].live_history().rows())
                    if (row.timestamp() >= t3_wall_ms) return i;
        return got.size();
    };
    ASSERT_TRUE(server.wait_for([&](const Messages& got) { return first_of_l4(got) < got.size(); }, 20s))
        << "no live rows of a lease sent after the zero lease's pass";
    const auto got = server.received();
    for (size_t i = 0; i < first_of_l4(got); ++i) {
        if (!got[i].has_live_history()) continue;
        for (const auto& row : got[i].live_history().rows())
            EXPECT_LT(row.timestamp(), t2_wall_ms - kLivePeriod.count())
                << "a live row sampled " << row.timestamp() - t2_wall_ms << " ms after the zero lease was sent";
    }
    for (const char* id : {"l1", "l2", "l3", "l4"}) EXPECT_EQ(outcome_of(got, id), "<no answer>") << id;

    auto r = d.stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- SpeedTest and Reboot ----

std::string speed_status(const std::string& status) {
    return R"({"getSpeedtestStatus":{"status":)" + status + "}}";
}

TEST(CommandsEndToEnd, SpeedTestAndRebootReachTheRouterAndTheDish) {
    test::FakeDish router;
    test::FakeDish dish;
    test::TempDir dir;
    DaemonUnderTest d(dir.path());
    d.env["QX_ROUTER_ADDR"] = router.address();
    // As the configuration gives it: the daemon resolves it as the dish
    // source would.
    d.env["QX_STARLINK_ADDR"] = fmt::format("127.0.0.1:{}", dish.port());
    ASSERT_TRUE(d.start(60));
    auto& server = *d.server;

    router.script("start_speedtest", test::FakeReply::of_json(R"({"startSpeedtest":{}})"));
    router.script("get_speedtest_status",
                  test::FakeReply::of_json(speed_status(
                      R"({"down":{"throughputsMbps":[12.34,98.76,50]},"up":{"throughputsMbps":[5.55]}})")));
    router.script("get_status", test::FakeReply::of_json("{}"));
    dish.script("reboot", test::FakeReply::of_json(R"({"reboot":{}})"));

    auto st = command_with_id("s1");
    st.mutable_speed_test();
    EXPECT_EQ(ask(server, st, 20s), "down 98.8 Mbps, up 5.5 Mbps");
    router.script("get_speedtest_status", test::FakeReply::of_json(speed_status(
                                              R"({"running":true,"down":{"err":"SPEEDTEST_ERROR_OFFLINE"}})")));
    st.set_command_id("s2");
    EXPECT_EQ(ask(server, st, 20s), "the router reported: SPEEDTEST_ERROR_OFFLINE");

    auto rb = command_with_id("r1");
    rb.mutable_reboot();
    EXPECT_EQ(ask(server, rb), "reboot accepted \u2014 behind a router, so the site network stays up");
    dish.script("reboot", test::FakeReply::dropping());
    rb.set_command_id("r2");
    EXPECT_EQ(ask(server, rb), "reboot sent, no confirmation \u2014 behind a router, so the site network stays up");
    router.stop();
    dish.script("reboot", test::FakeReply::of_json(R"({"reboot":{}})"));
    rb.set_command_id("r3");
    EXPECT_EQ(ask(server, rb),
              "reboot accepted \u2014 no router: this terminal is the network, and the site is unreachable until it "
              "returns");

    size_t starts = 0, reboots = 0;
    for (const auto& c : router.calls()) starts += c.command == "start_speedtest";
    for (const auto& c : dish.calls()) reboots += c.command == "reboot";
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(reboots, 3u);
    auto r = d.stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- LocalStatus ----

// The onboard page's answer to GET /partial at `host`:`port`, or -1 when nothing
// answers.
int page_status(const std::string& host, uint16_t port) {
    httplib::Client cli(host, port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(3, 0);
    auto r = cli.Get("/partial");
    return r ? r->status : -1;
}

TEST(CommandsEndToEnd, LocalStatusMovesTheOnboardPageToItsNewBind) {
    test::TempDir dir;
    DaemonUnderTest d(dir.path());
    const uint16_t old_port = test::free_tcp_port();
    const uint16_t new_port = test::free_tcp_port();
    // The fleet's earlier setting, kept from a previous run; no local one.
    d.env.erase("QX_LOCAL_STATUS");
    test::put_file(d.data / "local_status.json",
                   fmt::format(R"({{"enabled":true,"bind":"127.0.0.1:{}","site_name":"Old"}})", old_port));
    ASSERT_TRUE(d.start(60));
    ASSERT_TRUE(test::eventually([&] { return page_status("127.0.0.1", old_port) == 200; }, 15s));

    auto on = command_with_id("ls1");
    on.mutable_local_status()->set_enabled(true);
    on.mutable_local_status()->set_bind(fmt::format("127.0.0.2:{}", new_port));
    on.mutable_local_status()->set_site_name("Camp");
    EXPECT_EQ(ask(*d.server, on), "applied");
    EXPECT_TRUE(test::eventually([&] { return page_status("127.0.0.2", new_port) == 200; }, 10s));
    EXPECT_TRUE(test::eventually([&] { return page_status("127.0.0.1", old_port) == -1; }, 10s))
        << "the old bind still answers";
    auto stored = fs::read_file(d.data / "local_status.json");
    ASSERT_TRUE(stored.ok());
    EXPECT_NE(stored->find(fmt::format("\"127.0.0.2:{}\"", new_port)), std::string::npos) << *stored;

    auto off = command_with_id("ls2");
    off.mutable_local_status()->set_enabled(false);
    EXPECT_EQ(ask(*d.server, off), "applied \u2014 page off");
    EXPECT_TRUE(test::eventually([&] { return page_status("127.0.0.2", new_port) == -1; }, 10s));
    auto r = d.stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- SetLocation ----

TEST(CommandsEndToEnd, SetLocationKeepsSwitchesAndStopsTheGpsReader) {
    test::FakeDish dish;
    script_dish(dish);
    test::TcpListener first;   // the configured receiver
    test::TcpListener second;  // the one the fleet pushes later
    test::TempDir dir;
    DaemonUnderTest d(dir.path());
    d.env["QX_SOURCES"] = "starlink";
    d.env["QX_STARLINK_ADDR"] = dish.address();
    d.env["QX_LOCATION_SOURCE"] = "nmea_tcp";
    d.env["QX_LOCATION_HOST"] = "127.0.0.1";
    d.env["QX_LOCATION_PORT"] = std::to_string(first.port());
    ASSERT_TRUE(d.start(1));
    auto& server = *d.server;
    const LocationSource configured = location::NmeaTcp{"127.0.0.1", first.port()};

    // The configured reader: its fixes reach the dish rows.
    auto conn = first.accept(15s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(test::send_all(conn.get(), test::rmc_line()));
    std::string out = d.position_until("ok 48.12 11.52", 20s);
    EXPECT_EQ(out, "ok 48.12 11.52");

    // The same source pushed: the reader and its connection stay.
    EXPECT_EQ(ask(server, set_location("s1", configured)), "applied");
    EXPECT_FALSE(test::wait_peer_closed(conn.get(), 1500ms)) << "the running reader was stopped";
    EXPECT_FALSE(first.accept(500ms)) << "a second reader connected";

    // The dish: the reader stops and the rows carry the dish's own fix.
    EXPECT_EQ(ask(server, set_location("s2", location::Dish{})), "applied");
    EXPECT_TRUE(test::wait_peer_closed(conn.get(), 5s)) << "the reader still runs";
    out = d.position_until("ok 51.48 ", 20s);
    EXPECT_TRUE(out.starts_with("ok 51.48 ")) << out;
    EXPECT_TRUE(std::filesystem::exists(d.data / "location.json"));

    // Another receiver: until it speaks, no fix (the first reader's fix went
    // with the emptied slot); then its fixes flow.
    EXPECT_EQ(ask(server, set_location("s3", location::NmeaTcp{"127.0.0.1", second.port()})), "applied");
    auto conn2 = second.accept(10s);
    ASSERT_TRUE(conn2);
    out = d.status_until("    Location: no_fix\n", 20s);
    EXPECT_NE(out.find("    Location: no_fix\n"), std::string::npos) << out;
    ASSERT_TRUE(test::send_all(conn2.get(), test::rmc_line("1000.000", "02000.000")));
    out = d.position_until("ok 10.00 20.00", 20s);
    EXPECT_EQ(out, "ok 10.00 20.00");

    auto r = d.stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- SetPingTargets ----

// In a network namespace, so that the ladder's gateway and defaults reach
// nothing: the daemon's configured target is a closed local port, the
// fleet's override a listener; the ladder that follows the command connects
// to the listener. Everything, the fleet server included, runs in the child.
TEST(CommandsEndToEnd, SetPingTargetsReachesTheNextLadderAndItsFile) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    test::TempDir dir;
    auto r = test::run_in_netns([&] {
        test::ClosedPort closed;
        test::TcpListener target;
        DaemonUnderTest d(dir.path());
        d.env["QX_SOURCES"] = "ping";
        d.env["QX_PING_TARGETS"] = fmt::format("only:tcp://127.0.0.1:{}=configured", closed.port());
        // The first ladder starts with the first pass, 5 s after start-up.
        if (!d.start(5)) return 10;
        auto& server = *d.server;
        const std::string spec = fmt::format("  only: tcp://127.0.0.1:{}=fleet \n", target.port());
        if (auto o = ask(server, set_ping_targets("p1", spec)); o != "applied") {
            std::cerr << "p1: " << o << "\n";
            return 11;
        }
        auto file = fs::read_file(d.data / "ping-targets.txt");
        if (!file.ok() || *file != fmt::format("only: tcp://127.0.0.1:{}=fleet", target.port())) return 12;
        // The first ladder, or the one a minute later when the command came
        // after the first had started.
        if (!target.accept(75s)) {
            std::cerr << d.stop().err;
            return 13;
        }
        if (auto o = ask(server, set_ping_targets("p2", "   ")); o != "applied") {
            std::cerr << "p2: " << o << "\n";
            return 14;
        }
        if (stdfs::exists(d.data / "ping-targets.txt")) return 15;
        if (auto o = ask(server, set_ping_targets("p3", "")); o != "applied (not persisted)") {
            std::cerr << "p3: " << o << "\n";
            return 16;
        }
        auto done = d.stop();
        if (done.exit_code != 0) {
            std::cerr << done.err;
            return 17;
        }
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- The log lines ----

// Each command through a real session: the dispatch's own log line, as
// operators look for it, and none of them for the commands whose handler
// logs for itself.
TEST(CommandsEndToEnd, EachCommandLeavesItsLogLine) {
    const test::TestPki& pki = test::fixture_pki();
    test::TempDir dir;
    auto state = test::enrolled_state(dir.path());
    ASSERT_FALSE(::testing::Test::HasFailure());
    state->config.starlink_addr = "127.0.0.1:1";

    CommandHandlers handlers;
    handlers.speed_test = [] { return std::string("down 1.0 Mbps, up 2.0 Mbps"); };
    handlers.reboot = [](std::string_view) { return std::string("reboot accepted"); };
    handlers.update.path_units = {dir / "no-such.path"};
    std::promise<void> exited;
    handlers.decommission.delay = 100ms;
    handlers.decommission.exit = [&](int) { exited.set_value(); };
    FleetCommandDispatch dispatch(*state, handlers);
    Latch stop;
    StreamSessionOptions options;
    options.beat.stop = &stop;
    options.beat.period_secs = 5;
    options.dispatch = &dispatch;
    LinkStatus link;
    test::FakeFleetServer server(pki);
    test::LogCapture logs;
    auto session = std::async(std::launch::async, [&] {
        return run_stream_session(*state, server.url(), state->acked_cursor, state->summary_cursor, link, options);
    });
    ASSERT_TRUE(server.wait_for([](const Messages& got) { return !got.empty(); }));

    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Line {
        std::string message;
        Fields fields;  // checked among the event's fields
    };
    struct Case {
        const char* name;
        pb::ServerCommand command;
        std::vector<Line> lines;  // in order; none: the dispatch logs nothing
    };
    auto make = [](const char* id, auto set) {
        auto c = command_with_id(id);
        set(c);
        return c;
    };
    const std::vector<Case> cases{
        {"Renew", make("c3", [](auto& c) { c.mutable_renew(); }),
         {{"Renew command received \u2014 generating CSR", {}}}},
        {"CaBundle", make("c4", [](auto& c) { c.mutable_ca_bundle(); }), {}},
        {"RenewedCert", make("c5", [](auto& c) { c.mutable_renewed_cert()->set_cert_pem("not a certificate"); }),
         {{"Renewal certificate received \u2014 validating and applying", {}}}},
        {"LiveMode", live_mode("c6", 0), {}},
        {"LocalStatus", make("c7", [](auto& c) { c.mutable_local_status()->set_enabled(false); }), {}},
        {"SetLocation", set_location("c8", location::Dish{}), {}},
        {"SetPingTargets, nothing to remove", set_ping_targets("c9a", "  "),
         {{"Applied the fleet reachability targets",
           {{"event", "collector.ping_targets_applied"}, {"persisted", "false"}}}}},
        {"SetPingTargets", set_ping_targets("c9", "only: 127.0.0.9"),
         {{"Applied the fleet reachability targets",
           {{"event", "collector.ping_targets_applied"}, {"persisted", "true"}}}}},
        {"SpeedTest", make("c10", [](auto& c) { c.mutable_speed_test(); }),
         {{"Operator speed test starting", {{"event", "collector.speed_test_started"}}},
          {"Operator speed test finished",
           {{"event", "collector.speed_test_finished"}, {"detail", "down 1.0 Mbps, up 2.0 Mbps"}}}}},
        {"Reboot", make("c11", [](auto& c) { c.mutable_reboot(); }),
         {{"Operator reboot requested", {{"event", "collector.reboot_requested"}}}}},
        {"UpdateCollector", make("c12", [](auto& c) { c.mutable_update_collector()->set_version("1.4.0; rm -rf /"); }),
         {{"Update command received from fleet server",
           {{"event", "collector.update_command"},
            {"version", "1.4.0; rm -rf /"},
            {"outcome", "self-update-disabled"}}}}},
        {"Decommission", make("c2", [](auto& c) { c.mutable_decommission(); }),
         {{"Decommission command received from fleet server", {}}}},
    };
    // Every message of the table: a command whose row has none logs none of them.
    std::vector<std::string> dispatch_messages;
    for (const auto& c : cases)
        for (const auto& l : c.lines) dispatch_messages.push_back(l.message);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        send(server, c.command);
        // A marker command that the dispatch answers at once: when its answer
        // is in, the command before it is done.
        const std::string marker = std::string("after-") + c.command.command_id();
        send(server, make(marker.c_str(), [](auto& m) { m.mutable_local_status()->set_enabled(false); }));
        ASSERT_TRUE(server.wait_for([&](const Messages& got) { return outcome_of(got, marker) != "<no answer>"; }));
        std::vector<test::CapturedEvent> seen;
        for (const auto& e : logs.events())
            if (std::find(dispatch_messages.begin(), dispatch_messages.end(), e.message) != dispatch_messages.end())
                seen.push_back(e);
        ASSERT_EQ(seen.size(), c.lines.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].message, c.lines[i].message);
            EXPECT_EQ(seen[i].level, "INFO");
            EXPECT_EQ(seen[i].target, "qx_collector::stream");
            for (const auto& [name, value] : c.lines[i].fields) EXPECT_EQ(seen[i].field(name), value) << name;
        }
    }
    ASSERT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
    stop.raise();
    server.close();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    set_ping_targets_override("");
}

}  // namespace
}  // namespace qx::collector
