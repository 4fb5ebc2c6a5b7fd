/*
 * Tests the link reachability sweep. parse_link_targets turns the QX_CONNECTION_TARGETS setting
 * into host:port targets, and its log events are checked case by case. sweep_link_targets connects
 * to each target and reports reachable when any target connects, with loss as the share that
 * failed. The last test runs in a network namespace with a resolver that never answers. It shows
 * that a sweep costs at most one deadline and that a stuck name lookup is shared across sweeps
 * rather than started again.
 */
#include "source/network/link_sweep.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/http_peer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;

}  // namespace
}  // namespace qx

namespace qx {
namespace {

using namespace std::chrono_literals;

// An unset value means the variable is absent. invalid lists the warned entries in order.
// defaulted expects the fall-back-to-defaults warning, and override_list the comma-joined list
// logged when the setting takes effect.
struct TargetsCase {
    std::optional<std::string> value;
    std::vector<std::string> targets;
    std::vector<std::string> invalid;  // warned entries, in order
    bool defaulted = false;
    std::optional<std::string> override_list;
};

TEST(LinkTargets, SettingGivesListAndEvents) {
    const std::vector<std::string> defaults{"1.1.1.1:443", "8.8.8.8:443", "9.9.9.9:443"};
    // Entries are trimmed and empty ones are dropped without a warning. A port outside 0..65535,
    // an empty host or port, or no colon is warned and skipped. "h:+80" is kept while "h:+" is
    // not. When nothing usable is left, the defaults are used with one warning and no override
    // event.
    const TargetsCase cases[] = {
        {std::nullopt, defaults, {}, false, std::nullopt},
        {" a:1 , ,b:2 ", {"a:1", "b:2"}, {}, false, "a:1,b:2"},
        {"nocolon,:80,host:,h:70000,h:-1,h:+,h:+80", {"h:+80"}, {"nocolon", ":80", "host:", "h:70000", "h:-1", "h:+"},
         false, "h:+80"},
        {"[2001:db8::1]:443", {"[2001:db8::1]:443"}, {}, false, "[2001:db8::1]:443"},
        {",,,", defaults, {}, true, std::nullopt},
        {"   ", defaults, {}, true, std::nullopt},
        {"bad,127.0.0.1:9", {"127.0.0.1:9"}, {"bad"}, false, "127.0.0.1:9"},
        {"bad", defaults, {"bad"}, true, std::nullopt},
        {"h:0,h:65535", {"h:0", "h:65535"}, {}, false, "h:0,h:65535"},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        // Cleared per case, so event counts refer to this parse alone.
        log.clear();
        EXPECT_EQ(parse_link_targets(c.value), c.targets) << c.value.value_or("<unset>");
        std::vector<std::string> warned;
        for (const auto& e : log.with_message("QX_CONNECTION_TARGETS entry is not host:port — ignored")) {
            EXPECT_EQ(e.field("event"), "connection.target_invalid");
            warned.push_back(e.field("target"));
        }
        EXPECT_EQ(warned, c.invalid) << c.value.value_or("<unset>");
        auto defaulted = log.with_message("QX_CONNECTION_TARGETS left no usable targets — using the anycast defaults");
        EXPECT_EQ(defaulted.size(), c.defaulted ? 1u : 0u);
        auto overridden = log.with_message("Link reachability targets overridden");
        ASSERT_EQ(overridden.size(), c.override_list ? 1u : 0u);
        if (c.override_list) {
            EXPECT_EQ(overridden[0].field("event"), "connection.targets_override");
            EXPECT_EQ(overridden[0].field("targets"), *c.override_list);
        }
        // An unset variable yields the defaults silently: no warning and no override event.
        if (!c.value) EXPECT_TRUE(log.events().empty());
    }
}

// One listener and two closed ports, one of them IPv6 loopback: reachable, with 2 of 3 failed,
// i.e. 200/3 % loss.
TEST(LinkSweep, ListenerAndClosedPort) {
    test::CountingListener open;
    std::vector<std::string> targets{"127.0.0.1:" + std::to_string(open.port()),
                                     "127.0.0.1:" + std::to_string(test::closed_loopback_port()),
                                     "[::1]:" + std::to_string(test::closed_loopback_port())};
    auto s = sweep_link_targets(targets);
    EXPECT_TRUE(s.reachable);
    // Loopback connects quickly; 50 ms leaves room for a busy machine.
    EXPECT_LT(s.rtt_ms, 50.0);
    EXPECT_NEAR(s.loss_pct, 200.0 / 3.0, 1e-9);
}

// A target without a port counts as a failure like a refused connect.
TEST(LinkSweep, NothingConnects) {
    std::vector<std::string> targets{"127.0.0.1:" + std::to_string(test::closed_loopback_port()),
                                     "not-a-target"};
    auto s = sweep_link_targets(targets);
    EXPECT_FALSE(s.reachable);
    // Latency is 0 rather than undefined when nothing connected.
    EXPECT_EQ(s.rtt_ms, 0.0);
    EXPECT_EQ(s.loss_pct, 100.0);
    // An empty list reports 0 % loss, not 100 %.
    EXPECT_EQ(sweep_link_targets({}).loss_pct, 0.0);
}

TEST(LinkSweep, NameFromHostsFileConnects) {
    test::CountingListener open;
    // "localhost" goes through name resolution, expected to be answered from the hosts file.
    auto ms = probe_link_target("localhost:" + std::to_string(open.port()));
    ASSERT_TRUE(ms.has_value());
    EXPECT_LT(*ms, 1500u);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// Counts this process's threads by listing /proc/self/task; used to see whether abandoned lookups
// pile up.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A resolver that never answers: name lookups cannot be cancelled, so a
// sweep abandons them at its deadline, and later sweeps join the lookup
// still in flight for the same target instead of starting another.
TEST(LinkSweep, StuckResolverCostsOneDeadlineAndOneThreadPerTarget) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    test::TempDir dir;
    auto conf = dir / "resolv.conf";
    // Points the resolver at loopback with a 30 s timeout and one attempt, so each lookup waits
    // far longer than a sweep's deadline.
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    // Runs in a child inside a fresh network namespace; the return value becomes its exit code.
    auto r = test::run_in_netns([&] {
        // A private mount table, so the stand-in resolv.conf is seen here alone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return 125;
        // A bound UDP socket that never replies keeps queries waiting. With nothing bound,
        // loopback would refuse them at once and the lookup would fail fast.
        int dns = ::socket(AF_INET, SOCK_DGRAM, 0);  // takes queries, answers none
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 10;
        test::CountingListener open;
        // One reachable target and two names that never resolve, so every sweep should report 2 of
        // 3 lost.
        const std::vector<std::string> targets{"127.0.0.1:" + std::to_string(open.port()), "stuck-one.test:443",
                                               "stuck-two.test:443"};
        size_t before = thread_count();
        for (int i = 0; i < 3; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto s = sweep_link_targets(targets);
            auto took = std::chrono::steady_clock::now() - t0;
            std::printf("sweep %d: %lld ms, loss %g, threads %zu\n", i,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                        s.loss_pct, thread_count());
            if (!s.reachable || std::abs(s.loss_pct - 200.0 / 3.0) > 1e-9) return 11;
            // The sweep returns between 1.4 s and 4 s. It waits once for the deadline, not once
            // per stuck name, and not for the resolver's 30 s.
            if (took < 1400ms || took > 4000ms) return 12;  // one deadline, with room for a loaded machine
        }
        // Three sweeps over two stuck names add at most two threads, so later sweeps join the
        // lookups already in flight.
        if (thread_count() > before + 2) return 13;  // one stuck lookup per name, however many sweeps
        return 0;
    });
    // Any other exit code is a real result and is checked below.
    if (r.exited && r.exit_code == 125) GTEST_SKIP() << "a private mount namespace cannot be made here";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace qx
