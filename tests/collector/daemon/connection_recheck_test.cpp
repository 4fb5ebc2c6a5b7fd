// The collection loop hands a ping source's link edge to the real
// connection source, which samples at the next tick as a peer edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/network/connection_source.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/log_capture.hpp"

namespace qx::collector {
namespace {

using test::CollectHarness;
using test::kCollectT0;

TEST(ConnectionRecheck, PingLossCrossingHalfMakesTheNextTickAPeerEdge) {
    test::LogCapture log;
    test::HttpPeer peer;
    peer.script("/ip", {200, "203.0.113.7"});
    peer.script("/asn/203.0.113.7", {200, R"({"org":"AS64500 Example Carrier"})"});
    ConnectionSourceOptions o;
    o.sweep = [] { return LinkSweep{true, 10, 0}; };
    o.probe_routes = [] { return DefaultRouteProbe{}; };
    o.ip_urls = std::vector<std::string>{peer.url("/ip")};
    o.asn_urls = std::vector<std::string>{peer.url("/asn/{ip}")};

    CollectHarness h;
    h.add_source(new_connection_source(ConnectionSettings{}, o));
    auto& ping = h.add(test::fake_ping_schema(), 10'000);
    double loss = 10;
    ping.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        if (ping.sampled_at.size() == 5) loss = 80;
        return std::vector<Row>{Row{"ping", {CellValue::Real(20), CellValue::Real(loss)}, ctx.now_ms}};
    };
    ping.on_wants_recheck = [](const Row& prev, const Row& next) {
        return *prev.values[1].if_real() < 50 && *next.values[1].if_real() >= 50;
    };
    h.start(10);
    h.steps(7);

    std::vector<std::string> triggers;
    for (const auto& e : log.with_message("link rung1: local sweep")) triggers.push_back(e.field("trigger"));
    // Passes 1 and 4 by the 30 s interval; the loss crosses 50 % in pass 5,
    // so pass 6 samples at once as a peer edge.
    EXPECT_EQ(triggers, (std::vector<std::string>{"local-changed", "none", "peer-edge"}));
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/ip", "/asn/203.0.113.7", "/ip"}));
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_connection"), 3);
}

}  // namespace
}  // namespace qx::collector
