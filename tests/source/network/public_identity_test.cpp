/*
 * Exercises how the collector learns its public address and carrier. Pure parsers are checked
 * first: trace bodies, carrier JSON, name cleaning, URL lists and IP literals. Then
 * fetch_public_ip and lookup_carrier run against a scripted local HttpPeer, whose recorded paths
 * show which URLs were asked and in what order. The IdentityPeer fixture builds one LinkClient and
 * points the three default endpoints at that peer. IdentityRungs adds a log capture and a
 * ConnectionState that carries from one run_identity_rungs call to the next, so a test can walk
 * through first lookup, reuse, address change and failure.
 */
#include "source/network/public_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/env_guard.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::HttpPeer;
using test::HttpScript;

// ---- Parsers ----

struct TraceCase {
    const char* body;
    std::optional<std::string> ip;
};

// A line counts only when it begins exactly with "ip=". Its trailing carriage return and blanks
// are trimmed, an empty value gives no address, and the first such line decides. The value is not
// checked as an address here.
TEST(ParseTraceIp, Table) {
    const TraceCase cases[] = {
        {"fl=1\nip=203.0.113.7\nts=1\n", "203.0.113.7"},
        {"ip=203.0.113.7\r\nts=1", "203.0.113.7"},  // the carriage return is trimmed
        {"ip=\nts=1\n", std::nullopt},               // empty: no address
        {"  ip=203.0.113.7\n", std::nullopt},        // indented lines do not match
        {"ip\nip=198.51.100.1", "198.51.100.1"},     // short lines are skipped
        {"ip=  \n", std::nullopt},
        {"", std::nullopt},
        {"h=x\nip=2001:db8::1\nip=203.0.113.9\n", "2001:db8::1"},  // the first ip= line decides
    };
    for (const auto& c : cases) EXPECT_EQ(parse_trace_ip(c.body), c.ip) << c.body;
}

// beyond_org chooses whether fields other than "org" may supply the carrier.
struct CarrierCase {
    const char* body;
    bool beyond_org;
    std::optional<std::pair<std::string, std::string>> carrier;
};

// An "org" value splits into an "AS" number and the trimmed rest. With beyond_org, an "as" value
// supplies the ASN, and the name comes from the text after its number, else from "isp". An
// "asn"/"name" pair is also read, and a name that is not a string gives an empty name. A lowercase
// "as" prefix is not an ASN. A body that is not a JSON object gives nothing.
TEST(CarrierFromJson, BodiesGiveAsnAndName) {
    using P = std::pair<std::string, std::string>;
    const CarrierCase cases[] = {
        {R"({"org":"AS64500 Example Carrier"})", false, P{"AS64500", "Example Carrier"}},
        {R"({"org":"  AS64500   Example Carrier Ltd  "})", true, P{"AS64500", "Example Carrier Ltd"}},
        {R"({"org":"AS64500"})", true, P{"AS64500", ""}},
        {R"({"org":"Example Carrier","as":"AS64500","isp":"Example ISP"})", true, P{"AS64500", "Example ISP"}},
        {R"({"org":"Example Carrier","as":"AS64500 Named","isp":"Example ISP"})", true, P{"AS64500", "Named"}},
        {R"({"org":"Example Carrier","as":"AS64500","isp":"Example ISP"})", false, std::nullopt},
        {R"({"asn":"64500","name":"Example"})", true, P{"64500", "Example"}},
        {R"({"asn":"AS64500","name":7})", true, P{"AS64500", ""}},
        {R"({"org":"as64500 lower"})", false, std::nullopt},
        {R"({"org":"as64500 lower","asn":"AS64501","name":"Next"})", true, P{"AS64501", "Next"}},
        // Carrier text is outside input: only "AS" and 1 to 10 digits is an ASN.
        {R"({"org":"AS12345678901 Too Long"})", true, std::nullopt},
        {R"({"asn":"AS64500; DROP TABLE x"})", true, std::nullopt},
        {R"({"asn":"12345678901"})", true, std::nullopt},
        {R"({"asn":""})", true, std::nullopt},
        {R"({})", true, std::nullopt},
        {R"([{"org":"AS64500 X"}])", true, std::nullopt},
        {R"("AS64500 X")", true, std::nullopt},
        {R"(42)", true, std::nullopt},
        {"<html>500</html>", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(carrier_from_json(c.body, c.beyond_org), c.carrier) << c.body;
}

TEST(CleanCarrierName, ControlsBecomeSpacesAndLengthIsCapped) {
    // ESC and the newline each become one space. The bytes that followed ESC stay, so "[31m"
    // survives as plain text.
    EXPECT_EQ(split_org_text("AS1 Evil\x1b[31mRed\nLine").second, "Evil [31mRed Line");
    std::string longname(200, 'x');
    // Names are capped at 128 bytes.
    EXPECT_EQ(clean_carrier_name(longname).size(), 128u);
    // 127 ASCII bytes then a two-byte character: the character does not fit.
    std::string mixed = std::string(127, 'a') + "\xc3\xa9" + "z";
    // 127 + 2 bytes would be 129, so the two-byte character is dropped whole rather than split.
    // The cut stops there, so the 'z' after it is dropped too.
    EXPECT_EQ(clean_carrier_name(mixed), std::string(127, 'a'));
    // The two bytes C2 85 are one C1 control and become a single space, next to the existing
    // space, hence two spaces.
    EXPECT_EQ(clean_carrier_name("Caf\xc3\xa9 \xc2\x85x"), "Caf\xc3\xa9  x");  // C1 NEL replaced
}

// The cases show that only control characters are replaced, each by one space: ESC, newline, NUL,
// 0x01 and DEL (0x7f). Stray lead and continuation bytes are kept byte for byte.
TEST(CleanCarrierName, BrokenSequencesCarryNoControlCharacters) {
    using namespace std::string_literals;
    // A lead byte without its continuation bytes stands alone; the bytes
    // after it are cleaned like any other.
    const std::pair<std::string, std::string> cases[] = {
        {"\xff\x1b[31m"s, "\xff [31m"s},
        {"\xf0\x80\x80\n"s, "\xf0\x80\x80 "s},
        {"\xe2\0x"s, "\xe2 x"s},
        {"x\xe0\x01"s, "x\xe0 "s},  // cut short at the end
        {"\xc2\x7f"s, "\xc2 "s},
        {"\xff\xff\xff" "a\0`"s, "\xff\xff\xff" "a `"s},
        {"\xe2\x82\xac\xf0\x9f\x9b\xb0"s, "\xe2\x82\xac\xf0\x9f\x9b\xb0"s},  // whole sequences stay
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(clean_carrier_name(in), want) << testing::PrintToString(in);
}

// An absent list and a list of only commas both give no URLs.
TEST(SplitUrlList, TrimsAndDropsEmpties) {
    EXPECT_EQ(split_url_list(std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(split_url_list(" a , ,b,, "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_url_list(",,"), std::vector<std::string>{});
}

// Only a whole IPv4 or IPv6 literal passes. Trailing text, a zone suffix, a fifth octet or a host
// name fails.
TEST(IsIpAddress, WholeAddressesOnly) {
    for (const char* ok : {"203.0.113.7", "2001:db8::1", "::1"}) EXPECT_TRUE(is_ip_address(ok)) << ok;
    for (const char* bad : {"", "203.0.113", "203.0.113.7 ", "203.0.113.7/x", "{\"ip\":1}", "fe80::1%eth0",
                            "1.2.3.4.5", "localhost"})
        EXPECT_FALSE(is_ip_address(bad)) << bad;
}

// ---- Against a scripted local server ----

class IdentityPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = LinkClient::build();
        // An ASSERT in SetUp stops the test before its body runs with no client.
        ASSERT_TRUE(built) << built.error().compact();
        client = std::move(*built);
        // The default trace, echo and carrier-template URLs all point at the scripted peer, so the
        // default paths can be tested locally.
        endpoints = {peer.url("/cdn-cgi/trace"), peer.url("/"), peer.url("/{ip}/json")};
    }
    // Each call gets a fresh budget of 30 s unless a test passes a shorter one.
    std::optional<std::string> fetch(std::vector<std::string> urls, std::chrono::milliseconds budget = 30s) {
        return fetch_public_ip(*client, urls, endpoints, RequestBudget(budget));
    }

    HttpPeer peer;
    std::unique_ptr<LinkClient> client;
    LinkEndpoints endpoints;
};

TEST_F(IdentityPeer, ConfiguredUrlsInOrderFirstAddressWins) {
    peer.script("/json", {200, R"({"ip":"203.0.113.7"})"});
    peer.script("/500", {500, "<html>203.0.113.66</html>", "text/html"});
    peer.script("/moved", {302, "203.0.113.67", "text/plain", 0ms, peer.url("/bare")});
    peer.script("/huge", {200, std::string(70 * 1024, ' ') + "203.0.113.68"});
    peer.script("/kv", {200, "a=b\nip=198.51.100.4\n"});
    peer.script("/bare", {200, "203.0.113.9\n"});
    // Each URL fails for its own reason. The JSON body is not accepted, 500 is not success and the
    // redirect is not followed. The roughly 70 KiB body is rejected although its trimmed text is
    // an address, and "not a url" is never sent. The ip= line in /kv wins, so /bare is never
    // asked.
    auto ip = fetch({peer.url("/json"), peer.url("/500"), peer.url("/moved"), peer.url("/huge"), "not a url",
                     peer.url("/kv"), peer.url("/bare")});
    EXPECT_EQ(ip, "198.51.100.4");
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/json", "/500", "/moved", "/huge", "/kv"}));
    // Every request carries the same fixed User-Agent.
    for (const auto& r : peer.requests()) EXPECT_EQ(r.user_agent, "qx-collector/link");
}

TEST_F(IdentityPeer, OnlyHttpAndHttpsAreAsked) {
    test::TempDir dir;
    std::ofstream(dir / "ip") << "203.0.113.99\n";
    peer.script("/bare", {200, "203.0.113.2"});
    // The file URL is skipped without being read, so the peer's address is the one returned.
    EXPECT_EQ(fetch({"file://" + (dir / "ip").string(), peer.url("/bare")}), "203.0.113.2");
}

TEST_F(IdentityPeer, ConfiguredListNeverFallsBackToDefaults) {
    peer.script("/cdn-cgi/trace", {200, "ip=203.0.113.7\n"});
    // Once configured URLs all fail the result is empty, and the default trace, though scripted,
    // is never asked.
    EXPECT_EQ(fetch({peer.url("/missing")}), std::nullopt);
    EXPECT_EQ(peer.paths(), std::vector<std::string>{"/missing"});
}

TEST_F(IdentityPeer, DefaultPathTraceThenEcho) {
    // An empty ip= in the trace sends the fetch on to the echo.
    peer.script("/cdn-cgi/trace", {200, "ip=\nts=1\n"});
    peer.script("/", {200, "203.0.113.7\n"});
    EXPECT_EQ(fetch({}), "203.0.113.7");
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/cdn-cgi/trace", "/"}));
}

TEST_F(IdentityPeer, DefaultPathChecksStatusAndAddress) {
    // An echo's error page, or text that is no address, is never a public IP.
    peer.script("/cdn-cgi/trace", {200, "ip=not-an-address\n"});
    peer.script("/", {503, "203.0.113.7"});
    EXPECT_EQ(fetch({}), std::nullopt);
    peer.script("/", {200, "<html>hello</html>"});
    EXPECT_EQ(fetch({}), std::nullopt);
    peer.script("/", {200, "ip=203.0.113.7\n"});  // the echo answers the bare address, nothing else
    EXPECT_EQ(fetch({}), std::nullopt);
    peer.script("/cdn-cgi/trace", {200, "ip=2001:db8::5\n"});
    // The trace's IPv6 address is accepted, and it is used without asking the echo.
    EXPECT_EQ(fetch({}), "2001:db8::5");
}

// Each request is limited to about four seconds on its own. The lower bound shows the first
// request waited out that limit before moving on.
TEST_F(IdentityPeer, SlowAnswerTimesOutAfterFourSeconds) {
    // The slow answer comes long after the limit: had the first request
    // waited for it, its address would have won.
    peer.script("/slow", {200, "203.0.113.1", "text/plain", 20s});
    peer.script("/bare", {200, "203.0.113.2"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch({peer.url("/slow"), peer.url("/bare")}), "203.0.113.2");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 12s);  // room for a loaded machine
}

// The first /slow uses up the 1.5 s budget, so the second /slow and /bare are never asked and the
// result is empty.
TEST_F(IdentityPeer, BudgetStopsAskingAndCountsTheRestAsFailed) {
    peer.script("/slow", {200, "203.0.113.1", "text/plain", 6000ms});
    peer.script("/bare", {200, "203.0.113.2"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch({peer.url("/slow"), peer.url("/slow"), peer.url("/bare")}, 1500ms), std::nullopt);
    // The budget's 1.5 s, not the 4 s a request may take on its own; the
    // rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3800ms);
    EXPECT_EQ(peer.paths(), std::vector<std::string>{"/slow"});
}

// next_timeout gives no timeout when the budget is empty or only a sliver remains, here 2 ms.
// Otherwise the timeout never exceeds the total.
TEST(RequestBudgetTest, ASliverLeftAsksNoMore) {
    struct Case {
        const char* name;
        std::chrono::milliseconds total;
        bool asks;
    };
    const Case cases[] = {
        {"nothing", 0ms, false},
        {"a millisecond, as a request that used it all may leave", 2ms, false},
        {"a whole second", 1000ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto timeout = RequestBudget(c.total).next_timeout();
        EXPECT_EQ(timeout.has_value(), c.asks);
        if (timeout) EXPECT_LE(*timeout, c.total);
    }
}

// Every {ip} in a template is replaced, not just the first. The first answer's "org" has no ASN,
// so the second URL is asked, and its "as"/"isp" fields are read.
TEST_F(IdentityPeer, CarrierTemplatesReplaceEveryPlaceholder) {
    peer.script("/a/203.0.113.7/b/203.0.113.7", {200, R"({"org":"Example"})"});
    peer.script("/fixed", {200, R"({"as":"AS64500","isp":"Example ISP"})"});
    auto carrier = lookup_carrier(*client, std::vector<std::string>{peer.url("/a/{ip}/b/{ip}"), peer.url("/fixed")},
                                  endpoints, "203.0.113.7", RequestBudget(30s));
    EXPECT_EQ(carrier, (std::pair<std::string, std::string>{"AS64500", "Example ISP"}));
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/a/203.0.113.7/b/203.0.113.7", "/fixed"}));
}

// The default endpoint reads "org" alone. When "org" holds no ASN the "asn" field is ignored, and
// the result is two empty strings.
TEST_F(IdentityPeer, DefaultCarrierEndpointReadsOrgOnly) {
    peer.script("/203.0.113.7/json", {200, R"({"org":"AS64500 Example Carrier"})"});
    EXPECT_EQ(lookup_carrier(*client, {}, endpoints, "203.0.113.7", RequestBudget(30s)),
              (std::pair<std::string, std::string>{"AS64500", "Example Carrier"}));
    peer.script("/203.0.113.7/json", {200, R"({"org":"x","asn":"AS1"})"});
    EXPECT_EQ(lookup_carrier(*client, {}, endpoints, "203.0.113.7", RequestBudget(30s)),
              (std::pair<std::string, std::string>{}));
}

// Proxy variables are set before a fresh client is built so that it could see them. no_proxy is
// unset so no exclusion hides the peer. The listener counting zero connections shows the request
// went direct.
TEST_F(IdentityPeer, ProxyVariablesAreIgnored) {
    test::CountingListener proxy;
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    test::EnvGuard env({{"http_proxy", proxy_url.c_str()},
                        {"https_proxy", proxy_url.c_str()},
                        {"ALL_PROXY", proxy_url.c_str()},
                        {"HTTP_PROXY", proxy_url.c_str()},
                        {"no_proxy", nullptr},
                        {"NO_PROXY", nullptr}});
    auto fresh = LinkClient::build();
    ASSERT_TRUE(fresh);
    peer.script("/bare", {200, "203.0.113.2"});
    EXPECT_EQ(fetch_public_ip(**fresh, std::vector<std::string>{peer.url("/bare")}, endpoints, RequestBudget(30s)),
              "203.0.113.2");
    EXPECT_EQ(proxy.accepted(), 0);
}

// The peer's chain comes from a CA the client does not trust. The handshake fails, so that
// endpoint counts as failed and the plain peer's address wins. The TLS peer records no request
// because none got past the handshake.
TEST(IdentityTls, UntrustedCertificateIsAFailedEndpoint) {
    auto ca = test::self_signed({.common_name = "Untrusted test CA", .ca = true});
    auto leaf = test::issue(ca, {.common_name = "127.0.0.1",
                                 .ip_addresses = {"127.0.0.1"},
                                 .usage = test::CertOptions::Usage::ServerAuth});
    HttpPeer tls(leaf.cert_pem + ca.cert_pem, leaf.key_pem);
    tls.script("/bare", {200, "203.0.113.2"});
    HttpPeer plain;
    plain.script("/bare", {200, "203.0.113.3"});
    auto client = LinkClient::build();
    ASSERT_TRUE(client);
    EXPECT_EQ(fetch_public_ip(**client, std::vector<std::string>{tls.url("/bare"), plain.url("/bare")}, {},
                              RequestBudget(30s)),
              "203.0.113.3");
    EXPECT_TRUE(tls.requests().empty());
}

// An interface that does not exist makes build_bound fail. Binding to lo with its IPv4 address
// succeeds and reports bound.
TEST(LinkClientBound, MissingInterfaceFailsTheBuild) {
    EXPECT_FALSE(LinkClient::build_bound("qxnosuch0", std::nullopt));
    auto lo = LinkClient::build_bound("lo", std::string("127.0.0.1"));
    ASSERT_TRUE(lo) << lo.error().compact();
    EXPECT_TRUE((*lo)->bound());
}

// ---- Rungs 2 and 3 ----

class IdentityRungs : public IdentityPeer {
protected:
    // Each call passes the VPN flag, uplink interface, uplink IPv4 and clock value. state is kept
    // between calls, so later runs see what earlier runs stored.
    void run(int64_t now, bool via_vpn = false, std::optional<std::string> iface = std::nullopt,
             std::optional<std::string> ipv4 = std::nullopt) {
        IdentityEndpoints where{ip_list, asn_list, &endpoints, 30s};
        run_identity_rungs(state, *client, {via_vpn, std::move(iface), std::move(ipv4), now}, where);
    }
    test::LogCapture log;
    ConnectionState state;
    std::vector<std::string> ip_list;
    std::vector<std::string> asn_list;
};

TEST_F(IdentityRungs, FirstLookupThenReuseThenMoveToUnresolved) {
    peer.script("/cdn-cgi/trace", {200, "ip=203.0.113.7\n"});
    peer.script("/203.0.113.7/json", {200, R"({"org":"AS64500 Example Carrier"})"});
    // The first run fetches the address and looks up the carrier. It stores the carrier with its
    // address and the run's time, and logs a change from "" to the resolved name.
    run(1000);
    ASSERT_TRUE(state.carrier);
    EXPECT_EQ(*state.carrier, (CarrierInfo{"AS64500", "Example Carrier", "203.0.113.7"}));
    EXPECT_EQ(state.carrier_checked_ms, 1000);
    auto changed = log.with_message("link carrier changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                     {"from", ""}, {"to", "AS64500 Example Carrier"}, {"via_vpn", "false"}}));
    auto fetching = log.with_message("link rung2: fetching public IP");
    ASSERT_EQ(fetching.size(), 1u);
    EXPECT_EQ(fetching[0].field("bound"), "false");
    auto done = log.with_message("link rung3: lookup done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("resolved"), "AS64500 Example Carrier");

    // Same address: no carrier request, the check time refreshed, no event.
    log.clear();
    peer.clear_requests();
    // The address has not changed, so only the trace is asked. The stored carrier is reused and
    // only the check time moves to 2000.
    run(2000);
    EXPECT_EQ(peer.paths(), std::vector<std::string>{"/cdn-cgi/trace"});
    EXPECT_EQ(state.carrier_checked_ms, 2000);
    EXPECT_EQ(log.with_message("link rung2: IP unchanged → reuse carrier, no ASN lookup").size(), 1u);
    EXPECT_TRUE(log.with_message("link carrier changed").empty());

    // The address moves and its lookup fails: an unresolved carrier.
    log.clear();
    peer.script("/cdn-cgi/trace", {200, "ip=198.51.100.9\n"});
    // A new address whose carrier endpoint is unscripted leaves a carrier with empty ASN and name
    // but the new address. It is logged as a change to "unknown".
    run(3000);
    ASSERT_TRUE(state.carrier);
    EXPECT_EQ(*state.carrier, (CarrierInfo{"", "", "198.51.100.9"}));
    auto moved = log.with_message("link rung3: IP moved → ASN lookup");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].field("was"), "203.0.113.7");
    done = log.with_message("link rung3: lookup done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("resolved"), "unresolved");
    changed = log.with_message("link carrier changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field("to"), "unknown");

    // Same address, still unresolved: the carrier is asked again.
    peer.clear_requests();
    // An unresolved carrier is looked up again even though its address has not changed.
    run(4000);
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/cdn-cgi/trace", "/198.51.100.9/json"}));
}

TEST_F(IdentityRungs, FailedFetchKeepsCarrierAndWarnsOnce) {
    state.carrier = CarrierInfo{"AS64500", "X", "203.0.113.7"};
    state.carrier_checked_ms = 5;
    ip_list = {peer.url("/none")};
    // Both runs fail to fetch an address, so the stored carrier and its check time of 5 stay
    // untouched. Each run logs the keep message.
    run(1000);
    run(2000);
    ASSERT_TRUE(state.carrier);
    EXPECT_EQ(*state.carrier, (CarrierInfo{"AS64500", "X", "203.0.113.7"}));
    EXPECT_EQ(state.carrier_checked_ms, 5);
    EXPECT_EQ(log.with_message("link rung2: public IP fetch failed — keeping last carrier").size(), 2u);
    size_t warns = 0;
    for (const auto& e : log.events())
        if (e.field("event") == "connection.public_ip_unreachable") ++warns;
    EXPECT_LE(warns, 1u);  // once per process, whichever test came first
}

TEST_F(IdentityRungs, UnderAVpnTheRequestsLeaveThroughTheUplink) {
    ip_list = {peer.url("/bare")};
    asn_list = {peer.url("/asn/{ip}")};
    peer.script("/bare", {200, "203.0.113.7"});
    peer.script("/asn/203.0.113.7", {200, R"({"asn":"AS64500","name":"Carrier"})"});
    // Under a VPN with uplink lo and its address, the requests go through a client bound to that
    // uplink, as the bound field shows.
    run(1000, true, std::string("lo"), std::string("127.0.0.1"));
    auto fetching = log.with_message("link rung2: fetching public IP");
    ASSERT_EQ(fetching.size(), 1u);
    EXPECT_EQ(fetching[0].field("bound"), "true");
    auto changed = log.with_message("link carrier changed");
    ASSERT_EQ(changed.size(), 1u) << "the requests through lo found no carrier";
    EXPECT_EQ(changed[0].field("via_vpn"), "true");
    ASSERT_TRUE(state.carrier);
    EXPECT_EQ(state.carrier->asn, "AS64500");

    // An uplink that does not exist: the shared client, without a message.
    log.clear();
    peer.script("/bare", {200, "203.0.113.8"});
    // With an uplink that does not exist and no IPv4, the fetch falls back to the shared client
    // and still records the new address.
    run(2000, true, std::string("qxnosuch0"), std::nullopt);
    fetching = log.with_message("link rung2: fetching public IP");
    ASSERT_EQ(fetching.size(), 1u);
    EXPECT_EQ(fetching[0].field("bound"), "false");
    ASSERT_TRUE(state.carrier);
    EXPECT_EQ(state.carrier->public_ip, "203.0.113.8");
}

}  // namespace
}  // namespace qx
