/*
 * Builds one starlink row from a cycle's JSON replies. parse_dish_status reads the sections of the
 * status payload and borrows the location, history, SNR summary and diagnostics inputs. It turns
 * each value into a named cell. Small readers in the anonymous namespace each derive one column,
 * such as recent outages, power, alerts and ready states, and the code-name tables back
 * json_enum_text. Lookups accept camelCase or snake_case keys, and an absent section reads through
 * an empty object, so missing values become column defaults rather than errors. The cells then go
 * to build_row with starlink_schema().
 */
#include "source/dish/dish_status.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "source/dish/dish_json.hpp"
#include "source/dish/starlink_schema.hpp"

namespace qx {

using dish::flag_of;
using dish::integer_of;
using dish::json_number;
using dish::member2;
using dish::one_decimal;
using dish::text_of;

namespace {

// A decimal signed 32-bit integer: optional sign, digits only, no overflow.
std::optional<int32_t> parse_i32(std::string_view s) {
    // The sign is removed before the digits are read, so a lone "+" or "-" leaves nothing and is
    // rejected below.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stopping once the magnitude passes 2^31 keeps v far from int64 overflow. 2^31 itself is
        // allowed because "-2147483648" needs it; "2147483648" is then caught by the range check.
        if (v > int64_t{1} << 31) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}

// Keeps the low 32 bits as a two's-complement int32: 4294967297 (2^32 + 1) gives 1, and -1 stays
// -1.
int32_t low_32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// A float cell: the value when finite, else the column's default. A
// non-finite value (the dish writes "NaN" and "Infinity" as strings) would be
// stored as NULL and poison the window's moments.
CellValue real_or(std::optional<double> v, CellValue absent) {
    if (!v || !std::isfinite(*v)) return absent;
    return CellValue::Real(*v);
}

// v × mul ÷ div, to one decimal.
std::optional<double> scaled(std::optional<double> v, double mul, double div = 1.0) {
    // An absent value passes through as absent. Example: 12345678 bps with div 1e6 gives 12.345678
    // before one_decimal.
    if (!v) return v;
    return one_decimal(*v * mul / div);
}

// Input power at the newest sample. The history's powerIn array is read as a ring indexed by the
// counter current, so the latest entry sits at (current - 1) mod size: current 5 over 3 entries
// picks index 1. Without the dishGetHistory wrapper, with a missing or empty array, an unusable
// counter or a non-finite entry, the cell is Null.
CellValue power_cell(const json::Value* history) {
    if (!history) return CellValue::Null();
    const json::Value* h = member2(*history, "dishGetHistory", "dish_get_history");
    if (!h) return CellValue::Null();
    const json::Value* power = member2(*h, "powerIn", "power_in");
    if (!power || !power->is_array() || power->empty()) return CellValue::Null();
    auto current = dish::positive_count(member2(*h, "current"));
    if (!current) return CellValue::Null();
    const json::Value& e = (*power)[static_cast<size_t>((*current - 1) % power->size())];
    if (!e.is_number()) return CellValue::Null();
    double w = e.get<double>();
    if (!std::isfinite(w)) return CellValue::Null();
    return CellValue::Real(one_decimal(w));
}

struct Outages {
    int64_t count = 0;
    std::string cause;
};

// Counts history outages that started within the 24 hours before now_ms and keeps the cause of the
// latest one. On equal starts the first seen wins, since only a strictly later start replaces it.
Outages recent_outages(const json::Value* history, int64_t now_ms) {
    Outages out;
    if (!history) return out;
    const json::Value& h = dish::payload(*history, "dishGetHistory", "dish_get_history");
    const json::Value* outages = member2(h, "outages");
    if (!outages || !outages->is_array()) return out;
    // In floating point: the nanosecond product of a 64-bit time overflows.
    const double cutoff = (static_cast<double>(now_ms) - 86'400'000.0) * 1'000'000.0;
    double latest = std::numeric_limits<double>::lowest();
    for (const json::Value& e : *outages) {
        auto start = json_number(e, "startTimestampNs", "start_timestamp_ns");
        // The test is written as a negated >= so that a NaN start is skipped as well.
        if (!start || !(*start >= cutoff)) continue;
        ++out.count;
        if (*start > latest) {
            latest = *start;
            out.cause = text_of(e, "cause");
        }
    }
    return out;
}

// Names of the alerts set to boolean true, sorted and comma-joined.
// {"thermalThrottle":true,"motorsStuck":true,"x":false} gives "motorsStuck,thermalThrottle".
// Non-boolean members are ignored, and no true alert gives the empty text.
std::string alerts_active(const json::Value* alerts) {
    if (!alerts || !alerts->is_object()) return {};
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : alerts->items())
        if (value.is_boolean() && value.get<bool>()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (std::string_view k : keys) {
        if (!out.empty()) out += ',';
        out += k;
    }
    return out;
}

// Combines the dish and router water flags into one text; when neither is set the text is empty.
std::string water_detected(const json::Value* alerts) {
    if (!alerts) return {};
    const bool dish = flag_of(*alerts, "dishWaterDetected", "dish_water_detected") != 0;
    const bool router = flag_of(*alerts, "routerWaterDetected", "router_water_detected") != 0;
    if (dish && router) return "dish+router";
    if (dish) return "dish";
    if (router) return "router";
    return {};
}

// Every boolean ready state as key:0 or key:1, in key order: {"scp":true,"l1l2":false} gives
// "l1l2:0,scp:1". Non-boolean members are left out.
std::string ready_states(const json::Value* ready) {
    if (!ready || !ready->is_object()) return {};
    // The reader keeps the reply's member order; the text is in key order.
    std::vector<std::pair<std::string_view, bool>> states;
    for (const auto& [key, value] : ready->items())
        if (value.is_boolean()) states.emplace_back(key, value.get<bool>());
    std::sort(states.begin(), states.end());
    std::string out;
    for (const auto& [key, on] : states) {
        if (!out.empty()) out += ',';
        out += key;
        out += on ? ":1" : ":0";
    }
    return out;
}

// Empty object read in place of an absent section, so each lookup in it finds nothing and the
// column takes its default.
const json::Value kEmpty = json::Value::object();

}  // namespace

// Names a code by its index in the table, where nullptr marks an unnamed code. 16 gives
// "BLOCKED_AREA"; 5, 9, negative codes and codes past 16 give texts such as "restricted (code:5)".
std::string disablement_code_text(int32_t code) {
    static constexpr std::array<const char*, 17> names = {
        "UNKNOWN_STATE",   "OKAY",           "NO_ACTIVE_ACCOUNT", "TOO_FAR_FROM_SERVICE_ADDRESS",
        "IN_OCEAN",        nullptr,          "BLOCKED_COUNTRY",   "DATA_OVERAGE_SANDBOX_POLICY",
        "CELL_IS_DISABLED", nullptr,         "ROAM_RESTRICTED",   "UNKNOWN_LOCATION",
        "ACCOUNT_DISABLED", "UNSUPPORTED_VERSION", "MOVING_TOO_FAST_FOR_POLICY", "UNDER_AVIATION_FLYOVER_LIMITS",
        "BLOCKED_AREA",
    };
    if (code >= 0 && static_cast<size_t>(code) < names.size() && names[static_cast<size_t>(code)])
        return names[static_cast<size_t>(code)];
    return fmt::format("restricted (code:{})", code);
}

// Same scheme for bandwidth limits: 2 gives "POLICY_LIMIT", while 4 or 7 give "limit (code:4)" or
// "limit (code:7)".
std::string bandwidth_limit_text(int32_t code) {
    static constexpr std::array<const char*, 7> names = {
        "UNKNOWN", "NO_LIMIT", "POLICY_LIMIT", "USER_CUSTOM_LIMIT", nullptr, "OVERAGE_LIMIT", "LOW_SPEED_POLICY_LIMIT",
    };
    if (code >= 0 && static_cast<size_t>(code) < names.size() && names[static_cast<size_t>(code)])
        return names[static_cast<size_t>(code)];
    return fmt::format("limit (code:{})", code);
}

// Unsigned, signed and float numbers all reach the table through low_32, and a trimmed digit
// string reaches it through parse_i32. Any other string comes back upper-cased and is not checked
// against the table, so "okay" gives "OKAY".
std::string json_enum_text(const json::Value& v, std::string_view a, std::string_view b, CodeTable table) {
    const json::Value* m = member2(v, a, b);
    if (!m) return {};
    if (m->is_number_unsigned()) {
        uint64_t u = m->get<uint64_t>();
        // Values above INT64_MAX are clamped first, so the conversion to int64 stays defined.
        int64_t i = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(u);
        return table(low_32(i));
    }
    if (m->is_number_integer()) return table(low_32(m->get<int64_t>()));
    if (m->is_number_float()) return table(low_32(integer_of(m->get<double>())));
    if (!m->is_string()) return {};
    // Whitespace-only text counts as absent.
    std::string_view s = text::trim(m->get_ref<const std::string&>());
    if (s.empty()) return {};
    if (auto code = parse_i32(s)) return table(*code);
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Takes the coordinates under the first wrapper key found, in the order listed, or else from the
// top level; within that, from "lla" when present. Both latitude and longitude, in either key
// spelling, are required; otherwise the result is nullopt.
std::optional<DishPosition> parse_dish_location(const json::Value& reply) {
    const json::Value* inner = &reply;
    for (std::string_view key : {"dishGetLocation", "dish_get_location", "getLocation", "get_location"}) {
        if (const json::Value* m = member2(reply, key)) {
            inner = m;
            break;
        }
    }
    const json::Value* position = member2(*inner, "lla");
    if (!position) position = inner;
    auto lat = json_number(*position, "lat", "latitude");
    auto lon = json_number(*position, "lon", "longitude");
    if (!lat || !lon) return std::nullopt;
    return DishPosition{*lat, *lon};
}

// Each section pointer may be null. The matching reference below reads kEmpty instead, so field
// lookups need no null checks. The pointer is kept where an absent section must give Null rather
// than a default (obstruction, gps) or is handed to a helper that checks it.
Result<Row> parse_dish_status(const json::Value& reply, const json::Value* location, const json::Value* history,
                              const std::optional<SnrSummary>& snr, const DiagnosticsCells* diagnostics,
                              int64_t now_ms) {
    const json::Value& s = dish::payload(reply, "dishGetStatus", "dish_get_status");
    auto sub = [&](std::string_view a, std::string_view b) -> const json::Value* { return member2(s, a, b); };
    const json::Value* obstruction = sub("obstructionStats", "obstruction_stats");
    const json::Value* device_state = sub("deviceState", "device_state");
    const json::Value* device_info = sub("deviceInfo", "device_info");
    const json::Value* gps = sub("gpsStats", "gps_stats");
    const json::Value* alignment = sub("alignmentStats", "alignment_stats");
    const json::Value* init = sub("initializationDurationSeconds", "initialization_duration_seconds");
    const json::Value* alerts = sub("alerts", {});
    const json::Value* ready = sub("readyStates", "ready_states");
    const json::Value* config = sub("config", {});
    const json::Value& obs = obstruction ? *obstruction : kEmpty;
    const json::Value& state = device_state ? *device_state : kEmpty;
    const json::Value& info = device_info ? *device_info : kEmpty;
    const json::Value& gp = gps ? *gps : kEmpty;
    const json::Value& align = alignment ? *alignment : kEmpty;
    const json::Value& ini = init ? *init : kEmpty;
    const json::Value& al = alerts ? *alerts : kEmpty;

    // Column defaults: real gives 0.0 for a missing or non-finite number, integer gives 0, and
    // flag gives whatever flag_of returns. For example, fractionObstructed 0.0234 times 100 gives
    // 2.34 before one_decimal.
    const CellValue zero = CellValue::Real(0.0);
    auto real = [&](const json::Value& v, std::string_view a, std::string_view b, double mul = 1.0,
                    double div = 1.0) { return real_or(scaled(json_number(v, a, b), mul, div), zero); };
    auto integer = [](const json::Value& v, std::string_view a, std::string_view b) {
        return CellValue::Int(integer_of(json_number(v, a, b).value_or(0.0)));
    };
    auto text = [](std::string t) { return CellValue::Text(std::move(t)); };
    auto flag = [](const json::Value& v, std::string_view a, std::string_view b) {
        return CellValue::Int(flag_of(v, a, b));
    };

    const Outages outages = recent_outages(history, now_ms);

    // With no location reply the status stays "permission_denied"; a reply without both
    // coordinates gives "no_fix". In both cases latitude and longitude stay 0.0.
    std::string location_status = "permission_denied";
    DishPosition position;
    if (location) {
        if (auto p = parse_dish_location(*location)) {
            location_status = "ok";
            position = *p;
        } else {
            location_status = "no_fix";
        }
    }

    // A negative uptime is clamped to 0 when its cell is built below.
    const double uptime = json_number(state, "uptimeS", "uptime_s").value_or(0.0);

    CellValue obs_cells[5];  // Null without obstruction stats
    if (obstruction) {
        obs_cells[0] = flag(obs, "currentlyObstructed", "currently_obstructed");
        obs_cells[1] = integer(obs, "validS", "valid_s");
        obs_cells[2] = real(obs, "timeObstructed", "time_obstructed");
        const bool prolonged_valid =
            flag_of(obs, "avgProlongedObstructionValid", "avg_prolonged_obstruction_valid") != 0;
        // The prolonged-obstruction duration counts only when its valid flag is set; otherwise it
        // is 0.0, not Null.
        obs_cells[3] = prolonged_valid
                           ? real(obs, "avgProlongedObstructionDurationS", "avg_prolonged_obstruction_duration_s")
                           : zero;
        obs_cells[4] = integer(obs, "patchesValid", "patches_valid");
    }

    // An SNR cell is Null, not 0.0, when there is no summary or the value is not finite after
    // three_decimals.
    auto snr_cell = [&](double SnrSummary::*field) {
        if (!snr) return CellValue::Null();
        return real_or(dish::three_decimals((*snr).*field), CellValue::Null());
    };
    // All four diagnostics cells stay Null when the cycle has no diagnostics.
    CellValue diag[4];
    if (diagnostics) {
        diag[0] = text(diagnostics->self_test);
        std::string_view st = diagnostics->self_test;
        // Case-insensitive match against "failed". The length check runs first, so std::equal
        // never reads past the literal. "FAILED" and "Failed" give 1; "failed: x" gives 0.
        const bool failed = st.size() == 6 && std::equal(st.begin(), st.end(), "failed", [](char x, char y) {
                                return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
                            });
        diag[1] = CellValue::Int(failed ? 1 : 0);
        diag[2] = text(diagnostics->self_test_codes);
        diag[3] = CellValue::Int(diagnostics->dish_heating ? 1 : 0);
    }
    std::string snow_melt = text_of(config ? *config : kEmpty, "snowMeltMode", "snow_melt_mode");
    // A missing snow-melt mode is written as "UNKNOWN" rather than left empty.
    if (snow_melt.empty()) snow_melt = "UNKNOWN";

    // state is the constant "CONNECTED". The boresight angles default to Null, unlike the desired
    // ones, which default to 0.0. gps_valid is Null when there is no gps section.
    const NamedCell cells[] = {
        {"downlink_mbps", real(s, "downlinkThroughputBps", "downlink_throughput_bps", 1.0, 1e6)},
        {"uplink_mbps", real(s, "uplinkThroughputBps", "uplink_throughput_bps", 1.0, 1e6)},
        {"ping_ms", real(s, "popPingLatencyMs", "pop_ping_latency_ms")},
        {"obstruction_pct", real(obs, "fractionObstructed", "fraction_obstructed", 100.0)},
        {"outages_24h", CellValue::Int(outages.count)},
        {"state", text("CONNECTED")},
        {"uptime_secs", CellValue::Int(integer_of(std::max(uptime, 0.0)))},
        {"disablement_code", text(json_enum_text(s, "disablementCode", "disablement_code", disablement_code_text))},
        {"class_of_service", text(text_of(s, "classOfService", "class_of_service"))},
        {"mobility_class", text(text_of(s, "mobilityClass", "mobility_class"))},
        {"dl_bw_restricted_reason",
         text(json_enum_text(s, "dlBandwidthRestrictedReason", "dl_bandwidth_restricted_reason", bandwidth_limit_text))},
        {"outage_cause", text(outages.cause)},
        {"alerts_active", text(alerts_active(alerts))},
        {"location_status", text(location_status)},
        {"latitude", CellValue::Real(position.latitude)},
        {"longitude", CellValue::Real(position.longitude)},
        {"eth_speed_mbps", integer(s, "ethSpeedMbps", "eth_speed_mbps")},
        {"ul_bw_restricted_reason",
         text(json_enum_text(s, "ulBandwidthRestrictedReason", "ul_bandwidth_restricted_reason", bandwidth_limit_text))},
        {"pop_ping_drop_rate", real(s, "popPingDropRate", "pop_ping_drop_rate", 100.0)},
        {"thermal_throttle", flag(al, "thermalThrottle", "thermal_throttle")},
        {"thermal_shutdown", flag(al, "thermalShutdown", "thermal_shutdown")},
        {"motors_stuck", flag(al, "motorsStuck", "motors_stuck")},
        {"water_detected", text(water_detected(alerts))},
        {"snr_persistently_low", flag(s, "isSnrPersistentlyLow", "is_snr_persistently_low")},
        {"software_version", text(text_of(info, "softwareVersion", "software_version"))},
        {"power_w", power_cell(history)},
        {"gps_sats", integer(gp, "gpsSats", "gps_sats")},
        {"attitude_uncertainty_deg", real(align, "attitudeUncertaintyDeg", "attitude_uncertainty_deg")},
        {"tilt_deg", real(align, "tiltAngleDeg", "tilt_angle_deg")},
        {"boot_count", integer(info, "bootcount", "boot_count")},
        {"init_stable_s", integer(ini, "stableConnection", "stable_connection")},
        {"boresight_az_deg",
         real_or(scaled(json_number(align, "boresightAzimuthDeg", "boresight_azimuth_deg"), 1.0), CellValue::Null())},
        {"boresight_el_deg",
         real_or(scaled(json_number(align, "boresightElevationDeg", "boresight_elevation_deg"), 1.0),
                 CellValue::Null())},
        {"desired_boresight_az_deg", real(align, "desiredBoresightAzimuthDeg", "desired_boresight_azimuth_deg")},
        {"desired_boresight_el_deg", real(align, "desiredBoresightElevationDeg", "desired_boresight_elevation_deg")},
        {"attitude_state", text(text_of(align, "attitudeEstimationState", "attitude_estimation_state"))},
        {"init_rf_ready_s", integer(ini, "rfReady", "rf_ready")},
        {"init_burst_detected_s", integer(ini, "burstDetected", "burst_detected")},
        {"init_network_entry_s", integer(ini, "initialNetworkEntry", "initial_network_entry")},
        {"init_first_cplane_s", integer(ini, "firstCplane", "first_cplane")},
        {"init_network_schedule_s", integer(ini, "networkSchedule", "network_schedule")},
        {"init_first_pop_ping_s", integer(ini, "firstPopPing", "first_pop_ping")},
        {"init_attitude_init_s", integer(ini, "attitudeInitialization", "attitude_initialization")},
        {"init_ekf_converged_s", integer(ini, "ekfConverged", "ekf_converged")},
        {"hardware_version", text(text_of(info, "hardwareVersion", "hardware_version"))},
        {"snr_above_noise_floor", flag(s, "isSnrAboveNoiseFloor", "is_snr_above_noise_floor")},
        {"snr_mean", snr_cell(&SnrSummary::mean)},
        {"snr_min", snr_cell(&SnrSummary::min)},
        {"snr_max", snr_cell(&SnrSummary::max)},
        {"self_test", diag[0]},
        {"self_test_failed", diag[1]},
        {"self_test_codes", diag[2]},
        {"dish_heating", diag[3]},
        {"ready_states", text(ready_states(ready))},
        {"snow_melt_mode", text(std::move(snow_melt))},
        {"currently_obstructed", obs_cells[0]},
        {"obs_valid_s", obs_cells[1]},
        {"obs_time_obstructed_s", obs_cells[2]},
        {"obs_avg_prolonged_s", obs_cells[3]},
        {"patches_valid", obs_cells[4]},
        {"gps_valid", gps ? flag(gp, "gpsValid", "gps_valid") : CellValue::Null()},
    };
    // build_row pairs these cells with starlink_schema() and stamps the row with now_ms; its
    // Result is returned unchanged.
    return build_row(starlink_schema(), now_ms, cells);
}

}  // namespace qx
