// Cell texts by display format, live column order and typed live values.
#include "source/column_format.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::CellValue;
using qx::ColumnDef;
using qx::ColumnKind;
using qx::DisplayFormat;

const std::string kDash = "\u2014";

ColumnDef col(std::string name, DisplayFormat display, std::optional<std::string> unit = std::nullopt) {
    ColumnDef c;
    c.name = std::move(name);
    c.display = display;
    c.unit = std::move(unit);
    return c;
}

CellValue I(int64_t v) { return CellValue::Int(v); }
CellValue R(double v) { return CellValue::Real(v); }
CellValue T(std::string v) { return CellValue::Text(std::move(v)); }

std::string one(const ColumnDef& c, const CellValue& v) {
    std::vector<ColumnDef> cols = {c};
    std::vector<CellValue> cells = {v};
    return qx::format_cell(cols, cells, 0);
}

TEST(ColumnFormat, CellTexts) {
    const auto number = col("n", DisplayFormat::Number);
    const auto ms = col("n", DisplayFormat::Number, "ms");
    const auto percent = col("p", DisplayFormat::Percent);
    const auto bytes = col("b", DisplayFormat::Bytes);
    const auto duration = col("d", DisplayFormat::Duration);
    const auto plain = col("x", DisplayFormat::Plain);
    const auto hidden = col("h", DisplayFormat::Hidden);
    struct Case {
        const ColumnDef& c;
        CellValue v;
        std::string text;
    };
    const Case cases[] = {
        {number, I(-42), "-42"},
        {number, R(3.14159), "3.14"},
        {number, T("abc"), "abc"},
        {number, CellValue::Null(), kDash},
        {ms, R(12.5), "12.50 ms"},
        {ms, T("abc"), "abc ms"},
        {ms, CellValue::Null(), kDash},
        {percent, I(5), kDash},
        {percent, R(2.0), "2.0%"},
        {percent, R(99.95), "100.0%"},
        {bytes, I(1023), "1023 B"},
        {bytes, I(1024), "1.0 KiB"},
        {bytes, I(1'572'864), "1.5 MiB"},
        {bytes, I(-5), "0 B"},
        {bytes, I(int64_t{1} << 62), "4096.0 PiB"},
        {bytes, R(2048.0), kDash},
        {duration, I(86'399), "23h 59m"},
        {duration, I(86'400), "1d 0h"},
        {duration, I(-10), "0h 0m"},
        {duration, I(200'000), "2d 7h"},
        {duration, R(5.0), kDash},
        {plain, R(1.0), "1.00"},
        {plain, T(""), ""},
        {hidden, I(7), "7"},
        {hidden, CellValue::Null(), kDash},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.c, c.v), c.text) << c.text;
}

TEST(ColumnFormat, RatioPercent) {
    auto ratio = col("used", DisplayFormat::RatioPercent);
    ratio.ratio_denominator = "total";
    std::vector<ColumnDef> cols = {ratio, col("total", DisplayFormat::Bytes)};
    struct Case {
        std::vector<CellValue> cells;
        std::string text;
    };
    const Case cases[] = {
        {{I(512), I(2048)}, "25%"},
        {{I(1), I(3)}, "33%"},
        {{I(512), I(0)}, kDash},
        {{I(512), CellValue::Null()}, kDash},
        {{I(512), R(2048.0)}, kDash},
        {{R(512.0), I(2048)}, kDash},
        {{I(512)}, kDash},  // the denominator's cell is missing
    };
    for (const auto& c : cases) EXPECT_EQ(qx::format_cell(cols, c.cells, 0), c.text) << c.text;

    auto orphan = col("x", DisplayFormat::RatioPercent);  // no denominator named
    EXPECT_EQ(one(orphan, I(5)), kDash);
}

TEST(ColumnFormat, IndicesBeyondColumnsOrCells) {
    std::vector<ColumnDef> cols = {col("a", DisplayFormat::Number), col("b", DisplayFormat::Bytes),
                                   col("c", DisplayFormat::Duration), col("d", DisplayFormat::Percent),
                                   col("e", DisplayFormat::Plain)};
    std::vector<CellValue> none;
    for (size_t i = 0; i < cols.size() + 2; ++i) EXPECT_EQ(qx::format_cell(cols, none, i), kDash) << i;
}

TEST(ColumnFormat, DurationShort) {
    EXPECT_EQ(qx::format_duration_short(0), "0h 0m");
    EXPECT_EQ(qx::format_duration_short(3'661), "1h 1m");
    EXPECT_EQ(qx::format_duration_short(86'399), "23h 59m");
    EXPECT_EQ(qx::format_duration_short(86'400 * 3 + 7'200), "3d 2h");
}

TEST(ColumnFormat, HasNumericValue) {
    std::vector<ColumnDef> cols = {col("a", DisplayFormat::Number), col("b", DisplayFormat::Number),
                                   col("a", DisplayFormat::Number), col("c", DisplayFormat::Number)};
    std::vector<CellValue> cells = {T("x"), R(1.5), I(3)};
    EXPECT_FALSE(qx::has_numeric_value(cols, cells, "a"));  // the first "a" holds text
    EXPECT_TRUE(qx::has_numeric_value(cols, cells, "b"));
    EXPECT_FALSE(qx::has_numeric_value(cols, cells, "c"));  // past the cells
    EXPECT_FALSE(qx::has_numeric_value(cols, cells, "zz"));
}

ColumnDef ranked(std::string name, ColumnKind kind, std::optional<uint8_t> rank,
                 std::optional<uint8_t> live_priority = std::nullopt) {
    ColumnDef c;
    c.name = std::move(name);
    c.kind = kind;
    c.headline_rank = rank;
    if (live_priority) c.live_hint = qx::LiveHint{std::nullopt, false, false, *live_priority};
    return c;
}

std::vector<size_t> indices(const std::vector<qx::IndexedColumn>& v) {
    std::vector<size_t> out;
    for (const auto& [i, c] : v) out.push_back(i);
    return out;
}

TEST(ColumnFormat, LiveColumnOrder) {
    // With live hints: the hinted columns by priority, ranks ignored.
    std::vector<ColumnDef> hinted = {ranked("a", ColumnKind::Tail, 1, 2), ranked("b", ColumnKind::Tail, 0),
                                     ranked("c", ColumnKind::Level, std::nullopt, 0),
                                     ranked("d", ColumnKind::Spread, std::nullopt, 1)};
    EXPECT_EQ(indices(qx::live_column_order(hinted)), (std::vector<size_t>{2, 3, 0}));

    // Without hints: numeric columns with a rank, by rank, ties in schema order.
    std::vector<ColumnDef> ranks = {ranked("a", ColumnKind::Tail, 3),
                                    ranked("b", ColumnKind::State, 0),
                                    ranked("c", ColumnKind::Level, 1),
                                    ranked("d", ColumnKind::Spread, 3),
                                    ranked("e", ColumnKind::Tail, std::nullopt),
                                    ranked("f", ColumnKind::Tail, 1)};
    EXPECT_EQ(indices(qx::live_column_order(ranks)), (std::vector<size_t>{2, 5, 0, 3}));

    // The sorts themselves put entries without a key first, in their order.
    std::vector<qx::IndexedColumn> list;
    for (size_t i = 0; i < ranks.size(); ++i) list.emplace_back(i, &ranks[i]);
    qx::sort_by_headline_rank(list);
    EXPECT_EQ(indices(list), (std::vector<size_t>{4, 1, 2, 5, 0, 3}));
    std::vector<qx::IndexedColumn> live;
    for (size_t i = 0; i < hinted.size(); ++i) live.emplace_back(i, &hinted[i]);
    qx::sort_by_live_priority(live);
    EXPECT_EQ(indices(live), (std::vector<size_t>{1, 2, 3, 0}));
}

TEST(ColumnFormat, NamedWireValues) {
    std::vector<ColumnDef> cols = {col("rtt_ms", DisplayFormat::Number),
                                   col("loss_pct", DisplayFormat::Percent), col("name", DisplayFormat::Plain),
                                   col("count", DisplayFormat::Plain), col("extra", DisplayFormat::Plain)};
    qx::Row row{"ping", {R(12.25), CellValue::Null(), T("gw"), I(-3)}, 0};
    std::vector<std::string_view> names = {"rtt_ms", "nope", "loss_pct"};
    auto got = qx::named_wire_values(cols, row, names);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "rtt_ms");
    EXPECT_EQ(got[0].second, qx::LiveValue(12.25f));

    std::vector<std::string_view> more = {"count", "name", "extra", "count"};
    auto typed = qx::named_wire_values(cols, row, more);
    ASSERT_EQ(typed.size(), 3u);  // "extra" lies past the row's values
    EXPECT_EQ(typed[0].second, qx::LiveValue(int64_t{-3}));
    EXPECT_EQ(typed[1].second, qx::LiveValue(std::string("gw")));
    EXPECT_EQ(typed[2].first, "count");
}

}  // namespace
