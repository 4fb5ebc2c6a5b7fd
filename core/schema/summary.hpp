// Window summaries: the raw rows of one domain inside a time window condensed
// into one ColumnSummary per schema column, chosen by the column's kind,
// either from the whole window's rows at once or row by row
// (WindowSummariser). Nothing here locks: the functions keep no state, and
// a WindowSummariser is used by one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/schema/schema.hpp"
#include "core/schema/sketch.hpp"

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

// The summaries of one window built row by row, for a reader that sees each
// row once and keeps none: start(), then for each row oldest first its time
// (add_row) and its non-null values, then finish(). The result is what
// summarise_window gives for the same rows. Numeric columns take their
// number at once; State values wait for finish, since the time they are
// credited depends on the window's median gap. The buffers are reused from
// window to window. One thread at a time.
class WindowSummariser {
public:
    explicit WindowSummariser(std::span<const ColumnDef> columns);

    // Begins a window (a window not finished is dropped).
    void start();
    // The next row's timestamp; its values follow.
    void add_row(int64_t t);
    // A number of a Tail, Spread or Level column (an Int as its double).
    void add_number(size_t column, double x);
    // A non-null value of any column (a Text of a numeric column counts for nothing).
    void add_value(size_t column, const CellValue& v);
    void add_value(size_t column, CellValue&& v);
    // The window's summaries, one per column; the window ends at `window_end` (Unix ms).
    std::vector<ColumnSummary> finish(int64_t window_end);

private:
    struct StateValue {
        int64_t t;
        CellValue value;
    };
    std::span<const ColumnDef> columns_;
    std::vector<ColumnSummary> out_;
    std::vector<MomentsSummary*> moments_;  // per column; null for other kinds
    std::vector<LastSummary*> lasts_;
    std::vector<std::vector<StateValue>> states_;  // per column, in row order
    std::vector<Row> gap_rows_;  // the rows' times, for the gap cap
    size_t rows_ = 0;
    int64_t t_ = 0;
};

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
