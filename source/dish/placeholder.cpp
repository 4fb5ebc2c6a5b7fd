/*
 * Builds the fixed sample data used when there is no dish caller: a 48 × 48 sky disc with one
 * low-SNR wedge, the encoded snapshot of that grid, and a row whose numbers cycle with a counter
 * n. The starlink source passes the snapshot's SNR summary to placeholder_row, so the row's SNR
 * columns describe the same grid.
 */
#include "source/dish/placeholder.hpp"

#include <cmath>
#include <limits>

#include "source/dish/starlink_schema.hpp"

namespace qx {

std::vector<double> placeholder_grid() {
    std::vector<double> cells;
    cells.reserve(kPlaceholderGridSide * kPlaceholderGridSide);
    for (uint64_t r = 0; r < kPlaceholderGridSide; ++r) {
        for (uint64_t c = 0; c < kPlaceholderGridSide; ++c) {
            // 23.5 is the midpoint of indices 0..47, so d is the distance from the grid centre
            // measured in disc radii.
            const double dy = static_cast<double>(r) - 23.5;
            const double dx = static_cast<double>(c) - 23.5;
            // Example: r = 30, c = 40 gives dy = 6.5, dx = 16.5 and d ≈ 0.75. Because 16.5 × 0.6 =
            // 9.9 > 6.5, the cell is inside the wedge and gets 0.15.
            const double d = std::sqrt(dx * dx + dy * dy) / 23.5;
            // A cell past the radius gets -1, which counts as no data: byte 255 in the map, and
            // left out of the summary.
            if (d > 1.0) cells.push_back(-1.0);
            else if (dy > 0 && dx > 0 && dx * 0.6 > dy) cells.push_back(0.15);
            else cells.push_back(0.9);
        }
    }
    return cells;
}

ObstructionSnapshot placeholder_snapshot(int64_t now_ms) {
    const std::vector<double> grid = placeholder_grid();
    ObstructionSnapshot snap;
    // Only the 0.15 and 0.9 cells count, so the summary has min 0.15 and max 0.9.
    snap.snr_summary = snr_summary(grid);
    // Elevation 10 and theta 80 are fixed values written into the text form.
    snap.map_text = encode_obstruction_map(kPlaceholderGridSide, kPlaceholderGridSide, grid, 10.0, 80.0);
    snap.fetched_at_ms = now_ms;
    return snap;
}

Result<Row> placeholder_row(int64_t n, int64_t now_ms, const std::optional<SnrSummary>& snr) {
    // n % k keeps the sign of n; the counter starts at 0 and only grows.
    auto mod = [n](int64_t k) { return static_cast<double>(n % k); };
    auto real = [](double v) { return CellValue::Real(v); };
    auto integer = [](int64_t v) { return CellValue::Int(v); };
    auto text = [](const char* t) { return CellValue::Text(t); };
    // Picks one SnrSummary field through a member pointer. All three SNR cells are Null together
    // when there is no summary.
    auto snr_cell = [&](double SnrSummary::*f) { return snr ? real((*snr).*f) : CellValue::Null(); };
    int64_t uptime = 0;
    // Uptime is n minutes expressed in seconds, saturating at the int64_t maximum; n of 0 or below
    // leaves 0. Example: n = 7 gives 420.
    if (n > 0 && __builtin_mul_overflow(n, int64_t{60}, &uptime)) uptime = std::numeric_limits<int64_t>::max();
    // The cells are listed in the same order as the columns of starlink_schema. Example: n = 7
    // gives downlink 127, uplink 19, ping 35, obstruction 0.2 and 1 outage.
    const NamedCell cells[] = {
        {"downlink_mbps", real(mod(60) + 120)},
        {"uplink_mbps", real(mod(8) + 12)},
        {"ping_ms", real(mod(20) + 28)},
        {"obstruction_pct", real(mod(5) * 0.1)},
        {"outages_24h", integer(n % 3)},
        {"state", text("CONNECTED")},
        {"uptime_secs", integer(uptime)},
        {"disablement_code", text("OKAY")},
        {"class_of_service", text("CONSUMER")},
        {"mobility_class", text("STATIONARY")},
        {"dl_bw_restricted_reason", text("NO_LIMIT")},
        {"outage_cause", text("")},
        {"alerts_active", text("")},
        {"location_status", text("permission_denied")},
        {"latitude", real(0.0)},
        {"longitude", real(0.0)},
        {"eth_speed_mbps", integer(1000)},
        {"ul_bw_restricted_reason", text("NO_LIMIT")},
        {"pop_ping_drop_rate", real(mod(4) * 0.5)},
        {"thermal_throttle", integer(0)},
        {"thermal_shutdown", integer(0)},
        {"motors_stuck", integer(0)},
        {"water_detected", text("")},
        {"snr_persistently_low", integer(0)},
        {"software_version", text("2026.06.0-placeholder")},
        {"power_w", real(mod(10) + 45)},
        {"gps_sats", integer(11)},
        {"attitude_uncertainty_deg", real(0.2)},
        {"tilt_deg", real(35.0)},
        {"boot_count", integer(3)},
        {"init_stable_s", integer(42)},
        {"boresight_az_deg", real(mod(3) * 0.1 - 171.5)},
        {"boresight_el_deg", real(70.7)},
        {"desired_boresight_az_deg", real(-170.0)},
        {"desired_boresight_el_deg", real(70.0)},
        {"attitude_state", text("FILTER_CONVERGED")},
        {"init_rf_ready_s", integer(29)},
        {"init_burst_detected_s", integer(110)},
        {"init_network_entry_s", integer(110)},
        {"init_first_cplane_s", integer(132)},
        {"init_network_schedule_s", integer(145)},
        {"init_first_pop_ping_s", integer(160)},
        {"init_attitude_init_s", integer(201)},
        {"init_ekf_converged_s", integer(232)},
        {"hardware_version", text("rev3_placeholder")},
        {"snr_above_noise_floor", integer(1)},
        {"snr_mean", snr_cell(&SnrSummary::mean)},
        {"snr_min", snr_cell(&SnrSummary::min)},
        {"snr_max", snr_cell(&SnrSummary::max)},
        {"self_test", text("PASSED")},
        {"self_test_failed", integer(0)},
        {"self_test_codes", text("")},
        {"dish_heating", integer(0)},
        {"ready_states", text("cady:1,scp:1,l1l2:1,xphy:1,aap:1,rf:1")},
        {"snow_melt_mode", text("AUTO")},
        {"currently_obstructed", integer(0)},
        {"obs_valid_s", integer(120000)},
        {"obs_time_obstructed_s", real(0.4)},
        {"obs_avg_prolonged_s", real(0.0)},
        {"patches_valid", integer(5177)},
        {"gps_valid", integer(1)},
    };
    // build_row receives the schema, the timestamp and the named cells. Its result, including any
    // error, is passed on unchanged.
    return build_row(starlink_schema(), now_ms, cells);
}

}  // namespace qx
