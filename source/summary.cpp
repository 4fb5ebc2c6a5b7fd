/*
 * Reduces a window of rows to one summary per column, with the summary type chosen by the column's
 * kind. Numeric kinds get running moments, and Tail also gets a sketch. State columns get change
 * counts and time spent per value, and Last keeps the newest value. Time credited to a state value
 * is capped per gap by gap_cap, and the last value is credited up to window_end. Sums of
 * milliseconds saturate instead of overflowing.
 */
#include "source/summary.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
    return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
    return r;
}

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
    // With fewer than two rows, or no positive gap between them, the cap falls back to 30 seconds.
    if (gaps.empty()) return 30'000;
    auto mid = gaps.begin() + static_cast<long>(gaps.size() / 2);
    std::nth_element(gaps.begin(), mid, gaps.end());
    // For example, timestamps 0, 10000, 20000 and 50000 give gaps 10000, 10000 and 30000.
    // nth_element picks the middle one, 10000, which is tripled to 30000 and lies within the clamp
    // range of 15 s to 1 h.
    int64_t cap = *mid > kI64Max / 3 ? kI64Max : *mid * 3;
    return std::clamp<int64_t>(cap, 15'000, 3'600'000);
}

void add_moment(MomentsSummary& m, double x) {
    m.count += 1;
    double d = x - m.mean;
    m.mean += d / static_cast<double>(m.count);
    // Welford's running update. m2 accumulates squared deviations, so the variance can later be
    // derived without keeping the values.
    m.m2 += (x - m.mean) * d;
    if (x < m.min) m.min = x;
    if (x > m.max) m.max = x;
}

void add_numeric(MomentsSummary& m, ColumnKind kind, const CellValue& v) {
    double x;
    if (const int64_t* i = v.if_int())
        x = static_cast<double>(*i);
    else if (const double* r = v.if_real())
        x = *r;
    else
        return;  // Text (and Null) carry no number
    if (!std::isfinite(x)) return;
    // Tail columns ignore negative numbers, and every kind ignores non-finite ones. The skipped
    // values affect neither the moments nor the sketch.
    if (kind == ColumnKind::Tail && x < 0) return;
    add_moment(m, x);
    if (m.sketch) record_value(*m.sketch, x);
}

void add_state(StateSummary& s, const CellValue& v, int64_t t, int64_t cap) {
    if (s.count == 0) {
        s.first = v;
        s.first_ts = t;
        s.last_change_ts = t;
    } else {
        // The previous value is credited with the time until this row, at most cap. When rows go
        // backwards in time, the difference is negative and add_occupied ignores it.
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
    // With equal timestamps the later row wins. An older row still counts but does not replace the
    // value.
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
    // Reached only for a kind value outside the listed cases.
    return MomentsSummary{};
}

std::vector<ColumnSummary> summarise_window(std::span<const ColumnDef> columns, std::span<const Row> rows,
                                            int64_t window_end) {
    std::vector<ColumnSummary> out;
    out.reserve(columns.size());
    for (const auto& c : columns) out.push_back(empty_summary(c.kind));
    const int64_t cap = gap_cap(rows);

    for (const Row& row : rows) {
        // A row whose value count differs from the column count is skipped entirely. Its timestamp
        // then also plays no part in state timing.
        if (row.values.size() != columns.size()) continue;
        const int64_t t = row.timestamp;
        for (size_t j = 0; j < columns.size(); ++j) {
            const CellValue& v = row.values[j];
            if (v.is_null()) continue;
            if (auto* m = std::get_if<MomentsSummary>(&out[j]))
                add_numeric(*m, columns[j].kind, v);
            else if (auto* s = std::get_if<StateSummary>(&out[j]))
                add_state(*s, v, t, cap);
            else
                add_last(std::get<LastSummary>(out[j]), v, t);
        }
    }

    for (auto& summary : out) {
        auto* s = std::get_if<StateSummary>(&summary);
        if (!s) continue;
        // The last state value is credited until the window's end, capped like the other gaps. A
        // state column with no non-null values gets no credit.
        if (s->count > 0) add_occupied(s->occupied, s->last, std::min(sat_sub(window_end, s->last_ts), cap));
        cap_occupied(s->occupied);
    }
    return out;
}

void add_occupied(std::vector<OccupiedEntry>& list, const CellValue& value, int64_t ms) {
    // Zero or negative durations and null values are dropped. A value already in the list has its
    // time added rather than getting a second entry.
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
    // The stable sort puts the longest-held values first and keeps equal durations in first-seen
    // order. The top kMaxOccupied-1 entries stay, and the rest are summed into one "~other" entry,
    // which merges with any existing "~other".
    std::stable_sort(list.begin(), list.end(),
                     [](const OccupiedEntry& a, const OccupiedEntry& b) { return a.ms > b.ms; });
    int64_t rest = 0;
    for (size_t i = kMaxOccupied - 1; i < list.size(); ++i) rest = sat_add(rest, list[i].ms);
    list.resize(kMaxOccupied - 1);
    add_occupied(list, CellValue::Text("~other"), rest);
}

}  // namespace qx
