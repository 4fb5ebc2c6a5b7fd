// Window summaries: moments, sketches, State occupancy and Last values.
#include "core/schema/summary.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/schema_fixture.hpp"

namespace {

using qx::CellValue;
using qx::ColumnDef;
using qx::ColumnKind;
using qx::ValueType;
using qx::test::make_column;

// Rows carry their table name, their values in column order and their time last; every time in
// these tests is in milliseconds.
qx::Row row(int64_t t, std::vector<CellValue> values) { return qx::Row{"test", std::move(values), t}; }

// std::get throws std::bad_variant_access when the summary holds another alternative, so a column
// summarised as the wrong kind fails the test there.
const qx::MomentsSummary& moments(const qx::ColumnSummary& s) { return std::get<qx::MomentsSummary>(s); }
const qx::StateSummary& state(const qx::ColumnSummary& s) { return std::get<qx::StateSummary>(s); }
const qx::LastSummary& last(const qx::ColumnSummary& s) { return std::get<qx::LastSummary>(s); }

CellValue R(double v) { return CellValue::Real(v); }
CellValue I(int64_t v) { return CellValue::Int(v); }
CellValue T(std::string v) { return CellValue::Text(std::move(v)); }

// Expected occupancy lists are compared as whole vectors, so the entries must be given in the
// order the summariser keeps them.
std::vector<qx::OccupiedEntry> occ(std::initializer_list<std::pair<CellValue, int64_t>> entries) {
    std::vector<qx::OccupiedEntry> out;
    for (const auto& [v, ms] : entries) out.push_back({v, ms});
    return out;
}

// With no rows, Tail, Spread and Level each give an empty moments summary, and only Tail's carries
// a sketch. State and Last give their default summaries.
TEST(Summary, EmptyWindowByKind) {
    std::vector<ColumnDef> cols = {make_column("t", ValueType::Real, ColumnKind::Tail), make_column("s", ValueType::Real, ColumnKind::Spread),
                                   make_column("l", ValueType::Real, ColumnKind::Level), make_column("st", ValueType::Real, ColumnKind::State),
                                   make_column("la", ValueType::Real, ColumnKind::Last)};
    // The third argument is the window's end, which a State column needs to credit its last value.
    auto out = qx::summarise_window(cols, {}, 300'000);
    ASSERT_EQ(out.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        const auto& m = moments(out[static_cast<size_t>(i)]);
        EXPECT_EQ(m.count, 0u);
        EXPECT_EQ(m.mean, 0);
        EXPECT_EQ(m.m2, 0);
        // Min starts at +infinity and max at -infinity, so the first finite value replaces both.
        EXPECT_EQ(m.min, INFINITY);
        EXPECT_EQ(m.max, -INFINITY);
        EXPECT_EQ(m.sketch.has_value(), i == 0);
    }
    EXPECT_TRUE(moments(out[0]).sketch->histogram.empty());
    EXPECT_EQ(state(out[3]), qx::StateSummary{});
    EXPECT_TRUE(state(out[3]).first.is_null());
    EXPECT_EQ(last(out[4]), qx::LastSummary{});
}

TEST(Summary, MomentsTakeOnlyFiniteNumbers) {
    std::vector<ColumnDef> cols = {make_column("t", ValueType::Real, ColumnKind::Tail), make_column("l", ValueType::Real, ColumnKind::Level),
                                   make_column("s", ValueType::Int, ColumnKind::Spread)};
    std::vector<qx::Row> rows = {
        row(0, {R(-1.0), R(-1.0), I(1)}),
        row(1000, {R(2.0), T("x"), I(2)}),
        row(2000, {R(NAN), R(INFINITY), I(3)}),
        row(3000, {R(-0.0), CellValue::Null(), I(4)}),
    };
    auto out = qx::summarise_window(cols, rows, 300'000);

    // Tail keeps -0.0 and 2.0. Count is 2 and mean is 1. m2 is (0-1)² + (2-1)² = 2.
    const auto& t = moments(out[0]);  // -1 and NaN are dropped, -0.0 counts as 0
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.mean, 1.0);
    EXPECT_EQ(t.m2, 2.0);
    EXPECT_EQ(t.min, 0.0);
    EXPECT_EQ(t.max, 2.0);
    EXPECT_EQ(t.sketch->histogram.total_count(), 2u);
    // The sketch is looked up at 200 for the 2.0 and at 0 for the zero.
    EXPECT_EQ(t.sketch->histogram.count_at_value(200), 1u);
    EXPECT_EQ(t.sketch->histogram.count_at_value(0), 1u);

    // Only the first row's -1.0 is taken. Text, +infinity and null are all skipped.
    const auto& l = moments(out[1]);  // a Level takes negatives; text and infinities are ignored
    EXPECT_EQ(l.count, 1u);
    EXPECT_EQ(l.min, -1.0);
    EXPECT_EQ(l.max, -1.0);

    // Int values are summarised as doubles. Mean is 2.5 and m2 is 2.25+0.25+0.25+2.25 = 5. A
    // Spread column has no sketch, whatever its value type.
    const auto& s = moments(out[2]);  // Welford over Int values 1..4
    EXPECT_EQ(s.count, 4u);
    EXPECT_DOUBLE_EQ(s.mean, 2.5);
    EXPECT_DOUBLE_EQ(s.m2, 5.0);
    EXPECT_FALSE(s.sketch.has_value());
}

TEST(Summary, TailSkipsNegativesAndNaN) {
    std::vector<ColumnDef> cols = {make_column("t", ValueType::Real, ColumnKind::Tail)};
    auto out =
        qx::summarise_window(cols, std::vector{row(0, {R(-1.0)}), row(1, {R(2.0)}), row(2, {R(NAN)})}, 10);
    const auto& t = moments(out[0]);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.mean, 2.0);
    EXPECT_EQ(t.m2, 0.0);
    EXPECT_EQ(t.min, 2.0);
    EXPECT_EQ(t.max, 2.0);
    EXPECT_EQ(t.sketch->histogram.total_count(), 1u);
    EXPECT_EQ(t.sketch->histogram.count_at_value(200), 1u);
}

// Each value is credited from its row's time until the next value's row, or until the window's end
// for the last one, at most the gap cap per hold. Changes counts the times the value differs from
// the one before. With no change, last_change_ts is the first row's time.
TEST(Summary, StateOccupancyAndChanges) {
    std::vector<ColumnDef> cols = {make_column("s", ValueType::Text, ColumnKind::State)};
    struct Case {
        const char* name;
        std::vector<qx::Row> rows;
        int64_t end;
        std::vector<qx::OccupiedEntry> occupied;
        uint64_t changes;
        int64_t last_change_ts;
    };
    const Case cases[] = {
        {"every 10 s",
         {row(0, {T("a")}), row(10'000, {T("a")}), row(20'000, {T("b")})},
         300'000,
         occ({{T("a"), 20'000}, {T("b"), 30'000}}),
         1,
         20'000},
        {"single row before the end", {row(295'000, {T("a")})}, 300'000, occ({{T("a"), 5'000}}), 0, 295'000},
        {"null rows do not interrupt",
         {row(0, {T("a")}), row(5'000, {CellValue::Null()}), row(10'000, {T("b")})},
         20'000,
         occ({{T("a"), 10'000}, {T("b"), 10'000}}),
         1,
         10'000},
        {"older row credits nothing",
         {row(50'000, {T("a")}), row(40'000, {T("b")})},
         60'000,
         occ({{T("b"), 20'000}}),
         1,
         40'000},
        // Gaps 5 s, 5 s and 90 s: the cap is three times 5 s, clamped to 15 s.
        {"wrong-size rows count for the gap cap",
         {row(0, {T("a")}), row(5'000, {T("x"), T("y")}), row(10'000, {}), row(100'000, {T("b")})},
         300'000,
         occ({{T("a"), 15'000}, {T("b"), 15'000}}),
         1,
         100'000},
        // One gap of 4000 s: three times it is above the hour limit.
        {"cap clamped to an hour",
         {row(0, {T("a")}), row(4'000'000, {T("a")})},
         4'000'000,
         occ({{T("a"), 3'600'000}}),
         0,
         0},
    };
    for (const auto& c : cases) {
        auto out = qx::summarise_window(cols, c.rows, c.end);
        const auto& s = state(out[0]);
        EXPECT_EQ(s.occupied, c.occupied) << c.name;
        EXPECT_EQ(s.changes, c.changes) << c.name;
        EXPECT_EQ(s.last_change_ts, c.last_change_ts) << c.name;
    }
}

// Equality follows the cell's value: 0.0 and -0.0 match, but two NaNs never do.
TEST(Summary, StateFieldsAndCellEquality) {
    std::vector<ColumnDef> cols = {make_column("i", ValueType::Int, ColumnKind::State),
                                   make_column("r", ValueType::Real, ColumnKind::State)};
    std::vector<qx::Row> rows = {
        row(1'000, {I(1), R(0.0)}), row(2'000, {I(1), R(-0.0)}),  // -0.0 equals 0.0
        row(3'000, {I(2), R(NAN)}), row(4'000, {I(2), R(NAN)}),  // NaN never equals
    };
    auto out = qx::summarise_window(cols, rows, 5'000);
    const auto& i = state(out[0]);
    EXPECT_EQ(i.count, 4u);
    EXPECT_EQ(i.first, I(1));
    EXPECT_EQ(i.last, I(2));
    EXPECT_EQ(i.first_ts, 1'000);
    EXPECT_EQ(i.last_ts, 4'000);
    EXPECT_EQ(i.changes, 1u);
    EXPECT_EQ(i.last_change_ts, 3'000);
    // The Int column gets 1 from 1 s to 3 s and 2 from 3 s to the 5 s end.
    EXPECT_EQ(i.occupied, occ({{I(1), 2'000}, {I(2), 2'000}}));

    const auto& r = state(out[1]);
    // Each NaN row is a change, so there are two, the last at 4 s. Each NaN also opens its own
    // occupancy entry, because it matches no existing one.
    EXPECT_EQ(r.changes, 2u);
    EXPECT_EQ(r.last_change_ts, 4'000);
    ASSERT_EQ(r.occupied.size(), 3u);  // 0.0 for 2 s, then two NaN entries of 1 s each
    EXPECT_EQ(r.occupied[0], (qx::OccupiedEntry{R(0.0), 2'000}));
}

// Every non-null value is counted, but it replaces the kept one only if its time is not older. On
// equal times the later row wins.
TEST(Summary, LastKeepsTheNewestValue) {
    std::vector<ColumnDef> cols = {make_column("l", ValueType::Int, ColumnKind::Last)};
    struct Case {
        const char* name;
        std::vector<qx::Row> rows;
        uint64_t count;
        CellValue last;
        int64_t last_ts;
    };
    const Case cases[] = {
        {"equal times: later row wins", {row(5, {I(1)}), row(5, {I(2)})}, 2, I(2), 5},
        {"older row counted, not taken", {row(9, {I(1)}), row(5, {I(2)})}, 2, I(1), 9},
        {"nulls skipped", {row(1, {I(3)}), row(2, {CellValue::Null()})}, 1, I(3), 1},
    };
    for (const auto& c : cases) {
        auto out = qx::summarise_window(cols, c.rows, 10);
        const auto& l = last(out[0]);
        EXPECT_EQ(l.count, c.count) << c.name;
        EXPECT_EQ(l.last, c.last) << c.name;
        EXPECT_EQ(l.last_ts, c.last_ts) << c.name;
    }
}

// Occupancy is sorted longest first and capped at 32 entries. The 31 longest are kept, and the
// rest are summed into a "~other" entry.
TEST(Summary, ManyStateValuesAreCapped) {
    // 40 values, each held 10 s longer than the one before.
    std::vector<ColumnDef> cols = {make_column("s", ValueType::Int, ColumnKind::State)};
    std::vector<qx::Row> rows;
    int64_t t = 0;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(row(t, {I(i)}));
        // Value i is held 10 s × (i+1). The window ends as value 39's 400 s hold ends, so the
        // loop's final t is the end.
        t += 10'000 * (i + 1);
    }
    auto s = state(qx::summarise_window(cols, rows, t)[0]);
    ASSERT_EQ(s.occupied.size(), 32u);
    for (int k = 0; k < 31; ++k) EXPECT_EQ(s.occupied[static_cast<size_t>(k)].value, I(39 - k)) << k;
    // Values 0..8 held 10 s .. 90 s: 450 s together.
    EXPECT_EQ(s.occupied[31], (qx::OccupiedEntry{T("~other"), 450'000}));
}

// add_occupied ignores null values and zero or negative durations. It adds to an entry whose value
// matches and saturates at INT64_MAX, instead of overflowing.
TEST(Summary, OccupancyOperations) {
    std::vector<qx::OccupiedEntry> list;
    qx::add_occupied(list, CellValue::Null(), 5);
    qx::add_occupied(list, I(1), 0);
    qx::add_occupied(list, I(1), -3);
    EXPECT_TRUE(list.empty());
    qx::add_occupied(list, I(1), INT64_MAX - 1);
    qx::add_occupied(list, I(1), 10);  // saturates
    // Int 1 and Real 1.0 are different cells, so they get separate entries.
    qx::add_occupied(list, R(1.0), 4);  // another variant: a new entry
    EXPECT_EQ(list, occ({{I(1), INT64_MAX}, {R(1.0), 4}}));

    // More than 32 entries, with "~other" among the longest: the rest joins it.
    std::vector<qx::OccupiedEntry> big;
    big.push_back({T("~other"), 1'000});
    for (int i = 1; i <= 39; ++i) big.push_back({I(i), i});
    // The existing "~other" (1000 ms) is among the 31 longest, so values 1..9 are added to it
    // instead of a new entry. That leaves ~other plus 39..10, 31 entries, with ~other first at
    // 1045.
    qx::cap_occupied(big);
    ASSERT_EQ(big.size(), 31u);
    EXPECT_EQ(big[0].value, T("~other"));
    EXPECT_EQ(big[0].ms, 1'000 + (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9));
    EXPECT_EQ(big[1].value, I(39));

    // Ties keep their order; at most 32 entries are left alone.
    std::vector<qx::OccupiedEntry> small;
    for (int i = 0; i < 32; ++i) small.push_back({I(i), 5});
    auto copy = qx::clone_occupied(small);
    // A list of 32 is left as it is, unsorted ties included.
    qx::cap_occupied(small);
    EXPECT_EQ(small, copy);
    small.push_back({I(99), 5});
    // With 33 tied entries, the sort keeps their order. The first 31 stay, and the 31 and the 99
    // join into a "~other" of 10.
    qx::cap_occupied(small);
    ASSERT_EQ(small.size(), 32u);
    EXPECT_EQ(small[30].value, I(30));
    EXPECT_EQ(small[31], (qx::OccupiedEntry{T("~other"), 10}));
}

}  // namespace

// The row-by-row summariser gives what summarise_window gives for the same
// rows, window after window on one summariser.
TEST(Summary, RowByRowEqualsTheWholeWindow) {
    // Every kind appears, including a Text Level column and Int Tail and State columns. The Text
    // column shows that non-numbers go through add_value.
    std::vector<ColumnDef> cols = {
        make_column("t", ValueType::Real, ColumnKind::Tail),   make_column("ti", ValueType::Int, ColumnKind::Tail),
        make_column("s", ValueType::Real, ColumnKind::Spread), make_column("l", ValueType::Text, ColumnKind::Level),
        make_column("st", ValueType::Text, ColumnKind::State), make_column("si", ValueType::Int, ColumnKind::State),
        make_column("la", ValueType::Real, ColumnKind::Last),
    };
    const CellValue N = CellValue::Null();
    struct Case {
        const char* name;
        std::vector<qx::Row> rows;
        int64_t end;
    };
    std::vector<qx::Row> many;  // 40 State values, each held longer than the one before
    // The same 40 rows as the capped-State test, so the merge into "~other" is also checked row by
    // row.
    for (int64_t i = 0, t = 0; i < 40; t += 10'000 * (i + 1), ++i)
        many.push_back(row(t, {R(1.5 * static_cast<double>(i)), I(i), R(-1.0), T("x"), T("v" + std::to_string(i)),
                               I(i % 3), R(static_cast<double>(i))}));
    const Case cases[] = {
        {"no rows", {}, 300'000},
        {"one row", {row(1'000, {R(2.0), I(3), R(4.0), T("a"), T("up"), I(1), R(5.0)})}, 300'000},
        {"nulls, negatives, infinities and text in a numeric column",
         {row(0, {R(-2.0), I(-3), R(INFINITY), T("a"), N, I(1), N}),
          row(1'000, {N, I(7), R(-4.0), N, T("up"), N, R(1.0)}),
          row(2'000, {R(3.25), N, R(2.0), T("b"), T("down"), I(2), R(2.0)}),
          row(90'000, {R(1e9), I(0), N, N, T("up"), I(2), N})},
         100'000},
        {"rows out of order", {row(50'000, {R(1.0), I(1), R(1.0), N, T("a"), I(1), R(1.0)}),
                               row(40'000, {R(2.0), I(2), R(2.0), N, T("b"), I(2), R(2.0)})},
         60'000},
        {"more State values than the list keeps", many, 9'000'000},
    };
    // One summariser serves every case. start() must clear the previous window, or the later cases
    // would carry earlier rows.
    qx::WindowSummariser summariser(cols);
    for (const auto& c : cases) {
        summariser.start();
        for (const auto& r : c.rows) {
            // Each row's time is given before its values, which State and Last columns need to
            // time their cells.
            summariser.add_row(r.timestamp);
            for (size_t j = 0; j < r.values.size(); ++j) {
                const CellValue& v = r.values[j];
                // Nulls are dropped here, so the summariser never sees them. This matches
                // summarise_window skipping them.
                if (v.is_null()) continue;
                // Only Real and Int cells of numeric kinds become numbers. Text in a numeric
                // column, and every cell of a State or Last column, goes in as a value.
                if (qx::is_numeric_kind(cols[j].kind) && v.if_real())
                    summariser.add_number(j, *v.if_real());
                else if (qx::is_numeric_kind(cols[j].kind) && v.if_int())
                    summariser.add_number(j, static_cast<double>(*v.if_int()));
                else
                    summariser.add_value(j, v);
            }
        }
        // finish takes the window's end and must equal summarise_window's whole result for every
        // column.
        EXPECT_EQ(summariser.finish(c.end), qx::summarise_window(cols, c.rows, c.end)) << c.name;
    }
}
