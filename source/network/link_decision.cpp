/*
 * Decides, for each sample, whether the link's public identity must be checked again, and finds
 * the bind interface's IPv4 address through the ip tool. decide_link_check builds a fingerprint of
 * the routing facts with link_fingerprint, compares it and the reachability with what the
 * ConnectionState kept from the previous call, and then writes both back, so each call is compared
 * only with the call before it. The due checks go through spacing_elapsed. The trigger names the
 * first reason found in a fixed order. lookup_interface_ipv4 runs the command and hands its output
 * to parse_ip_addr_json.
 */
#include "source/network/link_decision.hpp"

#include "core/json.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "source/network/command.hpp"

namespace qx {

std::optional<std::string> bind_interface_of(const DefaultRouteProbe& probe) {
    return probe.vpn_active ? probe.uplink_interface : probe.interface;
}

std::string link_fingerprint(const DefaultRouteProbe& probe, const std::optional<std::string>& ipv4) {
    auto field = [](const std::optional<std::string>& v) -> std::string_view {
        return v ? std::string_view(*v) : std::string_view("-");
    };
    return fmt::format("{}|{}|{}|{}|{}|{}", field(probe.gateway), field(probe.interface),
                       probe.vpn_active ? "true" : "false", field(probe.uplink_interface), field(ipv4),
                       probe.default_routes);
}

// Example: now 60000, then 30000, span 29500 gives a difference of 30000, which is at least 29500,
// so the spacing has elapsed.
bool spacing_elapsed(int64_t now, int64_t then, int64_t span_ms) {
    return now < then || sat_sub(now, then) >= span_ms;
}

LinkDecision decide_link_check(ConnectionState& state, const LinkSweep& sweep, const DefaultRouteProbe& probe,
                               const std::optional<std::string>& ipv4, int64_t now_ms) {
    LinkDecision d;
    d.reachable = sweep.reachable;
    d.fingerprint = link_fingerprint(probe, ipv4);
    // With no fingerprint stored yet, the first call always counts as changed.
    d.fp_changed = !state.last_fingerprint || *state.last_fingerprint != d.fingerprint;
    d.recovered = sweep.reachable && !state.last_reachable;
    // The request is cleared on the next line even when the spacing has not elapsed, so a request
    // that arrives too soon is dropped, not deferred.
    d.peer_edge = state.recheck_requested &&
                  (!state.last_peer_edge_ms ||
                   spacing_elapsed(now_ms, *state.last_peer_edge_ms, kLinkRecheckSpacingMs));
    state.recheck_requested = false;

    bool resolved = state.carrier && !state.carrier->asn.empty();
    // With asn_interval_ms at 300000, the backstop is due 299500 ms after carrier_checked_ms.
    d.backstop_due =
        resolved && spacing_elapsed(now_ms, state.carrier_checked_ms, state.asn_interval_ms - kLinkDueToleranceMs);
    d.carrier = state.carrier ? state.carrier->asn : std::string("-");

    // Without a resolved carrier, the retry comes every 29.5 s after the last check, or at once
    // when no check was ever made.
    bool retry_due = resolved ? d.backstop_due
                              : (!state.last_check_ms ||
                                 spacing_elapsed(now_ms, *state.last_check_ms,
                                                 kLinkRecheckSpacingMs - kLinkDueToleranceMs));
    // An unreachable link, or identity lookups turned off, blocks the check whatever the other
    // reasons say.
    bool may_check = sweep.reachable && !state.asn_lookups_off;
    d.check = may_check && (d.fp_changed || d.recovered || d.peer_edge || retry_due);
    // The peer-edge time is stamped only when a check can actually run.
    if (may_check && d.peer_edge) state.last_peer_edge_ms = now_ms;

    // The trigger is a label for the log and the caller. The decision itself lies in check.
    if (!sweep.reachable) d.trigger = "unreachable";
    else if (state.asn_lookups_off) d.trigger = "identity-off";
    else if (d.fp_changed) d.trigger = "local-changed";
    else if (d.recovered) d.trigger = "recovered";
    else if (d.peer_edge) d.trigger = "peer-edge";
    else if (!resolved) d.trigger = "unresolved-retry";
    else if (d.backstop_due) d.trigger = "backstop";
    else d.trigger = "none";

    QX_DEBUG(kConnectionTarget, "link rung1: local sweep", {"reachable", d.reachable}, {"fp_changed", d.fp_changed},
             {"recovered", d.recovered}, {"peer_edge", d.peer_edge}, {"backstop_due", d.backstop_due},
             {"carrier", d.carrier}, {"fingerprint", d.fingerprint}, {"trigger", d.trigger},
             {"decision", d.check ? "CHECK" : "skip (reuse cached)"});

    // The state is written after the decision, so the next call compares against this sample.
    // last_check_ms moves only when a check is made.
    state.last_fingerprint = d.fingerprint;
    state.last_reachable = sweep.reachable;
    if (d.check) state.last_check_ms = now_ms;
    return d;
}

// Non-object links and entries are skipped. The first "inet" entry decides the result: if it has
// no string "local", nothing is returned and later entries are not tried.
std::optional<std::string> parse_ip_addr_json(std::string_view text) {
    auto parsed = json::parse_strict(text::trim(text));
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& link : *parsed) {
        if (!link.is_object()) continue;
        const json::Value* info = json::find(link, "addr_info");
        if (!info || !info->is_array()) continue;
        for (const auto& entry : *info) {
            if (!entry.is_object()) continue;
            const json::Value* family = json::find(entry, "family");
            if (!family || !family->is_string() || family->get_ref<const std::string&>() != "inet") continue;
            const json::Value* local = json::find(entry, "local");
            if (local && local->is_string()) return local->get<std::string>();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> lookup_interface_ipv4(const std::string& interface) {
    const std::string args[] = {"-j", "-4", "addr", "show", "dev", interface};
    auto out = run_command("ip", args);
    if (!out) return std::nullopt;
    return parse_ip_addr_json(*out);
}

}  // namespace qx
