/*
 * Checks how parse_dish_status turns a dish status reply, plus optional location and history
 * replies, an SNR summary and diagnostics, into one 61-column row keyed "starlink" at a given
 * time. It also checks the helpers that row relies on: code-to-text tables, JSON number reading,
 * saturating integer conversion and one-decimal rounding. Most checks are table cases run through
 * one parameterised test, each reading a single cell by column name through test::cell.
 */
#include "source/dish/dish_status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "source/dish/dish_json.hpp"
#include "tests/source/dish/starlink_cells.hpp"

namespace qx {
namespace {

using test::cell;
using test::js;
using C = CellValue;

// A fixed "now" in milliseconds, passed as the row timestamp and used to place the 24-hour outage
// cut-off.
constexpr int64_t kStatusNow = 1'700'000'000'500;

// An empty object still gives a complete row: reals default to 0.0, integers to 0 and texts to "".
// Optional columns are null. A few columns get fixed text: no location reply means
// "permission_denied".
TEST(DishStatus, EmptyReplyGivesEveryDefault) {
    auto row = parse_dish_status(js("{}"), nullptr, nullptr, std::nullopt, nullptr, kStatusNow);
    ASSERT_TRUE(row) << row.error().compact();
    ASSERT_EQ(row->values.size(), 61u);
    EXPECT_EQ(row->timestamp, kStatusNow);
    EXPECT_EQ(row->domain_key, "starlink");
    const auto& v = row->values;
    for (int i : {0, 1, 2, 3, 14, 15, 18, 27, 28, 33, 34}) EXPECT_EQ(v[i], C::Real(0.0)) << i;
    for (int i : {4, 6, 16, 19, 20, 21, 23, 26, 29, 30, 36, 37, 38, 39, 40, 41, 42, 43, 45})
        EXPECT_EQ(v[i], C::Int(0)) << i;
    for (int i : {7, 8, 9, 10, 11, 12, 17, 22, 24, 35, 44, 53}) EXPECT_EQ(v[i], C::Text("")) << i;
    for (int i : {25, 31, 32, 46, 47, 48, 49, 50, 51, 52, 55, 56, 57, 58, 59, 60}) EXPECT_TRUE(v[i].is_null()) << i;
    EXPECT_EQ(cell(*row, "state"), C::Text("CONNECTED"));
    EXPECT_EQ(cell(*row, "location_status"), C::Text("permission_denied"));
    EXPECT_EQ(cell(*row, "snow_melt_mode"), C::Text("UNKNOWN"));
}

// A top-level array is not rejected. It is read like an empty reply, so every cell keeps its
// default.
TEST(DishStatus, NotAnObjectGivesDefaults) {
    auto row = parse_dish_status(js("[1,2]"), nullptr, nullptr, std::nullopt, nullptr, kStatusNow);
    ASSERT_TRUE(row);
    EXPECT_EQ(cell(*row, "downlink_mbps"), C::Real(0.0));
}

// One table case: a status reply, an optional history reply, the column to read and the value
// expected in it.
struct Case {
    const char* name;
    const char* status;
    const char* history;  // nullptr: none
    const char* column;
    CellValue want;
};

class StatusCells : public ::testing::TestWithParam<Case> {};

TEST_P(StatusCells, Cell) {
    const Case& c = GetParam();
    std::optional<json::Value> history;
    if (c.history) history = js(c.history);
    // The history reply is passed only when the case has one. Location, SNR and diagnostics are
    // always absent here.
    auto row = parse_dish_status(js(c.status), nullptr, history ? &*history : nullptr, std::nullopt, nullptr, kStatusNow);
    ASSERT_TRUE(row) << row.error().compact();
    EXPECT_EQ(cell(*row, c.column), c.want) << c.status;
}

// Outage starts around the 24-hour cut-off, in nanoseconds.
const std::string kCutoffNs = std::to_string((kStatusNow - 86'400'000) * 1'000'000);
// One millisecond before the cut-off, also in nanoseconds. The timestamps are JSON strings, as in
// the replies these tests imitate.
const std::string kBeforeNs = std::to_string((kStatusNow - 86'400'001) * 1'000'000);
// Two outages start exactly at the cut-off, one starts 1 ms before it, and one has no start at
// all. The expected count of 2 shows the cut-off is inclusive and that outages with no timestamp
// are not counted. NO_SCHEDULE and BOOTING start at the same time, and the first one listed is the
// reported cause.
const std::string kOutages =
    R"({"dishGetHistory":{"outages":[{"cause":"NO_SCHEDULE","startTimestampNs":")" + kCutoffNs +
    R"("},{"cause":"OBSTRUCTED","startTimestampNs":")" + kBeforeNs +
    R"("},{"cause":"BOOTING","startTimestampNs":")" + kCutoffNs + R"("},{"cause":"X"}]}})";
// History fields with no dishGetHistory wrapper: the cases expect the outage to be counted, but
// power_w stays null.
const std::string kUnwrapped = R"({"outages":[{"cause":"OBSTRUCTED","startTimestampNs":")" + kCutoffNs +
                               R"("}],"current":"1","powerIn":[10]})";

// Mbps is bits per second divided by 1e6 and rounded to one decimal, so 123456789 gives 123.5. The
// obstruction percentage is the fraction × 100, so 0.01234 gives 1.2, and a drop rate of 0.0005 is
// 0.05 %, rounded half away from zero to 0.1. The string "NaN" counts as absent. A present but
// unusable first spelling hides the second one. Uptime truncates, floors at 0 and saturates.
// Disablement code 4294967297 is 2^32 + 1, whose low 32 bits are 1, the same code as the trimmed "
// okay ". A reason past int32 is kept as text. Power fits index (current − 1) mod length: 1→0,
// 2→1, 3→0.
const Case kCases[] = {
    {"throughput_number", R"({"dishGetStatus":{"downlinkThroughputBps":123456789}})", nullptr, "downlink_mbps",
     C::Real(123.5)},
    {"throughput_string", R"({"dishGetStatus":{"downlinkThroughputBps":"123456789"}})", nullptr, "downlink_mbps",
     C::Real(123.5)},
    {"snake_case_reply", R"({"dish_get_status":{"uplink_throughput_bps":25000000}})", nullptr, "uplink_mbps",
     C::Real(25.0)},
    {"bare_reply", R"({"popPingLatencyMs":31.25})", nullptr, "ping_ms", C::Real(31.3)},
    {"fraction_obstructed", R"({"obstructionStats":{"fractionObstructed":0.01234}})", nullptr, "obstruction_pct",
     C::Real(1.2)},
    {"drop_rate_half_away", R"({"popPingDropRate":0.0005})", nullptr, "pop_ping_drop_rate", C::Real(0.1)},
    {"nan_string_is_absent", R"({"popPingLatencyMs":"NaN"})", nullptr, "ping_ms", C::Real(0.0)},
    {"first_spelling_unusable", R"({"ethSpeedMbps":"abc","eth_speed_mbps":1000})", nullptr, "eth_speed_mbps",
     C::Int(0)},
    {"second_spelling_used", R"({"eth_speed_mbps":1000})", nullptr, "eth_speed_mbps", C::Int(1000)},
    {"uptime_negative", R"({"deviceState":{"uptimeS":"-5"}})", nullptr, "uptime_secs", C::Int(0)},
    {"uptime_fraction", R"({"deviceState":{"uptimeS":"12345.9"}})", nullptr, "uptime_secs", C::Int(12345)},
    {"uptime_saturates", R"({"deviceState":{"uptimeS":"1e300"}})", nullptr, "uptime_secs",
     C::Int(INT64_MAX)},
    {"disablement_number", R"({"disablementCode":7})", nullptr, "disablement_code",
     C::Text("DATA_OVERAGE_SANDBOX_POLICY")},
    {"disablement_gap", R"({"disablementCode":5})", nullptr, "disablement_code", C::Text("restricted (code:5)")},
    {"disablement_name_trimmed", R"({"disablementCode":" okay "})", nullptr, "disablement_code", C::Text("OKAY")},
    {"disablement_empty", R"({"disablementCode":""})", nullptr, "disablement_code", C::Text("")},
    {"disablement_negative_string", R"({"disablementCode":"-3"})", nullptr, "disablement_code",
     C::Text("restricted (code:-3)")},
    {"disablement_low_32_bits", R"({"disablementCode":4294967297})", nullptr, "disablement_code", C::Text("OKAY")},
    {"disablement_float", R"({"disablementCode":2.9})", nullptr, "disablement_code",
     C::Text("NO_ACTIVE_ACCOUNT")},
    {"disablement_bool", R"({"disablementCode":true})", nullptr, "disablement_code", C::Text("")},
    {"bandwidth_gap", R"({"dlBandwidthRestrictedReason":4})", nullptr, "dl_bw_restricted_reason",
     C::Text("limit (code:4)")},
    {"bandwidth_digits", R"({"ulBandwidthRestrictedReason":"+6"})", nullptr, "ul_bw_restricted_reason",
     C::Text("LOW_SPEED_POLICY_LIMIT")},
    {"bandwidth_overflow_is_a_name", R"({"ulBandwidthRestrictedReason":"2147483648"})", nullptr,
     "ul_bw_restricted_reason", C::Text("2147483648")},
    {"alerts_flags", R"({"alerts":{"thermalThrottle":true,"motorsStuck":false}})", nullptr, "thermal_throttle",
     C::Int(1)},
    {"alerts_flag_false", R"({"alerts":{"thermalThrottle":true,"motorsStuck":false}})", nullptr, "motors_stuck",
     C::Int(0)},
    {"alerts_active_sorted", R"({"alerts":{"thermalThrottle":true,"motorsStuck":true,"roaming":false}})", nullptr,
     "alerts_active", C::Text("motorsStuck,thermalThrottle")},
    {"alerts_active_single", R"({"alerts":{"thermalThrottle":true,"motorsStuck":false}})", nullptr,
     "alerts_active", C::Text("thermalThrottle")},
    {"water_both", R"({"alerts":{"dishWaterDetected":true,"router_water_detected":true}})", nullptr,
     "water_detected", C::Text("dish+router")},
    {"water_router", R"({"alerts":{"routerWaterDetected":true}})", nullptr, "water_detected", C::Text("router")},
    {"water_dish_not_bool", R"({"alerts":{"dishWaterDetected":1}})", nullptr, "water_detected", C::Text("")},
    {"ready_states_key_order", R"({"readyStates":{"rf":false,"cady":true,"scp":"yes","aap":true}})", nullptr,
     "ready_states", C::Text("aap:1,cady:1,rf:0")},
    {"power_current_1", R"({})", R"({"dishGetHistory":{"current":"1","powerIn":[10.04,20]}})", "power_w",
     C::Real(10.0)},
    {"power_current_3", R"({})", R"({"dishGetHistory":{"current":"3","powerIn":[10.04,20]}})", "power_w",
     C::Real(10.0)},
    {"power_current_2", R"({})", R"({"dishGetHistory":{"current":2,"powerIn":[10.04,20.06]}})", "power_w",
     C::Real(20.1)},
    {"power_current_0", R"({})", R"({"dishGetHistory":{"current":0,"powerIn":[10.04,20]}})", "power_w", C::Null()},
    {"power_unwrapped", R"({})", R"({"current":"1","powerIn":[10.04,20]})", "power_w", C::Null()},
    {"power_empty_array", R"({})", R"({"dishGetHistory":{"current":"1","powerIn":[]}})", "power_w", C::Null()},
    {"power_nan_element", R"({})", R"({"dishGetHistory":{"current":"1","powerIn":["NaN"]}})", "power_w",
     C::Null()},
    {"outages_at_cutoff", R"({})", kOutages.c_str(), "outages_24h", C::Int(2)},
    {"outage_cause_first_of_equal", R"({})", kOutages.c_str(), "outage_cause", C::Text("NO_SCHEDULE")},
    {"outages_unwrapped_count", R"({})", kUnwrapped.c_str(), "outages_24h", C::Int(1)},
    {"outages_unwrapped_no_power", R"({})", kUnwrapped.c_str(), "power_w", C::Null()},
    {"obstruction_present_defaults", R"({"obstructionStats":{}})", nullptr, "obs_valid_s", C::Int(0)},
    {"obstruction_any_type", R"({"obstructionStats":5})", nullptr, "currently_obstructed", C::Int(0)},
    {"obstruction_prolonged_invalid",
     R"({"obstructionStats":{"avgProlongedObstructionDurationS":12.34}})", nullptr, "obs_avg_prolonged_s",
     C::Real(0.0)},
    {"obstruction_prolonged_valid",
     R"({"obstructionStats":{"avgProlongedObstructionDurationS":12.34,"avgProlongedObstructionValid":true}})",
     nullptr, "obs_avg_prolonged_s", C::Real(12.3)},
    {"gps_present_not_object", R"({"gpsStats":[]})", nullptr, "gps_valid", C::Int(0)},
    {"gps_valid", R"({"gps_stats":{"gps_valid":true,"gps_sats":12}})", nullptr, "gps_valid", C::Int(1)},
    {"boresight_present", R"({"alignmentStats":{"boresightAzimuthDeg":-171.46}})", nullptr, "boresight_az_deg",
     C::Real(-171.5)},
    {"boresight_missing", R"({"alignmentStats":{"boresightAzimuthDeg":1}})", nullptr, "boresight_el_deg",
     C::Null()},
    {"snow_melt", R"({"config":{"snowMeltMode":"ALWAYS_ON"}})", nullptr, "snow_melt_mode", C::Text("ALWAYS_ON")},
    {"init_stable", R"({"initializationDurationSeconds":{"stableConnection":42}})", nullptr, "init_stable_s",
     C::Int(42)},
};

// Each instance is named after its case, so a failure names the case that broke.
INSTANTIATE_TEST_SUITE_P(Cases, StatusCells, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The location reply may be wrapped under dishGetLocation or getLocation, or be bare. lat may be a
// number or a string, and longitude is accepted as a spelling of lon. A reply without both
// coordinates gives "no_fix" with zero coordinates.
TEST(DishStatus, LocationReply) {
    struct L {
        const char* reply;  // nullptr: none
        const char* status;
        double lat, lon;
    };
    const L cases[] = {
        {nullptr, "permission_denied", 0.0, 0.0},
        {R"({"dishGetLocation":{"lla":{"lat":51.5,"lon":-0.1}}})", "ok", 51.5, -0.1},
        {R"({"getLocation":{"lla":{"lat":1,"lon":"2"}}})", "ok", 1.0, 2.0},
        {R"({"lat":3,"longitude":4})", "ok", 3.0, 4.0},
        {R"({"dishGetLocation":{"lla":{"lat":51.5}}})", "no_fix", 0.0, 0.0},
        {R"({"lla":{}})", "no_fix", 0.0, 0.0},
    };
    for (const L& c : cases) {
        std::optional<json::Value> loc;
        if (c.reply) loc = js(c.reply);
        auto row = parse_dish_status(js("{}"), loc ? &*loc : nullptr, nullptr, std::nullopt, nullptr, kStatusNow);
        ASSERT_TRUE(row);
        EXPECT_EQ(cell(*row, "location_status"), C::Text(c.status)) << (c.reply ? c.reply : "none");
        EXPECT_EQ(cell(*row, "latitude"), C::Real(c.lat));
        EXPECT_EQ(cell(*row, "longitude"), C::Real(c.lon));
    }
}

// SNR cells are rounded to three decimals, so 0.83664 gives 0.837. self_test is copied as it is.
// It counts as failed when it matches "failed" ignoring case but not spaces: "failed " with a
// trailing space gives 0.
TEST(DishStatus, SnrAndDiagnostics) {
    const SnrSummary snr{0.83664, 0.15, 0.9};
    struct D {
        const char* self_test;
        int64_t failed;
    };
    for (const D& d : {D{"FAILED", 1}, D{"failed ", 0}, D{"Failed", 1}, D{"PASSED", 0}}) {
        DiagnosticsCells diag{d.self_test, "A,B", true};
        auto row = parse_dish_status(js("{}"), nullptr, nullptr, snr, &diag, kStatusNow);
        ASSERT_TRUE(row);
        EXPECT_EQ(cell(*row, "self_test"), C::Text(d.self_test));
        EXPECT_EQ(cell(*row, "self_test_failed"), C::Int(d.failed)) << d.self_test;
        EXPECT_EQ(cell(*row, "self_test_codes"), C::Text("A,B"));
        EXPECT_EQ(cell(*row, "dish_heating"), C::Int(1));
        EXPECT_EQ(cell(*row, "snr_mean"), C::Real(0.837));
        EXPECT_EQ(cell(*row, "snr_min"), C::Real(0.15));
        EXPECT_EQ(cell(*row, "snr_max"), C::Real(0.9));
    }
}

// Named codes cover parts of 0..16 and leave gaps such as 9. Codes outside the table, even
// INT32_MIN, fall back to "restricted (code:N)". Bandwidth reasons use "limit (code:N)".
TEST(DishStatus, CodeTables) {
    EXPECT_EQ(disablement_code_text(0), "UNKNOWN_STATE");
    EXPECT_EQ(disablement_code_text(16), "BLOCKED_AREA");
    EXPECT_EQ(disablement_code_text(9), "restricted (code:9)");
    EXPECT_EQ(disablement_code_text(17), "restricted (code:17)");
    EXPECT_EQ(disablement_code_text(-2147483647 - 1), "restricted (code:-2147483648)");
    EXPECT_EQ(bandwidth_limit_text(0), "UNKNOWN");
    EXPECT_EQ(bandwidth_limit_text(5), "OVERAGE_LIMIT");
    EXPECT_EQ(bandwidth_limit_text(7), "limit (code:7)");
}

// json_number accepts "inf" and "NaN" strings and exponent notation, but refuses leading spaces
// and null. integer_of truncates toward zero, maps NaN to 0 and saturates at the int64 bounds.
TEST(DishJson, NumbersAndConversions) {
    auto v = js(R"({"a":"inf","b":" 1","c":"-1.5e2","d":null,"e":"NaN"})");
    EXPECT_EQ(dish::json_number(v, "a"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(dish::json_number(v, "b"), std::nullopt);
    EXPECT_EQ(dish::json_number(v, "c"), -150.0);
    EXPECT_EQ(dish::json_number(v, "d"), std::nullopt);
    EXPECT_TRUE(std::isnan(*dish::json_number(v, "e")));
    EXPECT_EQ(dish::integer_of(std::nan("")), 0);
    EXPECT_EQ(dish::integer_of(-1e300), INT64_MIN);
    EXPECT_EQ(dish::integer_of(-2.7), -2);
    EXPECT_EQ(dish::one_decimal(-0.25), -0.3);
}

}  // namespace
}  // namespace qx
