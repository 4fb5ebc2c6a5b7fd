// Window summaries: the raw rows of one domain inside a time window condensed
// into one ColumnSummary per schema column, chosen by the column's kind.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "source/schema.hpp"
#include "source/sketch.hpp"

namespace qx {

// Tail, Spread and Level: Welford moments; Tail adds a percentile sketch.
struct MomentsSummary {
    uint64_t count = 0;
    double mean = 0;
    double m2 = 0;  // sum of squared deviations from the mean
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    std::optional<Sketch> sketch;

    bool operator==(const MomentsSummary&) const = default;
};

// Time in ms a State column held one value within a window.
struct OccupiedEntry {
    CellValue value;  // never Null
    int64_t ms = 0;

    bool operator==(const OccupiedEntry&) const = default;
};

struct StateSummary {
    uint64_t count = 0;  // non-null values seen
    CellValue first;  // first non-null value in row order
    CellValue last;  // latest non-null value
    uint64_t changes = 0;
    int64_t first_ts = 0;
    int64_t last_ts = 0;
    int64_t last_change_ts = 0;
    std::vector<OccupiedEntry> occupied;

    bool operator==(const StateSummary&) const = default;
};

struct LastSummary {
    uint64_t count = 0;
    CellValue last;
    int64_t last_ts = 0;

    bool operator==(const LastSummary&) const = default;
};

using ColumnSummary = std::variant<MomentsSummary, StateSummary, LastSummary>;

// One domain's summaries of one bucket, one per schema column in schema order.
struct BucketSummary {
    int64_t bucket_start = 0;
    int64_t bucket_end = 0;
    uint64_t observed_count = 0;
    std::vector<ColumnSummary> summaries;

    bool operator==(const BucketSummary&) const = default;
};

// The summary of a window without values, shaped by the column's kind (a
// Tail column gets an empty sketch).
ColumnSummary empty_summary(ColumnKind kind);

// One summary per column over `rows` (oldest first) of a window ending at
// `window_end` (Unix ms). Rows whose value count differs from the column
// count contribute to no column.
std::vector<ColumnSummary> summarise_window(std::span<const ColumnDef> columns, std::span<const Row> rows,
                                            int64_t window_end);

// Credits `ms` to `value`: an equal value (same variant, numeric equality
// for reals) gets the time added, saturating; a new value is appended. Null
// values and ms ≤ 0 are ignored.
void add_occupied(std::vector<OccupiedEntry>& list, const CellValue& value, int64_t ms);
// Keeps at most 32 entries: beyond that the 31 longest stay (ties in their
// order) and the others are summed into one entry with the text "~other".
void cap_occupied(std::vector<OccupiedEntry>& list);
constexpr size_t kMaxOccupied = 32;

inline std::vector<OccupiedEntry> clone_occupied(const std::vector<OccupiedEntry>& list) { return list; }
inline StateSummary clone_state_summary(const StateSummary& s) { return s; }

}  // namespace qx
