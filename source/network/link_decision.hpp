// The connection source's decision, on every sample, whether the public
// identity of the link must be checked now: the routing facts reduced to a
// fingerprint, compared with the previous sample's, plus the link's
// recovery, a peer's re-check request, an unresolved carrier's retry and
// the backstop interval. Also the bind interface's IPv4 address.
//
// Spacings compare wall-clock times; a time earlier than the one it is
// compared with (the clock was set back) counts as elapsed, so a clock
// step never silences the checks until it catches up. The due times that
// fall on the source's 30 s cadence (the unresolved carrier's retry and the
// backstop) count a sample up to kLinkDueToleranceMs early as due: a pass's
// time is read when it wakes, a moment late on one pass and on time on the
// next, and that must not put the check off by a whole interval.
//
// Thread contract: decide_link_check changes the state it is given, which
// belongs to one sample at a time; the other functions are pure or own
// their child process and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "source/network/connection_state.hpp"
#include "source/network/failover.hpp"
#include "source/network/link_sweep.hpp"

namespace qx {

inline constexpr int64_t kLinkRecheckSpacingMs = 30'000;
// Well below the source's interval: retries stay at least 29.5 s apart.
inline constexpr int64_t kLinkDueToleranceMs = 500;

struct LinkDecision {
    bool reachable = false;
    bool fp_changed = false;
    bool recovered = false;
    bool peer_edge = false;
    bool backstop_due = false;
    std::string carrier;      // the held carrier's asn, or "-" without a carrier
    std::string fingerprint;
    std::string_view trigger;  // "unreachable", "identity-off", "local-changed", ...
    bool check = false;        // CHECK, else "skip (reuse cached)"
};

// The interface whose public identity is checked: the uplink under a VPN,
// else the primary route's interface.
std::optional<std::string> bind_interface_of(const DefaultRouteProbe& probe);

// gateway|interface|vpn|uplink|ipv4|default_routes, absent fields as "-".
std::string link_fingerprint(const DefaultRouteProbe& probe, const std::optional<std::string>& ipv4);

// True when `span_ms` has passed from `then` to `now`, or `now` is earlier.
bool spacing_elapsed(int64_t now, int64_t then, int64_t span_ms);

// Decides, logs "link rung1: local sweep" at DEBUG and updates the state.
LinkDecision decide_link_check(ConnectionState& state, const LinkSweep& sweep, const DefaultRouteProbe& probe,
                               const std::optional<std::string>& ipv4, int64_t now_ms);

// The first "inet" address of `ip -j -4 addr show dev <iface>` output.
std::optional<std::string> parse_ip_addr_json(std::string_view text);

// The interface's IPv4 address through `ip -j -4 addr show dev <iface>`;
// any failure gives nothing.
std::optional<std::string> lookup_interface_ipv4(const std::string& interface);

}  // namespace qx
