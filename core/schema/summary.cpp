/*
 * Condenses each column of one window into a summary chosen by its kind. Numeric kinds fold values
 * into Welford moments, and a Tail's sketch, as they arrive. Last keeps the value with the newest
 * timestamp. State values are buffered until finish, which replays them with a time cap taken from
 * the window's row gaps. summarise_window drives a WindowSummariser over rows already in memory,
 * so both paths agree. The summariser must be started before any row is added, and started again
 * after each finish.
 */
#include "core/schema/summary.hpp"

#include <algorithm>
#include <cmath>

#include "core/saturating.hpp"

namespace qx {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The longest credit a State value gets between two rows: three times the
// median positive gap between consecutive rows, so that a value is not
// credited across a hole in the data.
int64_t gap_cap(std::span<const Row> rows) {
    std::vector<int64_t> gaps;
    gaps.reserve(rows.size());
    for (size_t i = 1; i < rows.size(); ++i) {
        int64_t d = sat_sub(rows[i].timestamp, rows[i - 1].timestamp);
        if (d > 0) gaps.push_back(d);
    }
    // With fewer than two rows, or no positive gap between them, a fixed 30 s cap applies.
    if (gaps.empty()) return 30'000;
    // For an even count this takes the upper median: gaps {10, 20, 30, 40} give index 2, so 30; 3
    // × 30 = 90 is then raised to the 15 s floor.
    auto mid = gaps.begin() + static_cast<long>(gaps.size() / 2);
    std::nth_element(gaps.begin(), mid, gaps.end());
    // Tripling a gap above a third of the i64 range would overflow, so the cap saturates instead.
    int64_t cap = *mid > kI64Max / 3 ? kI64Max : *mid * 3;
    return std::clamp<int64_t>(cap, 15'000, 3'600'000);
}

void add_moment(MomentsSummary& m, double x) {
    m.count += 1;
    double d = x - m.mean;
    m.mean += d / static_cast<double>(m.count);
    // The sum of squares uses the deviation before and after the mean update. For example, with
    // count 1 and mean 2, recording 4 gives d = 2 and mean 3, so m2 grows by (4 − 3) × 2 = 2.
    m.m2 += (x - m.mean) * d;
    if (x < m.min) m.min = x;
    if (x > m.max) m.max = x;
}

void add_moments_number(MomentsSummary& m, ColumnKind kind, double x) {
    if (!std::isfinite(x)) return;
    // Negative Tail values are dropped before both the moments and the sketch, so the two cover
    // the same values.
    if (kind == ColumnKind::Tail && x < 0) return;
    add_moment(m, x);
    if (m.sketch) record_value(*m.sketch, x);
}

void add_numeric(MomentsSummary& m, ColumnKind kind, const CellValue& v) {
    if (const int64_t* i = v.if_int())
        add_moments_number(m, kind, static_cast<double>(*i));
    else if (const double* r = v.if_real())
        add_moments_number(m, kind, *r);
    // Text (and Null) carry no number
}

void add_state(StateSummary& s, const CellValue& v, int64_t t, int64_t cap) {
    if (s.count == 0) {
        s.first = v;
        s.first_ts = t;
        s.last_change_ts = t;
    } else {
        // The previous value is credited with the time up to this row, never more than the cap.
        add_occupied(s.occupied, s.last, std::min(sat_sub(t, s.last_ts), cap));
        // Cell equality: same variant, reals numerically (NaN never equal).
        if (!(v == s.last)) {
            s.changes += 1;
            s.last_change_ts = t;
        }
    }
    s.last = v;
    s.last_ts = t;
    s.count += 1;
}

void add_last(LastSummary& l, const CellValue& v, int64_t t) {
    // A tie in timestamp goes to the later row.
    if (l.count == 0 || t >= l.last_ts) {
        l.last = v;
        l.last_ts = t;
    }
    l.count += 1;
}

}  // namespace

ColumnSummary empty_summary(ColumnKind kind) {
    switch (kind) {
    case ColumnKind::Tail: {
        MomentsSummary m;
        m.sketch = new_sketch();
        return m;
    }
    case ColumnKind::Spread:
    case ColumnKind::Level: return MomentsSummary{};
    case ColumnKind::State: return StateSummary{};
    case ColumnKind::Last: return LastSummary{};
    }
    return MomentsSummary{};
}

std::vector<ColumnSummary> summarise_window(std::span<const ColumnDef> columns, std::span<const Row> rows,
                                            int64_t window_end) {
    WindowSummariser summariser(columns);
    summariser.start();
    for (const Row& row : rows) {
        summariser.add_row(row.timestamp);
        // A row of another shape counts for the gap cap only.
        if (row.values.size() != columns.size()) continue;
        for (size_t j = 0; j < columns.size(); ++j)
            if (!row.values[j].is_null()) summariser.add_value(j, row.values[j]);
    }
    return summariser.finish(window_end);
}

WindowSummariser::WindowSummariser(std::span<const ColumnDef> columns)
    : columns_(columns), moments_(columns.size()), lasts_(columns.size()), states_(columns.size()) {}

void WindowSummariser::start() {
    out_.clear();
    out_.reserve(columns_.size());
    for (size_t j = 0; j < columns_.size(); ++j) {
        out_.push_back(empty_summary(columns_[j].kind));
        // These pointers stay valid only because out_ was reserved to the column count and nothing
        // is pushed afterwards.
        moments_[j] = std::get_if<MomentsSummary>(&out_[j]);
        lasts_[j] = std::get_if<LastSummary>(&out_[j]);
        states_[j].clear();
    }
    rows_ = 0;
}

void WindowSummariser::add_row(int64_t t) {
    // gap_cap reads only the rows' times: the rows kept for it hold nothing else.
    if (rows_ == gap_rows_.size()) gap_rows_.emplace_back();
    gap_rows_[rows_++].timestamp = t;
    t_ = t;
}

void WindowSummariser::add_number(size_t column, double x) {
    add_moments_number(*moments_[column], columns_[column].kind, x);
}

void WindowSummariser::add_value(size_t column, const CellValue& v) { add_value(column, CellValue(v)); }

void WindowSummariser::add_value(size_t column, CellValue&& v) {
    if (v.is_null()) return;
    if (MomentsSummary* m = moments_[column])
        add_numeric(*m, columns_[column].kind, v);
    else if (LastSummary* l = lasts_[column])
        add_last(*l, v, t_);
    else
        states_[column].push_back(StateValue{t_, std::move(v)});
}

std::vector<ColumnSummary> WindowSummariser::finish(int64_t window_end) {
    // The cap needs every row time, so State replay cannot start before this point.
    const int64_t cap = gap_cap(std::span<const Row>(gap_rows_.data(), rows_));
    for (size_t j = 0; j < columns_.size(); ++j) {
        auto* s = std::get_if<StateSummary>(&out_[j]);
        if (!s) continue;
        for (const StateValue& sv : states_[j]) add_state(*s, sv.value, sv.t, cap);
        states_[j].clear();
        // The final value is held until window_end, again within the cap.
        if (s->count > 0) add_occupied(s->occupied, s->last, std::min(sat_sub(window_end, s->last_ts), cap));
        cap_occupied(s->occupied);
    }
    rows_ = 0;
    // The returned vector takes out_'s elements, which moments_ and lasts_ still point at, so
    // start must run before the next window's values.
    return std::move(out_);
}

void add_occupied(std::vector<OccupiedEntry>& list, const CellValue& value, int64_t ms) {
    if (ms <= 0 || value.is_null()) return;
    for (auto& e : list) {
        if (e.value == value) {
            e.ms = sat_add(e.ms, ms);
            return;
        }
    }
    list.push_back(OccupiedEntry{value, ms});
}

void cap_occupied(std::vector<OccupiedEntry>& list) {
    if (list.size() <= kMaxOccupied) return;
    std::stable_sort(list.begin(), list.end(),
                     [](const OccupiedEntry& a, const OccupiedEntry& b) { return a.ms > b.ms; });
    int64_t rest = 0;
    // Summing starts at index kMaxOccupied − 1 to leave one slot for "~other". With 40 entries, 31
    // stay and 9 are summed, giving 32 entries. If a kept entry already holds "~other", the sum is
    // merged into it.
    for (size_t i = kMaxOccupied - 1; i < list.size(); ++i) rest = sat_add(rest, list[i].ms);
    list.resize(kMaxOccupied - 1);
    add_occupied(list, CellValue::Text("~other"), rest);
}

}  // namespace qx
