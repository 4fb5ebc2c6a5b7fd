/*
 * Turns the dish's per-second ring buffers into starlink rows. A fixed table gives each ring's key
 * spellings and scale, and a cached lookup finds each ring's column in the starlink schema.
 * history_rows walks back from the ring write count "current", building one row per second, oldest
 * first, with only those five cells set.
 */
#include "source/dish/dish_history.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/saturating.hpp"
#include "source/dish/dish_json.hpp"
#include "source/dish/starlink_schema.hpp"

namespace qx {

namespace {

// One ring: its starlink column name, its two key spellings, and the factors that turn a raw
// element into the column's unit as value * mul / div.
struct RingColumn {
    std::string_view name;
    std::string_view camel;
    std::string_view snake;
    double mul;
    double div;
};

// Throughput is divided by 1e6 into the Mbps columns, and the drop rate is multiplied by 100.
constexpr std::array<RingColumn, 5> kColumns = {{
    {"downlink_mbps", "downlinkThroughputBps", "downlink_throughput_bps", 1.0, 1e6},
    {"uplink_mbps", "uplinkThroughputBps", "uplink_throughput_bps", 1.0, 1e6},
    {"ping_ms", "popPingLatencyMs", "pop_ping_latency_ms", 1.0, 1.0},
    {"pop_ping_drop_rate", "popPingDropRate", "pop_ping_drop_rate", 100.0, 1.0},
    {"power_w", "powerIn", "power_in", 1.0, 1.0},
}};

// The five columns' positions in a starlink row.
const std::array<size_t, 5>& positions() {
    // Computed on first use as a function-local static, so the schema scan runs only once.
    static const std::array<size_t, 5> pos = [] {
        std::array<size_t, 5> p{};
        const auto& cols = starlink_schema().columns;
        for (size_t k = 0; k < kColumns.size(); ++k)
            for (size_t i = 0; i < cols.size(); ++i)
                if (cols[i].name == kColumns[k].name) p[k] = i;
        return p;
    }();
    return pos;
}

// Rounds toward negative infinity: floor_div(-1500, 1000) is -2, where a / b gives -1. A negative
// time therefore still maps to the whole second at or before it.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t seconds_to_ms(int64_t s) {
    int64_t r;
    // Saturates at the int64 ends instead of overflowing.
    if (__builtin_mul_overflow(s, int64_t{1000}, &r))
        return s > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

}  // namespace

std::vector<Row> history_rows(const json::Value& h, int64_t window_ms, int64_t now_ms) {
    std::vector<Row> rows;
    if (!h.is_object()) return rows;
    const auto current = dish::positive_count(dish::member2(h, "current"));
    if (!current) return rows;
    const uint64_t c = *current;

    std::array<const json::Value*, 5> arrays{};
    uint64_t longest = 0;
    for (size_t k = 0; k < kColumns.size(); ++k) {
        const json::Value* a = dish::member2(h, kColumns[k].camel, kColumns[k].snake);
        if (a && a->is_array()) {
            arrays[k] = a;
            longest = std::max<uint64_t>(longest, a->size());
        }
    }
    // A window shorter than one second, or no usable ring, gives no rows.
    if (longest == 0 || window_ms < 1000) return rows;
    // Example: a window of 300000 ms, current 1000 and a longest ring of 900 give n = 300.
    const uint64_t n = std::min({static_cast<uint64_t>(window_ms / 1000), c, longest});

    const auto& pos = positions();
    const size_t width = starlink_schema().columns.size();
    const int64_t now_s = floor_div(now_ms, 1000);
    rows.reserve(n);
    // k counts seconds back from now. k = n is the oldest row and k = 1 the newest, stamped now_s.
    // Since n is at least 1 here, the unsigned loop stops when k reaches 0.
    for (uint64_t k = n; k >= 1; --k) {
        Row row{std::string(kStarlinkDomain), std::vector<CellValue>(width), 0};
        // k <= n <= 2^63 - 1, so the cast is exact.
        row.timestamp = seconds_to_ms(sat_add(sat_sub(now_s, static_cast<int64_t>(k)), int64_t{1}));
        for (size_t col = 0; col < kColumns.size(); ++col) {
            const json::Value* a = arrays[col];
            // A ring that is shorter than k, or has fewer than k samples written, holds nothing
            // that far back, so its cell stays Null.
            if (!a || std::min<uint64_t>(c, a->size()) < k) continue;
            // The newest sample sits at (c - 1) mod size. For example, c = 905 with a ring of 900
            // and k = 1 reads index 4.
            const json::Value& e = (*a)[static_cast<size_t>((c - k) % a->size())];
            if (!e.is_number()) continue;
            // The value is rounded to one decimal after scaling; a non-finite result leaves the
            // cell Null.
            const double v = dish::one_decimal(e.get<double>() * kColumns[col].mul / kColumns[col].div);
            if (std::isfinite(v)) row.values[pos[col]] = CellValue::Real(v);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qx
