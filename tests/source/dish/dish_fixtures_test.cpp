// The realistic reply set through the status parse, the history rows, the
// map fetch and the diagnostics, against cells worked out by hand.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "source/dish/dish_diagnostics.hpp"
#include "source/dish/dish_history.hpp"
#include "source/dish/dish_json.hpp"
#include "source/dish/dish_proto.hpp"
#include "source/dish/dish_status.hpp"
#include "source/dish/obstruction_map.hpp"
#include "tests/source/dish/starlink_cells.hpp"
#include "tests/support/dish_replies.hpp"

namespace qx {
namespace {

using test::cell;
using test::js;
using C = CellValue;

// The clock sits 250 ms into a second; history rows below are stamped at the whole second,
// 1'765'000'000'000.
constexpr int64_t kNow = 1'765'000'000'250;

// A reply as the dish client hands it over: the fixture made into a
// SpaceX.API.Device.Response with the embedded descriptors, as the device
// would send it, and rendered back. Fails on a field the messages lack.
std::string as_rendered(const std::string& fixture) {
    // A descriptor error is thrown with its compact chain so the test fails with the cause.
    auto pool = dish_descriptor_pool();
    if (!pool) throw std::runtime_error(pool.error().compact());
    const auto* type = (*pool)->pool().FindMessageTypeByName("SpaceX.API.Device.Response");
    std::unique_ptr<google::protobuf::Message> msg((*pool)->prototype(type)->New());
    auto st = google::protobuf::util::JsonStringToMessage(fixture, msg.get());
    if (!st.ok()) throw std::runtime_error(st.ToString());
    return render_dish_json(*msg);
}

// With the parameter false a test reads the fixture as written; with true it reads the same
// fixture after a proto round-trip, so every parser must accept both forms.
class DishFixtures : public ::testing::TestWithParam<bool> {
protected:
    json::Value reply(const std::string& fixture) { return js(GetParam() ? as_rendered(fixture) : fixture); }
};

INSTANTIATE_TEST_SUITE_P(AsWrittenAndRendered, DishFixtures, ::testing::Bool());

TEST_P(DishFixtures, StatusRow) {
    const json::Value status = reply(test::dish_status_reply());
    const json::Value location = reply(test::dish_location_reply());
    // 1000 samples taken into a 900-slot ring, ending at kNow.
    const json::Value history = reply(test::dish_history_reply(1000, 900, kNow));
    auto map = obstruction_snapshot_from_reply(reply(test::dish_obstruction_map_reply()), kNow);
    // The status parse below takes the map's SNR summary, so the map must supply one.
    ASSERT_TRUE(map && map->snr_summary);
    auto diag = diagnostics_snapshot_from_reply(reply(test::dish_diagnostics_reply()), kNow);
    ASSERT_TRUE(diag);
    const DiagnosticsCells d = diag->cells();
    // The status row merges the status reply with the location, history, map summary and
    // diagnostics cells, all at kNow.
    auto row = parse_dish_status(status, &location, &history, map->snr_summary, &d, kNow);
    ASSERT_TRUE(row) << row.error().compact();

    const std::pair<const char*, CellValue> want[] = {
        {"downlink_mbps", C::Real(187.7)},
        {"uplink_mbps", C::Real(12.3)},
        {"ping_ms", C::Real(27.5)},
        {"obstruction_pct", C::Real(2.3)},
        {"outages_24h", C::Int(2)},
        {"state", C::Text("CONNECTED")},
        {"uptime_secs", C::Int(86461)},
        {"disablement_code", C::Text("OKAY")},
        {"class_of_service", C::Text("CONSUMER")},
        {"mobility_class", C::Text("NOMADIC")},
        {"dl_bw_restricted_reason", C::Text("NO_LIMIT")},
        {"outage_cause", C::Text("NO_SCHEDULE")},
        {"alerts_active", C::Text("dishWaterDetected,thermalThrottle,unexpectedLocation")},
        {"location_status", C::Text("ok")},
        {"latitude", C::Real(51.4769)},
        {"longitude", C::Real(-0.0005)},
        {"eth_speed_mbps", C::Int(1000)},
        {"ul_bw_restricted_reason", C::Text("OVERAGE_LIMIT")},
        {"pop_ping_drop_rate", C::Real(1.3)},
        {"thermal_throttle", C::Int(1)},
        {"thermal_shutdown", C::Int(0)},
        {"motors_stuck", C::Int(0)},
        {"water_detected", C::Text("dish")},
        {"snr_persistently_low", C::Int(1)},
        {"software_version", C::Text("2026.05.1.mr41234")},
        // Sample 999 sits at index 999 mod 900 = 99: 40 + 0.05 × 99 = 44.95.
        {"power_w", C::Real(dish::one_decimal(test::history_power(99)))},
        {"gps_sats", C::Int(13)},
        {"attitude_uncertainty_deg", C::Real(0.2)},
        {"tilt_deg", C::Real(35.3)},
        {"boot_count", C::Int(17)},
        {"init_stable_s", C::Int(42)},
        {"boresight_az_deg", C::Real(-171.5)},
        {"boresight_el_deg", C::Real(70.8)},
        {"desired_boresight_az_deg", C::Real(-170.0)},
        {"desired_boresight_el_deg", C::Real(70.1)},
        {"attitude_state", C::Text("FILTER_CONVERGED")},
        {"init_rf_ready_s", C::Int(29)},
        {"init_burst_detected_s", C::Int(110)},
        {"init_network_entry_s", C::Int(110)},
        {"init_first_cplane_s", C::Int(132)},
        {"init_network_schedule_s", C::Int(145)},
        {"init_first_pop_ping_s", C::Int(160)},
        {"init_attitude_init_s", C::Int(201)},
        {"init_ekf_converged_s", C::Int(232)},
        {"hardware_version", C::Text("rev4_prod1")},
        {"snr_above_noise_floor", C::Int(1)},
        {"self_test", C::Text("FAILED")},
        {"self_test_failed", C::Int(1)},
        {"self_test_codes", C::Text("CPU_VOLTAGE,DBF_READ_ERRORS")},
        {"dish_heating", C::Int(1)},
        {"ready_states", C::Text("aap:1,cady:1,l1l2:1,scp:1,xphy:1")},
        {"snow_melt_mode", C::Text("ALWAYS_ON")},
        {"currently_obstructed", C::Int(1)},
        {"obs_valid_s", C::Int(43200)},
        {"obs_time_obstructed_s", C::Real(61.8)},
        {"obs_avg_prolonged_s", C::Real(4.3)},
        {"patches_valid", C::Int(5120)},
        {"gps_valid", C::Int(1)},
    };
    // Each listed column is compared on its own so that a failure names the column.
    for (const auto& [column, value] : want) EXPECT_EQ(cell(*row, column), value) << column;

    // SNR over the usable cells of the map: the clear sky (1.0) and the wedge (0.25).
    size_t clear = 0, wedge = 0;
    // Only cells equal to 1.0 or 0.25 count toward the mean; any other fixture value is left out,
    // as the existing comment's "usable cells" implies.
    for (size_t r = 0; r < 123; ++r)
        for (size_t c = 0; c < 123; ++c) {
            const double v = test::map_snr(r, c, 123);
            clear += v == 1.0;
            wedge += v == 0.25;
        }
    const double mean = (static_cast<double>(clear) + 0.25 * static_cast<double>(wedge)) /
                        static_cast<double>(clear + wedge);
    // The expected mean is rounded with three_decimals, the same rounding the row uses.
    EXPECT_EQ(cell(*row, "snr_mean"), C::Real(dish::three_decimals(mean)));
    EXPECT_EQ(cell(*row, "snr_min"), C::Real(0.25));
    EXPECT_EQ(cell(*row, "snr_max"), C::Real(1.0));
}

TEST_P(DishFixtures, MapDecodesToTheGrid) {
    auto snap = obstruction_snapshot_from_reply(reply(test::dish_obstruction_map_reply()), kNow);
    ASSERT_TRUE(snap);
    // The snapshot text begins with a version, the 123 × 123 size, two numbers and the rle
    // encoding tag; only the first 40 characters are printed on failure.
    EXPECT_TRUE(snap->map_text.starts_with("v1:123:123:25.0:60.5:rle:")) << snap->map_text.substr(0, 40);
    auto map = decode_obstruction_map(snap->map_text);
    ASSERT_TRUE(map);
    for (size_t r = 0; r < 123; ++r)
        for (size_t c = 0; c < 123; ++c)
            ASSERT_EQ(map->cells[r * 123 + c], obstruction_cell_byte(test::map_snr(r, c, 123))) << r << "," << c;
}

TEST_P(DishFixtures, HistoryRows) {
    const json::Value history = reply(test::dish_history_reply(1000, 900, kNow));
    // A 900'000 ms window allows 900 one-second rows, and the ring of 900 fills all of them.
    auto rows = history_rows(dish::payload(history, "dishGetHistory", "dish_get_history"), 900'000, kNow);
    ASSERT_EQ(rows.size(), 900u);
    const Row& newest = rows.back();
    EXPECT_EQ(newest.timestamp, 1'765'000'000'000);
    // Throughput in bps is divided by 1e6 and rounded to one decimal, e.g. sample index 99 for the
    // newest row.
    EXPECT_EQ(cell(newest, "downlink_mbps"), C::Real(dish::one_decimal(test::history_downlink(99) / 1e6)));
    EXPECT_EQ(cell(newest, "uplink_mbps"), C::Real(dish::one_decimal(test::history_uplink(99) / 1e6)));
    EXPECT_EQ(cell(newest, "ping_ms"), C::Real(dish::one_decimal(test::history_latency(99))));
    EXPECT_EQ(cell(newest, "pop_ping_drop_rate"), C::Real(0.0));
    // Row 860 is 39 rows before the newest, so it reads ring index (1000 − 40) mod 900 = 60; a
    // full drop there is stored as a percentage.
    EXPECT_EQ(cell(rows[900 - 40], "pop_ping_drop_rate"), C::Real(100.0));  // index 60: a lost second
}

}  // namespace
}  // namespace qx
