// Static descriptions of the measurement domains (their columns, value types,
// summary kinds and display hints), the cells and rows the sources produce,
// and the checks and builders that keep rows in step with their schema.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace qx {

enum class ValueType : uint8_t { Int, Real, Text };

// How a column is summarised over a window.
enum class ColumnKind : uint8_t { Tail, Spread, Level, State, Last };

enum class DisplayFormat : uint8_t { Number, Percent, RatioPercent, Bytes, Duration, Plain, Hidden };

// "Int", "Real", "Text" (the names used in messages).
std::string_view value_type_name(ValueType t);
// "Tail", "Spread", "Level", "State", "Last".
std::string_view column_kind_name(ColumnKind k);
// "INTEGER", "REAL", "TEXT".
std::string_view sql_type_name(ValueType t);
// Tail, Spread and Level are summarised as numbers.
constexpr bool is_numeric_kind(ColumnKind k) {
    return k == ColumnKind::Tail || k == ColumnKind::Spread || k == ColumnKind::Level;
}

// Marks a numeric column as a live instrument; `priority` orders the
// instruments of one schema and is unique among them.
struct LiveHint {
    std::optional<double> scale_max;
    bool flag_a = false;
    bool flag_b = false;
    uint8_t priority = 0;
};

struct ColumnDef {
    std::optional<LiveHint> live_hint;
    std::string name;
    std::string label;
    std::optional<std::string> unit;
    // Another column of the same schema that is the denominator of RatioPercent.
    std::optional<std::string> ratio_denominator;
    std::optional<uint8_t> headline_rank;
    bool alert_chip = false;
    ValueType value_type = ValueType::Int;
    ColumnKind kind = ColumnKind::Level;
    DisplayFormat display = DisplayFormat::Plain;
};

// A domain's static description. The built-in schemas live for the whole
// program; sources hand out references to them.
struct SourceSchema {
    std::string domain_key;
    std::string title;
    std::vector<ColumnDef> columns;
    std::vector<std::string> blobs;
    uint16_t schema_version = 1;
    uint16_t ordinal = 0;
};

// One value of a row. A default-constructed cell is Null.
class CellValue {
public:
    enum class Type : uint8_t { Int, Real, Text, Null };

    CellValue() noexcept : v_(std::monostate{}) {}
    static CellValue Int(int64_t v) { return CellValue(Storage(std::in_place_index<0>, v)); }
    static CellValue Real(double v) { return CellValue(Storage(std::in_place_index<1>, v)); }
    static CellValue Text(std::string v) { return CellValue(Storage(std::in_place_index<2>, std::move(v))); }
    static CellValue Null() { return CellValue(); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return v_.index() == 3; }
    // The value when the cell holds that type, else nullptr.
    const int64_t* if_int() const { return std::get_if<0>(&v_); }
    const double* if_real() const { return std::get_if<1>(&v_); }
    const std::string* if_text() const { return std::get_if<2>(&v_); }

    bool operator==(const CellValue&) const = default;

private:
    using Storage = std::variant<int64_t, double, std::string, std::monostate>;
    explicit CellValue(Storage s) : v_(std::move(s)) {}
    Storage v_;
};

// One sample of a domain: one value per schema column, in schema order.
struct Row {
    std::string domain_key;
    std::vector<CellValue> values;
    int64_t timestamp = 0;  // Unix ms

    bool operator==(const Row&) const = default;
};

// The rule for domain keys and column names: 1 to 32 bytes, a lower-case
// ASCII letter first, then lower-case letters, digits and '_'. Returns the
// rule's message for the first check that fails, or nothing when the name
// passes.
std::optional<std::string_view> name_rule_violation(std::string_view name);
inline bool is_valid_name(std::string_view name) { return !name_rule_violation(name); }

// Checks one schema, and its key against the schemas accepted before it.
// The error message begins with the domain key (or key.column) and a colon.
Status validate_schema(const SourceSchema& schema, std::span<const SourceSchema* const> accepted);

// One (column name, value) pair given to build_row.
using NamedCell = std::pair<std::string_view, CellValue>;

// A row of `schema` at `timestamp` with each value at its column's position,
// whatever order the pairs come in. Every column must be named exactly once.
Result<Row> build_row(const SourceSchema& schema, int64_t timestamp, std::span<const NamedCell> cells);
inline Result<Row> build_row(const SourceSchema& schema, int64_t timestamp,
                             std::initializer_list<NamedCell> cells) {
    return build_row(schema, timestamp, std::span<const NamedCell>(cells.begin(), cells.size()));
}

// An independent copy of a row's cells.
std::vector<CellValue> clone_cells(std::span<const CellValue> cells);

}  // namespace qx
