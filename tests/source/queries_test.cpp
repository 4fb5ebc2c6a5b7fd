/*
 * Tests the store query helpers against an encrypted database built fresh in a temporary directory
 * for each test. SetUp creates a raw table metrics_q and a rollup table metrics_q_5min, then seeds
 * both. query_latest and query_since read the raw table through the map_q row mapper.
 * query_means_all and query_means_for read the "<table>_5min" table and its "<column>_mean"
 * values. Every table and column name is checked before any SQL runs.
 */
#include "source/queries.hpp"

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

// A fixed key of 64 characters, used to open each test's new store.
const std::string kQueriesStoreKey(64, 'a');

class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = open_encrypted_store(dir_ / "collector.db", kQueriesStoreKey);
        ASSERT_TRUE(c) << c.error().compact();
        conn_ = std::move(*c);
        // Collector a has rows at 10, 20 and 30 and b has one at 15. The rollup rows are inserted
        // out of order, and some of their means are NULL, so ordering and NULL handling are
        // visible in the results.
        exec("CREATE TABLE metrics_q (collector_id TEXT, timestamp INTEGER, v REAL, n TEXT);"
             "INSERT INTO metrics_q VALUES ('a', 10, 1.0, 'x'), ('a', 20, 2.0, 'y'), ('a', 30, 3.0, 'z'),"
             "  ('b', 15, 9.0, 'w');"
             "CREATE TABLE metrics_q_5min (collector_id TEXT, bucket_start INTEGER, v_mean REAL);"
             "INSERT INTO metrics_q_5min VALUES ('b', 0, 5.0), ('a', 300000, 2.0), ('a', 0, 1.0),"
             "  ('c', 0, NULL), ('b', 300000, NULL), ('b', 600000, 7.0), ('a', 600000, 3.0);");
    }
    void exec(std::string_view sql) { ASSERT_TRUE(conn_.execute_batch(sql)); }

    test::TempDir dir_;
    StoreConnection conn_;
};

// Column 0 must be an integer timestamp and column 1 a real value. Either read error is returned
// as is, which ends the query.
Result<Row> map_q(const Statement& st) {
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    auto v = st.get_real(1);
    if (!v) return std::move(v).error();
    return Row{"q", {CellValue::Real(*v)}, *ts};
}

std::vector<int64_t> stamps(const std::vector<Row>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.timestamp);
    return out;
}

TEST_F(Queries, LatestAndSince) {
    // Collector a's newest row is the one at 30.
    auto latest = query_latest(conn_, "metrics_q", "timestamp, v", "a", map_q);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, (Row{"q", {CellValue::Real(3.0)}, 30}));
    auto none = query_latest(conn_, "metrics_q", "timestamp, v", "nobody", map_q);
    ASSERT_TRUE(none);
    // An unknown collector is a success holding no row, not an error.
    EXPECT_FALSE(*none);

    struct Case {
        int64_t since;
        uint32_t limit;
        std::vector<int64_t> want;
    };
    // Rows come strictly after since, in ascending time. A limit keeps the earliest rows, and
    // since 30 leaves none.
    const Case cases[] = {{0, 10, {10, 20, 30}}, {10, 10, {20, 30}}, {0, 2, {10, 20}}, {30, 5, {}}};
    for (const auto& c : cases) {
        auto rows = query_since(conn_, "metrics_q", "timestamp,v", "a", c.since, c.limit, map_q);
        ASSERT_TRUE(rows);
        EXPECT_EQ(stamps(*rows), c.want) << c.since << "/" << c.limit;
    }
}

TEST_F(Queries, MapperFailureEndsTheQuery) {
    // Column n holds text where the mapper wants a number.
    auto rows = query_since(conn_, "metrics_q", "timestamp, n", "a", 0, 10, map_q);
    ASSERT_FALSE(rows);
    // Column n holds text, so map_q's real read fails. Its error becomes the query's error and no
    // rows are returned.
    EXPECT_EQ(rows.error().message(), "invalid column type Text at index 1, name n");
}

TEST_F(Queries, NamesMustBePlainIdentifiers) {
    // SQL fragments, quoted names, an empty column list, a WHERE clause and an uppercase letter
    // all fail the name check before the store is asked.
    const std::pair<const char*, const char*> bad[] = {
        {"metrics_q", "timestamp, v FROM metrics_q; --"},
        {"metrics_q", "timestamp, \"v\""},
        {"metrics_q", ""},
        {"metrics_q WHERE 1", "timestamp, v"},
        {"Metrics_q", "timestamp, v"},
    };
    for (const auto& [table, cols] : bad) {
        auto r = query_latest(conn_, table, cols, "a", map_q);
        ASSERT_FALSE(r) << table << " / " << cols;
        EXPECT_TRUE(r.error().message().starts_with("invalid table or column name")) << r.error().message();
    }
    EXPECT_FALSE(query_means_all(conn_, "metrics_q", "v_mean FROM x --", 0));
    EXPECT_FALSE(query_means_all(conn_, "metrics q", "v", 0));
}

TEST_F(Queries, MeansAreGroupedPerCollectorInBucketOrder) {
    // Buckets are filtered on bucket_start of at least since and NULL means are skipped, so b
    // gives 5.0 and 7.0. Collector c, whose only mean is NULL, is left out.
    auto all = query_means_all(conn_, "metrics_q", "v", 0);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, (std::vector<MeanSeries>{{"a", {1.0, 2.0, 3.0}}, {"b", {5.0, 7.0}}}));

    // A since of 300000 keeps the bucket that starts exactly at 300000.
    auto later = query_means_all(conn_, "metrics_q", "v", 300000);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, (std::vector<MeanSeries>{{"a", {2.0, 3.0}}, {"b", {7.0}}}));

    // Ids bound in the given order; the result is still ordered by id, and a
    // collector whose means are all NULL does not appear.
    std::vector<std::string> ids = {"c", "b", "a"};
    auto some = query_means_for(conn_, "metrics_q", "v", ids, 0);
    ASSERT_TRUE(some);
    EXPECT_EQ(*some, (std::vector<MeanSeries>{{"a", {1.0, 2.0, 3.0}}, {"b", {5.0, 7.0}}}));

    std::vector<std::string> just_b = {"b"};
    auto b = query_means_for(conn_, "metrics_q", "v", just_b, 600000);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (std::vector<MeanSeries>{{"b", {7.0}}}));

    // An empty list never reaches the store, not even a missing table.
    auto empty = query_means_for(conn_, "metrics_none", "v", {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto missing = query_means_all(conn_, "metrics_none", "v", 0);
    ASSERT_FALSE(missing);
    // The error names the _5min table, which is the table the means are read from.
    EXPECT_EQ(missing.error().message(), "no such table: metrics_none_5min");
}

}  // namespace
}  // namespace qx
