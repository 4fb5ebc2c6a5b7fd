/*
 * Renders schema cells as display text and picks the columns and values a domain shows live.
 * format_cell dispatches on the column's display format and uses the local helpers for reals, byte
 * sizes and durations. It returns kMissingText whenever a cell is absent, Null or of a type the
 * format does not take. find_column is the one name lookup behind ratio cells, has_numeric_value
 * and named_wire_values, and it always takes the first match. The IndexedColumn pairs from
 * live_column_order point into the caller's span and stay valid only as long as that span does.
 */
#include "source/column_format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qx {

namespace {

// Reals with a fixed number of decimals; the non-finite ones spelled out.
std::string real_text(double x, int decimals) {
    // NaN and infinities are caught before formatting, so they read "NaN", "inf" or "-inf"
    // whatever the number of decimals asked for.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // The precision comes from the second argument: real_text(3.14159, 2) gives "3.14".
    return fmt::format("{:.{}f}", x, decimals);
}

// Int in decimal, Real with two decimals, Text as it is; nothing for Null.
std::optional<std::string> plain_text(const CellValue& v) {
    if (const int64_t* i = v.if_int()) return fmt::format("{}", *i);
    if (const double* r = v.if_real()) return real_text(*r, 2);
    if (const std::string* t = v.if_text()) return *t;
    return std::nullopt;
}

// Scans in schema order and stops at the first column with that name; `index` is written only on a
// match, so callers must test the returned pointer before using it.
const ColumnDef* find_column(std::span<const ColumnDef> columns, std::string_view name, size_t& index) {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == name) {
            index = i;
            return &columns[i];
        }
    }
    return nullptr;
}

std::string days_hours_or_hours_minutes(uint64_t s) {
    // 86,399 is the last second of the first day: 90,061 s gives "1d 1h" (3,661 s left, one whole
    // hour) and 3,725 s gives "1h 2m"; leftover seconds are always dropped.
    if (s > 86'399) return fmt::format("{}d {}h", s / 86'400, (s % 86'400) / 3'600);
    return fmt::format("{}h {}m", s / 3'600, (s % 3'600) / 60);
}

std::string bytes_text(int64_t v) {
    // A negative count clamps to zero and, being under 1024, prints "0 B".
    uint64_t n = v < 0 ? 0 : static_cast<uint64_t>(v);
    if (v < 1024) return fmt::format("{} B", n);
    static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double x = static_cast<double>(n) / 1024.0;
    size_t unit = 0;
    // The first division already means KiB, and each further step needs a larger unit, so values
    // stop at PiB however big. 1,572,864 gives 1536 KiB, then 1.5, printed "1.5 MiB".
    while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
        x /= 1024.0;
        ++unit;
    }
    return fmt::format("{} {}", real_text(x, 1), kUnits[unit]);
}

}  // namespace

std::string format_cell(std::span<const ColumnDef> columns, std::span<const CellValue> cells, size_t index) {
    if (index >= columns.size()) return std::string(kMissingText);
    const ColumnDef& c = columns[index];
    static const CellValue kNull;
    // A cell index past the cells but within the columns reads kNull, so that cell formats like a
    // missing one.
    const CellValue& v = index < cells.size() ? cells[index] : kNull;
    switch (c.display) {
    case DisplayFormat::Number: {
        auto text = plain_text(v);
        if (!text) return std::string(kMissingText);
        // A unit follows after one space: Int 42 with unit "ms" gives "42 ms"; a Real keeps two
        // decimals, so 0.5 gives "0.50 ms".
        if (c.unit) return fmt::format("{} {}", *text, *c.unit);
        return *text;
    }
    case DisplayFormat::Percent:
        // Only a Real counts as a percentage here, and an Int cell gives kMissingText; 12.34 gives
        // "12.3%".
        if (const double* r = v.if_real()) return real_text(*r, 1) + "%";
        return std::string(kMissingText);
    case DisplayFormat::RatioPercent: {
        // The cell is the numerator; the denominator is the Int cell of the column named by
        // ratio_denominator. Both must be Ints and the denominator positive: 1 over 3 gives 33.33,
        // shown with no decimals as "33%".
        const int64_t* a = v.if_int();
        size_t den_index = 0;
        if (!a || !c.ratio_denominator || !find_column(columns, *c.ratio_denominator, den_index) ||
            den_index >= cells.size())
            return std::string(kMissingText);
        const int64_t* b = cells[den_index].if_int();
        if (!b || *b <= 0) return std::string(kMissingText);
        return real_text(static_cast<double>(*a) / static_cast<double>(*b) * 100.0, 0) + "%";
    }
    case DisplayFormat::Bytes:
        if (const int64_t* i = v.if_int()) return bytes_text(*i);
        return std::string(kMissingText);
    case DisplayFormat::Duration:
        // A negative duration clamps to zero and shows "0h 0m".
        if (const int64_t* i = v.if_int())
            return days_hours_or_hours_minutes(*i < 0 ? 0 : static_cast<uint64_t>(*i));
        return std::string(kMissingText);
    case DisplayFormat::Plain:
    case DisplayFormat::Hidden: return plain_text(v).value_or(std::string(kMissingText));
    }
    return std::string(kMissingText);
}

std::string format_duration_short(uint64_t secs) { return days_hours_or_hours_minutes(secs); }

bool has_numeric_value(std::span<const ColumnDef> columns, std::span<const CellValue> cells,
                       std::string_view name) {
    size_t index = 0;
    if (!find_column(columns, name, index) || index >= cells.size()) return false;
    return cells[index].if_int() || cells[index].if_real();
}

void sort_by_live_priority(std::vector<IndexedColumn>& columns) {
    std::stable_sort(columns.begin(), columns.end(), [](const IndexedColumn& a, const IndexedColumn& b) {
        const auto& ha = a.second->live_hint;
        const auto& hb = b.second->live_hint;
        // True only when `a` lacks the key and `b` has it; two keyless columns compare equal, so
        // stable_sort keeps them in schema order.
        if (!ha || !hb) return !ha && hb;
        return ha->priority < hb->priority;
    });
}

void sort_by_headline_rank(std::vector<IndexedColumn>& columns) {
    std::stable_sort(columns.begin(), columns.end(), [](const IndexedColumn& a, const IndexedColumn& b) {
        const auto& ra = a.second->headline_rank;
        const auto& rb = b.second->headline_rank;
        if (!ra || !rb) return !ra && rb;
        return *ra < *rb;
    });
}

// Hinted columns win outright. Only when no column has a hint does it fall back to numeric columns
// with a rank, which then all carry one. No hint and no rank gives an empty list.
std::vector<IndexedColumn> live_column_order(std::span<const ColumnDef> columns) {
    std::vector<IndexedColumn> out;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].live_hint) out.emplace_back(i, &columns[i]);
    if (!out.empty()) {
        sort_by_live_priority(out);
        return out;
    }
    for (size_t i = 0; i < columns.size(); ++i)
        if (is_numeric_kind(columns[i].kind) && columns[i].headline_rank) out.emplace_back(i, &columns[i]);
    sort_by_headline_rank(out);
    return out;
}

std::vector<std::pair<std::string, LiveValue>> named_wire_values(std::span<const ColumnDef> columns,
                                                                 const Row& row,
                                                                 std::span<const std::string_view> names) {
    std::vector<std::pair<std::string, LiveValue>> out;
    for (std::string_view name : names) {
        size_t index = 0;
        // Duplicate names give duplicate pairs; a Null cell matches no branch below and is
        // skipped, and a Real is narrowed to float precision.
        if (!find_column(columns, name, index) || index >= row.values.size()) continue;
        const CellValue& v = row.values[index];
        if (const int64_t* i = v.if_int())
            out.emplace_back(std::string(name), *i);
        else if (const double* r = v.if_real())
            out.emplace_back(std::string(name), static_cast<float>(*r));
        else if (const std::string* t = v.if_text())
            out.emplace_back(std::string(name), *t);
    }
    return out;
}

}  // namespace qx
