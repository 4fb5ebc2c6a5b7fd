// Rollup tier tables: names, columns, and buckets written and read back.
#include "core/store/summary_store_tiers.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "tests/core/store/rollup_fixture.hpp"

namespace qx {
namespace {

using test::kT0;

TEST(RollupTiers, TableNames) {
    EXPECT_EQ(raw_table_name("host", RollupTier::FiveMin), "host_metrics_5min");
    EXPECT_EQ(raw_table_name("starlink", RollupTier::Hourly), "metrics_starlink_hourly");
    EXPECT_EQ(raw_table_name("ping", RollupTier::Daily), "metrics_ping_daily");
    EXPECT_EQ(tier_width_ms(RollupTier::FiveMin), 300'000);
    EXPECT_EQ(tier_width_ms(RollupTier::Hourly), 3'600'000);
    EXPECT_EQ(tier_width_ms(RollupTier::Daily), 86'400'000);
}

std::string joined(const std::vector<RollupColumn>& cols) {
    std::string out;
    for (const auto& c : cols) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", c.suffix, c.sql_type);
    return out;
}

TEST(RollupTiers, AggregateColumnsByKind) {
    struct Case {
        ValueType type;
        ColumnKind kind;
        const char* columns;
    };
    const Case cases[] = {
        {ValueType::Real, ColumnKind::Tail,
         "count INTEGER, mean REAL, m2 REAL, min REAL, max REAL, sketch BLOB"},
        {ValueType::Int, ColumnKind::Spread, "count INTEGER, mean REAL, m2 REAL, min REAL, max REAL"},
        {ValueType::Real, ColumnKind::Level, "count INTEGER, mean REAL, m2 REAL, min REAL, max REAL"},
        {ValueType::Text, ColumnKind::State,
         "count INTEGER, first TEXT, last TEXT, changes INTEGER, first_ts INTEGER, last_ts INTEGER, "
         "last_change_ts INTEGER, occupied TEXT"},
        {ValueType::Int, ColumnKind::State,
         "count INTEGER, first INTEGER, last INTEGER, changes INTEGER, first_ts INTEGER, last_ts INTEGER, "
         "last_change_ts INTEGER, occupied TEXT"},
        {ValueType::Real, ColumnKind::Last, "count INTEGER, last REAL, last_ts INTEGER"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joined(rollup_columns_for_kind(c.type, c.kind)), c.columns) << c.columns;
}

class TierTable : public test::StoreFixture {
protected:
    struct Info {
        std::string name, type;
        bool notnull;
    };
    std::vector<Info> table_info(const std::string& table) {
        std::vector<Info> out;
        auto st = conn_.prepare("PRAGMA table_info(" + table + ")");
        EXPECT_TRUE(st.ok());
        while (true) {
            auto r = st->step();
            if (!r.ok() || !*r) break;
            out.push_back(
                {std::string(st->column_text(1)), std::string(st->column_text(2)), st->column_int(3) != 0});
        }
        return out;
    }

    // Reads every bucket of a tier table, strictly.
    std::vector<BucketSummary> read_all(RollupTier tier, const SourceSchema& schema) {
        std::vector<BucketSummary> out;
        auto st = conn_.prepare(
            fmt::format("SELECT bucket_start, bucket_end, observed_count, {} FROM {} ORDER BY bucket_start",
                        rollup_column_list(schema), raw_table_name(schema.domain_key, tier)));
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().compact());
        while (true) {
            auto r = st->step();
            if (!r.ok() || !*r) break;
            auto b = read_bucket_row(*st, schema);
            EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().compact());
            if (b.ok()) out.push_back(std::move(*b));
        }
        return out;
    }

    Result<BucketSummary> read_one(RollupTier tier, const SourceSchema& schema,
                                   std::vector<size_t>* unreadable = nullptr) {
        auto st =
            conn_.prepare(fmt::format("SELECT bucket_start, bucket_end, observed_count, {} FROM {}",
                                      rollup_column_list(schema), raw_table_name(schema.domain_key, tier)));
        if (!st.ok()) return std::move(st).error();
        auto r = st->step();
        if (!r.ok()) return std::move(r).error();
        if (!*r) return make_error("no row");
        return unreadable ? read_bucket_row_tolerant(*st, schema, *unreadable) : read_bucket_row(*st, schema);
    }
};

TEST_F(TierTable, CreatedOnceAndGrowsWithTheSchema) {
    SourceSchema small = schema_;
    small.columns.resize(2);
    ASSERT_TRUE(ensure_rollup_table(conn_, small, RollupTier::Hourly).ok());
    auto before = table_info("metrics_synth_hourly");
    ASSERT_EQ(before.size(), 6u + 6 + 5);
    EXPECT_EQ(before[6].name, "lat_count");
    EXPECT_EQ(before[11].name, "lat_sketch");
    EXPECT_EQ(before[11].type, "BLOB");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_metrics_synth_hourly_start'"), 1);

    ASSERT_TRUE(ensure_rollup_table(conn_, schema_, RollupTier::Hourly).ok());
    auto after = table_info("metrics_synth_hourly");
    ASSERT_EQ(after.size(), 6u + 6 + 5 + 5 + 8 + 8 + 3);
    EXPECT_EQ(after[17].name, "temp_count");
    EXPECT_EQ(after[22].name, "mode_count");
    EXPECT_EQ(after[23].name, "mode_first");
    EXPECT_EQ(after[23].type, "TEXT");
    EXPECT_EQ(after[31].name, "code_first");
    EXPECT_EQ(after[31].type, "INTEGER");
    EXPECT_EQ(after.back().name, "note_last_ts");
    for (size_t i = 6; i < after.size(); ++i) EXPECT_FALSE(after[i].notnull) << after[i].name;

    ASSERT_TRUE(ensure_rollup_table(conn_, schema_, RollupTier::Hourly).ok());
    EXPECT_EQ(table_info("metrics_synth_hourly").size(), after.size());
}

BucketSummary full_bucket() {
    MomentsSummary lat;
    lat.count = 3;
    lat.mean = 2.5;
    lat.m2 = 0.5;
    lat.min = 2;
    lat.max = 3;
    lat.sketch = new_sketch();
    record_value(*lat.sketch, 2.0);
    record_value(*lat.sketch, 3.0);
    record_value(*lat.sketch, 2.5);
    MomentsSummary jitter{2, -1.5, 0.25, -2, -1, std::nullopt};
    MomentsSummary temp{1, 20, 0, 20, 20, std::nullopt};
    StateSummary mode;
    mode.count = 4;
    mode.first = CellValue::Text("up");
    mode.last = CellValue::Text("down \"q\"");
    mode.changes = 2;
    mode.first_ts = kT0;
    mode.last_ts = kT0 + 2000;
    mode.last_change_ts = kT0 + 1000;
    mode.occupied = {{CellValue::Text("up"), 1000}, {CellValue::Text("down \"q\""), 299'000}};
    StateSummary code;
    code.count = 1;
    code.first = code.last = CellValue::Int(-7);
    code.first_ts = code.last_ts = code.last_change_ts = kT0 + 5;
    code.occupied = {{CellValue::Int(-7), 299'995}};
    LastSummary note{5, CellValue::Text("n4"), kT0 + 4000};
    return BucketSummary{kT0, kT0 + 300'000, 5, {lat, jitter, temp, mode, code, note}};
}

TEST_F(TierTable, BucketRoundTrip) {
    ensure_tiers(schema_);
    BucketSummary b = full_bucket();
    ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    auto back = read_all(RollupTier::FiveMin, schema_);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], b);
    EXPECT_EQ(count("SELECT schema_version FROM metrics_synth_5min"), 3);
    EXPECT_EQ(count("SELECT length(lat_sketch) FROM metrics_synth_5min"),
              static_cast<int64_t>(encode_sketch(*std::get<MomentsSummary>(b.summaries[0]).sketch)->size()));

    // The same bucket again replaces the row.
    std::get<LastSummary>(b.summaries[5]).last = CellValue::Text("n9");
    b.observed_count = 6;
    ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    back = read_all(RollupTier::FiveMin, schema_);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], b);
}

TEST_F(TierTable, EmptySummariesAreStoredAsNulls) {
    ensure_tiers(schema_);
    BucketSummary b{kT0, kT0 + 300'000, 0, {}};
    for (const auto& c : schema_.columns) b.summaries.push_back(empty_summary(c.kind));
    ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    EXPECT_EQ(
        count(
            "SELECT COUNT(*) FROM metrics_synth_5min WHERE lat_count = 0 AND lat_mean IS NULL AND lat_m2 IS "
            "NULL AND lat_min IS NULL AND lat_max IS NULL AND lat_sketch IS NULL AND jitter_mean IS NULL AND "
            "mode_occupied IS NULL AND mode_first IS NULL AND note_last IS NULL"),
        1);
    auto back = read_all(RollupTier::FiveMin, schema_);
    ASSERT_EQ(back.size(), 1u);
    const auto& lat = std::get<MomentsSummary>(back[0].summaries[0]);
    EXPECT_EQ(lat.count, 0u);
    EXPECT_EQ(lat.min, INFINITY);
    EXPECT_EQ(lat.max, -INFINITY);
    ASSERT_TRUE(lat.sketch.has_value());
    EXPECT_TRUE(lat.sketch->histogram.empty());
    EXPECT_FALSE(std::get<MomentsSummary>(back[0].summaries[1]).sketch.has_value());
    EXPECT_EQ(back[0], b);
}

TEST_F(TierTable, SummaryThatDoesNotFitItsKindIsRefused) {
    ensure_tiers(schema_);
    BucketSummary b = full_bucket();
    b.summaries[1] = LastSummary{};  // a Last summary for the Spread column
    auto st = write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "summary of synth.jitter does not fit its kind Spread");
    b = full_bucket();
    b.summaries.pop_back();
    EXPECT_FALSE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    EXPECT_EQ(buckets(RollupTier::FiveMin), 0);
}

TEST_F(TierTable, TailSummaryWithoutSketchStoresNullSketch) {
    ensure_tiers(schema_);
    BucketSummary b = full_bucket();
    std::get<MomentsSummary>(b.summaries[0]).sketch.reset();
    ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM metrics_synth_5min WHERE lat_sketch IS NULL AND lat_count = 3"), 1);
    auto back = read_all(RollupTier::FiveMin, schema_);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], b);
}

TEST_F(TierTable, StoredCellClasses) {
    ensure_tiers(schema_);
    SourceSchema real_state = schema_;
    real_state.columns[4].value_type = ValueType::Real;  // code read as Real
    ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", full_bucket()).ok());

    // An Int stored in the column reads back as a Real.
    auto as_real = read_one(RollupTier::FiveMin, real_state);
    ASSERT_TRUE(as_real.ok()) << as_real.error().compact();
    EXPECT_EQ(std::get<StateSummary>(as_real->summaries[4]).first, CellValue::Real(-7.0));

    // A real stored where an Int is expected is an error; the tolerant read
    // gives that column its empty summary and names it.
    ASSERT_TRUE(conn_.execute_batch("UPDATE metrics_synth_5min SET code_first = 1.5").ok());
    auto strict = read_one(RollupTier::FiveMin, schema_);
    ASSERT_FALSE(strict.ok());
    EXPECT_NE(strict.error().message().find("invalid column type Real"), std::string::npos)
        << strict.error().message();
    std::vector<size_t> unreadable;
    auto tolerant = read_one(RollupTier::FiveMin, schema_, &unreadable);
    ASSERT_TRUE(tolerant.ok());
    EXPECT_EQ(unreadable, std::vector<size_t>{4});
    EXPECT_EQ(tolerant->summaries[4], ColumnSummary(StateSummary{}));
    EXPECT_EQ(tolerant->summaries[3], full_bucket().summaries[3]);

    // A NULL mean with a count, and a sketch that does not decode.
    ASSERT_TRUE(conn_
                    .execute_batch("UPDATE metrics_synth_5min SET code_first = -7, jitter_mean = NULL, "
                                   "lat_sketch = x'0102'")
                    .ok());
    strict = read_one(RollupTier::FiveMin, schema_);
    ASSERT_FALSE(strict.ok());
    unreadable.clear();
    tolerant = read_one(RollupTier::FiveMin, schema_, &unreadable);
    ASSERT_TRUE(tolerant.ok());
    EXPECT_EQ(unreadable, (std::vector<size_t>{0, 1}));
    ASSERT_TRUE(conn_.execute_batch("UPDATE metrics_synth_5min SET jitter_mean = 1").ok());
    strict = read_one(RollupTier::FiveMin, schema_);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().message(),
              "Conversion error from type Blob at index: 8, sketch bytes too short (2 < 6)");
}

TEST(OccupiedText, Writing) {
    struct Case {
        std::vector<OccupiedEntry> list;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{CellValue::Int(1), 298'000}, {CellValue::Int(0), 2'000}}, "[[1,298000],[0,2000]]"},
        {{{CellValue::Int(1), 298'000}, {CellValue::Null(), 2'000}}, "[[1,298000]]"},
        {{{CellValue::Null(), 2'000}}, "[]"},
        {{{CellValue::Real(1.0), 5}, {CellValue::Real(NAN), 6}, {CellValue::Real(2.5e-7), 7}},
         "[[1.0,5],[null,6],[2.5e-07,7]]"},
        {{{CellValue::Text("a\"b\u00e9"), 1}}, "[[\"a\\\"b\u00e9\",1]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(occupied_to_json(c.list), c.text) << c.text.value_or("NULL");
}

TEST(OccupiedText, Reading) {
    using E = std::vector<OccupiedEntry>;
    std::string forty = "[";
    for (int i = 0; i < 40; ++i) forty += fmt::format("{}[{},{}]", i ? "," : "", i, i + 1);
    forty += "]";
    E first32;
    for (int i = 0; i < 32; ++i) first32.push_back({CellValue::Int(i), i + 1});
    struct Case {
        std::string text;
        E list;
    };
    const Case cases[] = {
        {"[[1,298000],[0,2000]]", {{CellValue::Int(1), 298'000}, {CellValue::Int(0), 2'000}}},
        {"[[1,0],[2,5],[1.5,7],[true,3],[3,-1]]", {{CellValue::Int(2), 5}, {CellValue::Real(1.5), 7}}},
        {"not json", {}},
        {"{\"a\":1}", {}},
        {"[[\"x\",2.0],[\"y\",1e3],[\"z\",3,4],[\"w\"],[\"v\",9223372036854775808]]", {}},
        {"[[18446744073709551615,4],[-5,1],[\"t\",9223372036854775807]]",
         {{CellValue::Real(18446744073709551615.0), 4},
          {CellValue::Int(-5), 1},
          {CellValue::Text("t"), INT64_MAX}}},
        {"[[1,5],[1,6]]", {{CellValue::Int(1), 5}, {CellValue::Int(1), 6}}},  // not combined
        {forty, first32},
    };
    for (const auto& c : cases) EXPECT_EQ(occupied_from_json(c.text), c.list) << c.text;

    // Skipped elements count towards the 32 looked at.
    std::string skipped = "[";
    for (int i = 0; i < 32; ++i) skipped += "[true,1],";
    skipped += "[1,1]]";
    EXPECT_TRUE(occupied_from_json(skipped).empty());
}

}  // namespace
}  // namespace qx
