/*
 * Checks StarlinkSource's storage methods against an encrypted store in a temporary directory,
 * which SetUp registers with the starlink schema. The tests cover inserting with duplicates
 * ignored, reading the latest row and the rows after a time, strict storage classes on read, and
 * per-collector means from the five-minute rollup table. A last test pins the schema's shape:
 * column counts by type, selected columns and their display hints.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/dish/placeholder.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/dish/starlink_source.hpp"
#include "tests/source/dish/starlink_cells.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using test::cell;

const std::string kKey(64, 'b');

class StarlinkStore : public ::testing::Test {
protected:
    // Registration sets up the starlink table that every test writes to or queries.
    void SetUp() override {
        auto c = open_encrypted_store(dir_ / "collector.db", kKey);
        ASSERT_TRUE(c) << c.error().compact();
        conn_ = std::move(*c);
        auto reg = ensure_registered(conn_, starlink_schema());
        ASSERT_TRUE(reg) << reg.error().compact();
    }
    // Builds a full row from placeholder_row at timestamp ts; n varies its values.
    Row row_at(int64_t ts, int64_t n = 0) {
        auto r = placeholder_row(n, ts, SnrSummary{0.5, 0.1, 0.9});
        EXPECT_TRUE(r);
        return std::move(*r);
    }
    // Returns -1 when the count query fails, after recording the failure.
    int64_t count() {
        auto n = count_raw_rows(conn_, "starlink", "c1");
        EXPECT_TRUE(n);
        return n ? *n : -1;
    }

    test::TempDir dir_;
    StoreConnection conn_;
    // A null caller is enough, since only storage methods are used here.
    StarlinkSource source_{nullptr};
};

// store_row returns how many rows it wrote: 1, then 0 for the same collector and timestamp again;
// a null cell reads back as null, and an unknown collector reads back as success with no row.
TEST_F(StarlinkStore, StoreAndReadBack) {
    Row row = row_at(1000, 7);
    row.values[test::starlink_index("gps_valid")] = CellValue::Null();
    auto first = source_.store_row(conn_, "c1", row);
    ASSERT_TRUE(first) << first.error().compact();
    EXPECT_EQ(*first, 1);
    auto again = source_.store_row(conn_, "c1", row);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(count(), 1);

    auto latest = source_.latest_row(conn_, "c1");
    ASSERT_TRUE(latest && *latest) << (latest ? "" : latest.error().compact());
    EXPECT_EQ(**latest, row);
    EXPECT_TRUE(cell(**latest, "gps_valid").is_null());
    auto none = source_.latest_row(conn_, "nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Rows of 60 and 62 cells against 61 columns fail with both counts in the message and leave the
// table empty.
TEST_F(StarlinkStore, WrongCellCountWritesNothing) {
    for (size_t n : {60u, 62u}) {
        Row row = row_at(2000);
        row.values.resize(n);
        auto r = source_.store_row(conn_, "c1", row);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().compact().find(std::to_string(n)), std::string::npos) << r.error().compact();
        EXPECT_NE(r.error().compact().find("61"), std::string::npos);
    }
    EXPECT_EQ(count(), 0);
}

// rows_since returns rows strictly after the given time, oldest first, capped by the limit, and
// never rows of another collector: after 1000 gives 2000 and 3000, limit 2 gives the oldest two,
// and limit 0 gives none.
TEST_F(StarlinkStore, RowsSince) {
    for (int64_t ts : {1000, 2000, 3000}) ASSERT_TRUE(source_.store_row(conn_, "c1", row_at(ts)));
    ASSERT_TRUE(source_.store_row(conn_, "c2", row_at(1500)));
    struct Case {
        int64_t after;
        uint32_t limit;
        std::vector<int64_t> want;
    };
    for (const Case& c : {Case{1000, 10, {2000, 3000}}, Case{0, 2, {1000, 2000}}, Case{0, 0, {}}, Case{3000, 5, {}}}) {
        auto rows = source_.rows_since(conn_, "c1", c.after, c.limit);
        ASSERT_TRUE(rows) << rows.error().compact();
        std::vector<int64_t> got;
        for (const Row& r : *rows) got.push_back(r.timestamp);
        EXPECT_EQ(got, c.want) << c.after << " " << c.limit;
    }
}

TEST_F(StarlinkStore, StorageClassesAreStrict) {
    ASSERT_TRUE(source_.store_row(conn_, "c1", row_at(1000)));
    // Another writer's INTEGER in a REAL column reads back as a float.
    ASSERT_TRUE(conn_.execute_batch("UPDATE metrics_starlink SET downlink_mbps = 7"));
    auto latest = source_.latest_row(conn_, "c1");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(cell(**latest, "downlink_mbps"), CellValue::Real(7.0));
    // A REAL in an INTEGER column fails the query, naming the column.
    ASSERT_TRUE(conn_.execute_batch("UPDATE metrics_starlink SET boot_count = 2.5"));
    auto bad = source_.latest_row(conn_, "c1");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().compact().find("boot_count"), std::string::npos) << bad.error().compact();
    // rows_since reads with the same strict check and fails as well.
    auto bad_list = source_.rows_since(conn_, "c1", 0, 10);
    ASSERT_FALSE(bad_list);
}

// Means come grouped by collector in id order and by bucket_start within each, whatever the insert
// order; NULL means are dropped, so c gets no series and b only 5.0, and fleet_means_for keeps
// just the listed ids.
TEST_F(StarlinkStore, FleetMeans) {
    auto tier = ensure_rollup_table(conn_, starlink_schema(), RollupTier::FiveMin);
    ASSERT_TRUE(tier) << tier.error().compact();
    ASSERT_TRUE(conn_.execute_batch(
        "INSERT INTO metrics_starlink_5min (collector_id, bucket_start, bucket_end, observed_count, schema_version,"
        " downlink_mbps_mean) VALUES ('b', 0, 1, 1, 1, 5.0), ('a', 300000, 1, 1, 1, 2.0), ('a', 0, 1, 1, 1, 1.0),"
        " ('c', 0, 1, 1, 1, NULL), ('b', 300000, 1, 1, 1, NULL);"));
    auto all = source_.fleet_means_since(conn_, 0);
    ASSERT_TRUE(all) << all.error().compact();
    EXPECT_EQ(*all, (std::vector<MeanSeries>{{"a", {1.0, 2.0}}, {"b", {5.0}}}));
    const std::vector<std::string> ids = {"b", "c"};
    auto some = source_.fleet_means_for(conn_, ids, 0);
    ASSERT_TRUE(some);
    EXPECT_EQ(*some, (std::vector<MeanSeries>{{"b", {5.0}}}));
}

// The counts add up: 25 integer, 19 real and 17 text columns make the 61, and the rollup columns
// for each type and kind sum to 368.
TEST(StarlinkSchema, Shape) {
    const SourceSchema& s = starlink_schema();
    EXPECT_EQ(&s, &StarlinkSource(nullptr).schema());
    EXPECT_EQ(s.domain_key, "starlink");
    EXPECT_EQ(s.title, "Starlink dish");
    EXPECT_EQ(s.ordinal, 0);
    EXPECT_EQ(s.schema_version, 1);
    EXPECT_EQ(s.blobs, std::vector<std::string>{"obstruction_map_v1"});
    ASSERT_EQ(s.columns.size(), 61u);
    EXPECT_TRUE(validate_schema(s, {}));
    size_t ints = 0, reals = 0, texts = 0, aggregates = 0;
    for (const ColumnDef& c : s.columns) {
        ints += c.value_type == ValueType::Int;
        reals += c.value_type == ValueType::Real;
        texts += c.value_type == ValueType::Text;
        aggregates += rollup_columns_for_kind(c.value_type, c.kind).size();
    }
    EXPECT_EQ(ints, 25u);
    EXPECT_EQ(reals, 19u);
    EXPECT_EQ(texts, 17u);
    EXPECT_EQ(aggregates, 368u);
    EXPECT_EQ(s.columns[30].name, "init_stable_s");
    EXPECT_EQ(s.columns[36].name, "init_rf_ready_s");
    EXPECT_EQ(s.columns[27].label, "Attitude \u00b1");
    EXPECT_EQ(s.columns[27].unit, "\u00b0");
    const ColumnDef& power = s.columns[25];
    ASSERT_TRUE(power.live_hint);
    EXPECT_EQ(power.live_hint->priority, 5);
    EXPECT_EQ(power.live_hint->scale_max, 150.0);
    EXPECT_TRUE(power.live_hint->flag_a);
    EXPECT_TRUE(power.live_hint->flag_b);
    const ColumnDef& obstruction = s.columns[3];
    EXPECT_EQ(obstruction.headline_rank, 3);
    EXPECT_EQ(obstruction.live_hint->priority, 4);
    EXPECT_FALSE(obstruction.live_hint->flag_b);
    EXPECT_EQ(s.columns[16].headline_rank, 4);
    EXPECT_FALSE(s.columns[16].live_hint);
    EXPECT_FALSE(s.columns[18].headline_rank);
    size_t chips = 0;
    for (const ColumnDef& c : s.columns) chips += c.alert_chip;
    EXPECT_EQ(chips, 7u);
}

}  // namespace
}  // namespace qx
