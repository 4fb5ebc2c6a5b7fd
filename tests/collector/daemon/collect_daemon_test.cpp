// The collection loop inside the built daemon with the host source alone.
// Every address is loopback or a closed local port; the local pages are off.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/store/summary_store.hpp"
#include "source/host/host.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int64_t kDayMs = 86'400'000;

// An enrolled collector "c-test": identity files from the test PKI with the
// key sealed under the DEK in dek.key, and enrolled.json.
void enrol(const stdfs::path& data) {
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
}

int64_t count(StoreConnection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st || !*st->step()) return -1;
    return st->column_int(0);
}

TEST(CollectDaemon, StoresHostRowsAndLeavesUnacknowledgedRowsAlone) {
    struct Case {
        const char* poll_setting;
        bool warns;
    } cases[] = {{"poll_interval_secs = 1\n", false}, {"poll_interval_secs = 0\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll_setting);
        test::TempDir dir;
        const stdfs::path data = dir / "data";
        enrol(data);
        test::put_file(dir / "collector.toml", c.poll_setting);
        // Rows of an earlier run, old enough for the raw retention but never
        // acknowledged by the fleet.
        const int64_t started = system_wall_clock().now_ms();
        // Kept open: the test reads the daemon's rows through it as they come.
        auto seeded = open_encrypted_store(data / "collector.db", test::kFixtureDekHex);
        ASSERT_TRUE(seeded.ok()) << seeded.error().compact();
        {
            RawInsert insert(host_schema());
            for (int64_t k = 0; k < 10; ++k) {
                const int64_t t = started - 10 * kDayMs + k * 60'000;
                auto r = insert.run(*seeded, "c-test", test::plain_row(host_schema(), t));
                ASSERT_TRUE(r.ok()) << r.error().compact();
            }
        }
        const std::string fresh_rows = fmt::format(
            "SELECT COUNT(*) FROM host_metrics WHERE collector_id = 'c-test' AND timestamp >= {}", started);

        test::SpawnOptions o;
        o.args = {"--config", (dir / "collector.toml").string()};
        o.cwd = dir.path();
        o.env = test::loopback_daemon_env(data);
        o.env["QX_LOG"] = "info";
        const auto spawned = std::chrono::steady_clock::now();
        test::Subprocess daemon(QX_COLLECTOR_EXE, o);
        ASSERT_TRUE(daemon.wait_for_stderr("\"Collection loop started\"", 20s));
        // The first pass comes one second after the loop starts.
        EXPECT_TRUE(test::eventually([&] { return count(*seeded, fresh_rows) >= 1; }, 30s))
            << "no pass stored a row";
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        const auto ran = std::chrono::steady_clock::now() - spawned;
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        std::vector<json::Value> lines;
        std::istringstream in(r.err);
        for (std::string line; std::getline(in, line);)
            if (auto v = json::parse_strict(line)) lines.push_back(std::move(*v));
        const json::Value* loop_started = nullptr;
        size_t fallback_warnings = 0;
        for (const auto& l : lines) {
            if (l["message"] == "Collection loop started") loop_started = &l;
            if (l["level"] == "WARN" && l["target"] == "qx_collector::collect") ++fallback_warnings;
        }
        ASSERT_TRUE(loop_started) << r.err;
        EXPECT_EQ((*loop_started)["target"], "qx_collector::collect");
        EXPECT_EQ((*loop_started)["interval_secs"], 1);
        EXPECT_EQ((*loop_started)["domains"], "[\"host\"]");
        EXPECT_EQ((*loop_started)["raw_days"], 7);
        EXPECT_EQ(fallback_warnings, c.warns ? 1u : 0u) << r.err;

        const int64_t fresh = count(*seeded, fresh_rows);
        EXPECT_GE(fresh, 1);
        // A pass a second at most, however late the passes came: no more
        // than the whole seconds the daemon ran.
        EXPECT_LE(fresh, std::chrono::duration_cast<std::chrono::seconds>(ran).count());
        const auto earlier = fmt::format("SELECT COUNT(*) FROM host_metrics WHERE timestamp < {}", started);
        EXPECT_EQ(count(*seeded, earlier), 10);
    }
}

}  // namespace
}  // namespace qx::collector
