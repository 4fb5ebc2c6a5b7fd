// Rows of the onboard page's domains at a fixed time, for the tests of its
// view, fragment and gather.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"
#include "source/source.hpp"

namespace qx::collector::onboard_rows {

inline constexpr int64_t kNow = 1'800'000'000'000;

// The column of the starlink schema named `name`.
inline size_t sl(std::string_view name) {
    const auto& cols = starlink_schema().columns;
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].name == name) return i;
    throw std::runtime_error("no column");
}

inline Row dish_row(int64_t ts, std::vector<std::pair<std::string_view, CellValue>> cells) {
    Row r{std::string(kStarlinkDomain), std::vector<CellValue>(starlink_schema().columns.size()), ts};
    for (auto& [n, v] : cells) r.values[sl(n)] = v;
    return r;
}

// A connection row whose first columns are `first`.
inline Row conn_row(int64_t ts, std::vector<CellValue> first) {
    Row r{"connection", std::vector<CellValue>(connection_schema().columns.size()), ts};
    for (size_t i = 0; i < first.size(); ++i) r.values[i] = first[i];
    return r;
}

}  // namespace qx::collector::onboard_rows
