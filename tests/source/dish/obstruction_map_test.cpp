/*
 * Checks obstruction maps: the mapping of a 0..1 value to one byte, the text form
 * "v1:rows:cols:minElevation:maxTheta:mode:base64", and the raw or run-length body chosen by the
 * encoder. It also checks the strict decoder's refusals, building snapshots from a
 * dishGetObstructionMap reply and the built-in 48×48 placeholder map. b64 builds decoder inputs
 * from byte lists, so run tables can be written as bytes.
 */
#include "source/dish/obstruction_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "source/dish/placeholder.hpp"
#include "tests/source/dish/starlink_cells.hpp"

namespace qx {
namespace {

using test::js;

// Standard Base64 of `bytes`, for building decoder inputs.
std::string b64(const std::vector<uint8_t>& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of three input bytes gives four characters. A group short by one or two bytes
    // ends in one or two '='.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

// Values fit rounding v × 254: 0.9 × 254 = 228.6 → 229. Values above 1 clamp to 254, and
// negatives, NaN and infinities all become 255.
TEST(ObstructionMap, CellBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, int>> cases = {{0.0, 0},  {-0.0, 0},  {0.5, 127},  {0.9, 229}, {1.0, 254},
                                                 {2.0, 254}, {-1.0, 255}, {nan, 255}, {inf, 255}, {-inf, 255}};
    for (auto [v, want] : cases) EXPECT_EQ(obstruction_cell_byte(v), want) << v;
}

// Angles are written with one decimal, so 72.34 becomes 72.3. The run-length form is chosen only
// when strictly shorter than raw.
TEST(ObstructionMap, EncodeVectors) {
    EXPECT_EQ(encode_obstruction_map(2, 2, std::vector<double>{0.9, 0.9, 0.9, 0.9}, 25, 90),
              "v1:2:2:25.0:90.0:rle:5QQA");
    EXPECT_EQ(encode_obstruction_map(1, 3, std::vector<double>{0.0, 0.5, 1.0}, 72.34, 10),
              "v1:1:3:72.3:10.0:raw:AH/+");
    // Three equal bytes: a 3-byte run is not strictly shorter.
    EXPECT_EQ(encode_obstruction_map(1, 3, std::vector<double>{0.9, 0.9, 0.9}, 0, 0), "v1:1:3:0.0:0.0:raw:5eXl");

    // Runs are a byte value and a little-endian 16-bit count: 0xFFFF is 65,535 and 0x86A1 is
    // 34,465, which together make 100,000.
    const std::string text = encode_obstruction_map(1, 100'000, std::vector<double>(100'000, 0.5), 0, 0);
    EXPECT_EQ(text, "v1:1:100000:0.0:0.0:rle:" + b64({127, 0xFF, 0xFF, 127, 0xA1, 0x86}));
    auto map = decode_obstruction_map(text);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->cells, std::vector<uint8_t>(100'000, 127));
}

// A leading '+' is accepted, but '-', an empty field or trailing letters are not. The mode must be
// exactly "raw" or "rle" and the version "v1". Angles accept nan and -Infinity. Base64 must have
// exact padding and no stray bits. Zero rows are refused. Runs, including zero-length ones, must
// sum exactly to rows × cols with no bytes left over.
TEST(ObstructionMap, DecodeRefusals) {
    const std::string four = b64({1, 2, 3, 4});
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"v1:2:2:25.0:90.0:raw:" + four, true},
        {"v1:2:2:25.0:90.0:raw:" + b64({1, 2, 3}), false},
        {"v1:+2:2:25.0:90.0:raw:" + four, true},
        {"v1:-2:2:25.0:90.0:raw:" + four, false},
        {"v1::2:25.0:90.0:raw:" + four, false},
        {"v1:+:2:25.0:90.0:raw:" + four, false},
        {"v1:2a:2:25.0:90.0:raw:" + four, false},
        {"v1:2:2:25.0:90.0:RAW:" + four, false},
        {"v1:2:2:25.0:90.0:ra:" + four, false},
        {"v1:2:2:25.0:90.0:rawx:" + four, false},
        {"v2:2:2:25.0:90.0:raw:" + four, false},
        {"v1:2:2:nan:-Infinity:raw:" + four, true},
        {"v1:2:2:x:90.0:raw:" + four, false},
        {"v1:2:2:25.0:90.0:raw", false},
        {"v1:2:2:25.0:90.0:raw:" + four + ":", false},
        {"v1:2:2:25.0:90.0:raw:AQIDBA", false},     // padding missing
        {"v1:2:2:25.0:90.0:raw:AQIDBA===", false},  // surplus padding
        {"v1:2:2:25.0:90.0:raw:AQIDBB==", false},   // stray bits
        {"v1:2:2:25.0:90.0:raw:AQID*A==", false},
        {"v1:0:2:25.0:90.0:raw:", false},
        {"v1:2:2:25.0:90.0:rle:", false},
        {"v1:2:2:25.0:90.0:rle:" + b64({7, 4, 0}), true},
        {"v1:2:2:25.0:90.0:rle:" + b64({7, 0, 0, 7, 4, 0}), true},
        {"v1:2:2:25.0:90.0:rle:" + b64({7, 3, 0, 7, 2, 0}), false},  // passes the total
        {"v1:2:2:25.0:90.0:rle:" + b64({7, 3, 0}), false},           // short
        {"v1:2:2:25.0:90.0:rle:" + b64({7, 4, 0, 1, 2}), false},     // two spare bytes
        {"v1:4294967296:4294967296:0:0:raw:AA==", false},           // product overflows
    };
    for (const Case& c : cases) EXPECT_EQ(decode_obstruction_map(c.text).has_value(), c.ok) << c.text;
    // The run value 7, count 4, fills the 2×2 grid.
    auto map = decode_obstruction_map("v1:2:2:25.0:90.0:rle:" + b64({7, 4, 0}));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->rows, 2u);
    EXPECT_EQ(map->cols, 2u);
    EXPECT_EQ(map->min_elevation_deg, 25.0);
    EXPECT_EQ(map->max_theta_deg, 90.0);
    EXPECT_EQ(map->cells, (std::vector<uint8_t>{7, 7, 7, 7}));
}

TEST(ObstructionMap, LargestMap) {
    // 16 runs of 65,535 and one of 16: 1,048,576 cells.
    std::vector<uint8_t> runs;
    for (int i = 0; i < 16; ++i) runs.insert(runs.end(), {9, 0xFF, 0xFF});
    runs.insert(runs.end(), {9, 16, 0});
    auto ok = decode_obstruction_map("v1:1024:1024:0.0:0.0:rle:" + b64(runs));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cells.size(), 1'048'576u);
    // The same runs fall short of 1024 × 1025 cells and are refused.
    EXPECT_FALSE(decode_obstruction_map("v1:1024:1025:0.0:0.0:rle:" + b64(runs)));
    EXPECT_FALSE(decode_obstruction_map("v1:1024:1025:0.0:0.0:raw:AA=="));
}

// Every seventh cell is -1 (no data), and the rest cycle through i % 255 / 254, so every byte from
// 0 to 255 appears.
TEST(ObstructionMap, RoundTrip) {
    std::vector<double> cells;
    for (int i = 0; i < 123 * 123; ++i) cells.push_back(i % 7 == 0 ? -1.0 : (i % 255) / 254.0);
    auto map = decode_obstruction_map(encode_obstruction_map(123, 123, cells, 10, 80));
    ASSERT_TRUE(map);
    ASSERT_EQ(map->cells.size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(map->cells[i], obstruction_cell_byte(cells[i])) << i;
}

// maxThetaDeg is sent as a string, checking that quoted numbers are read too.
std::string map_reply(size_t rows, size_t cols, const std::string& snr) {
    return R"({"dishGetObstructionMap":{"numRows":)" + std::to_string(rows) + R"(,"numCols":)" +
           std::to_string(cols) + R"(,"snr":)" + snr + R"(,"minElevationDeg":25,"maxThetaDeg":"90"}})";
}

// n copies of 0.5, followed by any extra JSON elements.
std::string numbers(size_t n, const std::string& extra = "") {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? ",0.5" : "0.5");
    return s + extra + "]";
}

// NaN, -1 and Infinity become no-data bytes, and the SNR summary uses only the 0.9 cell. The snr
// array needs rows × cols usable numbers: elements past that count are ignored, but a null inside
// it is refused. Snake-case keys and quoted or fractional sizes are read, and missing angles
// become 0.0.
TEST(ObstructionMap, SnapshotFromReply) {
    auto snap = obstruction_snapshot_from_reply(js(map_reply(2, 2, R"([0.9,"NaN",-1,"Infinity"])")), 77);
    ASSERT_TRUE(snap) << "non-finite values are cells without data";
    EXPECT_EQ(snap->map_text, "v1:2:2:25.0:90.0:raw:5f///w==");
    EXPECT_EQ(snap->fetched_at_ms, 77);
    EXPECT_FALSE(snap->taken);
    ASSERT_TRUE(snap->snr_summary);
    EXPECT_EQ(*snap->snr_summary, (SnrSummary{0.9, 0.9, 0.9}));

    EXPECT_FALSE(obstruction_snapshot_from_reply(js(map_reply(48, 48, numbers(2303))), 0));
    EXPECT_TRUE(obstruction_snapshot_from_reply(js(map_reply(48, 48, numbers(2304))), 0));
    EXPECT_TRUE(obstruction_snapshot_from_reply(js(map_reply(48, 48, numbers(2304, ",null,\"x\""))), 0));
    EXPECT_FALSE(obstruction_snapshot_from_reply(js(map_reply(48, 48, numbers(2303, ",null"))), 0));
    EXPECT_FALSE(obstruction_snapshot_from_reply(js(map_reply(0, 48, "[]")), 0));
    EXPECT_FALSE(obstruction_snapshot_from_reply(js(R"({"numRows":1,"numCols":1,"snr":{}})"), 0));
    EXPECT_FALSE(obstruction_snapshot_from_reply(js(R"({"numRows":1,"snr":[1]})"), 0));
    EXPECT_FALSE(obstruction_snapshot_from_reply(js(R"({"numRows":4294967296,"numCols":4294967296,"snr":[1]})"), 0));
    auto bare = obstruction_snapshot_from_reply(js(R"({"num_rows":"1","num_cols":1.9,"snr":[-1]})"), 0);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->snr_summary);
    EXPECT_EQ(bare->map_text, "v1:1:1:0.0:0.0:raw:/w==");
}

// Every cell is one of three values, since 588 + 1716 = 2304. The placeholder encodes as
// run-length with 105 runs and angles 10 and 80, and its decoded bytes match the grid cell by
// cell.
TEST(Placeholder, GridAndText) {
    const auto grid = placeholder_grid();
    ASSERT_EQ(grid.size(), 2304u);
    size_t outside = 0, wedge = 0, clear = 0;
    for (double v : grid) {
        if (v == -1.0) ++outside;
        else if (v == 0.15) ++wedge;
        else if (v == 0.9) ++clear;
    }
    EXPECT_EQ(outside, 588u);
    EXPECT_EQ(wedge, 145u);
    EXPECT_EQ(clear, 1716u - 145u);
    const ObstructionSnapshot snap = placeholder_snapshot(5);
    ASSERT_TRUE(snap.snr_summary);
    EXPECT_EQ(snap.snr_summary->min, 0.15);
    EXPECT_EQ(snap.snr_summary->max, 0.9);
    EXPECT_NEAR(snap.snr_summary->mean, 0.8366, 1e-4);
    EXPECT_EQ(snap.map_text.size(), 443u);
    EXPECT_TRUE(snap.map_text.starts_with("v1:48:48:10.0:80.0:rle:"));
    auto map = decode_obstruction_map(snap.map_text);
    ASSERT_TRUE(map);
    size_t runs = 0;
    for (size_t i = 0; i < map->cells.size(); ++i) runs += i == 0 || map->cells[i] != map->cells[i - 1];
    EXPECT_EQ(runs, 105u);
    for (size_t i = 0; i < grid.size(); ++i) ASSERT_EQ(map->cells[i], obstruction_cell_byte(grid[i]));
}

}  // namespace
}  // namespace qx
