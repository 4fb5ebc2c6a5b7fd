// The built daemon with the ping source alone, end to end inside a network
// namespace: real iputils-ping against loopback and an address on a veth
// link, a TCP target listening inside the namespace, the stream at a closed
// port and the pages off. After its second sample the daemon has stored a
// row that `status` shows, and start-up made metrics_ping's tier tables.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(PingDaemon, StoresARowThatStatusShowsInANamespace) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    if (!test::find_program("ping")) GTEST_SKIP() << "iputils-ping is not installed";
    test::TempDir dir;
    const auto data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(dir / "collector.toml", "poll_interval_secs = 1\n");

    auto r = test::run_in_netns([&] {
        if (!test::add_veth("eth9", "198.51.100.7/24")) return 10;
        test::TcpListener listener(0, 16);
        const uint16_t port = listener.port();
        if (port == 0) return 11;
        test::SpawnOptions o;
        o.args = {"--config", (dir / "collector.toml").string()};
        o.cwd = dir.path();
        o.env = test::loopback_daemon_env(data);
        o.env["QX_SOURCES"] = "ping";
        o.env["QX_PING_TARGETS"] = fmt::format("only:127.0.0.1=lo,198.51.100.7=pub,tcp://127.0.0.1:{}=svc", port);
        o.env["QX_LOG"] = "info";
        o.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
        std::string daemon_log;
        {
            test::Subprocess daemon(QX_COLLECTOR_EXE, o);
            if (!daemon.wait_for_stderr("\"Collection loop started\"", 20s)) return 12;
            // The first sample starts the first ladder; the second, a minute
            // later, stores its row (the rest is room for a loaded machine).
            auto store = open_encrypted_store(data / "collector.db", test::kFixtureDekHex);
            if (!store.ok()) return 17;
            auto ping_rows = [&] {
                auto st = store->prepare("SELECT COUNT(*) FROM metrics_ping");
                if (!st) return int64_t{0};
                auto more = st->step();
                return more.ok() && *more ? st->column_int(0) : int64_t{0};
            };
            const auto until = std::chrono::steady_clock::now() + 100s;
            while (ping_rows() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(250ms);
            daemon.signal(SIGTERM);
            auto done = daemon.wait(15s);
            daemon_log = done.err;
            if (done.timed_out || done.exit_code != 0) {
                std::cerr << done.err;
                return 13;
            }
        }
        test::SpawnOptions s = o;
        s.args = {"status"};
        auto status = test::run_process(QX_COLLECTOR_EXE, s, 20s);
        for (const char* line : {"Reachable: 3", "Targets: 3", "Loss: 0.0%", "Reachability: healthy"})
            if (status.out.find(line) == std::string::npos) {
                std::cerr << status.out << status.err << daemon_log;
                return 14;
            }
        auto store = open_encrypted_store(data / "collector.db", test::kFixtureDekHex);
        if (!store.ok()) return 15;
        for (const char* t : {"metrics_ping", "metrics_ping_5min", "metrics_ping_hourly", "metrics_ping_daily"}) {
            auto exists = table_exists(*store, t);
            if (!exists.ok() || !*exists) return 16;
        }
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace qx
