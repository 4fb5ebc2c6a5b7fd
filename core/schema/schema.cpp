/*
 * Names the schema enums for messages and SQL, applies the naming rule, checks schemas, and builds
 * rows whose cells sit in schema order. validate_schema runs check_column on each column in
 * declaration order. Checks that look backwards, for duplicate names and duplicate live_hint
 * priorities, compare only with earlier columns, so the later of two clashing columns is the one
 * reported. build_row finds each cell's column by name and fails on a wrong count, an unknown name
 * or a repeated name.
 */
#include "core/schema/schema.hpp"

#include <algorithm>
#include <array>

namespace qx {

std::string_view value_type_name(ValueType t) {
    switch (t) {
    case ValueType::Int: return "Int";
    case ValueType::Real: return "Real";
    case ValueType::Text: return "Text";
    }
    // Reached only when t holds no named enumerator, e.g. a value cast from a stored byte; the
    // first name is used.
    return "Int";
}

std::string_view column_kind_name(ColumnKind k) {
    switch (k) {
    case ColumnKind::Tail: return "Tail";
    case ColumnKind::Spread: return "Spread";
    case ColumnKind::Level: return "Level";
    case ColumnKind::State: return "State";
    case ColumnKind::Last: return "Last";
    }
    // The same fallback for an unnamed ColumnKind value.
    return "Tail";
}

std::string_view sql_type_name(ValueType t) {
    switch (t) {
    case ValueType::Int: return "INTEGER";
    case ValueType::Real: return "REAL";
    case ValueType::Text: return "TEXT";
    }
    // The same fallback for an unnamed ValueType value.
    return "INTEGER";
}

std::optional<std::string_view> name_rule_violation(std::string_view name) {
    // The limit counts bytes, not characters.
    if (name.empty() || name.size() > 32) return "must be 1–32 bytes";
    // Bytes of a multi-byte character are all >= 0x80, so a non-ASCII
    // character fails the letter tests below.
    if (name[0] < 'a' || name[0] > 'z') return "must start with a lowercase letter";
    // The empty name has already returned, so there is always a first byte to skip. E.g. "cpu_1"
    // passes and "cpu-1" fails on '-'.
    for (char c : name.substr(1)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return "only [a-z0-9_] are allowed";
    }
    return std::nullopt;
}

namespace {

// The host table is created with fixed columns; a schema claiming the host
// key must describe exactly those.
constexpr std::array<std::string_view, 11> kHostColumns = {
    "hostname", "cpu_usage", "cpu_count", "mem_total", "mem_used", "disk_total",
    "disk_used", "load_1",   "load_5",    "load_15",   "uptime_secs",
};

// Checks one column against the rule set, looking back only at columns before index for clashes. A
// ratio_denominator may name any declared column, before or after this one.
Status check_column(const SourceSchema& s, size_t index) {
    const std::string& key = s.domain_key;
    const ColumnDef& c = s.columns[index];
    if (auto why = name_rule_violation(c.name)) return make_error("{}.{}: {}", key, c.name, *why);
    for (size_t j = 0; j < index; ++j)
        if (s.columns[j].name == c.name) return make_error("{}: duplicate column '{}'", key, c.name);
    if (c.ratio_denominator) {
        bool found = std::any_of(s.columns.begin(), s.columns.end(),
                                 [&](const ColumnDef& d) { return d.name == *c.ratio_denominator; });
        if (!found)
            return make_error("{}.{}: ratio_denominator '{}' is not a declared column", key, c.name,
                              *c.ratio_denominator);
    }
    // A live instrument must be numeric (Tail, Spread or Level) and visible, and its priority may
    // not repeat any earlier column's priority.
    if (c.live_hint) {
        if (!is_numeric_kind(c.kind))
            return make_error("{}.{}: live_hint on a {} column — instruments must be numeric", key, c.name,
                              column_kind_name(c.kind));
        if (c.display == DisplayFormat::Hidden)
            return make_error(
                "{}.{}: live_hint on a Hidden column — a never-rendered helper cannot be a live instrument", key,
                c.name);
        for (size_t j = 0; j < index; ++j) {
            const auto& h = s.columns[j].live_hint;
            if (h && h->priority == c.live_hint->priority)
                return make_error("{}.{}: duplicate live_hint priority {}", key, c.name, c.live_hint->priority);
        }
    }
    // An alert chip is allowed only on a State column of Int or Text type.
    if (c.alert_chip) {
        if (c.kind != ColumnKind::State)
            return make_error("{}.{}: alert_chip on a {} column — chips are State transitions", key, c.name,
                              column_kind_name(c.kind));
        if (c.value_type == ValueType::Real)
            return make_error(
                "{}.{}: alert_chip on a {} column — the firing rule reads Int (non-zero) or Text (non-empty) only",
                key, c.name, value_type_name(c.value_type));
    }
    return {};
}

}  // namespace

// Checks run in this order: the key rule, at least one column, each column, the host reservation,
// then the key against those accepted earlier. The first failure is returned.
Status validate_schema(const SourceSchema& schema, std::span<const SourceSchema* const> accepted) {
    const std::string& key = schema.domain_key;
    if (auto why = name_rule_violation(key)) return make_error("domain_key '{}': {}", key, *why);
    if (schema.columns.empty()) return make_error("{}: schema declares no columns", key);
    for (size_t i = 0; i < schema.columns.size(); ++i) QX_TRY(check_column(schema, i));
    // A schema keyed "host" passes only with exactly the eleven built-in names in the same order;
    // value types, kinds and display hints are not compared.
    if (key == "host") {
        bool same = schema.columns.size() == kHostColumns.size() &&
                    std::equal(kHostColumns.begin(), kHostColumns.end(), schema.columns.begin(),
                               [](std::string_view n, const ColumnDef& c) { return n == c.name; });
        if (!same) return make_error("domain_key 'host' is reserved for the built-in host source");
    }
    // Only the keys are compared.
    for (const SourceSchema* other : accepted)
        if (other->domain_key == key) return make_error("duplicate domain_key '{}'", key);
    return {};
}

// E.g. columns (a, b) with cells {(b, 2), (a, 1)} give values {1, 2}. The count must equal the
// column count and no name may repeat, so a successful pass fills every slot. Values are not
// checked against the column's value_type.
Result<Row> build_row(const SourceSchema& schema, int64_t timestamp, std::span<const NamedCell> cells) {
    const auto& cols = schema.columns;
    if (cells.size() != cols.size())
        return make_error("{}: expected {} values, got {}", schema.domain_key, cols.size(), cells.size());
    std::vector<CellValue> values(cols.size());
    std::vector<bool> filled(cols.size(), false);
    for (const auto& cell : cells) {
        const auto& [name, value] = cell;
        // Linear search by name, once for each cell.
        auto it = std::find_if(cols.begin(), cols.end(), [&](const ColumnDef& c) { return c.name == cell.first; });
        if (it == cols.end()) return make_error("{}: unknown column '{}'", schema.domain_key, name);
        auto slot = static_cast<size_t>(it - cols.begin());
        // The filled flags catch a name given twice before its first value could be overwritten.
        if (filled[slot]) return make_error("{}: column '{}' supplied twice", schema.domain_key, name);
        filled[slot] = true;
        values[slot] = value;
    }
    return Row{schema.domain_key, std::move(values), timestamp};
}

// A vector copy of each cell, text cells included.
std::vector<CellValue> clone_cells(std::span<const CellValue> cells) {
    return std::vector<CellValue>(cells.begin(), cells.end());
}

}  // namespace qx
