// Default routes: `ip -j` output to routes and probe, the uplink choice, the
// interface names, the settings reader, the once-warnings, a hung `ip`, and
// the real `ip` inside a network namespace.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source/network/failover.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/network_captures.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace cap = test::captures;

// A default route; a route without a gateway is the shape of the VPN routes in these tables.
DefaultRoute route(std::string dev, std::optional<std::string> gw = std::nullopt) {
    return DefaultRoute{std::move(dev), std::move(gw)};
}

struct IpCase {
    const char* name;
    std::string_view output;
    std::vector<DefaultRoute> routes;
    DefaultRouteProbe probe;
};

// Both override names are cleared so the environment cannot change the uplink that
// probe_from_routes picks. In the VPN case wg0 comes first, and eth8, the last physical route with
// a gateway, is the uplink. Multipath output yields one route per next hop, and the probe takes
// its gateway and interface from the first. Elements that are not objects, and members of the
// wrong type, still count as routes with an empty device.
TEST(ParseIpRoutes, OutputToRoutesAndProbe) {
    test::EnvGuard env({{"QX_CONNECTION_UPLINK_INTERFACE", nullptr}, {"QX_LINK_UPLINK_INTERFACE", nullptr}});
    const IpCase cases[] = {
        {"no default route", cap::kIpRoutesNone, {}, {}},
        {"one route", cap::kIpRoutesOne, {route("eth9", "10.99.0.1")},
         {.gateway = "10.99.0.1", .interface = "eth9", .default_routes = 1}},
        {"a VPN above two physical routes", cap::kIpRoutesVpn,
         {route("wg0"), route("eth9", "10.99.0.1"), route("eth8", "10.98.0.1")},
         {.gateway = std::nullopt, .interface = "wg0", .uplink_interface = "eth8", .default_routes = 3,
          .vpn_active = true}},
        {"multipath: one route per next hop", cap::kIpRoutesMultipath,
         {route("eth9", "10.99.0.1"), route("eth8", "10.98.0.1")},
         {.gateway = "10.99.0.1", .interface = "eth9", .default_routes = 2}},
        {"an empty nexthops array gives no route", R"([{"dst":"default","nexthops":[]}])", {}, {}},
        {"elements that are not objects, and members of the wrong type", R"([1,{"dev":5,"gateway":null},"x"])",
         {route(""), route(""), route("")}, {.gateway = std::nullopt, .interface = "", .default_routes = 3}},
    };
    for (const auto& c : cases) {
        auto routes = parse_ip_routes(c.output);
        ASSERT_TRUE(routes.ok()) << c.name << ": " << routes.error().compact();
        EXPECT_EQ(*routes, c.routes) << c.name;
        EXPECT_EQ(probe_from_routes(*routes), c.probe) << c.name;
    }
}

// Empty, blank, an object, a truncated array and plain-text route output all fail with the same
// message.
TEST(ParseIpRoutes, OutputThatIsNotAJsonArrayFails) {
    for (std::string_view text : {"", "  \n", "{}", "[", "default via 10.0.0.1 dev eth0"}) {
        auto r = parse_ip_routes(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), "parsing `ip -j route` output") << text;
    }
}

// want holds whether a VPN route was seen, and the uplink chosen, if any.
struct UplinkCase {
    const char* name;
    std::vector<DefaultRoute> routes;
    const char* override_value;  // QX_CONNECTION_UPLINK_INTERFACE, or null
    UplinkChoice want;
};

TEST(ChooseUplink, Table) {
    const UplinkCase cases[] = {
        {"no VPN: nothing chosen, the override not read", {route("eth0", "10.0.0.1")}, "en7", {false, std::nullopt}},
        {"VPN plus two physical, only the first with a gateway",
         {route("utun3"), route("en0", "192.168.1.1"), route("en1")}, nullptr, {true, "en0"}},
        {"VPN plus two physical, both with gateways",
         {route("utun3"), route("en0", "192.168.1.1"), route("en1", "10.0.0.1")}, nullptr, {true, "en1"}},
        {"physical routes without gateways: the last",
         {route("tun0"), route("eth0"), route("wlan0")}, nullptr, {true, "wlan0"}},
        {"the override, trimmed", {route("wg0"), route("eth0", "10.0.0.1")}, "  en7 ", {true, "en7"}},
        {"a blank override is ignored", {route("wg0"), route("eth0", "10.0.0.1")}, "   ", {true, "eth0"}},
    };
    for (const auto& c : cases) {
        // The guard restores both variables at the end of each iteration; the legacy name is
        // cleared so it cannot supply an override.
        test::EnvGuard env({{"QX_CONNECTION_UPLINK_INTERFACE", c.override_value}, {"QX_LINK_UPLINK_INTERFACE", nullptr}});
        EXPECT_EQ(choose_uplink(c.routes), c.want) << c.name;
    }
}

TEST(InterfaceNames, VpnAndPhysical) {
    struct Case {
        const char* name;
        bool vpn;
        bool physical;
    };
    // Matching is case-sensitive ("Utun0" is not a VPN), and names such as bridge100, veth1,
    // docker0 and "e" count as neither VPN nor physical.
    const Case cases[] = {
        {"utun3", true, false},   {"tun0", true, false},     {"wg0", true, false},    {"tailscale0", true, false},
        {"Utun0", false, false},  {"ap1", false, false},     {"apple0", false, false}, {"en0", false, true},
        {"eth0", false, true},    {"wwan0", false, true},    {"br0", false, true},     {"br-wan", false, true},
        {"bridge100", false, false}, {"veth1", false, false}, {"docker0", false, false}, {"e", false, false},
        {"", false, false},       {"lo", false, false},      {"enp3s0", false, true},  {"wlp2s0", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_vpn_interface(c.name), c.vpn) << c.name;
        EXPECT_EQ(classify_interface(c.name), c.physical) << c.name;
    }
}

// The QX_CONNECTION_ name wins when set, even when empty; the QX_LINK_ name is used only when the
// new one is unset. A value that is not UTF-8, with no legacy value, gives nullopt.
TEST(ConnectionEnv, TheLegacyNameWhenTheNewOneIsUnsetOrNotUtf8) {
    {
        test::EnvGuard env({{"QX_CONNECTION_TARGETS", "new"}, {"QX_LINK_TARGETS", "old"}});
        EXPECT_EQ(connection_env("TARGETS"), "new");
    }
    {
        test::EnvGuard env({{"QX_CONNECTION_TARGETS", nullptr}, {"QX_LINK_TARGETS", "old"}});
        EXPECT_EQ(connection_env("TARGETS"), "old");
    }
    {
        test::EnvGuard env({{"QX_CONNECTION_TARGETS", "\xff"}, {"QX_LINK_TARGETS", nullptr}});
        EXPECT_EQ(connection_env("TARGETS"), std::nullopt);
    }
    {
        test::EnvGuard env({{"QX_CONNECTION_TARGETS", ""}, {"QX_LINK_TARGETS", "old"}});
        EXPECT_EQ(connection_env("TARGETS"), "");
    }
}

TEST(ProbeDefaultRoutes, ReadsTheFakeIpAndCountsNextHops) {
    test::FakeCommands fakes;
    // The fake ip prints the multipath capture and records its arguments one per line, so the
    // exact argv can be checked below.
    fakes.records_args("ip", cap::kIpRoutesMultipath);
    auto probe = probe_default_routes();
    EXPECT_EQ(probe.gateway, "10.99.0.1");
    EXPECT_EQ(probe.interface, "eth9");
    EXPECT_EQ(probe.default_routes, 2u);
    EXPECT_EQ(fakes.recorded_args("ip"), "-j\nroute\nshow\ndefault\n");
}

// The hung ip is cut off by the probe's 5 s command limit, and the failure turns into the empty
// probe.
TEST(ProbeDefaultRoutes, AHungIpGivesTheEmptyProbeWithinTheLimit) {
    // In a child: the failure sets this process's once-flag.
    auto r = test::run_child([] {
        test::FakeCommands fakes;
        fakes.script("ip", "sleep 60");
        auto start = std::chrono::steady_clock::now();
        if (probe_default_routes() != DefaultRouteProbe{}) return 10;
        auto took = std::chrono::steady_clock::now() - start;
        return took >= 4900ms && took < 30s ? 0 : 11;  // the 5 s limit, not the 60 s sleep
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Each case runs in its own logged child process, so the once-flag starts clear; two probes per
// child must still leave exactly one warning, carrying that case's error text.
TEST(ProbeDefaultRoutes, FailuresGiveTheEmptyProbeAndWarnOncePerProcess) {
    struct Case {
        const char* name;
        const char* script;  // null: no ip at all
        const char* error;
    };
    const Case cases[] = {
        {"missing", nullptr, "spawning `ip -j route show default`"},
        {"failing", "echo 'Error: boom' >&2; exit 1", "`ip -j route show default` failed (exit status: 1): Error: boom"},
        {"not JSON", "echo", "parsing `ip -j route` output"},
    };
    for (const auto& c : cases) {
        auto run = test::run_logged([&] {
            test::FakeCommands fakes;
            if (c.script) fakes.script("ip", c.script);
            else ::setenv("PATH", fakes.dir().c_str(), 1);  // no ip anywhere
            bool empty = probe_default_routes() == DefaultRouteProbe{} && probe_default_routes() == DefaultRouteProbe{};
            return empty ? 0 : 1;
        });
        ASSERT_EQ(run.exit_code, 0) << c.name << run.err;
        auto lines = run.with_message(
            "Default-route probe cannot run — multi-WAN/failover detection is blind. Install iproute2 (Linux) and run "
            "Docker collectors with --network host.");
        ASSERT_EQ(lines.size(), 1u) << c.name << run.err;
        EXPECT_EQ(lines[0].value("level", ""), "WARN");
        EXPECT_EQ(lines[0].value("target", ""), "qx_source::failover");
        EXPECT_EQ(lines[0].value("event", ""), "failover.route_probe_unavailable");
        EXPECT_EQ(lines[0].value("error", ""), c.error) << c.name;
    }
}

// bridge100 has a gateway but is not a physical name, so with utun2 present nothing is chosen. The
// empty override is ignored as blank, and the warning lists the route devices joined by commas,
// only once over two calls.
TEST(ChooseUplink, NoPhysicalRouteWarnsOnceWithTheRouteNames) {
    auto run = test::run_logged(
        [] {
            std::vector<DefaultRoute> routes = {route("utun2"), route("bridge100", "10.0.0.1")};
            bool ok = choose_uplink(routes) == UplinkChoice{true, std::nullopt};
            ok = ok && choose_uplink(routes) == UplinkChoice{true, std::nullopt};
            return ok ? 0 : 1;
        },
        {{"QX_CONNECTION_UPLINK_INTERFACE", ""}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto lines = run.with_message(
        "VPN active but no default route matches a known uplink shape — set QX_CONNECTION_UPLINK_INTERFACE to name "
        "the physical WAN");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].value("event", ""), "connection.uplink_unrecognised");
    EXPECT_EQ(lines[0].value("routes", ""), "utun2,bridge100");
    EXPECT_EQ(lines[0].value("level", ""), "WARN");
}

// Runs the real ip from the system PATH inside a namespace; the override is blanked so the uplink
// comes from the routes alone.
TEST(ProbeDefaultRoutes, RealIpInANamespace) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    auto r = test::run_in_netns([] {
        if (probe_default_routes() != DefaultRouteProbe{}) return 10;  // lo alone: no default route
        if (!test::add_veth("eth9", "10.99.0.2/24") || !test::add_veth("eth8", "10.98.0.2/24")) return 11;
        // With one gateway route the probe reports it, a single default route and no VPN.
        if (!test::real_ip({"route", "add", "default", "via", "10.99.0.1", "dev", "eth9"})) return 12;
        auto one = probe_default_routes();
        if (one != DefaultRouteProbe{.gateway = "10.99.0.1", .interface = "eth9", .default_routes = 1}) return 13;
        // A WireGuard-like tun device takes the default route above both.
        if (!test::real_ip({"tuntap", "add", "dev", "wg0", "mode", "tun"}) || !test::real_ip({"link", "set", "wg0", "up"}))
            return 14;
        if (!test::real_ip({"route", "add", "default", "dev", "wg0", "metric", "10"}) ||
            !test::real_ip({"route", "add", "default", "via", "10.98.0.1", "dev", "eth8", "metric", "200"}))
            return 15;
        auto vpn = probe_default_routes();
        // Metric order: eth9 (0), wg0 (10), eth8 (200); the uplink is the last physical one.
        if (vpn != DefaultRouteProbe{.gateway = "10.99.0.1", .interface = "eth9", .uplink_interface = "eth8",
                                     .default_routes = 3, .vpn_active = true})
            return 16;
        return 0;
    }, {{"QX_CONNECTION_UPLINK_INTERFACE", ""}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace qx
