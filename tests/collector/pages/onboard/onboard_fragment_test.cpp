/*
 * Renders onboard views to the partial HTML fragment and checks the text that comes out. Text from
 * hostile stored rows ends up as numeric character references and is never escaped twice. Edge
 * views carry the expected classes and leave out the sections they have no data for. The sky SVG
 * goes in raw, byte for byte, at its one place inside the sky card, whatever it holds.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/onboard/onboard_fragment.hpp"
#include "collector/pages/onboard/onboard_view.hpp"
#include "tests/collector/pages/onboard/onboard_rows.hpp"

namespace qx::collector {
namespace {

using namespace onboard_rows;

// A view built through compute_onboard_view at kNow with a 90 000 ms stale limit, from a
// connection row and a dish row whose text cells carry a script tag with every special character
// and one negative real.
OnboardView hostile_view() {
    using C = CellValue;
    OnboardInputs in;
    const std::string evil = "<script>\"x\"&'y'`z`</script>";
    in.latest_connection = conn_row(kNow, {C::Int(1), C::Int(0), C::Real(-3), C::Null(), C::Text(evil), C::Text(evil)});
    in.latest_starlink =
        dish_row(kNow, {{"state", C::Text("connected")}, {"disablement_code", C::Text(evil)}, {"ping_ms", C::Real(20)}});
    return compute_onboard_view(in, std::nullopt, kNow, 90'000);
}

TEST(OnboardFragment, HostileTextsAreEscaped) {
    auto html = render_onboard_partial(hostile_view());
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_EQ(html->find("<script>"), std::string::npos);
    EXPECT_NE(html->find("&#60;script&#62;&#34;x&#34;&#38;&#39;y&#39;&#96;z&#96;&#60;/script&#62;"), std::string::npos);
    // An escaped ampersand followed by '#' would mean a reference already made was escaped again.
    EXPECT_EQ(html->find("&#38;#"), std::string::npos);
    // The Real(-3) cell reaches the attribute as -3.
    EXPECT_NE(html->find("data-leg2-ms=\"-3\""), std::string::npos);
    // No catalogue key is left untranslated.
    EXPECT_EQ(html->find("onboard."), std::string::npos);
}

TEST(OnboardFragment, EdgeViews) {
    OnboardView down;
    down.verdict = OnboardVerdict::Down;
    // The title is escaped, T<b> becoming T&#60;b&#62;, while the guide goes in as markup with its
    // bold tags kept.
    down.title = "T<b>";
    down.guide = "Check <b>power</b>";
    down.uplink = {"x", "", "s", "st", "bad", true};
    down.sky = SkyDisc{"1.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto html = render_onboard_partial(down);
    ASSERT_TRUE(html);
    for (std::string_view want :
         {"data-net-dead=\"1\"", "verdict verdict--bad", "cnode cnode--dead", "<div class=\"guide-text\">Check <b>power</b>",
          "T&#60;b&#62;", "<p class=\"chart-none\">", "<div class=\"sky-none\">"})
        EXPECT_NE(html->find(want), std::string::npos) << want;
    // With no charts, no carrier, no rows and a sky without facts, none of those sections appear.
    for (std::string_view absent : {"data-leg2-ms", "cleg-carrier", "class=\"charts\"", "sky-facts", "class=\"panel\""})
        EXPECT_EQ(html->find(absent), std::string::npos) << absent;
    // The fragment ends with "</div>\n", seven characters, and nothing follows it.
    EXPECT_EQ(html->rfind("</div>\n"), html->size() - 7);

    OnboardView healthy;
    healthy.verdict = OnboardVerdict::Healthy;
    healthy.uplink = {"+1 ms", "Starlink", "s", "st", "good", false};
    // A chart given no series renders the No data placeholder and no polyline.
    healthy.charts.push_back(build_chart("D", "1", "Mbps", "--accent", std::nullopt, true));
    healthy.charts.push_back(
        build_chart("L", "1", "ms", "--amber", series_path({{kNow - 1, 1}, {kNow, 2}}, kNow), false));
    html = render_onboard_partial(healthy);
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("verdict verdict--good"), std::string::npos);
    EXPECT_NE(html->find("stroke-width=\"2.5\""), std::string::npos);
    EXPECT_NE(html->find("<div class=\"chart-empty\">No data</div>"), std::string::npos);
    EXPECT_NE(html->find("<span class=\"cleg-carrier\">Starlink</span>"), std::string::npos);
    size_t polylines = 0;
    for (size_t at = 0; (at = html->find("<polyline", at)) != std::string::npos; ++at) ++polylines;
    // Only the chart with a series draws a polyline.
    EXPECT_EQ(polylines, 1u);
}

TEST(OnboardFragment, SkyPlotGoesInAsItIsWhereTheTemplatePutsIt) {
    OnboardView view;
    view.verdict = OnboardVerdict::Healthy;
    view.uplink = {"+1 ms", "Starlink", "s", "st", "good", false};
    view.charts.push_back(
        build_chart("L", "1", "ms", "--amber", series_path({{kNow - 1, 1}, {kNow, 2}}, kNow), true));
    view.rows.push_back(DetailRow{"Row", "value", std::string_view("green"), false});
    // An empty SVG and a "now" text holding bold markup give the baseline render.
    view.sky = SkyDisc{"1.5", std::string(), "now <b>clear</b>", "t", "split"};
    auto bare = render_onboard_partial(view);
    ASSERT_TRUE(bare) << bare.error().message();
    const std::string card = "<div class=\"sky-card\">";
    const size_t at = bare->find(card);
    ASSERT_NE(at, std::string::npos) << *bare;
    // The card must appear exactly once, so the insertion point is unambiguous.
    ASSERT_EQ(bare->find(card, at + 1), std::string::npos) << *bare;
    ASSERT_NE(bare->find("<div class=\"panel\">", at), std::string::npos) << "the rows follow the sky card";

    std::string large = "<svg>";
    // 40 000 rect elements make an SVG of several hundred kilobytes.
    for (int i = 0; i < 40'000; ++i) large += "<rect x=\"" + std::to_string(i) + "\"/>";
    large += "</svg>";
    // Template-like text would be expanded if the SVG went through the template, line breaks could
    // be altered, and markup characters could be escaped; each case must come out untouched.
    const std::pair<const char*, std::string> cases[] = {
        {"plain", "<svg><rect/></svg>"},
        {"template-like text", "<svg>{{t.sky_title}}{{{sky_svg}}}{{#has_rows}}x{{/has_rows}}</svg>"},
        {"line breaks", "<svg>\n<g>\n</g>\n</svg>\n"},
        {"markup to escape elsewhere", "<svg><text>&<\"'></text></svg>"},
        {"large", large},
    };
    for (const auto& [what, svg] : cases) {
        view.sky->svg = svg;
        auto html = render_onboard_partial(view);
        ASSERT_TRUE(html) << what << ": " << html.error().message();
        // The expected page is the baseline with the SVG spliced in right after the card's opening
        // tag, so every other byte must match.
        std::string want = *bare;
        want.insert(at + card.size(), svg);
        EXPECT_EQ(*html, want) << what;
    }
}

}  // namespace
}  // namespace qx::collector
