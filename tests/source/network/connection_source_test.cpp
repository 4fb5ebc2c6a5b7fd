/*
 * Tests the connection source's schema, its row builder, its store round trip and its sampling
 * cycle. connection_row turns a ConnectionState, a LinkSweep and a DefaultRouteProbe into an
 * 11-value row whose positions follow the schema's column order. The ConnectionStore fixture opens
 * an encrypted store and registers the schema and its five-minute rollup before each store test.
 * ConnectionSamples injects the sweep, the route probe and the interface address through
 * ConnectionSourceOptions, points identity lookups at a local HttpPeer, and reads each decision's
 * trigger back from the captured log. Repeated samples on one ConnectionSource share its state, so
 * later calls in a test depend on the earlier ones.
 */
#include "source/network/connection_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
// A fixed key, so every fixture opens its store the same way.
const std::string kSourceKey(64, 'a');
// A base time in milliseconds; the sampling tests add 30'000, 60'000 and 61'000 to it to step past
// the 60'000 ms carrier interval.
constexpr int64_t kSourceT0 = 1'700'000'000'000;

// Besides the metadata, each column is checked in order, because rows carry their values by
// position: v[2] is always rtt_ms and v[10] default_routes.
TEST(ConnectionSchema, MatchesTheTable) {
    const auto& s = connection_schema();
    EXPECT_EQ(s.domain_key, "connection");
    EXPECT_EQ(s.title, "Network connection");
    EXPECT_TRUE(s.blobs.empty());
    EXPECT_EQ(s.schema_version, 1);
    EXPECT_EQ(s.ordinal, 1);
    EXPECT_TRUE(validate_schema(s, {}));
    struct Col {
        const char* name;
        const char* label;
        ValueType type;
        ColumnKind kind;
        DisplayFormat display;
        std::optional<std::string> unit;
        std::optional<uint8_t> live;
        std::optional<uint8_t> headline;
    };
    using V = ValueType;
    using K = ColumnKind;
    using D = DisplayFormat;
    // {} means the column has no unit, live hint or headline rank; rtt_ms, for example, has unit
    // "ms", live priority 0 and headline rank 1.
    const Col want[] = {
        {"link_healthy", "Link healthy", V::Int, K::State, D::Hidden, {}, {}, {}},
        {"on_backup", "On backup", V::Int, K::State, D::Hidden, {}, {}, {}},
        {"rtt_ms", "Latency", V::Real, K::Tail, D::Number, "ms", 0, 1},
        {"loss_pct", "Loss", V::Real, K::Tail, D::Percent, {}, 1, 2},
        {"active_carrier_asn", "Carrier", V::Text, K::State, D::Number, {}, {}, 0},
        {"active_carrier_name", "Carrier name", V::Text, K::State, D::Plain, {}, {}, {}},
        {"public_ip", "Public IP", V::Text, K::State, D::Plain, {}, {}, {}},
        {"vpn_active", "VPN", V::Int, K::State, D::Plain, {}, {}, {}},
        {"gateway", "Gateway", V::Text, K::State, D::Plain, {}, {}, {}},
        {"active_interface", "Interface", V::Text, K::State, D::Plain, {}, {}, {}},
        {"default_routes", "Default routes", V::Int, K::Level, D::Plain, {}, {}, {}},
    };
    ASSERT_EQ(s.columns.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& c = s.columns[i];
        EXPECT_EQ(c.name, want[i].name);
        EXPECT_EQ(c.label, want[i].label);
        EXPECT_EQ(c.value_type, want[i].type) << c.name;
        EXPECT_EQ(c.kind, want[i].kind) << c.name;
        EXPECT_EQ(c.display, want[i].display) << c.name;
        EXPECT_EQ(c.unit, want[i].unit) << c.name;
        EXPECT_EQ(c.headline_rank, want[i].headline) << c.name;
        EXPECT_FALSE(c.ratio_denominator);
        EXPECT_FALSE(c.alert_chip);
        // Presence is compared first, so the dereferences below run only when both sides have a
        // hint.
        ASSERT_EQ(c.live_hint.has_value(), want[i].live.has_value()) << c.name;
        if (c.live_hint) {
            EXPECT_EQ(c.live_hint->priority, *want[i].live);
            EXPECT_FALSE(c.live_hint->scale_max);
            EXPECT_FALSE(c.live_hint->flag_a);
            EXPECT_TRUE(c.live_hint->flag_b);
        }
    }
}

// sweep is the input as reachable, rtt, loss; on_backup, rtt and loss are the values the row must
// show, rounded to one decimal.
struct RowCase {
    const char* name;
    std::optional<std::string> primary;
    std::optional<CarrierInfo> carrier;
    LinkSweep sweep;
    int64_t on_backup;
    double rtt;
    double loss;
};

TEST(ConnectionRow, ValuesFromStateSweepAndProbe) {
    // on_backup is 1 only when a primary is set and the carrier ASN differs from it exactly:
    // "as14593" and "14593" both count as different from "AS14593". An empty ASN or no carrier
    // never counts as backup. Rounding: 12.25 gives 12.3, 200/3 gives 66.7, 0.04 gives 0, 33.35
    // gives 33.4.
    const RowCase cases[] = {
        {"no primary", std::nullopt, CarrierInfo{"AS64500", "X", "203.0.113.7"}, {true, 12.25, 200.0 / 3}, 0, 12.3, 66.7},
        {"other carrier", "AS14593", CarrierInfo{"AS64500", "X", "203.0.113.7"}, {true, 20, 0}, 1, 20, 0},
        {"primary carrier", "AS14593", CarrierInfo{"AS14593", "X", "203.0.113.7"}, {true, 20, 0}, 0, 20, 0},
        {"lower-case prefix differs", "AS14593", CarrierInfo{"as14593", "X", "203.0.113.7"}, {true, 0, 0}, 1, 0, 0},
        {"bare number differs", "AS14593", CarrierInfo{"14593", "X", "203.0.113.7"}, {true, 0, 0}, 1, 0, 0},
        {"unresolved never backup", "AS14593", CarrierInfo{"", "", "203.0.113.7"}, {false, 0, 100}, 0, 0, 100},
        {"no carrier", "AS14593", std::nullopt, {true, 0.04, 33.35}, 0, 0, 33.4},
    };
    // One probe for every case, so gateway, interface and route count are the same in each row;
    // vpn_active stays unset, hence the 0 expected at v[7].
    DefaultRouteProbe probe;
    probe.gateway = "192.168.1.1";
    probe.interface = "eth0";
    probe.default_routes = 2;
    for (const auto& c : cases) {
        ConnectionState s;
        s.primary_asn = c.primary;
        s.carrier = c.carrier;
        auto row = connection_row(kSourceT0, s, c.sweep, probe);
        ASSERT_TRUE(row) << c.name;
        const auto& v = row->values;
        ASSERT_EQ(v.size(), 11u);
        // Even with no carrier the row has no nulls: the text columns hold "" instead.
        for (const auto& cell : v) EXPECT_FALSE(cell.is_null()) << c.name;
        EXPECT_EQ(v[0], CellValue::Int(c.sweep.reachable ? 1 : 0)) << c.name;
        EXPECT_EQ(v[1], CellValue::Int(c.on_backup)) << c.name;
        EXPECT_EQ(v[2], CellValue::Real(c.rtt)) << c.name;
        EXPECT_EQ(v[3], CellValue::Real(c.loss)) << c.name;
        EXPECT_EQ(v[4], CellValue::Text(c.carrier ? c.carrier->asn : "")) << c.name;
        EXPECT_EQ(v[6], CellValue::Text(c.carrier ? c.carrier->public_ip : "")) << c.name;
        EXPECT_EQ(v[7], CellValue::Int(0));
        EXPECT_EQ(v[8], CellValue::Text("192.168.1.1"));
        EXPECT_EQ(v[9], CellValue::Text("eth0"));
        EXPECT_EQ(v[10], CellValue::Int(2));
    }
}

// Each test gets a fresh temporary database. The source is built with default settings and options
// and is used here only for its store and read methods.
class ConnectionStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = open_encrypted_store(dir_ / "collector.db", kSourceKey);
        ASSERT_TRUE(c) << c.error().compact();
        conn_ = std::move(*c);
        ASSERT_TRUE(ensure_registered(conn_, connection_schema()));
        ASSERT_TRUE(ensure_rollup_table(conn_, connection_schema(), RollupTier::FiveMin));
    }
    test::TempDir dir_;
    StoreConnection conn_;
    ConnectionSource source{ConnectionSettings{}, ConnectionSourceOptions{}};
};

TEST_F(ConnectionStore, StoreAndReadBack) {
    ConnectionState s;
    s.carrier = CarrierInfo{"AS64500", "Example", "203.0.113.7"};
    auto row = connection_row(kSourceT0, s, {true, 12.25, 0}, DefaultRouteProbe{});
    ASSERT_TRUE(row);
    // store_row reports the rows it inserted: 1 the first time, 0 when the same collector and
    // timestamp are stored again.
    EXPECT_EQ(*source.store_row(conn_, "me", *row), 1);
    EXPECT_EQ(*source.store_row(conn_, "me", *row), 0);  // same time: dropped
    auto latest = source.latest_row(conn_, "me");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, *row);
    EXPECT_EQ(source.rows_since(conn_, "me", 0, 10)->size(), 1u);

    // One value fewer than the 11 columns; the bind step rejects it with the counts shown below.
    Row short_row = *row;
    short_row.values.pop_back();
    auto bad = source.store_row(conn_, "me", short_row);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "wrong number of SQL parameters: 10 given, 11 expected");
    // With no collectors asked for, the fleet means come back empty; the query since time 0 still
    // succeeds.
    EXPECT_TRUE(source.fleet_means_for(conn_, {}, 0)->empty());
    EXPECT_TRUE(source.fleet_means_since(conn_, 0));
}

// Collector id and timestamp, then the eleven columns in schema order; string literal
// concatenation joins it into the INSERT statements below.
#define kCols \
    "(collector_id, timestamp, link_healthy, on_backup, rtt_ms, loss_pct, active_carrier_asn, " \
    "active_carrier_name, public_ip, vpn_active, gateway, active_interface, default_routes)"

// Written with raw SQL, so the reader meets what the typed writer never produces: integers 12 and
// 0 in real columns come back as Real 12.0 and 0.0.
TEST_F(ConnectionStore, IntegerInRealColumnReadsAsRealAndNullFails) {
    ASSERT_TRUE(conn_.execute_batch(
        "INSERT INTO metrics_connection " kCols " VALUES ('me', 10, 1, 0, 12, 0, 'AS1', 'n', '203.0.113.7', 0, '', '', 1)"));
    auto latest = source.latest_row(conn_, "me");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((**latest).values[2], CellValue::Real(12.0));
    EXPECT_EQ((**latest).values[3], CellValue::Real(0.0));
    // A later row (timestamp 20) with NULL loss becomes the latest, so latest_row fails, and
    // rows_since fails as a whole rather than skipping it.
    ASSERT_TRUE(conn_.execute_batch(
        "INSERT INTO metrics_connection " kCols " VALUES ('me', 20, 1, 0, 12.5, NULL, 'AS1', 'n', 'x', 0, '', '', 1)"));
    EXPECT_FALSE(source.latest_row(conn_, "me"));
    EXPECT_FALSE(source.rows_since(conn_, "me", 0, 10));
}

// ---- Samples with an injected sweep and routes against a local server ----

class ConnectionSamples : public ::testing::Test {
protected:
    // The lambdas capture this, so the sweep and probe members are read at each sample. The
    // configured ip and ASN lists are left empty, and the lookups then go to the defaults, which
    // all point at the peer.
    ConnectionSourceOptions options() {
        ConnectionSourceOptions o;
        o.sweep = [this] { return sweep; };
        o.probe_routes = [this] { return probe; };
        o.interface_ipv4 = [](const std::string&) { return std::optional<std::string>("192.168.1.20"); };
        o.defaults = {peer.url("/cdn-cgi/trace"), peer.url("/"), peer.url("/{ip}/json")};
        o.ip_urls = std::vector<std::string>{};
        o.asn_urls = std::vector<std::string>{};
        return o;
    }
    void SetUp() override {
        probe.gateway = "192.168.1.1";
        probe.interface = "eth0";
        probe.default_routes = 1;
        // The trace body gives the public address from its ip= line; the org value is split into
        // ASN "AS64500" and name "Example Carrier", as the first sample's row shows.
        peer.script("/cdn-cgi/trace", {200, "ip=203.0.113.7\n"});
        peer.script("/203.0.113.7/json", {200, R"({"org":"AS64500 Example Carrier"})"});
    }
    std::string trigger_of_last() {
        auto e = log.with_message("link rung1: local sweep");
        return e.empty() ? "<none>" : e.back().field("trigger");
    }

    test::LogCapture log;
    test::HttpPeer peer;
    // With the rounding above, this sweep shows up as rtt 12.3 and loss 66.7.
    LinkSweep sweep{true, 12.25, 200.0 / 3};
    DefaultRouteProbe probe;
};

// First sample: no earlier state, so the trigger is "local-changed", and on_backup is 1 because
// AS64500 is not the primary AS14593. At +30 s, inside the 60 s interval, nothing is requested; at
// +60 s the backstop fires.
TEST_F(ConnectionSamples, FirstChecksThenReusesThenBackstop) {
    ConnectionSettings settings;
    settings.primary_asn = "AS14593";
    settings.asn_interval_ms = 60'000;
    ConnectionSource source(settings, options());
    auto rows = source.sample(SampleContext{"h", "me", kSourceT0}).get();
    ASSERT_TRUE(rows) << rows.error().compact();
    ASSERT_EQ(rows->size(), 1u);
    const Row& r = (*rows)[0];
    EXPECT_EQ(r.timestamp, kSourceT0);
    EXPECT_EQ(r.values, (std::vector<CellValue>{
                            CellValue::Int(1), CellValue::Int(1), CellValue::Real(12.3), CellValue::Real(66.7),
                            CellValue::Text("AS64500"), CellValue::Text("Example Carrier"),
                            CellValue::Text("203.0.113.7"), CellValue::Int(0), CellValue::Text("192.168.1.1"),
                            CellValue::Text("eth0"), CellValue::Int(1)}));
    EXPECT_EQ(trigger_of_last(), "local-changed");

    peer.clear_requests();
    ASSERT_TRUE(source.sample(SampleContext{"h", "me", kSourceT0 + 30'000}).get());
    EXPECT_EQ(trigger_of_last(), "none");
    EXPECT_TRUE(peer.paths().empty());

    ASSERT_TRUE(source.sample(SampleContext{"h", "me", kSourceT0 + 60'000}).get());
    EXPECT_EQ(trigger_of_last(), "backstop");
    // The address is unchanged, so only the IP lookup runs and the carrier is kept.
    EXPECT_EQ(peer.paths(), std::vector<std::string>{"/cdn-cgi/trace"});  // same address: no carrier request

    // A second request before any sample still returns true; the next sample then reports
    // "peer-edge".
    EXPECT_TRUE(source.request_recheck());
    EXPECT_TRUE(source.request_recheck());
    ASSERT_TRUE(source.sample(SampleContext{"h", "me", kSourceT0 + 61'000}).get());
    EXPECT_EQ(trigger_of_last(), "peer-edge");
}

// With lookups off, no request reaches the peer and the carrier columns stay empty, so on_backup
// is 0 even though a primary is set.
TEST_F(ConnectionSamples, IdentityOffLeavesCarrierColumnsEmpty) {
    ConnectionSettings settings;
    settings.primary_asn = "AS14593";
    settings.asn_lookups_off = true;
    ConnectionSource source(settings, options());
    auto rows = source.sample(SampleContext{"h", "me", kSourceT0}).get();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& v = (*rows)[0].values;
    EXPECT_EQ(v[1], CellValue::Int(0));
    EXPECT_EQ(v[4], CellValue::Text(""));
    EXPECT_EQ(v[5], CellValue::Text(""));
    EXPECT_EQ(v[6], CellValue::Text(""));
    EXPECT_EQ(trigger_of_last(), "identity-off");
    EXPECT_TRUE(peer.paths().empty());
}

TEST_F(ConnectionSamples, ConfiguredListsAndTheBudgetStillStoreARow) {
    auto o = options();
    // Each answer is held for 6 s, far longer than the identity budget below.
    peer.script("/slow", {200, "203.0.113.1", "text/plain", 6000ms});
    o.ip_urls = std::vector<std::string>{peer.url("/slow"), peer.url("/slow"), peer.url("/slow")};
    // The budget limits all lookups of one sample together, not each one on its own.
    o.identity_budget = 1500ms;
    ConnectionSource source(ConnectionSettings{}, o);
    auto t0 = std::chrono::steady_clock::now();
    auto rows = source.sample(SampleContext{"h", "me", kSourceT0}).get();
    // The budget's 1.5 s, not the 4 s a lookup may take on its own; the rest
    // is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3800ms);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // No lookup answered within the budget, so the row is stored with an empty public IP.
    EXPECT_EQ((*rows)[0].values[6], CellValue::Text(""));
    // The first lookup takes the budget's 1.5 s as its timeout. Its client
    // may give up a few milliseconds before the budget's end, and then the
    // second starts with what is left; the third never does.
    const auto paths = peer.paths();
    EXPECT_GE(paths.size(), 1u);
    EXPECT_LE(paths.size(), 2u) << "the budget did not end the lookups";
    for (const auto& p : paths) EXPECT_EQ(p, "/slow");
}

}  // namespace
}  // namespace qx
