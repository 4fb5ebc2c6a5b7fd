// How the host reaches the internet: its default routes (from
// `ip -j route show default`), the primary gateway and interface, whether a
// VPN holds a default route, and which physical interface carries the
// traffic underneath. Also the reader of the QX_CONNECTION_ settings.
//
// Thread contract: every function may be called from several threads at
// once. probe_default_routes blocks its caller for at most the command's
// 5 s limit; each call owns its child process. The only shared state is the
// two once-per-process warnings. Results are the caller's.
//
// This is the Linux form of the probe; other systems' route tools are not
// part of this build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qx {

inline constexpr std::string_view kFailoverLogTarget = "qx_source::failover";

// One default route as the system reports it.
struct DefaultRoute {
    std::string interface;                // empty when the route names none
    std::optional<std::string> gateway;   // absent when the route has no next hop
    bool operator==(const DefaultRoute&) const = default;
};

// The result of one probe. The default value is what a failed probe gives.
struct DefaultRouteProbe {
    std::optional<std::string> gateway;           // of the primary (first) default route
    std::optional<std::string> interface;         // of the primary default route
    std::optional<std::string> uplink_interface;  // the physical interface under an active VPN
    uint64_t default_routes = 0;
    bool vpn_active = false;
    bool operator==(const DefaultRouteProbe&) const = default;
};

struct UplinkChoice {
    bool vpn_active = false;
    std::optional<std::string> uplink_interface;
    bool operator==(const UplinkChoice&) const = default;
};

// Runs `ip -j route show default` and reads it. Never fails: a command that
// cannot run, fails or prints something other than a JSON array gives the
// empty probe, and the first such failure of the process logs the WARN
// event "failover.route_probe_unavailable". A stop request kills the
// command at once (the probe then fails).
DefaultRouteProbe probe_default_routes(std::stop_token stop = {});

// The routes of `ip -j route show default` output: one per array element,
// or one per next hop of an element with a "nexthops" array.
Result<std::vector<DefaultRoute>> parse_ip_routes(std::string_view json_text);

// The probe over routes already read: the first route is the primary one.
DefaultRouteProbe probe_from_routes(std::span<const DefaultRoute> routes);

// Whether a VPN holds a default route and, when one does, the physical
// uplink: QX_CONNECTION_UPLINK_INTERFACE when set and not blank, else the
// last physical route with a gateway, else the last physical route. No
// physical route logs "connection.uplink_unrecognised" once per process.
UplinkChoice choose_uplink(std::span<const DefaultRoute> routes);

// Name prefixes, compared as raw bytes, case-sensitively.
bool is_vpn_interface(std::string_view name);
// True for a physical uplink's name.
bool classify_interface(std::string_view name);

// QX_CONNECTION_<name>; when that is unset or not valid UTF-8, the legacy
// QX_LINK_<name> (or its absence).
std::optional<std::string> connection_env(std::string_view name);

}  // namespace qx
