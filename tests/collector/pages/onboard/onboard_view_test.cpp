#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/onboard/onboard_view.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"
#include "tests/collector/pages/onboard/onboard_rows.hpp"

namespace qx::collector {
namespace {

using namespace onboard_rows;

const DetailRow* find_row(const OnboardView& v, const std::string& label_key) {
    for (const auto& r : v.rows)
        if (r.label == translate(label_key)) return &r;
    return nullptr;
}

TEST(OnboardView, VerdictTable) {
    using C = CellValue;
    struct Case {
        std::optional<Row> conn;
        std::optional<Row> dish;
        OnboardVerdict want;
    };
    const Case cases[] = {
        {conn_row(kNow, {C::Int(1)}), std::nullopt, OnboardVerdict::Healthy},
        {conn_row(kNow, {C::Int(1), C::Real(NAN)}), std::nullopt, OnboardVerdict::Backup},
        {conn_row(kNow, {C::Text("1")}), std::nullopt, OnboardVerdict::Down},
        {conn_row(kNow + 1, {C::Int(1)}), std::nullopt, OnboardVerdict::NoRecent},
        {conn_row(kNow - 90'000, {C::Int(1)}), std::nullopt, OnboardVerdict::Healthy},
        {std::nullopt, dish_row(kNow, {{"state", C::Text("CONNECTED")}}), OnboardVerdict::Healthy},
        {std::nullopt, dish_row(kNow, {{"state", C::Text("SEARCHING")}}), OnboardVerdict::Down},
        {std::nullopt, std::nullopt, OnboardVerdict::NoRecent},
    };
    for (const auto& c : cases) {
        OnboardInputs in;
        in.latest_connection = c.conn;
        in.latest_starlink = c.dish;
        EXPECT_EQ(compute_onboard_view(in, std::nullopt, kNow, 90'000).verdict, c.want);
    }
}

TEST(OnboardView, CarrierLabelsAndRoundTrip) {
    using C = CellValue;
    struct Case {
        CellValue asn;
        CellValue name;
        std::string label;
    };
    const Case cases[] = {
        {C::Text("AS1"), C::Text("Acme Telecom Pty Ltd"), "Acme Telecom"},
        {C::Text("AS1"), C::Text("Ltd"), "Ltd"},
        {C::Text("AS1"), C::Text("  Acme   Co.  "), "Acme"},
        {C::Text("AS14593"), C::Text("Other"), "Starlink"},
        {C::Text("as14593"), C::Text("Other"), "Other"},
    };
    for (const auto& c : cases) {
        OnboardInputs in;
        in.latest_connection = conn_row(kNow, {C::Int(1), C::Int(0), C::Real(42.5), C::Null(), c.asn, c.name});
        auto v = compute_onboard_view(in, std::nullopt, kNow, 90'000);
        EXPECT_EQ(v.uplink.label, c.label);
        EXPECT_EQ(v.uplink.value, "+43 ms");
        EXPECT_EQ(v.uplink_rtt_ms, std::optional<int64_t>(43));
    }
}

TEST(OnboardView, CoverageReasonAndMonitoringRows) {
    using C = CellValue;
    OnboardInputs in;
    in.latest_starlink = dish_row(kNow, {{"state", C::Text("connected")}, {"disablement_code", C::Text("0")},
                                         {"alerts_active", C::Text("a,,b")}});
    StatusSnapshot snap;
    snap.snapshot_ms = kNow - 30'001;
    auto v = compute_onboard_view(in, snap, kNow, 90'000);
    ASSERT_NE(find_row(v, "onboard.strip_coverage"), nullptr);
    EXPECT_EQ(find_row(v, "onboard.strip_coverage")->tone, std::optional<std::string_view>("amber"));
    EXPECT_EQ(find_row(v, "onboard.row_reason")->value, "0");
    EXPECT_EQ(find_row(v, "onboard.row_alerts")->value, "2 active");
    EXPECT_EQ(v.rows.back().value, translate("onboard.monitor_unknown"));
    snap.snapshot_ms = kNow - 30'000;
    in.latest_starlink = dish_row(kNow, {{"state", C::Text("connected")}, {"disablement_code", C::Text(" okay ")}});
    v = compute_onboard_view(in, snap, kNow, 90'000);
    EXPECT_EQ(find_row(v, "onboard.row_reason"), nullptr);
    EXPECT_EQ(find_row(v, "onboard.row_alerts"), nullptr);
    EXPECT_EQ(v.rows.back().value, translate("onboard.monitor_since_restart"));
}

TEST(OnboardView, LastOnlineRowBeforeMonitoring) {
    using C = CellValue;
    OnboardInputs in;
    in.connection_rows = {conn_row(kNow - 3'600'000, {C::Int(1), C::Int(0)})};
    auto v = compute_onboard_view(in, std::nullopt, kNow, 90'000);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].value, "1h 0m ago");
}

TEST(OnboardCharts, ScalesAndGeometry) {
    struct Case {
        double max;
        std::string top, mid;
    };
    const Case cases[] = {{0.4, "1", "0.5"}, {1, "1", "0.5"}, {3, "5", "2.5"},
                          {10, "10", "5"},   {47, "50", "25"}, {1200, "2000", "1000"}};
    for (const auto& c : cases) {
        Series s = {{kNow - 1'200'000, 0}, {kNow + 5, c.max}};
        auto p = series_path(s, kNow);
        ASSERT_TRUE(p);
        auto chart = build_chart("l", "v", "u", "--c", p, true);
        EXPECT_EQ(chart.scale_top, c.top) << c.max;
        EXPECT_EQ(chart.scale_mid, c.mid) << c.max;
    }
    auto p = series_path({{kNow - 1'200'000, 0}, {kNow + 5, 10}}, kNow);
    EXPECT_EQ(p->line, "0.0,42.0 120.0,6.0");
    EXPECT_EQ(p->area, "0.0,46 0.0,42.0 120.0,6.0 120.0,46");
    EXPECT_FALSE(series_path({{kNow, 1}}, kNow));
    auto none = build_chart("l", "v", "u", "--c", std::nullopt, true);
    EXPECT_EQ(none.scale_top, "0");
    EXPECT_EQ(none.line, "");
}

TEST(OnboardCharts, RingOfOneRowIsNotUsedAndLatencyFallsBack) {
    using C = CellValue;
    OnboardInputs in;
    in.ring_rows = {dish_row(kNow - 10, {{"downlink_mbps", C::Real(1)}})};
    in.starlink_rows = {dish_row(kNow - 20, {{"downlink_mbps", C::Real(2)}, {"ping_ms", C::Real(3)}}),
                        dish_row(kNow - 10, {{"downlink_mbps", C::Real(4)}})};
    in.connection_rows = {conn_row(kNow - 20, {C::Int(1), C::Int(0), C::Real(30)}),
                          conn_row(kNow - 10, {C::Int(1), C::Int(0), C::Real(40)})};
    Row fresh_conn = in.connection_rows.back();
    auto charts = build_onboard_charts(in, nullptr, &fresh_conn, kNow);
    ASSERT_EQ(charts.size(), 4u);
    EXPECT_FALSE(charts[0].line.empty());
    EXPECT_EQ(charts[0].scale_top, "5");
    EXPECT_EQ(charts[2].value, "40");
    EXPECT_FALSE(charts[2].line.empty());
    EXPECT_TRUE(charts[2].area.empty());
    EXPECT_EQ(charts[0].value, "—");
    EXPECT_TRUE(build_onboard_charts(OnboardInputs{}, nullptr, nullptr, kNow).empty());
}

std::vector<uint8_t> blob_of(uint64_t rows, uint64_t cols, const std::vector<double>& cells) {
    std::string text = encode_obstruction_map(rows, cols, cells, 0, 0);
    return {text.begin(), text.end()};
}

TEST(OnboardSky, RectRunsSplitAndFacts) {
    using C = CellValue;
    const Row dish = dish_row(kNow, {{"obstruction_pct", C::Real(1.25)},
                                     {"currently_obstructed", C::Int(0)},
                                     {"obs_time_obstructed_s", C::Real(59)},
                                     {"obs_valid_s", C::Real(7200)}});
    // Cell bytes 255 255 10 10 200 255: SNR -1 gives 255; 10/254 and 200/254.
    auto sky = build_sky_disc(&dish, blob_of(1, 6, {-1, -1, 10 / 254.0, 10 / 254.0, 200 / 254.0, -1}));
    ASSERT_TRUE(sky);
    EXPECT_EQ(sky->pct, "1.2");
    EXPECT_EQ(sky->now, std::optional<std::string>("Right now <b>clear</b>"));
    EXPECT_EQ(sky->time, std::optional<std::string>("Obstructed <b>59s</b> of the last 2h 0m"));
    ASSERT_TRUE(sky->svg);
    EXPECT_NE(sky->svg->find("<circle cx=\"3\" cy=\"0.5\" r=\"0.5\"/>"), std::string::npos) << *sky->svg;
    EXPECT_NE(sky->svg->find("<rect class=\"sky-c0\" x=\"2\" y=\"0\" width=\"2\" height=\"1\"/>"
                             "<rect class=\"sky-c3\" x=\"4\" y=\"0\" width=\"1\" height=\"1\"/></g></svg>"),
              std::string::npos)
        << *sky->svg;
    EXPECT_EQ(sky->split,
              std::optional<std::string>("Sky mapped <b>33%</b> clear · <b>0%</b> partial · <b>67%</b> obstructed"));

    const Row no_valid = dish_row(kNow, {{"obstruction_pct", C::Real(0)}, {"obs_valid_s", C::Real(0)},
                                         {"obs_time_obstructed_s", C::Real(1)}});
    auto bare = build_sky_disc(&no_valid, std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->time || bare->now || bare->svg || bare->split);
    EXPECT_FALSE(build_sky_disc(nullptr, std::nullopt));
}

TEST(OnboardSky, MapPastTheRectCapHasNoPlot) {
    using C = CellValue;
    const Row dish = dish_row(kNow, {{"obstruction_pct", C::Real(0)}});
    std::vector<double> alternating(200 * 200);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 1.0 : 0.0;
    auto sky = build_sky_disc(&dish, blob_of(200, 200, alternating));
    ASSERT_TRUE(sky);
    EXPECT_FALSE(sky->svg);
    std::vector<double> full(123 * 123);
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<double>(i % 7) / 6.0;
    auto fits = build_sky_disc(&dish, blob_of(123, 123, full));
    EXPECT_TRUE(fits->svg);
}

}  // namespace
}  // namespace qx::collector
