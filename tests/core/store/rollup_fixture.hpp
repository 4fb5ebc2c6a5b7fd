// A store in a temporary directory with a synthetic domain holding every
// column kind, for the tier, rollup and prune tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "tests/support/schema_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::test {

// Domain "synth" with one column of every kind:
//   lat (Real, Tail), jitter (Real, Spread), temp (Int, Level),
//   mode (Text, State), code (Int, State), note (Text, Last).
inline SourceSchema synthetic_schema(std::string key = "synth") {
    SourceSchema s;
    s.domain_key = std::move(key);
    s.title = "Synthetic";
    s.schema_version = 3;
    s.columns = {
        make_column("lat", ValueType::Real, ColumnKind::Tail),
        make_column("jitter", ValueType::Real, ColumnKind::Spread),
        make_column("temp", ValueType::Int, ColumnKind::Level),
        make_column("mode", ValueType::Text, ColumnKind::State),
        make_column("code", ValueType::Int, ColumnKind::State),
        make_column("note", ValueType::Text, ColumnKind::Last),
    };
    return s;
}

// The stores' key in these tests.
inline constexpr const char* kStoreKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 86'400'000;
// A Monday at 00:00 UTC, far enough from the epoch for retention arithmetic.
constexpr int64_t kT0 = 1'717'977'600'000;

// The count a pass returned; a failure it returned fails the test, and
// counts as none.
inline uint64_t ok_count(const Result<uint64_t>& r) {
    EXPECT_TRUE(r.ok()) << r.error().compact();
    return r.ok() ? *r : 0;
}

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = open_encrypted_store(dir_ / "collector.db", kStoreKey);
        ASSERT_TRUE(c.ok()) << c.error().compact();
        conn_ = std::move(*c);
        ASSERT_TRUE(ensure_registered(conn_, schema_).ok());
    }

    // A row of the synthetic schema whose values follow from `i`.
    Row synth_row(int64_t t, int64_t i) const {
        return Row{
            schema_.domain_key,
            {CellValue::Real(static_cast<double>(i % 7) + 0.5), CellValue::Real(static_cast<double>(i % 3)),
             CellValue::Int(20 + i % 5), CellValue::Text(i % 2 ? "up" : "down"), CellValue::Int(i % 4),
             CellValue::Text("n" + std::to_string(i))},
            t};
    }

    void insert(const SourceSchema& schema, const std::vector<Row>& rows,
                const std::string& collector = "c1") {
        ASSERT_TRUE(conn_.execute_batch("BEGIN").ok());
        RawInsert ins(schema);
        for (const auto& r : rows) {
            auto n = ins.run(conn_, collector, r);
            ASSERT_TRUE(n.ok()) << n.error().compact();
        }
        ASSERT_TRUE(conn_.execute_batch("COMMIT").ok());
    }

    // One row at the start of each of `windows` consecutive 5-minute windows.
    void insert_windows(int64_t from, int windows, const std::string& collector = "c1") {
        std::vector<Row> rows;
        rows.reserve(static_cast<size_t>(windows));
        for (int i = 0; i < windows; ++i) rows.push_back(synth_row(from + i * 300'000LL, i));
        insert(schema_, rows, collector);
    }

    int64_t count(const std::string& sql) {
        auto st = conn_.prepare(sql);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().compact());
        if (!st.ok()) return -1;
        auto row = st->step();
        EXPECT_TRUE(row.ok() && *row) << sql;
        return st->column_int(0);
    }

    int64_t buckets(RollupTier tier, const std::string& collector = "c1") {
        return count("SELECT COUNT(*) FROM " + raw_table_name(schema_.domain_key, tier) +
                     " WHERE collector_id = '" + collector + "'");
    }

    void ensure_tiers(const SourceSchema& schema) {
        for (auto tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
            ASSERT_TRUE(ensure_rollup_table(conn_, schema, tier).ok());
    }

    TempDir dir_;
    SourceSchema schema_ = synthetic_schema();
    StoreConnection conn_;
};

}  // namespace qx::test
