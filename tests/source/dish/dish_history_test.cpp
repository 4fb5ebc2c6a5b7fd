/*
 * Tests history_rows, which turns a dish history reply (ring arrays plus a "current" sample
 * counter) into one Row per second that ends at the given time. The helpers build rings whose
 * element i holds base + i, so each expected cell shows which ring index a row read. The cases
 * cover how the counter, the window and the ring length limit the row count, how the counter is
 * parsed, short and mixed arrays, snake_case spellings and negative times.
 */
#include "source/dish/dish_history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/source/dish/starlink_cells.hpp"

namespace qx {
namespace {

using test::cell;
using test::js;
using C = CellValue;

// An array of n elements whose element i is base + i.
json::Value ramp(size_t n, double base) {
    json::Value a = json::Value::array();
    for (size_t i = 0; i < n; ++i) a.push_back(base + static_cast<double>(i));
    return a;
}

// Builds a reply with the given counter and five rings of n elements; powerIn can be made shorter
// with power_n, and 0 means the same length n.
json::Value history(json::Value current, size_t n, size_t power_n = 0) {
    json::Value h = json::Value::object();
    h["current"] = std::move(current);
    h["downlinkThroughputBps"] = ramp(n, 1'000'000.0);
    h["uplinkThroughputBps"] = ramp(n, 2'000'000.0);
    h["popPingLatencyMs"] = ramp(n, 20.0);
    h["popPingDropRate"] = ramp(n, 0.0);
    h["powerIn"] = ramp(power_n ? power_n : n, 40.0);
    return h;
}

TEST(DishHistory, NineHundredRows) {
    auto rows = history_rows(history("1000", 900), 900'000, 1'700'000'000'500);
    ASSERT_EQ(rows.size(), 900u);
    // The newest row is the time floored to a whole second, and the oldest is 899 s before it.
    EXPECT_EQ(rows.front().timestamp, 1'699'999'101'000);
    EXPECT_EQ(rows.back().timestamp, 1'700'000'000'000);
    for (size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].timestamp - rows[i - 1].timestamp, 1000);
    // The newest row reads index (1000 - 1) mod 900 = 99.
    EXPECT_EQ(cell(rows.back(), "ping_ms"), C::Real(119.0));
    // The ping ring starts at 20 and the power ring at 40, so index 99 reads 119 and 139.
    EXPECT_EQ(cell(rows.back(), "power_w"), C::Real(139.0));
    EXPECT_EQ(cell(rows.back(), "downlink_mbps"), C::Real(1.0));  // 1,000,099 bps
    // The oldest reads (1000 - 900) mod 900 = 100.
    EXPECT_EQ(cell(rows.front(), "ping_ms"), C::Real(120.0));
    // Only the five ring columns are filled.
    for (const Row& r : rows) {
        // Every row has 61 columns, and only the five ring columns hold values.
        ASSERT_EQ(r.values.size(), 61u);
        size_t filled = 0;
        for (const auto& v : r.values) filled += !v.is_null();
        ASSERT_EQ(filled, 5u);
    }
}

TEST(DishHistory, CountsAndWindows) {
    struct Case {
        const char* name;
        json::Value current;
        int64_t window;
        size_t want;
    };
    // Each case gives a count equal to the smallest of the counter, the whole seconds in the
    // window and the ring length; a counter that is zero, fractional, negative, not a number or
    // above the unsigned 64-bit maximum gives no rows, while a leading plus sign is accepted.
    const Case cases[] = {
        {"current_limits", "5", 30'000, 5},
        {"window_limits", 100000, 30'000, 30},
        {"under_a_second", "1000", 999, 0},
        {"negative_window", "1000", -5'000, 0},
        {"current_zero", 0, 30'000, 0},
        {"current_fraction", 1.5, 30'000, 0},
        {"current_minus", "-5", 30'000, 0},
        {"current_letters", "5a", 30'000, 0},
        {"current_plus", "+7", 30'000, 7},
        {"current_max", "18446744073709551615", 30'000, 30},
        {"current_overflow", "18446744073709551616", 30'000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(history_rows(history(c.current, 900), c.window, 1'700'000'000'500).size(), c.want) << c.name;
    json::Value no_current = history(1, 900);
    // Without a counter there are no rows, even with full rings.
    no_current.erase("current");
    EXPECT_TRUE(history_rows(no_current, 30'000, 0).empty());
    EXPECT_TRUE(history_rows(js("[]"), 30'000, 0).empty());
    // A reply whose only ring is empty, or is an object rather than an array, gives no rows.
    EXPECT_TRUE(history_rows(js(R"({"current":"5","powerIn":[]})"), 30'000, 0).empty());
    EXPECT_TRUE(history_rows(js(R"({"current":"5","powerIn":{}})"), 30'000, 0).empty());
}

TEST(DishHistory, WindowReadsTheNewestIndices) {
    // The time of 5'000 is already a whole second, so the newest row carries it unchanged.
    auto rows = history_rows(history(100000, 900), 30'000, 5'000);
    ASSERT_EQ(rows.size(), 30u);
    // (100000 - 30) mod 900 = 70 ... (100000 - 1) mod 900 = 99.
    EXPECT_EQ(cell(rows.front(), "ping_ms"), C::Real(90.0));
    EXPECT_EQ(cell(rows.back(), "ping_ms"), C::Real(119.0));
    EXPECT_EQ(rows.back().timestamp, 5'000);
}

TEST(DishHistory, ShortPowerArray) {
    auto rows = history_rows(history("1000", 900, 10), 900'000, 1'700'000'000'500);
    ASSERT_EQ(rows.size(), 900u);
    for (size_t i = 0; i < rows.size(); ++i) {
        // A ring of 10 fills only the ten newest rows; older rows are null in power_w while the
        // full rings still fill ping_ms.
        const bool newest_ten = i >= 890;
        EXPECT_EQ(cell(rows[i], "power_w").is_null(), !newest_ten) << i;
        EXPECT_FALSE(cell(rows[i], "ping_ms").is_null());
    }
    // (1000 - 1) mod 10 = 9.
    EXPECT_EQ(cell(rows.back(), "power_w"), C::Real(49.0));
}

TEST(DishHistory, ElementsAndSpellings) {
    auto rows = history_rows(
        js(R"({"current":"4","downlink_throughput_bps":[123456789,null,"5",true],"pop_ping_drop_rate":[0.0005]})"),
        30'000, 10'000);
    ASSERT_EQ(rows.size(), 4u);
    // 123456789 bps is 123.457 Mbps, which rounds to 123.5.
    EXPECT_EQ(cell(rows[0], "downlink_mbps"), C::Real(123.5));
    EXPECT_TRUE(cell(rows[1], "downlink_mbps").is_null());
    EXPECT_TRUE(cell(rows[2], "downlink_mbps").is_null());
    EXPECT_TRUE(cell(rows[3], "downlink_mbps").is_null());
    // The drop ratio 0.0005 is 0.05 %, which rounds up to 0.1 at one decimal.
    EXPECT_EQ(cell(rows[3], "pop_ping_drop_rate"), C::Real(0.1));
    EXPECT_TRUE(cell(rows[2], "pop_ping_drop_rate").is_null());
}

TEST(DishHistory, NegativeTimeFloors) {
    auto rows = history_rows(history("2", 900), 30'000, -1'500);
    ASSERT_EQ(rows.size(), 2u);
    // −1'500 floors to −2'000 rather than truncating toward zero to −1'000.
    EXPECT_EQ(rows.back().timestamp, -2'000);
    EXPECT_EQ(rows.front().timestamp, -3'000);
}

}  // namespace
}  // namespace qx
