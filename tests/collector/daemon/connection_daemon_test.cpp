// The built daemon with the connection source alone, inside a network
// namespace: reachability targets, the public-IP and carrier endpoints on a
// local server, pages off and the stream at a closed port.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_peer.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

struct DaemonRun {
    test::TempDir dir;
    test::HttpPeer peer;
    std::map<std::string, std::string> env;
    std::unique_ptr<test::Subprocess> daemon;
};

// `legacy` gives the lists under their older QX_LINK_ names.
void start(DaemonRun& run, const std::string& targets, std::optional<std::string> interval, bool legacy) {
    const stdfs::path data = run.dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(run.dir / "collector.toml", "poll_interval_secs = 1\n");
    run.peer.script("/ip", {200, "203.0.113.7\n"});
    run.peer.script("/asn/203.0.113.7", {200, R"({"org":"AS64500 Example Carrier"})"});
    run.env = test::loopback_daemon_env(data);
    run.env["QX_SOURCES"] = "connection";
    const std::string prefix = legacy ? "QX_LINK_" : "QX_CONNECTION_";
    run.env[prefix + "TARGETS"] = targets;
    run.env[prefix + "IP_URLS"] = run.peer.url("/ip");
    run.env[prefix + "ASN_URLS"] = run.peer.url("/asn/{ip}");
    run.env["QX_LOG"] = "info,qx_source::connection=debug";
    run.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (interval) run.env["QX_CONNECTION_ASN_INTERVAL_SECS"] = *interval;
    test::SpawnOptions o;
    o.args = {"--config", (run.dir / "collector.toml").string()};
    o.cwd = run.dir.path();
    o.env = run.env;
    run.daemon = std::make_unique<test::Subprocess>(QX_COLLECTOR_EXE, o);
}

// Runs in the namespace; a non-zero result names the failed step, with
// details on standard output.
int daemon_in_namespace() {
    test::CountingListener open;
    const std::string targets = "127.0.0.1:" + std::to_string(open.port()) + ",127.0.0.1:" +
                                std::to_string(test::closed_loopback_port());
    DaemonRun plain, fast;
    start(plain, targets, std::nullopt, false);
    start(fast, targets, std::string("1"), true);
    // The second sample comes 30 s after the first.
    bool plain_second = plain.daemon->wait_for_stderr("\"trigger\":\"none\"", 50s);
    bool fast_second = fast.daemon->wait_for_stderr("\"trigger\":\"backstop\"", 10s);
    plain.daemon->signal(SIGTERM);
    fast.daemon->signal(SIGTERM);
    auto plain_end = plain.daemon->wait(15s);
    auto fast_end = fast.daemon->wait(15s);
    std::printf("plain log:\n%s\nfast log:\n%s\n", plain_end.err.c_str(), fast_end.err.c_str());
    if (!plain_second) return 10;
    if (!fast_second) return 11;
    if (plain_end.exit_code != 0 || fast_end.exit_code != 0) return 12;

    // The first sample checked: one address and one carrier request; the
    // second asked nothing.
    if (plain.peer.paths() != std::vector<std::string>{"/ip", "/asn/203.0.113.7"}) return 13;
    // With a 1 s backstop the second sample asks the address again, but not
    // the carrier (the address has not moved).
    if (fast.peer.paths() != std::vector<std::string>{"/ip", "/asn/203.0.113.7", "/ip"}) return 14;
    for (const auto& r : plain.peer.requests())
        if (r.user_agent != "qx-collector/link") return 15;

    test::SpawnOptions o;
    o.args = {"status"};
    o.env = plain.env;
    auto status = test::run_process(QX_COLLECTOR_EXE, o);
    std::printf("status:\n%s\n%s\n", status.out.c_str(), status.err.c_str());
    if (status.exit_code != 0) return 16;
    for (const char* want : {"    Loss: 50.0%\n", "    Carrier: AS64500\n", "    Carrier name: Example Carrier\n",
                             "    Public IP: 203.0.113.7\n", "    Default routes: 0\n"})
        if (status.out.find(want) == std::string::npos) {
            std::printf("missing: %s", want);
            return 17;
        }
    return 0;
}

TEST(ConnectionDaemon, StoresRowsAndChecksTheIdentityOnlyWhenDue) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    auto r = test::run_in_netns(daemon_in_namespace);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace qx::collector
