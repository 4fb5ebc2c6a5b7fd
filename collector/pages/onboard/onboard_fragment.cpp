#include "collector/pages/onboard/onboard_fragment.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/http/html.hpp"
#include "collector/pages/onboard/onboard_template.hpp"

namespace qx::collector {

extern const std::string_view kOnboardFragmentTemplate;

namespace {

using kainjow::mustache::data;

constexpr size_t kFragmentReserve = 5872;

// The catalogue keys that the template prints itself.
constexpr std::string_view kTemplateKeys[] = {
    "verdict_device_title", "verdict_device_sub", "guide_device",    "speed_running",  "speed_failed",
    "speed_down_label",     "speed_up_label",     "speed_note",      "speed_fast",     "speed_slow",
    "speed_local",          "chain_device",       "chain_src_device", "chain_site",    "chain_internet",
    "sec_device_title",     "sec_device_hint",    "tile_latency",    "tile_jitter",    "tile_loss",
    "speed_text",           "speed_button",       "sec_site_title",  "sec_site_hint",  "chart_none",
    "chart_no_data",        "sky_none",           "sky_title",       "sky_foot",       "speed_busy"};

OnboardTemplate& fragment_template() {
    static OnboardTemplate tmpl(kOnboardFragmentTemplate, "onboard fragment");
    return tmpl;
}

data text_data(std::string_view s) { return data(std::string(s)); }

}  // namespace

Result<std::string> render_onboard_partial(const OnboardView& view) {
    try {
        // The sky plot is by far the fragment's largest text, and the
        // template library copies every inserted text through a line buffer
        // of its own before handing it on. So the template gets a lambda in
        // the plot's place instead: the library hands on everything before
        // a lambda's tag before calling it (the plot's line has markup ahead
        // of the tag, so none of it is dropped as a blank line), so the
        // fragment's length at that call is where the plot goes once the
        // rest is rendered.
        std::string out;
        std::optional<size_t> svg_at;
        data d;
        data t;
        for (std::string_view key : kTemplateKeys) t.set(std::string(key), translate(fmt::format("onboard.{}", key)));
        d.set("t", t);
        d.set("verdict", text_data(verdict_word(view.verdict)));
        d.set("tone", text_data(verdict_tone(view.verdict)));
        d.set("is_healthy", data(view.verdict == OnboardVerdict::Healthy));
        d.set("is_down", data(view.verdict == OnboardVerdict::Down));
        d.set("is_other", data(view.verdict != OnboardVerdict::Healthy && view.verdict != OnboardVerdict::Down));
        d.set("title", view.title);
        d.set("sub", view.sub);
        d.set("has_rtt", data(view.uplink_rtt_ms.has_value()));
        if (view.uplink_rtt_ms) d.set("rtt", fmt::format("{}", *view.uplink_rtt_ms));
        d.set("broken", data(view.uplink.broken));
        d.set("uplink_tone", text_data(view.uplink.tone));
        d.set("uplink_value", view.uplink.value);
        d.set("has_label", data(!view.uplink.label.empty()));
        d.set("uplink_label", view.uplink.label);
        d.set("uplink_source", view.uplink.source);
        d.set("uplink_state", view.uplink.state);
        d.set("has_guide", data(view.guide.has_value()));
        if (view.guide) d.set("guide", *view.guide);

        d.set("has_charts", data(!view.charts.empty()));
        data charts{data::type::list};
        for (const OnboardChart& c : view.charts) {
            data cd;
            cd.set("label", c.label);
            cd.set("value", c.value);
            cd.set("unit", text_data(c.unit));
            cd.set("color", text_data(c.color));
            cd.set("scale_top", c.scale_top);
            cd.set("scale_mid", c.scale_mid);
            cd.set("has_line", data(!c.line.empty()));
            cd.set("line", c.line);
            cd.set("has_area", data(!c.area.empty()));
            cd.set("area", c.area);
            cd.set("foot", c.foot);
            charts.push_back(cd);
        }
        d.set("charts", charts);

        d.set("has_sky", data(view.sky.has_value()));
        if (view.sky) {
            const SkyDisc& s = *view.sky;
            d.set("sky_pct", s.pct);
            d.set("sky_has_svg", data(s.svg.has_value()));
            // The plot is spliced in after rendering (see above).
            if (s.svg)
                d.set("sky_svg", data(kainjow::mustache::lambda([&svg_at, &out](const std::string&) {
                          svg_at = out.size();
                          return std::string();
                      })));
            d.set("sky_has_facts", data(s.now || s.time || s.split));
            d.set("sky_has_now", data(s.now.has_value()));
            if (s.now) d.set("sky_now", *s.now);
            d.set("sky_has_time", data(s.time.has_value()));
            if (s.time) d.set("sky_time", *s.time);
            d.set("sky_has_split", data(s.split.has_value()));
            if (s.split) d.set("sky_split", *s.split);
        }

        d.set("has_rows", data(!view.rows.empty()));
        data rows{data::type::list};
        for (const DetailRow& r : view.rows) {
            data rd;
            rd.set("label", r.label);
            rd.set("value", r.value);
            rd.set("muted", data(r.muted));
            rd.set("has_tone", data(r.tone.has_value()));
            if (r.tone) rd.set("tone", text_data(*r.tone));
            rows.push_back(rd);
        }
        d.set("rows", rows);

        // Room for the template's own text and everything inserted, so the
        // fragment is built in one buffer rather than a chain of regrowths.
        size_t inserted = view.sky && view.sky->svg ? view.sky->svg->size() : 0;
        for (const OnboardChart& c : view.charts) inserted += c.line.size() + c.area.size();
        out.reserve(kFragmentReserve + inserted + inserted / 8);
        if (auto done = fragment_template().render(d, [&](const std::string& piece) { out += piece; }); !done)
            return done.error();
        if (svg_at) out.insert(*svg_at, *view.sky->svg);
        return out;
    } catch (const std::exception& e) {
        return Error(fmt::format("onboard fragment: {}", e.what()));
    }
}

}  // namespace qx::collector
