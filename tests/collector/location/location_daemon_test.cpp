// The built daemon end to end: the starlink source polling the fake dish,
// the site's location from gpsd (run by gpsfake on a loopback port), then
// from a fixed source pushed earlier and kept in location.json. The status
// command shows what the dish rows hold.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/dish_replies.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class LocationDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!stdfs::exists("/usr/bin/gpsfake") || !stdfs::exists("/usr/sbin/gpsd"))
            GTEST_SKIP() << "gpsfake or gpsd is not installed (Debian packages gpsd-clients and gpsd)";
        const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        dish_.script("get_status", test::FakeReply::of_json(test::dish_status_reply()));
        dish_.script("get_location", test::FakeReply::of_json(test::dish_location_reply()));
        dish_.script("get_history", test::FakeReply::of_json(test::dish_history_reply(100'000, 60, now_ms)));
        test::write_identity_fixture(data());
        test::put_file(data() / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
        test::put_file(dir_ / "collector.toml", "poll_interval_secs = 1\n");
    }

    stdfs::path data() const { return dir_ / "data"; }

    std::map<std::string, std::string> env() const {
        auto e = test::loopback_daemon_env(data());
        e["QX_SOURCES"] = "host,starlink";
        e["QX_STARLINK_ADDR"] = dish_.address();
        e["QX_LOCATION_SOURCE"] = "gpsd";
        e["QX_LOCATION_HOST"] = "127.0.0.1";
        e["QX_LOCATION_PORT"] = std::to_string(gpsd_port_);
        return e;
    }

    // Starts gpsfake replaying the recorded log and waits until its gpsd
    // listens, so the daemon's reader connects on its first try.
    std::unique_ptr<test::Subprocess> start_gpsfake() {
        gpsd_port_ = test::free_tcp_port();
        test::SpawnOptions o;
        o.args = {"-q", "-c", "0.1", "-P", std::to_string(gpsd_port_),
                  std::string(QX_SOURCE_DIR) + "/tests/collector/location/data/gpsfake.nmea"};
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                 {"TMPDIR", dir_.path().string()},
                 {"HOME", dir_.path().string()}};
        o.cwd = dir_.path();
        auto p = std::make_unique<test::Subprocess>("/usr/bin/gpsfake", o);
        const bool listening = test::eventually([&] { return bool(test::tcp_connect(gpsd_port_)); }, 20s);
        EXPECT_TRUE(listening) << "gpsd did not listen on port " << gpsd_port_;
        return p;
    }

    std::unique_ptr<test::Subprocess> start_daemon() {
        test::SpawnOptions o;
        o.args = {"--config", (dir_ / "collector.toml").string()};
        o.cwd = dir_.path();
        o.env = env();
        o.env["QX_LOG"] = "info";
        return std::make_unique<test::Subprocess>(QX_COLLECTOR_EXE, o);
    }

    // The newest dish row's location, "<status> <latitude> <longitude>" to
    // two places, read from the store beside the running daemon every 250
    // ms until it is `want` (status shows no position); the last one read
    // otherwise.
    std::string position_until(const std::string& want, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string last;
        for (;;) {
            if (auto conn = open_encrypted_store_read_only(data() / "collector.db", test::kFixtureDekHex)) {
                if (auto st = conn->prepare("SELECT printf('%s %.2f %.2f', location_status, latitude, longitude) "
                                            "FROM metrics_starlink ORDER BY timestamp DESC LIMIT 1")) {
                    auto more = st->step();
                    if (more && *more) last = std::string(st->column_text(0));
                }
            }
            if (last == want || std::chrono::steady_clock::now() >= end) return last;
            std::this_thread::sleep_for(250ms);
        }
    }

    static test::ProcessResult stop(test::Subprocess& daemon) {
        daemon.signal(SIGTERM);
        return daemon.wait(10s);
    }

    test::FakeDish dish_;
    test::TempDir dir_;
    uint16_t gpsd_port_ = 0;
};

TEST_F(LocationDaemon, DishRowsCarryTheGpsdFixThenThePushedFixedSource) {
    auto gpsfake = start_gpsfake();

    // gpsd: the receiver's fix at 48.1173 N, 11.516667 E, not the dish's own.
    const std::string kGpsd = "ok 48.12 11.52";
    {
        auto daemon = start_daemon();
        ASSERT_TRUE(daemon->wait_for_stderr("\"Collection loop started\"", 20s)) << daemon->wait(1s).err;
        const std::string out = position_until(kGpsd, 20s);
        auto run = stop(*daemon);
        EXPECT_EQ(out, kGpsd) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("\"External GPS reader started\""), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("\"gpsd connect failed\""), std::string::npos) << run.err;
    }

    // A fixed source pushed by the fleet and kept in location.json wins over
    // the configured gpsd; no reader runs.
    test::put_file(data() / "location.json", R"({"source":"fixed","lat":-33.8688,"lon":151.2093})");
    const std::string kPushed = "pushed -33.87 151.21";
    {
        auto daemon = start_daemon();
        ASSERT_TRUE(daemon->wait_for_stderr("\"Collection loop started\"", 20s)) << daemon->wait(1s).err;
        const std::string out = position_until(kPushed, 20s);
        auto run = stop(*daemon);
        EXPECT_EQ(out, kPushed) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("\"Loaded a persisted location override\""), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("\"External GPS reader started\""), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace qx::collector
