// Schema columns and row cells turned into what people and the fleet link
// see: a cell's text by its display format, short durations, the order of a
// domain's live columns and the typed live values of chosen columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/schema/schema.hpp"

namespace qx {

// The text shown for a missing value: one em dash.
inline constexpr std::string_view kMissingText = "\u2014";

// The cell at `index` rendered by the display format of the column at
// `index`; "—" when the index is past the columns, the cell is missing or
// Null, or the cell does not fit the format.
std::string format_cell(std::span<const ColumnDef> columns, std::span<const CellValue> cells, size_t index);

// "{d}d {h}h" above 86,399 s, else "{h}h {m}m".
std::string format_duration_short(uint64_t secs);

// True when the first column called `name` has a cell that holds an Int or a Real.
bool has_numeric_value(std::span<const ColumnDef> columns, std::span<const CellValue> cells,
                       std::string_view name);

// A column with its position in the schema.
using IndexedColumn = std::pair<size_t, const ColumnDef*>;

// Stable sorts: columns without a live hint (without a headline rank) first,
// then ascending by the hint's priority (by the rank).
void sort_by_live_priority(std::vector<IndexedColumn>& columns);
void sort_by_headline_rank(std::vector<IndexedColumn>& columns);

// The live columns of a domain in the order they are shown: the hinted ones
// by priority; without any hint, the numeric columns with a headline rank by
// rank. Equal keys keep schema order.
std::vector<IndexedColumn> live_column_order(std::span<const ColumnDef> columns);

// A live value on the fleet link: Int as i64, Real narrowed to f32, Text.
using LiveValue = std::variant<int64_t, float, std::string>;

// For each name in order, (name, value) of the first column with that name;
// names without a column, past the row's values, or whose cell is Null are
// left out.
std::vector<std::pair<std::string, LiveValue>> named_wire_values(std::span<const ColumnDef> columns,
                                                                 const Row& row,
                                                                 std::span<const std::string_view> names);

}  // namespace qx
