/*
 * Defines the starlink source's schema as a table of compact column specs, one per field of a dish
 * row; make turns each spec into a ColumnDef. A spec gives the name, label, optional unit, value
 * type, column kind and display format, plus an optional live hint, an optional headline rank and
 * an alert-chip flag. starlink_schema builds the record once from that table, adds the single
 * obstruction blob name, and sets the version and ordinal. map_starlink_row and the placeholder
 * row both follow the table's column order.
 */
#include "source/dish/starlink_schema.hpp"

#include <optional>
#include <string>

namespace qx {

namespace {

using VT = ValueType;
using CK = ColumnKind;
using DF = DisplayFormat;

// Live-view settings for one column; flag_a and flag_b are copied through unchanged.
struct Live {
    uint8_t priority;
    double scale_max;
    bool flag_a;
    bool flag_b;
};

// One column in compact form, which make expands. A literal number in the headline slot is a
// present rank, including 0; no leaves the rank empty.
struct Spec {
    const char* name;
    const char* label;
    const char* unit;  // nullptr: none
    VT type;
    CK kind;
    DF display;
    std::optional<Live> live;
    std::optional<uint8_t> headline;
    bool chip;
};

// Copies one spec into a column definition; optional parts stay unset when the spec leaves them
// out.
ColumnDef make(const Spec& s) {
    ColumnDef c;
    // LiveHint takes scale_max, flag_a, flag_b and then priority, which is not the order of Live's
    // fields.
    if (s.live) c.live_hint = LiveHint{s.live->scale_max, s.live->flag_a, s.live->flag_b, s.live->priority};
    c.name = s.name;
    c.label = s.label;
    // A null unit leaves unit unset rather than setting an empty string.
    if (s.unit) c.unit = std::string(s.unit);
    c.headline_rank = s.headline;
    c.alert_chip = s.chip;
    c.value_type = s.type;
    c.kind = s.kind;
    c.display = s.display;
    return c;
}

// Shorthand in the table for an absent live hint or headline rank; it converts to either optional.
constexpr std::nullopt_t no = std::nullopt;

}  // namespace

const SourceSchema& starlink_schema() {
    // Built once, on first use, by an immediately called lambda; every later call returns the same
    // object.
    static const SourceSchema schema = [] {
        // Headline ranks 0 to 4 go to download, upload, latency, obstruction and LAN speed. Live
        // priorities 0 to 6 go to download, upload, latency, drop rate, obstruction, power and
        // satellites. Seven flag columns set the alert chip.
        const Spec specs[] = {
            {"downlink_mbps", "Download", "Mbps", VT::Real, CK::Tail, DF::Number, Live{0, 300, false, true}, 0, false},
            {"uplink_mbps", "Upload", "Mbps", VT::Real, CK::Tail, DF::Number, Live{1, 40, false, true}, 1, false},
            {"ping_ms", "Latency", "ms", VT::Real, CK::Tail, DF::Number, Live{2, 100, false, true}, 2, false},
            {"obstruction_pct", "Obstruction", nullptr, VT::Real, CK::Spread, DF::Percent, Live{4, 5, false, false}, 3,
             false},
            {"outages_24h", "Outages (24h)", nullptr, VT::Int, CK::Level, DF::Plain, no, no, false},
            {"state", "State", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"uptime_secs", "Uptime", nullptr, VT::Int, CK::Level, DF::Duration, no, no, false},
            {"disablement_code", "Disablement", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"class_of_service", "Plan", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"mobility_class", "Mobility", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"dl_bw_restricted_reason", "Downlink policy", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"outage_cause", "Outage cause", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"alerts_active", "Alerts", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"location_status", "Location", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"latitude", "Latitude", nullptr, VT::Real, CK::Last, DF::Plain, no, no, false},
            {"longitude", "Longitude", nullptr, VT::Real, CK::Last, DF::Plain, no, no, false},
            {"eth_speed_mbps", "LAN speed", "Mbps", VT::Int, CK::State, DF::Number, no, 4, false},
            {"ul_bw_restricted_reason", "Uplink policy", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"pop_ping_drop_rate", "Drop Rate", nullptr, VT::Real, CK::Tail, DF::Percent, Live{3, 2, false, true}, no,
             false},
            {"thermal_throttle", "Thermal throttle", nullptr, VT::Int, CK::State, DF::Plain, no, no, true},
            {"thermal_shutdown", "Thermal shutdown", nullptr, VT::Int, CK::State, DF::Plain, no, no, true},
            {"motors_stuck", "Motors stuck", nullptr, VT::Int, CK::State, DF::Plain, no, no, true},
            {"water_detected", "Water detected", nullptr, VT::Text, CK::State, DF::Plain, no, no, true},
            {"snr_persistently_low", "Low SNR", nullptr, VT::Int, CK::State, DF::Plain, no, no, true},
            {"software_version", "Firmware", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"power_w", "Power", "W", VT::Real, CK::Level, DF::Number, Live{5, 150, true, true}, no, false},
            {"gps_sats", "Satellites", nullptr, VT::Int, CK::Level, DF::Number, Live{6, 20, false, false}, no, false},
            {"attitude_uncertainty_deg", "Attitude \u00b1", "\u00b0", VT::Real, CK::Level, DF::Number, no, no, false},
            {"tilt_deg", "Tilt", "\u00b0", VT::Real, CK::Level, DF::Number, no, no, false},
            {"boot_count", "Boots", nullptr, VT::Int, CK::Level, DF::Plain, no, no, false},
            {"init_stable_s", "Time to stable", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"boresight_az_deg", "Boresight azimuth", "\u00b0", VT::Real, CK::Spread, DF::Number, no, no, false},
            {"boresight_el_deg", "Boresight elevation", "\u00b0", VT::Real, CK::Spread, DF::Number, no, no, false},
            {"desired_boresight_az_deg", "Target azimuth", "\u00b0", VT::Real, CK::Level, DF::Number, no, no, false},
            {"desired_boresight_el_deg", "Target elevation", "\u00b0", VT::Real, CK::Level, DF::Number, no, no, false},
            {"attitude_state", "Attitude state", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"init_rf_ready_s", "RF ready", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_burst_detected_s", "Burst detected", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_network_entry_s", "Network entry", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_first_cplane_s", "First cplane", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_network_schedule_s", "Network schedule", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_first_pop_ping_s", "First PoP ping", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_attitude_init_s", "Attitude init", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"init_ekf_converged_s", "EKF converged", "s", VT::Int, CK::Last, DF::Duration, no, no, false},
            {"hardware_version", "Hardware", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"snr_above_noise_floor", "SNR above noise floor", nullptr, VT::Int, CK::State, DF::Plain, no, no, false},
            {"snr_mean", "SNR mean", nullptr, VT::Real, CK::Spread, DF::Number, no, no, false},
            {"snr_min", "SNR min", nullptr, VT::Real, CK::Spread, DF::Number, no, no, false},
            {"snr_max", "SNR max", nullptr, VT::Real, CK::Spread, DF::Number, no, no, false},
            {"self_test", "Self-test", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"self_test_failed", "Self-test failed", nullptr, VT::Int, CK::State, DF::Plain, no, no, true},
            {"self_test_codes", "Self-test detail", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"dish_heating", "Dish heating", nullptr, VT::Int, CK::State, DF::Plain, no, no, true},
            {"ready_states", "Subsystems", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"snow_melt_mode", "Snow melt", nullptr, VT::Text, CK::State, DF::Plain, no, no, false},
            {"currently_obstructed", "Currently obstructed", nullptr, VT::Int, CK::State, DF::Plain, no, no, false},
            {"obs_valid_s", "Observation time", nullptr, VT::Int, CK::Level, DF::Duration, no, no, false},
            {"obs_time_obstructed_s", "Time obstructed", "s", VT::Real, CK::Level, DF::Plain, no, no, false},
            {"obs_avg_prolonged_s", "Avg prolonged", "s", VT::Real, CK::Level, DF::Plain, no, no, false},
            {"patches_valid", "Patches valid", nullptr, VT::Int, CK::Level, DF::Plain, no, no, false},
            {"gps_valid", "GPS valid", nullptr, VT::Int, CK::State, DF::Plain, no, no, false},
        };
        SourceSchema s;
        s.domain_key = std::string(kStarlinkDomain);
        s.title = "Starlink dish";
        s.columns.reserve(std::size(specs));
        // Columns keep the table's order, which is also the order of a row's cells and of the
        // query columns.
        for (const Spec& spec : specs) s.columns.push_back(make(spec));
        // The schema lists exactly one blob: the obstruction map, under the same name
        // StarlinkSource uses in map_blob.
        s.blobs = {std::string(kObstructionBlobName)};
        s.schema_version = 1;
        s.ordinal = 0;
        return s;
    }();
    return schema;
}

}  // namespace qx
