/*
 * Reads the default routes by running `ip -j route show default`, parses its JSON into
 * DefaultRoute entries with one entry per multipath next hop, and sums them up as a
 * DefaultRouteProbe. The probe holds the first route's gateway and interface, the route count,
 * whether any default route is on a VPN interface, and, when one is, the physical uplink to bind
 * to. Interfaces are judged by name prefixes alone. The probe-failure and unrecognised-uplink
 * warnings are each logged once per process through SaidOnce.
 */
#include "source/network/failover.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log/log.hpp"
#include "core/log/said_once.hpp"
#include "core/text.hpp"
#include "source/network/command.hpp"

namespace qx {

namespace {

log::SaidOnce route_probe_warned;

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// A non-object yields an empty route; a missing or non-string "dev" or "gateway" stays empty.
DefaultRoute route_of(const json::Value& v) {
    DefaultRoute r;
    if (!v.is_object()) return r;
    if (auto it = v.find("dev"); it != v.end() && it->is_string()) r.interface = it->get<std::string>();
    if (auto it = v.find("gateway"); it != v.end() && it->is_string()) r.gateway = it->get<std::string>();
    return r;
}

}  // namespace

bool is_vpn_interface(std::string_view name) {
    return starts_with_any(name, {"utun", "tun", "tap", "wg", "ppp", "ipsec", "gpd", "nordlynx", "tailscale", "proton"});
}

bool classify_interface(std::string_view name) {
    // Short names, VPN prefixes and virtual prefixes are rejected before the physical list is
    // consulted. "bridge0" and "docker0" fail, while "br-wan0" and "eth0" pass.
    if (name.size() < 2 || is_vpn_interface(name) ||
        starts_with_any(name, {"bridge", "docker", "veth", "vmnet", "virbr", "vnic", "ap"}))
        return false;
    return starts_with_any(name, {"en", "eth", "wlan", "wlp", "ww", "rmnet", "usb", "bond", "team", "vlan", "lagg",
                                  "wan", "br-wan", "br0", "vmbr"});
}

std::optional<std::string> connection_env(std::string_view name) {
    // The QX_CONNECTION_ name wins over QX_LINK_ when both are set.
    if (auto v = env_utf8(fmt::format("QX_CONNECTION_{}", name).c_str())) return v;
    return env_utf8(fmt::format("QX_LINK_{}", name).c_str());
}

UplinkChoice choose_uplink(std::span<const DefaultRoute> routes) {
    UplinkChoice choice;
    // Without a VPN default route, the choice stays empty and the override is not read.
    if (std::none_of(routes.begin(), routes.end(), [](const DefaultRoute& r) { return is_vpn_interface(r.interface); }))
        return choice;
    choice.vpn_active = true;
    if (auto override_name = connection_env("UPLINK_INTERFACE")) {
        // A blank or whitespace-only override is ignored, and detection runs instead.
        auto trimmed = text::trim(*override_name);
        if (!trimmed.empty()) {
            choice.uplink_interface = std::string(trimmed);
            return choice;
        }
    }
    const DefaultRoute* last_physical = nullptr;
    const DefaultRoute* last_with_gateway = nullptr;
    // The last match in route order wins, and one with a gateway is preferred. For wg0, eth0
    // without a gateway and wlan0 with one, wlan0 is chosen; if neither had a gateway, wlan0 would
    // still win as the last physical route.
    for (const auto& r : routes) {
        if (!classify_interface(r.interface)) continue;
        last_physical = &r;
        if (r.gateway) last_with_gateway = &r;
    }
    if (const DefaultRoute* chosen = last_with_gateway ? last_with_gateway : last_physical) {
        choice.uplink_interface = chosen->interface;
        return choice;
    }
    static log::SaidOnce warned;
    if (warned.first()) {
        std::string names;
        for (const auto& r : routes) {
            if (!names.empty()) names += ',';
            names += r.interface;
        }
        QX_WARN(kFailoverLogTarget,
                "VPN active but no default route matches a known uplink shape — set "
                "QX_CONNECTION_UPLINK_INTERFACE to name the physical WAN",
                {"event", "connection.uplink_unrecognised"}, {"routes", names});
    }
    return choice;
}

Result<std::vector<DefaultRoute>> parse_ip_routes(std::string_view json_text) {
    auto parsed = json::parse_strict(json_text);
    if (!parsed) return std::move(parsed).error().context("parsing `ip -j route` output");
    if (!parsed->is_array())
        return Error("the output is not a JSON array").context("parsing `ip -j route` output");
    std::vector<DefaultRoute> routes;
    // An element with a "nexthops" array contributes one route per hop, taken from each hop's own
    // dev and gateway; the element's top-level fields are not read.
    for (const auto& element : *parsed) {
        if (element.is_object()) {
            if (auto hops = element.find("nexthops"); hops != element.end() && hops->is_array()) {
                for (const auto& hop : *hops) routes.push_back(route_of(hop));
                continue;
            }
        }
        routes.push_back(route_of(element));
    }
    return routes;
}

DefaultRouteProbe probe_from_routes(std::span<const DefaultRoute> routes) {
    DefaultRouteProbe probe;
    if (!routes.empty()) {
        // The first route as ip lists it.
        probe.gateway = routes.front().gateway;
        probe.interface = routes.front().interface;
    }
    auto uplink = choose_uplink(routes);
    probe.vpn_active = uplink.vpn_active;
    probe.uplink_interface = std::move(uplink.uplink_interface);
    probe.default_routes = routes.size();
    return probe;
}

DefaultRouteProbe probe_default_routes(std::stop_token stop) {
    static const std::vector<std::string> kArgs = {"-j", "route", "show", "default"};
    auto routes = [&]() -> Result<std::vector<DefaultRoute>> {
        // Default time and output limits, with the caller's stop token.
        auto out = run_command("ip", kArgs, CommandLimits{.stop = stop});
        if (!out) return std::move(out).error();
        return parse_ip_routes(*out);
    }();
    if (!routes) {
        // No warning when the failure came from a stop request.
        if (!stop.stop_requested() && route_probe_warned.first())
            QX_WARN(kFailoverLogTarget,
                    "Default-route probe cannot run — multi-WAN/failover detection is blind. Install iproute2 "
                    "(Linux) and run Docker collectors with --network host.",
                    {"event", "failover.route_probe_unavailable"}, {"error", routes.error().message()});
        // An empty probe: no routes, no VPN, and a count of 0.
        return {};
    }
    return probe_from_routes(*routes);
}

}  // namespace qx
