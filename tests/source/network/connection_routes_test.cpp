// The connection source over the real route probe: a fake `ip` for the VPN
// case, and the real `ip` in a network namespace for a silent target.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "source/network/connection_source.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/network_captures.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kT0 = 1'700'000'000'000;

TEST(ConnectionRoutes, VpnRouteWithUplinkOverrideBindsTheRequestsToIt) {
    test::FakeCommands fakes;
    // `ip -j route show default` gives a wg0 default without gateway above
    // two physical routes; `ip -j -4 addr show dev lo` gives lo's address.
    fakes.script("ip", std::string("case \"$*\" in\n"
                                   "  '-j route show default') cat <<'EOF'\n") +
                           std::string(test::captures::kIpRoutesVpn) +
                           "EOF\n;;\n"
                           "  '-j -4 addr show dev lo') echo '[{\"ifname\":\"lo\",\"addr_info\":[{\"family\":\"inet\","
                           "\"local\":\"127.0.0.1\",\"prefixlen\":8}]}]';;\n"
                           "  *) echo \"unexpected: $*\" >&2; exit 1;;\n"
                           "esac\n");
    test::EnvGuard env("QX_CONNECTION_UPLINK_INTERFACE", "lo");
    test::HttpPeer peer;
    peer.script("/ip", {200, "203.0.113.7\n"});
    peer.script("/asn/203.0.113.7", {200, R"({"org":"AS64500 Example Carrier"})"});
    ConnectionSourceOptions o;
    o.sweep = [] { return LinkSweep{true, 10, 0}; };
    o.ip_urls = std::vector<std::string>{peer.url("/ip")};
    o.asn_urls = std::vector<std::string>{peer.url("/asn/{ip}")};
    test::LogCapture log;
    ConnectionSource source(ConnectionSettings{}, o);
    auto rows = source.sample(SampleContext{"h", "me", kT0}).get();
    ASSERT_TRUE(rows) << rows.error().compact();
    ASSERT_EQ(rows->size(), 1u);
    auto fetching = log.with_message("link rung2: fetching public IP");
    ASSERT_EQ(fetching.size(), 1u);
    EXPECT_EQ(fetching[0].field("via_vpn"), "true");
    EXPECT_EQ(fetching[0].field("bound"), "true");
    auto decision = log.with_message("link rung1: local sweep");
    ASSERT_EQ(decision.size(), 1u);
    EXPECT_EQ(decision[0].field("fingerprint"), "-|wg0|true|lo|127.0.0.1|3");
    const auto& v = (*rows)[0].values;
    EXPECT_EQ(v[4], CellValue::Text("AS64500"));
    EXPECT_EQ(v[6], CellValue::Text("203.0.113.7"));
    EXPECT_EQ(v[7], CellValue::Int(1));
    EXPECT_EQ(v[8], CellValue::Text(""));
    EXPECT_EQ(v[9], CellValue::Text("wg0"));
    EXPECT_EQ(v[10], CellValue::Int(3));
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/ip", "/asn/203.0.113.7"}));
}

TEST(ConnectionRoutes, SilentAddressCostsOneDeadlineAndCountsAsLoss) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    auto r = test::run_in_netns([] {
        // 10.77.0.2 is on the veth's subnet but nobody holds it: the connect
        // waits for an ARP answer that never comes.
        if (!test::add_veth("qxv0", "10.77.0.1/24")) return 10;
        test::CountingListener open;
        std::vector<std::string> targets{"127.0.0.1:" + std::to_string(open.port()),
                                         "127.0.0.1:" + std::to_string(test::closed_loopback_port()),
                                         "10.77.0.2:443"};
        ConnectionSourceOptions o;
        o.sweep = [&] { return sweep_link_targets(targets); };
        o.probe_routes = [] { return DefaultRouteProbe{}; };
        ConnectionSettings settings;
        settings.asn_lookups_off = true;
        ConnectionSource source(settings, o);
        auto t0 = std::chrono::steady_clock::now();
        auto rows = source.sample(SampleContext{"h", "me", kT0}).get();
        auto took = std::chrono::steady_clock::now() - t0;
        if (!rows || rows->size() != 1) return 11;
        const auto& v = (*rows)[0].values;
        std::printf("took %lld ms, rtt %g, loss %g\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    *v[2].if_real(), *v[3].if_real());
        if (v[0] != CellValue::Int(1)) return 12;
        if (v[3] != CellValue::Real(66.7)) return 13;
        // The listener's connect time alone, not the silent address's 1.5 s;
        // one deadline, not three in turn (the rest is room for a loaded
        // machine).
        if (*v[2].if_real() > 500.0) return 14;
        if (took < 1400ms || took > 4000ms) return 15;
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace qx
