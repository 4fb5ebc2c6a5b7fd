// The onboard page's view model: the readings of the last 15 minutes turned
// into ready-to-print texts (verdict, reachability chain, detail rows), the
// four trend charts and the obstruction sky disc.
//
// Thread contract: pure functions of their arguments; safe from any thread.
// Their texts come from the catalogue in the calling thread's page language,
// so they run inside the request's LanguageScope.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/state/status_snapshot.hpp"
#include "core/schema/schema.hpp"

namespace qx::collector {

enum class OnboardVerdict : uint8_t { Healthy = 0, Backup = 1, Down = 2, NoRecent = 3 };
std::string_view verdict_word(OnboardVerdict v);  // "healthy", "backup", "down", "no_recent"
std::string_view verdict_tone(OnboardVerdict v);  // "good", "warn", "bad", "warn"

struct UplinkLeg {
    std::string value;
    std::string label;
    std::string source;
    std::string state;
    std::string_view tone;  // "good", "warn", "bad" or "grey"
    bool broken = false;
};

struct DetailRow {
    std::string label;
    std::string value;
    std::optional<std::string_view> tone;  // "amber", "green" or "grey"
    bool muted = false;
};

struct SeriesPoint {
    int64_t timestamp = 0;
    double value = 0;
};
using Series = std::vector<SeriesPoint>;

struct SeriesPath {
    std::string line;
    std::string area;
    double scale = 0;
};

struct OnboardChart {
    std::string label;
    std::string value;
    std::string scale_top;
    std::string scale_mid;
    std::string line;
    std::string area;
    std::string foot;
    std::string_view unit;
    std::string_view color;
};

struct SkyDisc {
    std::string pct;
    std::optional<std::string> svg;
    std::optional<std::string> now;
    std::optional<std::string> time;
    std::optional<std::string> split;
};

struct OnboardView {
    OnboardVerdict verdict = OnboardVerdict::NoRecent;
    std::string title;
    std::string sub;
    std::optional<std::string> guide;
    UplinkLeg uplink;
    std::optional<int64_t> uplink_rtt_ms;
    std::vector<OnboardChart> charts;
    std::vector<DetailRow> rows;
    std::optional<SkyDisc> sky;
};

struct OnboardInputs {
    std::vector<Row> connection_rows;  // oldest first
    std::vector<Row> starlink_rows;    // oldest first
    std::vector<Row> ring_rows;        // as starlink rows, oldest first
    std::optional<Row> latest_connection;
    std::optional<Row> latest_starlink;
    std::optional<std::vector<uint8_t>> obstruction_blob;
};

// Most rectangles the sky plot draws; a map needing more shows no plot.
inline constexpr size_t kMaxSkyRects = 16384;

// The span of readings the page shows: the last 15 minutes.
inline constexpr int64_t kOnboardWindowMs = 900'000;
// What the page prints for a missing reading or name.
inline constexpr std::string_view kDash = "—";

OnboardView compute_onboard_view(const OnboardInputs& inputs, const std::optional<StatusSnapshot>& snapshot,
                                 int64_t now_ms, int64_t stale_limit_ms);

Series chart_series(std::span<const Row> rows, const SourceSchema& schema, std::string_view column);
std::optional<SeriesPath> series_path(const Series& series, int64_t now_ms);
OnboardChart build_chart(std::string label, std::string value, std::string_view unit, std::string_view color,
                         const std::optional<SeriesPath>& path, bool filled);
std::vector<OnboardChart> build_onboard_charts(const OnboardInputs& inputs, const Row* fresh_starlink,
                                               const Row* fresh_connection, int64_t now_ms);
std::optional<SkyDisc> build_sky_disc(const Row* fresh_starlink, const std::optional<std::vector<uint8_t>>& blob);

// Numbers as the page prints them: exactly `decimals` digits, ties to even;
// "—" for NaN or infinity.
std::string fixed_text(double v, int decimals);

}  // namespace qx::collector
