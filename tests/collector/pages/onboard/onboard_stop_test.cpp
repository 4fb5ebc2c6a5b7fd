// The onboard page's server stopping while clients keep sending requests
// its HTTP library refuses as it reads them (tests/support/refusal_load.hpp):
// the page's peer program stopped again and again, and the daemon moving
// its page to another address on the fleet's LocalStatus command, each
// stop beside twelve such clients. A stop must end the process cleanly or
// leave the daemon serving, never crash it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "proto/fleet.pb.h"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/refusal_load.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using StopClock = std::chrono::steady_clock;

constexpr size_t kLoadClients = 12;

// A count from the environment (for a longer run by hand), else `fallback`.
int rounds_from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

long long stop_ms(StopClock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits until the load has had `n` more answers than `from`.
bool load_answered(const test::RefusalLoad& load, uint64_t from, uint64_t n) {
    return test::eventually([&] { return load.answered() >= from + n; }, 10s);
}

TEST(OnboardStop, ThePeerExitsCleanlyAtEachStopWhileRequestsAreRefused) {
    const int rounds = rounds_from_env("QX_ONBOARD_STOP_ROUNDS", 12);
    test::RefusalLoad load(kLoadClients);
    int clean = 0;
    StopClock::duration slowest{};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("stop {} of {}", round + 1, rounds));
        test::SpawnOptions options;
        options.args = {"--bind=127.0.0.1"};
        options.stdin_terminal = true;
        test::Subprocess peer(QX_ONBOARD_PEER_EXE, options);
        ASSERT_TRUE(peer.wait_for_stdout("\n", 60s)) << peer.stdout_so_far();
        std::smatch m;
        const std::string line = peer.stdout_so_far();
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)\n)"))) << line;
        load.aim({static_cast<uint16_t>(std::stoi(m[1]))});
        // The stop comes while the library is refusing the clients' requests.
        ASSERT_TRUE(load_answered(load, load.answered(), 40)) << "the clients got no answers";
        const auto asked = StopClock::now();
        peer.signal(SIGTERM);
        const test::ProcessResult done = peer.wait(5s);
        const auto took = StopClock::now() - asked;
        load.aim({});
        slowest = std::max(slowest, took);
        EXPECT_FALSE(done.timed_out) << "still running 5 s after SIGTERM";
        EXPECT_EQ(done.term_signal, 0) << "ended by signal " << done.term_signal << "\n" << done.err;
        EXPECT_EQ(done.exit_code, 0) << done.err;
        if (done.exit_code == 0 && !done.timed_out) ++clean;
    }
    EXPECT_EQ(clean, rounds);
    std::printf("%d of %d stops clean under %zu refused clients (%llu requests); the slowest took %lld ms\n", clean,
                rounds, kLoadClients, static_cast<unsigned long long>(load.sent()), stop_ms(slowest));
}

// The onboard page's answer to GET /partial at 127.0.0.1:`port`, or -1
// when nothing answers.
int stop_test_partial(uint16_t port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(3, 0);
    auto r = cli.Get("/partial");
    return r ? r->status : -1;
}

// The outcome the daemon sent back for command `id`, waiting up to 15 s.
std::string stop_test_outcome(test::FakeFleetServer& fleet, const std::string& id) {
    auto outcome = [&](const std::vector<roriridiruri::v1::CollectorMessage>& got) -> std::string {
        for (const auto& g : got)
            if (g.has_command_result() && g.command_result().command_id() == id) return g.command_result().outcome();
        return {};
    };
    (void)fleet.wait_for([&](const auto& got) { return !outcome(got).empty(); }, 15s);
    return outcome(fleet.received());
}

TEST(OnboardStop, TheDaemonMovesItsPageOnLocalStatusWhileRequestsAreRefused) {
    const int moves = rounds_from_env("QX_ONBOARD_MOVE_ROUNDS", 20);
    test::TempDir dir;
    const auto data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::FakeFleetServer fleet(test::fixture_pki());
    const uint16_t ports[2] = {test::free_tcp_port(), test::free_tcp_port()};
    // The fleet's earlier setting, kept from a previous run; no local one.
    test::put_file(data / "local_status.json",
                   fmt::format(R"({{"enabled":true,"bind":"127.0.0.1:{}","site_name":"Camp"}})", ports[0]));
    test::put_file(dir / "collector.toml", "poll_interval_secs = 60\n");
    test::SpawnOptions o;
    o.args = {"--config", (dir / "collector.toml").string()};
    o.cwd = dir.path();
    o.env = test::loopback_daemon_env(data);
    o.env.erase("QX_LOCAL_STATUS");
    o.env["QX_STREAM_URL"] = fleet.url();
    o.env["QX_LOG"] = "info";
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(fleet.wait_for([](const auto& got) { return !got.empty() && got.front().has_hello(); }, 30s))
        << "no Hello from the daemon";
    ASSERT_TRUE(test::eventually([&] { return stop_test_partial(ports[0]) == 200; }, 15s));

    // How the daemon ended, for a failure: it is stopped when still running.
    auto fate = [&] {
        const test::ProcessResult r = daemon.wait(1s);
        return fmt::format("the daemon {} (signal {}, exit {})\n{}", r.timed_out ? "was still running" : "had ended",
                           r.term_signal, r.exit_code, r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0));
    };
    // The clients keep at the page's address until the page has moved:
    // each stop comes while they are refused there.
    test::RefusalLoad load(kLoadClients);
    load.aim({ports[0]});
    for (int move = 1; move <= moves; ++move) {
        SCOPED_TRACE(fmt::format("move {} of {}", move, moves));
        const uint16_t to = ports[move % 2];
        ASSERT_TRUE(load_answered(load, load.answered(), 40)) << "the clients got no answers";
        roriridiruri::v1::ServerMessage m;
        auto* c = m.mutable_server_command();
        c->set_command_id(fmt::format("move-{}", move));
        c->mutable_local_status()->set_enabled(true);
        c->mutable_local_status()->set_bind(fmt::format("127.0.0.1:{}", to));
        c->mutable_local_status()->set_site_name("Camp");
        fleet.send(m);
        ASSERT_EQ(stop_test_outcome(fleet, c->command_id()), "applied") << fate();
        ASSERT_TRUE(test::eventually([&] { return stop_test_partial(to) == 200; }, 10s))
            << "the page does not answer at its new address; " << fate();
        load.aim({to});
    }
    load.aim({});
    daemon.signal(SIGTERM);
    const test::ProcessResult done = daemon.wait(15s);
    EXPECT_EQ(done.term_signal, 0) << done.err;
    EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
}  // namespace qx::collector
