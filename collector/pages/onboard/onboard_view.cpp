/*
 * Builds the onboard page's view model from recent connection and dish rows. compute_onboard_view
 * first keeps only the latest rows that are still fresh. It then takes a verdict from the
 * connection row, or from the dish row when no connection row is fresh, and from that verdict
 * derives the headline, the uplink leg and the detail rows. Charts come from the row histories and
 * the sky disc from the dish row plus the obstruction blob. Connection rows are read by position
 * (0 up, 1 backup, 2 round trip, 4 ASN, 5 carrier name). Dish rows are read by column name through
 * the dish schema. Every text comes from translate().
 */
#include "collector/pages/onboard/onboard_view.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "collector/pages/onboard/catalogue.hpp"
#include "core/text.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"

namespace qx::collector {
namespace {

// Integers and reals both come back as double; text, null or any other kind gives nullopt.
std::optional<double> numeric(const CellValue& c) {
    if (const int64_t* i = c.if_int()) return static_cast<double>(*i);
    if (const double* d = c.if_real()) return *d;
    return std::nullopt;
}

// An index past the row's end gives nullptr, so a short row reads as a missing value rather than
// going out of bounds.
const CellValue* cell_at(const Row& row, size_t i) { return i < row.values.size() ? &row.values[i] : nullptr; }

std::optional<double> num_at(const Row& row, size_t i) {
    const CellValue* c = cell_at(row, i);
    return c ? numeric(*c) : std::nullopt;
}

// Null when the cell is missing or does not hold text.
const std::string* text_at(const Row& row, size_t i) {
    const CellValue* c = cell_at(row, i);
    return c ? c->if_text() : nullptr;
}

// Linear search by name where the first match wins; nullopt when the schema has no such column.
std::optional<size_t> column_position(const SourceSchema& schema, std::string_view name) {
    for (size_t i = 0; i < schema.columns.size(); ++i)
        if (schema.columns[i].name == name) return i;
    return std::nullopt;
}

// Looks the position up in the dish schema on every call, so dish rows must be laid out in that
// schema's column order.
const CellValue* starlink_cell(const Row& row, std::string_view name) {
    auto pos = column_position(starlink_schema(), name);
    return pos ? cell_at(row, *pos) : nullptr;
}

std::optional<double> starlink_num(const Row& row, std::string_view name) {
    const CellValue* c = starlink_cell(row, name);
    return c ? numeric(*c) : std::nullopt;
}

// Written as !(v == 0) so that NaN counts as non-zero, because NaN == 0 is false.
bool non_zero(double v) { return !(v == 0); }

// Whitespace-separated words (ASCII and the common Unicode spaces).
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    // Byte length of the whitespace starting at `at`, or 0 if there is none: an ASCII space or tab
    // through carriage return, else the UTF-8 form of one of the listed Unicode spaces.
    auto space_len = [&](size_t at) -> size_t {
        const unsigned char c = static_cast<unsigned char>(s[at]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        const std::string_view rest = s.substr(at);
        for (std::string_view u : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                   "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
                                   "\u202f", "\u205f", "\u3000"})
            if (rest.starts_with(u)) return u.size();
        return 0;
    };
    // Alternates between skipping a whitespace run and taking a word, so leading, trailing or
    // repeated spaces yield no empty words; "a  b " gives "a" and "b". The views point into `s`,
    // which must outlive them.
    while (i < s.size()) {
        if (size_t n = space_len(i)) {
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && space_len(i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Drops trailing company-form words, compared in ASCII lower case, one at a time but never the
// last word. "Example Net Co. Ltd" loses "Ltd" and then "Co." and becomes "Example Net"; "Ltd"
// alone stays. The words are rejoined with single ASCII spaces.
std::string carrier_label(std::string_view name) {
    static constexpr std::string_view kSuffixes[] = {"sa",   "co",   "ltd",   "llc",   "inc",     "plc",
                                                     "pty",  "co.",  "ltd.",  "inc.",  "corp",    "gmbh",
                                                     "s.a.", "corp.", "limited", "corporation"};
    auto w = words(name);
    while (w.size() > 1) {
        const std::string last = text::lower_ascii(w.back());
        if (std::find(std::begin(kSuffixes), std::end(kSuffixes), last) == std::end(kSuffixes)) break;
        w.pop_back();
    }
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (i) out += ' ';
        out += w[i];
    }
    return out;
}

// Negative ages clamp to 0. Under an hour the text is whole minutes with a floor of 1: 30,000 ms
// gives "1m", 5,400,000 gives "1h 30m" and 90,000,000 gives "1d 1h".
std::string elapsed_text(int64_t ms) {
    ms = std::max<int64_t>(ms, 0);
    if (ms < 3'600'000) return fmt::format("{}m", std::max<int64_t>(ms / 60'000, 1));
    if (ms < 86'400'000) return fmt::format("{}h {}m", ms / 3'600'000, ms % 3'600'000 / 60'000);
    return fmt::format("{}d {}h", ms / 86'400'000, ms % 86'400'000 / 3'600'000);
}

uint64_t whole_seconds(double v) {
    // !(v > 0) also catches NaN. The limit literal rounds to 2^64 as a double, so every value
    // below it converts without overflow.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Under 86,400 s there is no minutes-only form, so 90 s prints "0h 1m" and 59 s prints "59s".
std::string sky_duration(double v) {
    const uint64_t s = whole_seconds(v);
    if (s < 60) return fmt::format("{}s", s);
    if (s < 86'400) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
    return fmt::format("{}d {}h", s / 86'400, s % 86'400 / 3600);
}

// NaN gives 0. std::round takes ties away from zero, and results at or beyond the int64 range
// clamp to its ends.
int64_t round_saturating(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// Fresh means an age from 0 to `limit` inclusive; a row stamped after now_ms has a negative age
// and counts as stale.
bool is_fresh(const std::optional<Row>& row, int64_t now_ms, int64_t limit) {
    if (!row) return false;
    const int64_t age = now_ms - row->timestamp;
    return age >= 0 && age <= limit;
}

// Values of 10 or more, or whole values, print with no decimals and others with one: 0 prints "0",
// 2.5 prints "2.5", 12.3 prints "12".
std::string scale_text(double v) {
    if (v >= 10 || v == std::floor(v)) return fixed_text(v, 0);
    return fixed_text(v, 1);
}

// A missing or non-text cell counts as in order, as do trimmed text that is empty, "1" or "okay"
// in any case. Any other text is treated as a restriction and shown as it is.
bool disablement_in_order(const CellValue* c) {
    if (!c || !c->if_text()) return true;
    const std::string_view t = text::trim(*c->if_text());
    return t.empty() || t == "1" || text::ascii_iequals(t, "okay");
}

}  // namespace

std::string_view verdict_word(OnboardVerdict v) {
    switch (v) {
        case OnboardVerdict::Healthy: return "healthy";
        case OnboardVerdict::Backup: return "backup";
        case OnboardVerdict::Down: return "down";
        case OnboardVerdict::NoRecent: return "no_recent";
    }
    // Reached only for a value outside the four enumerators, which the uint8_t-based enum can
    // hold.
    return "no_recent";
}

std::string_view verdict_tone(OnboardVerdict v) {
    switch (v) {
        case OnboardVerdict::Healthy: return "good";
        case OnboardVerdict::Down: return "bad";
        // Backup, NoRecent and any other value all fall to "warn".
        default: return "warn";
    }
}

std::string fixed_text(double v, int decimals) {
    if (!std::isfinite(v)) return std::string(kDash);
    return fmt::format("{:.{}f}", v, decimals);
}

// A column absent from the schema gives an empty series. Rows whose cell is missing, non-numeric
// or not finite are skipped, so the chart shows gaps rather than zeros. Row order and timestamps
// are kept as given.
Series chart_series(std::span<const Row> rows, const SourceSchema& schema, std::string_view column) {
    Series out;
    auto pos = column_position(schema, column);
    if (!pos) return out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
        auto v = num_at(r, *pos);
        if (v && std::isfinite(*v)) out.push_back({r.timestamp, *v});
    }
    return out;
}

std::optional<SeriesPath> series_path(const Series& series, int64_t now_ms) {
    // A single point cannot make a line, so fewer than two points gives no path.
    if (series.size() < 2) return std::nullopt;
    // The maximum starts at 0, so negative values never raise it, and a series whose maximum is 1
    // or less keeps scale 1.
    double max = 0;
    for (const auto& p : series)
        if (p.value > max) max = p.value;
    double scale = 1;
    if (max > 1) {
        const double e = std::pow(10.0, std::floor(std::log10(max)));
        // Rounds the maximum up to 1, 2 or 5 times its power of ten: 37 gives 50, 100 gives 100,
        // 150 gives 200.
        scale = max <= e ? e : max <= 2 * e ? 2 * e : max <= 5 * e ? 5 * e : 10 * e;
    }
    const int64_t start = now_ms - kOnboardWindowMs;
    // Maps the 15-minute window ending at now_ms onto x from 0 to 120: a point 450,000 ms old
    // lands at 60. Older points clamp to 0 and future ones to 120.
    auto x_of = [&](const SeriesPoint& p) {
        const double x = static_cast<double>(p.timestamp - start) / static_cast<double>(kOnboardWindowMs) * 120.0;
        return std::clamp(x, 0.0, 120.0);
    };
    SeriesPath path;
    path.scale = scale;
    path.line.reserve(series.size() * 12);
    for (size_t i = 0; i < series.size(); ++i) {
        if (i) path.line += ' ';
        // y = 42 − 36·value/scale, so 0 sits at y 42 and the scale value at y 6; a value of 25
        // with scale 50 gives y 24.
        fmt::format_to(std::back_inserter(path.line), "{:.1f},{:.1f}", x_of(series[i]),
                       42.0 - 36.0 * series[i].value / scale);
    }
    // The area closes the line down to y 46 at its first and last x, giving a shape that can be
    // filled beneath the line.
    path.area = fmt::format("{:.1f},46 {} {:.1f},46", x_of(series.front()), path.line, x_of(series.back()));
    return path;
}

OnboardChart build_chart(std::string label, std::string value, std::string_view unit, std::string_view color,
                         const std::optional<SeriesPath>& path, bool filled) {
    OnboardChart c;
    c.label = std::move(label);
    c.value = std::move(value);
    c.unit = unit;
    c.color = color;
    // Without a path the scale is 0, so both scale labels print "0" and the line and area stay
    // empty. With a path, scale 5 puts "2.5" in the middle.
    const double scale = path ? path->scale : 0;
    c.scale_top = scale_text(scale);
    c.scale_mid = scale_text(scale / 2);
    if (path) {
        c.line = path->line;
        // An unfilled chart, such as latency, gets a line but no area even when a path exists.
        if (filled) c.area = path->area;
    }
    c.foot = translate("onboard.chart_foot");
    return c;
}

std::vector<OnboardChart> build_onboard_charts(const OnboardInputs& inputs, const Row* fresh_starlink,
                                               const Row* fresh_connection, int64_t now_ms) {
    const SourceSchema& sl = starlink_schema();
    // Ring rows are used when there are more than one of them; otherwise the dish rows are used,
    // even when they are empty.
    const std::vector<Row>& source = inputs.ring_rows.size() > 1 ? inputs.ring_rows : inputs.starlink_rows;
    const Series down = chart_series(source, sl, "downlink_mbps");
    const Series up = chart_series(source, sl, "uplink_mbps");
    const Series drop = chart_series(source, sl, "pop_ping_drop_rate");
    Series latency = chart_series(source, sl, "ping_ms");
    std::optional<double> latency_now;
    // When the dish ping gives under two points, latency falls back to the connection's rtt_ms
    // history. Its current value then comes from position 2 of the fresh connection row, the same
    // cell uplink_rtt reads.
    if (latency.size() < 2) {
        latency = chart_series(inputs.connection_rows, connection_schema(), "rtt_ms");
        if (fresh_connection) latency_now = num_at(*fresh_connection, 2);
    } else if (fresh_starlink) {
        latency_now = starlink_num(*fresh_starlink, "ping_ms");
    }
    auto p_down = series_path(down, now_ms);
    auto p_up = series_path(up, now_ms);
    auto p_lat = series_path(latency, now_ms);
    auto p_drop = series_path(drop, now_ms);
    // No chart at all when all four series are too short; otherwise there are always four, in a
    // fixed order, and a chart without data is drawn empty.
    if (!p_down && !p_up && !p_lat && !p_drop) return {};
    // Current values always come from the fresh dish row with two decimals, even when the series
    // came from ring rows. A stale dish row or a missing cell gives the dash.
    auto value2 = [&](std::string_view col) -> std::string {
        if (!fresh_starlink) return std::string(kDash);
        auto v = starlink_num(*fresh_starlink, col);
        return v ? fixed_text(*v, 2) : std::string(kDash);
    };
    std::vector<OnboardChart> out;
    out.reserve(4);
    out.push_back(build_chart(translate("onboard.chart_download"), value2("downlink_mbps"), "Mbps", "--accent",
                              p_down, true));
    out.push_back(build_chart(translate("onboard.chart_upload"), value2("uplink_mbps"), "Mbps", "--blue", p_up, true));
    out.push_back(build_chart(translate("onboard.chart_latency"),
                              latency_now ? fixed_text(*latency_now, 0) : std::string(kDash), "ms", "--amber", p_lat,
                              false));
    out.push_back(build_chart(translate("onboard.chart_drop"), value2("pop_ping_drop_rate"), "%", "--red", p_drop,
                              true));
    return out;
}

// Gives nothing without a fresh dish row that has a numeric obstruction_pct. After that, each part
// is added on its own, and an early return keeps the parts filled so far.
std::optional<SkyDisc> build_sky_disc(const Row* fresh_starlink, const std::optional<std::vector<uint8_t>>& blob) {
    if (!fresh_starlink) return std::nullopt;
    auto pct = starlink_num(*fresh_starlink, "obstruction_pct");
    if (!pct) return std::nullopt;
    SkyDisc sky;
    sky.pct = fixed_text(*pct, 1);
    if (auto now = starlink_num(*fresh_starlink, "currently_obstructed"))
        sky.now = translate_with("onboard.sky_now", {{"state", non_zero(*now) ? translate("onboard.sky_now_obstructed")
                                                                             : translate("onboard.sky_now_clear")}});
    auto t = starlink_num(*fresh_starlink, "obs_time_obstructed_s");
    auto valid = starlink_num(*fresh_starlink, "obs_valid_s");
    // The time line needs a positive valid period; a time of 0 is still shown.
    if (t && valid && *valid > 0)
        sky.time = translate_with("onboard.sky_time", {{"t", sky_duration(*t)}, {"valid", sky_duration(*valid)}});
    if (!blob) return sky;
    auto map = decode_obstruction_map(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    // A blob that fails to decode leaves both the split and the plot unset.
    if (!map) return sky;
    uint64_t clear = 0, partial = 0, obstructed = 0;
    // Cells of 255 are skipped; 178 and above counts as clear, 77 to 177 as partial, and below 77
    // as obstructed.
    for (uint8_t c : map->cells) {
        if (c == 255) continue;
        if (c >= 178) ++clear;
        else if (c >= 77) ++partial;
        else ++obstructed;
    }
    // A total of 0 (no cells, or only 255s) gives no split and so avoids dividing by zero. Each
    // share rounds on its own, so three equal counts print 33/33/33.
    if (const uint64_t total = clear + partial + obstructed; total > 0) {
        auto share = [&](uint64_t n) {
            return fixed_text(static_cast<double>(n) / static_cast<double>(total) * 100.0, 0);
        };
        sky.split = translate_with("onboard.sky_split", {{"clear", share(clear)},
                                                         {"partial", share(partial)},
                                                         {"obstructed", share(obstructed)}});
    }
    const uint64_t rows = map->rows, cols = map->cols;
    // The cell count must equal rows × cols, because the row pointers below index cells as y·cols
    // + x.
    if (rows == 0 || cols == 0 || rows * cols != map->cells.size()) return sky;
    // A cell's shade: 0 (obstructed) to 4 (clear), by byte; 255 (no data)
    // is never drawn.
    static const std::array<uint8_t, 256> kLevel = [] {
        std::array<uint8_t, 256> table{};
        for (int b = 0; b < 256; ++b)
            table[b] = static_cast<uint8_t>(std::min(4, static_cast<int>(std::round(b / 254.0 * 4.0))));
        return table;
    }();
    // Runs of one shade along a row, each drawn as one rectangle: counted
    // first, so that a map needing too many is refused before any is drawn
    // and the plot's text is built in a buffer of its final size. `draw`
    // returns false to stop.
    auto for_each_run = [&](auto&& draw) {
        for (uint64_t y = 0; y < rows; ++y) {
            const uint8_t* row = map->cells.data() + y * cols;
            for (uint64_t x = 0; x < cols;) {
                if (row[x] == 255) {
                    ++x;
                    continue;
                }
                const uint8_t l = kLevel[row[x]];
                uint64_t end = x + 1;
                while (end < cols && row[end] != 255 && kLevel[row[end]] == l) ++end;
                if (!draw(l, x, y, end - x)) return;
                x = end;
            }
        }
    };
    size_t rects = 0;
    // The count stops once it exceeds kMaxSkyRects because the callback then returns false, so an
    // oversized map is detected without walking all of it.
    for_each_run([&](uint8_t, uint64_t, uint64_t, uint64_t) { return ++rects <= kMaxSkyRects; });
    if (rects > kMaxSkyRects) return sky;
    constexpr size_t kRectBytes = 64;  // one rectangle's text, with room for long coordinates
    // The text is built in fmt's own buffer: formatting into a std::string
    // through a back_inserter resizes the string (filling it with zeros) on
    // every rectangle, the largest single cost of an answer in a profile.
    fmt::memory_buffer svg;
    svg.reserve(512 + rects * kRectBytes);
    // The viewBox has one unit per cell, and the clip circle is centred with a radius of the
    // shorter half-side, so it fits the smaller dimension.
    const double cx = static_cast<double>(cols) / 2, cy = static_cast<double>(rows) / 2;
    fmt::format_to(fmt::appender(svg),
                   "<svg class=\"sky-disc\" viewBox=\"0 0 {} {}\" shape-rendering=\"crispEdges\" "
                   "aria-hidden=\"true\"><defs><clipPath id=\"sky-clip-{}\"><circle cx=\"{}\" cy=\"{}\" "
                   "r=\"{}\"/></clipPath></defs><g clip-path=\"url(#sky-clip-{})\">",
                   cols, rows, "onboard", cx, cy, std::min(cx, cy), "onboard");
    // The second pass walks the same runs in the same order as the count, so the reserved size
    // matches the rectangles drawn.
    for_each_run([&](uint8_t l, uint64_t x, uint64_t y, uint64_t width) {
        fmt::format_to(fmt::appender(svg), "<rect class=\"sky-c{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"1\"/>",
                       l, x, y, width);
        return true;
    });
    constexpr std::string_view kClose = "</g></svg>";
    svg.append(kClose.data(), kClose.data() + kClose.size());
    sky.svg = fmt::to_string(svg);
    return sky;
}

namespace {

// The connection's reading decides when it is fresh; the dish's state
// otherwise.
OnboardVerdict verdict_from(const Row* conn, const Row* dish) {
    // A fresh connection row wins even when the dish reports connected. A missing or zero up flag
    // is Down, and a non-zero backup flag at position 1 is Backup.
    if (conn) {
        auto healthy = num_at(*conn, 0);
        if (!healthy || !non_zero(*healthy)) return OnboardVerdict::Down;
        if (auto backup = num_at(*conn, 1); backup && non_zero(*backup)) return OnboardVerdict::Backup;
        return OnboardVerdict::Healthy;
    }
    if (dish) {
        const CellValue* state = starlink_cell(*dish, "state");
        // Only the text "connected", in any case, makes the dish Healthy; a missing or other state
        // is Down.
        const bool connected = state && state->if_text() && text::ascii_iequals(*state->if_text(), "connected");
        return connected ? OnboardVerdict::Healthy : OnboardVerdict::Down;
    }
    return OnboardVerdict::NoRecent;
}

// The verdict's title, its line below and, for a link that is down, the
// guide; `from_connection` when the connection's reading gave the verdict.
void set_headline(OnboardView& v, bool from_connection) {
    switch (v.verdict) {
        case OnboardVerdict::Healthy:
            v.title = translate("onboard.verdict_healthy_title");
            v.sub = translate("onboard.verdict_healthy_sub");
            break;
        case OnboardVerdict::Backup:
            v.title = translate("onboard.verdict_backup_title");
            v.sub = translate("onboard.verdict_backup_sub");
            break;
        case OnboardVerdict::Down:
            v.title = translate("onboard.verdict_down_title");
            // Only Down sets a guide, and its sub line names the source that gave the verdict.
            v.sub = translate(from_connection ? "onboard.verdict_down_sub" : "onboard.verdict_down_sub_dish");
            v.guide = translate("onboard.guide_down");
            break;
        case OnboardVerdict::NoRecent:
            v.title = translate("onboard.verdict_no_recent_title");
            v.sub = translate("onboard.verdict_no_recent_sub");
            break;
    }
}

// The newest connection row that was up on the main link.
std::optional<int64_t> last_online(const std::vector<Row>& connection_rows) {
    // The rows run oldest first, so walking them in reverse finds the newest match. The up flag
    // must be non-zero and the backup cell must be exactly 0, so a row without a backup cell never
    // counts.
    for (auto it = connection_rows.rbegin(); it != connection_rows.rend(); ++it) {
        auto up = num_at(*it, 0);
        auto backup = num_at(*it, 1);
        if (up && non_zero(*up) && backup && *backup == 0) return it->timestamp;
    }
    return std::nullopt;
}

std::optional<int64_t> uplink_rtt(const Row* conn) {
    // Needs at least three values, and the round trip is rounded to whole milliseconds with
    // saturation; a non-numeric cell gives nullopt.
    if (conn && conn->values.size() >= 3)
        if (auto r = num_at(*conn, 2)) return round_saturating(*r);
    return std::nullopt;
}

// The uplink's leg of the reachability chain; `last_online_ago` is how long
// ago the main link was last up, when it was within the window.
UplinkLeg uplink_leg(OnboardVerdict verdict, const Row* conn, std::optional<int64_t> rtt,
                     const std::optional<std::string>& last_online_ago) {
    // An rtt of 42 gives "+42 ms".
    const std::string rtt_chip = rtt ? fmt::format("+{} ms", *rtt) : std::string(kDash);
    const std::string* carrier_name = nullptr;
    const std::string* asn = nullptr;
    if (conn) {
        asn = text_at(*conn, 4);
        // When position 5 holds no text, the ASN text stands in as the carrier name.
        carrier_name = text_at(*conn, 5) ? text_at(*conn, 5) : asn;
    }
    const std::string label = carrier_name ? carrier_label(*carrier_name) : std::string();

    switch (verdict) {
        case OnboardVerdict::Healthy: {
            // The name-based label is replaced by the chain's own label when there is no carrier
            // name, the name is empty, or the ASN equals the one listed.
            const bool starlink = !carrier_name || carrier_name->empty() || (asn && *asn == "AS14593");
            return {rtt_chip, starlink ? translate("onboard.chain_starlink") : label,
                    translate("onboard.chain_src_collector"), translate("onboard.chain_reachable"), "good", false};
        }
        case OnboardVerdict::Backup: {
            const std::string backup = translate("onboard.chain_backup");
            // The label becomes "carrier · backup", or the backup text alone when there is no
            // carrier label.
            return {rtt_chip, label.empty() ? backup : fmt::format("{} · {}", label, backup),
                    last_online_ago ? translate_with("onboard.chain_src_backup_ago", {{"ago", *last_online_ago}})
                                    : translate("onboard.chain_src_backup"),
                    translate("onboard.chain_reachable"), "warn", false};
        }
        case OnboardVerdict::Down:
            // Down shows no label and marks the leg broken; its source text tells a connection
            // verdict from a dish verdict.
            return {translate("onboard.chain_no_route"), std::string(),
                    translate(conn ? "onboard.chain_src_down" : "onboard.chain_src_down_dish"),
                    translate("onboard.chain_unreachable"), "bad", true};
        case OnboardVerdict::NoRecent:
            break;
    }
    // NoRecent, and any value outside the enumerators, ends here with grey placeholders.
    return {std::string(kDash), translate("onboard.strip_no_recent"), translate("onboard.chain_src_collector"),
            std::string(kDash), "grey", false};
}

// The carrier's name and ASN while the link is up.
DetailRow carrier_row(const Row& conn) {
    DetailRow r{translate("onboard.row_carrier"), {}, std::nullopt, false};
    auto up = num_at(conn, 0);
    // With the link up the value is "name · ASN", or the name alone when the ASN is missing or
    // empty; a missing name prints the dash. A link that is down shows a muted "none".
    if (up && non_zero(*up)) {
        const std::string* name = conn.values.size() >= 6 ? text_at(conn, 5) : nullptr;
        const std::string* a = conn.values.size() >= 5 ? text_at(conn, 4) : nullptr;
        const std::string name_text = name ? *name : std::string(kDash);
        r.value = a && !a->empty() ? fmt::format("{} · {}", name_text, *a) : name_text;
    } else {
        r.value = translate("onboard.row_none");
        r.muted = true;
    }
    return r;
}

// The dish's coverage, and the reason it gives when it is not in order or
// names an outage's cause.
void add_coverage_rows(const Row& dish, std::vector<DetailRow>& rows) {
    const CellValue* code = starlink_cell(dish, "disablement_code");
    const bool in_order = disablement_in_order(code);
    if (in_order)
        rows.push_back({translate("onboard.strip_coverage"),
                        fmt::format("{} · {}", translate("onboard.strip_in_service"),
                                    translate("onboard.strip_no_restrictions")),
                        std::nullopt, false});
    else
        rows.push_back({translate("onboard.strip_coverage"), *code->if_text(), "amber", false});
    const std::string* reason = nullptr;
    // When coverage is not in order, its text appears twice, as the coverage value and as the
    // reason. Otherwise a non-blank outage_cause gives a muted reason row.
    if (!in_order) {
        reason = code->if_text();
    } else if (const CellValue* cause = starlink_cell(dish, "outage_cause");
               cause && cause->if_text() && !text::is_blank(*cause->if_text())) {
        reason = cause->if_text();
    }
    if (reason) rows.push_back({translate("onboard.row_reason"), *reason, std::nullopt, true});
}

std::optional<DetailRow> uptime_row(const Row& dish) {
    auto uptime = starlink_num(dish, "uptime_secs");
    if (!uptime) return std::nullopt;
    const uint64_t s = whole_seconds(*uptime);
    // 90,061 s gives "1d 1h" and 3,700 s gives "1h 1m"; unlike sky_duration, anything under a
    // minute prints "0h 0m".
    const std::string dur = s >= 86'400 ? fmt::format("{}d {}h", s / 86'400, s % 86'400 / 3600)
                                        : fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
    return DetailRow{translate("onboard.row_uptime"), translate_with("onboard.val_uptime", {{"dur", dur}}),
                     std::nullopt, false};
}

// The active alerts: a count of their names (comma-separated), or a
// numeric count as such.
std::optional<DetailRow> alerts_row(const Row& dish) {
    const CellValue* alerts = starlink_cell(dish, "alerts_active");
    // A null cell gives no row, as does a value that is neither a number nor text.
    if (!alerts || alerts->is_null()) return std::nullopt;
    std::optional<double> count;
    if (auto n = numeric(*alerts)) {
        count = *n;
    } else if (const std::string* names = alerts->if_text()) {
        uint64_t n_names = 0;
        std::string_view rest = *names;
        // Counts the non-blank comma-separated entries, so "a, ,b" counts 2 and an empty string
        // counts 0.
        while (true) {
            const size_t comma = rest.find(',');
            if (!text::is_blank(rest.substr(0, comma))) ++n_names;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        count = static_cast<double>(n_names);
    }
    if (!count) return std::nullopt;
    // A positive count gives an amber row; zero or below shows the green "none" badge.
    if (*count > 0)
        return DetailRow{translate("onboard.row_alerts"),
                         translate_with("onboard.val_alerts", {{"n", fixed_text(*count, 0)}}), "amber", false};
    return DetailRow{translate("onboard.row_alerts"), translate("onboard.badge_none"), "green", false};
}

void add_dish_rows(const Row& dish, std::vector<DetailRow>& rows) {
    // Row order: coverage, an optional reason, throughput (only when both speeds exist), latency,
    // uptime, then alerts.
    add_coverage_rows(dish, rows);
    auto down = starlink_num(dish, "downlink_mbps");
    auto up = starlink_num(dish, "uplink_mbps");
    if (down && up)
        rows.push_back({translate("onboard.row_throughput"),
                        translate_with("onboard.val_throughput",
                                       {{"down", fixed_text(*down, 2)}, {"up", fixed_text(*up, 2)}}),
                        std::nullopt, false});
    if (auto ping = starlink_num(dish, "ping_ms")) {
        // A missing drop rate prints as 0.0, so the latency row still appears.
        const double drop = starlink_num(dish, "pop_ping_drop_rate").value_or(0.0);
        rows.push_back({translate("onboard.row_latency"),
                        translate_with("onboard.val_latency",
                                       {{"ms", fixed_text(*ping, 0)}, {"pct", fixed_text(drop, 1)}}),
                        std::nullopt, false});
    }
    if (auto row = uptime_row(dish)) rows.push_back(std::move(*row));
    if (auto row = alerts_row(dish)) rows.push_back(std::move(*row));
}

// Whether the fleet hears this collector, from the stream's status snapshot.
DetailRow monitoring_row(const std::optional<StatusSnapshot>& snapshot, int64_t now_ms) {
    DetailRow monitoring{translate("onboard.row_monitoring"), {}, "grey", false};
    if (!snapshot) {
        monitoring.value = translate("onboard.monitor_never");
    } else if (now_ms - snapshot->snapshot_ms > kStatusSnapshotFreshForMs) {
        monitoring.value = translate("onboard.monitor_unknown");
    } else if (snapshot->connected) {
        monitoring.value = translate("onboard.monitor_live");
        monitoring.tone = "green";
    } else if (snapshot->last_ack_ms) {
        monitoring.value = translate_with("onboard.monitor_out", {{"ago", elapsed_text(now_ms - *snapshot->last_ack_ms)}});
        monitoring.tone = "amber";
    } else {
        monitoring.value = translate("onboard.monitor_since_restart");
        monitoring.tone = "amber";
    }
    return monitoring;
}

}  // namespace

OnboardView compute_onboard_view(const OnboardInputs& in, const std::optional<StatusSnapshot>& snapshot,
                                 int64_t now_ms, int64_t stale_limit_ms) {
    OnboardView v;
    // Freshness is judged once here. The pointers point into `in`, and every helper below reads
    // them only during this call.
    const Row* conn = is_fresh(in.latest_connection, now_ms, stale_limit_ms) ? &*in.latest_connection : nullptr;
    const Row* dish = is_fresh(in.latest_starlink, now_ms, stale_limit_ms) ? &*in.latest_starlink : nullptr;
    v.verdict = verdict_from(conn, dish);
    set_headline(v, conn != nullptr);

    // Searches the whole connection history whether or not the latest row is fresh.
    const std::optional<int64_t> last_online_ms = last_online(in.connection_rows);
    const std::optional<std::string> last_online_ago =
        last_online_ms ? std::optional<std::string>(elapsed_text(now_ms - *last_online_ms)) : std::nullopt;
    const std::optional<int64_t> rtt = uplink_rtt(conn);
    // The rtt is exposed only for Healthy and Backup, though the uplink leg receives it in every
    // case.
    if (v.verdict == OnboardVerdict::Healthy || v.verdict == OnboardVerdict::Backup) v.uplink_rtt_ms = rtt;
    v.uplink = uplink_leg(v.verdict, conn, rtt, last_online_ago);

    if (conn) v.rows.push_back(carrier_row(*conn));
    if (dish) add_dish_rows(*dish, v.rows);
    // The last-online row is added only for Down and NoRecent, where it explains the outage.
    if (last_online_ago && (v.verdict == OnboardVerdict::Down || v.verdict == OnboardVerdict::NoRecent))
        v.rows.push_back({translate("onboard.row_last_online"),
                          translate_with("onboard.ago", {{"ago", *last_online_ago}}), std::nullopt, false});
    // The monitoring row is always added, and always last.
    v.rows.push_back(monitoring_row(snapshot, now_ms));

    // The dish row comes before the connection row here, matching build_onboard_charts' parameter
    // order.
    v.charts = build_onboard_charts(in, dish, conn, now_ms);
    v.sky = build_sky_disc(dish, in.obstruction_blob);
    return v;
}

}  // namespace qx::collector
