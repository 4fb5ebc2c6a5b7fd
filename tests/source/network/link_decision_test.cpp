/*
 * Tests the link-check decision and its inputs. link_fingerprint joins probe fields with '|',
 * writing '-' for absent ones, and bind_interface_of picks the interface a check binds to.
 * decide_link_check is driven through scripted sequences in which each case's ConnectionState
 * carries over from step to step. A later step therefore sees the fingerprint, check time and
 * consumed request left by earlier ones. The log test pins the nine fields of the decision's debug
 * event, and parse_ip_addr_json is checked against a table of `ip -j addr` style replies.
 */
#include "source/network/link_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace qx {
namespace {

// Base wall time in ms; every step adds its offset, and a negative offset models the clock set
// back.
constexpr int64_t kDecisionT0 = 1'700'000'000'000;

// An ordinary home network: gateway, interface and one default route, with no VPN and no uplink.
DefaultRouteProbe home_probe() {
    DefaultRouteProbe p;
    p.gateway = "192.168.1.1";
    p.interface = "en0";
    p.default_routes = 1;
    return p;
}

// A sweep that reached a target and one that reached none, with full loss.
const LinkSweep kUp{true, 20, 0};
const LinkSweep kDown{false, 0, 100};

TEST(LinkFingerprint, FieldsInOrder) {
    // Field order is gateway, interface, vpn flag, uplink, local address, default-route count.
    EXPECT_EQ(link_fingerprint(home_probe(), std::string("192.168.1.20")), "192.168.1.1|en0|false|-|192.168.1.20|1");
    DefaultRouteProbe vpn;
    vpn.interface = "wg0";
    vpn.vpn_active = true;
    vpn.uplink_interface = "eth1";
    vpn.default_routes = 3;
    // With no gateway and no local address, both places read '-'.
    EXPECT_EQ(link_fingerprint(vpn, std::nullopt), "-|wg0|true|eth1|-|3");
    // An uplink interface wins over the probed interface; without one the probed interface is
    // used.
    EXPECT_EQ(bind_interface_of(vpn), "eth1");
    EXPECT_EQ(bind_interface_of(home_probe()), "en0");
}

// One sample of a scripted sequence and what the decision must say.
struct Step {
    // May be negative, as in the clock-back cases.
    int64_t at_ms;  // from kDecisionT0
    LinkSweep sweep;
    DefaultRouteProbe probe;
    // When set, the loop raises s.recheck_requested before deciding, as a peer would.
    bool recheck_request;
    std::string_view trigger;
    bool check;
    // Defaults to false, so most steps need not spell it out.
    bool peer_edge = false;
};

struct DecisionCase {
    const char* name;
    ConnectionState start;
    std::vector<Step> steps;
};

// A state whose carrier has an ASN and whose fingerprint equals home_probe() without a local
// address. Unchanged home samples therefore show no local change and fall to the timed triggers.
ConnectionState resolved(int64_t checked_ms) {
    ConnectionState s;
    s.carrier = CarrierInfo{"AS64500", "X", "203.0.113.7"};
    s.carrier_checked_ms = kDecisionT0 + checked_ms;
    s.last_fingerprint = link_fingerprint(home_probe(), std::nullopt);
    s.last_check_ms = kDecisionT0 + checked_ms;
    return s;
}

// Same as resolved(), but the empty ASN makes the decision retry every 30 s instead of waiting for
// the 300 s backstop.
ConnectionState unresolved(int64_t checked_ms) {
    ConnectionState s = resolved(checked_ms);
    s.carrier->asn.clear();
    return s;
}

// home_probe() with one field changed by f, so each case differs in exactly one fingerprint field.
DefaultRouteProbe with(std::function<void(DefaultRouteProbe&)> f) {
    auto p = home_probe();
    f(p);
    return p;
}

TEST(DecideLinkCheck, Cases) {
    const auto home = home_probe();
    ConnectionState off;
    off.asn_lookups_off = true;
    // Timings traced from the cases: the backstop is due at 300 s, and an unresolved carrier is
    // retried every 30 s. A sample up to half a second early counts as due (29.5 s checks, 29.4 s
    // does not). In "passes late then early", the check at 30,040 resets the spacing, and 59,990
    // is 29,950 later and still due. A second request 10 s after one that checked is consumed as
    // "none".
    const DecisionCase cases[] = {
        {"first sample", {}, {{0, kUp, home, false, "local-changed", true}}},
        {"down then recovered",
         {},
         {{0, kDown, home, false, "unreachable", false}, {30'000, kUp, home, false, "recovered", true}}},
        {"new gateway", resolved(0), {{1000, kUp, with([](auto& p) { p.gateway = "10.0.0.1"; }), false, "local-changed", true}}},
        {"other interface", resolved(0), {{1000, kUp, with([](auto& p) { p.interface = "eth1"; }), false, "local-changed", true}}},
        {"vpn up", resolved(0), {{1000, kUp, with([](auto& p) { p.vpn_active = true; }), false, "local-changed", true}}},
        {"uplink changed", resolved(0), {{1000, kUp, with([](auto& p) { p.uplink_interface = "eth2"; }), false, "local-changed", true}}},
        {"one more route", resolved(0), {{1000, kUp, with([](auto& p) { p.default_routes = 2; }), false, "local-changed", true}}},
        {"two requests 10 s apart",
         resolved(0),
         {{1000, kUp, home, true, "peer-edge", true, true}, {11'000, kUp, home, true, "none", false, false}}},
        {"request while down, then up",
         resolved(0),
         {{1000, kDown, home, true, "unreachable", false, true},
          {6000, kUp, home, true, "recovered", true, true}}},
        {"backstop 299 s", resolved(0), {{299'000, kUp, home, false, "none", false}}},
        {"backstop 300 s", resolved(0), {{300'000, kUp, home, false, "backstop", true}}},
        {"unresolved 20 s", unresolved(0), {{20'000, kUp, home, false, "unresolved-retry", false}}},
        {"unresolved 30 s", unresolved(0), {{30'000, kUp, home, false, "unresolved-retry", true}}},
        // A pass's wall time is read when it wakes: a sample a moment early
        // is due, one further off is not.
        {"unresolved 29.5 s", unresolved(0), {{29'500, kUp, home, false, "unresolved-retry", true}}},
        {"unresolved 29.4 s", unresolved(0), {{29'400, kUp, home, false, "unresolved-retry", false}}},
        {"unresolved, passes late then early",
         unresolved(0),
         {{30'040, kUp, home, false, "unresolved-retry", true},
          {59'990, kUp, home, false, "unresolved-retry", true},
          {90'000, kUp, home, false, "unresolved-retry", true}}},
        {"backstop 299.5 s", resolved(0), {{299'500, kUp, home, false, "backstop", true}}},
        {"identity off", off, {{0, kUp, home, false, "identity-off", false}, {1000, kUp, home, true, "identity-off", false, true}}},
        // The clock set back an hour: the spacings count as elapsed.
        {"backstop, clock back", resolved(0), {{-3'600'000, kUp, home, false, "backstop", true}}},
        {"unresolved, clock back", unresolved(0), {{-3'600'000, kUp, home, false, "unresolved-retry", true}}},
        {"peer edge, clock back",
         resolved(0),
         {{1000, kUp, home, true, "peer-edge", true, true}, {-3'600'000, kUp, home, true, "peer-edge", true, true}}},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        // Each case starts from a fresh copy; its steps then share that copy.
        ConnectionState s = c.start;
        for (const auto& step : c.steps) {
            // This only ever sets the flag; the check at the end of the step shows the decision
            // itself clears it.
            if (step.recheck_request) s.recheck_requested = true;
            // No local address is passed, matching the fingerprint stored by resolved().
            auto d = decide_link_check(s, step.sweep, step.probe, std::nullopt, kDecisionT0 + step.at_ms);
            EXPECT_EQ(d.trigger, step.trigger) << c.name << " at " << step.at_ms;
            EXPECT_EQ(d.check, step.check) << c.name << " at " << step.at_ms;
            EXPECT_EQ(d.peer_edge, step.peer_edge) << c.name << " at " << step.at_ms;
            EXPECT_FALSE(s.recheck_requested) << c.name;  // single use
            // A check stamps last_check_ms with the sample time. The next backstop or retry
            // spacing is measured from that stamp, which the "passes late then early" case relies
            // on.
            if (d.check) EXPECT_EQ(s.last_check_ms, kDecisionT0 + step.at_ms) << c.name;
        }
    }
    // A request consumed while the link is down leaves no peer-edge time.
    ConnectionState s = resolved(0);
    s.recheck_requested = true;
    // The link is down, so the request is used up without checking.
    decide_link_check(s, kDown, home, std::nullopt, kDecisionT0 + 1000);
    EXPECT_FALSE(s.last_peer_edge_ms);
    EXPECT_FALSE(off.last_check_ms);
}

// From an empty state, with a local address, the first sample is a local change and is checked. It
// emits exactly one DEBUG event whose fields come in a fixed order, with carrier "-" while none is
// known.
TEST(DecideLinkCheck, LogsNineFieldsInOrder) {
    test::LogCapture log;
    ConnectionState s;
    decide_link_check(s, kUp, home_probe(), std::string("192.168.1.20"), kDecisionT0);
    auto events = log.with_message("link rung1: local sweep");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "DEBUG");
    EXPECT_EQ(events[0].target, "qx_source::connection");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"reachable", "true"},
                                    {"fp_changed", "true"},
                                    {"recovered", "false"},
                                    {"peer_edge", "false"},
                                    {"backstop_due", "false"},
                                    {"carrier", "-"},
                                    {"fingerprint", "192.168.1.1|en0|false|-|192.168.1.20|1"},
                                    {"trigger", "local-changed"},
                                    {"decision", "CHECK"},
                                }));
    // The decision stores the fingerprint it computed, so the next identical sample sees no
    // change.
    EXPECT_EQ(s.last_fingerprint, "192.168.1.1|en0|false|-|192.168.1.20|1");
}

// The first inet entry decides: a missing or non-string "local" there gives nullopt rather than
// moving on to a later entry. inet6 entries, non-object elements and a non-array addr_info are
// passed over. A top level that is not an array gives nullopt.
TEST(ParseIpAddrJson, Table) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"([{"addr_info":[{"family":"inet","local":"10.0.0.5"}]}])", "10.0.0.5"},
        {R"( [{"addr_info":[{"family":"inet6","local":"fe80::1"}]},{"addr_info":[{"family":"inet","local":"10.0.0.6"}]}] )",
         "10.0.0.6"},
        {R"([{"addr_info":[{"family":"inet"},{"family":"inet","local":"10.0.0.7"}]}])", std::nullopt},
        {R"([{"addr_info":[{"family":"inet","local":7}]}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"addr_info":[]})", std::nullopt},
        {"", std::nullopt},
        {R"([1,{"addr_info":"x"},{"addr_info":[{"family":"inet","local":"10.0.0.8"}]}])", "10.0.0.8"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_ip_addr_json(text), want) << text;
}

}  // namespace
}  // namespace qx
