// Test helpers for starlink rows: a cell by column name, and JSON from text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "source/dish/starlink_schema.hpp"

namespace qx::test {

inline size_t starlink_index(std::string_view column) {
    const auto& cols = starlink_schema().columns;
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].name == column) return i;
    throw std::invalid_argument(std::string("no starlink column ") + std::string(column));
}

inline const CellValue& cell(const Row& row, std::string_view column) { return row.values.at(starlink_index(column)); }

inline json::Value js(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) throw std::invalid_argument(v.error().compact());
    return std::move(*v);
}

}  // namespace qx::test
