// What a rollup pass stores, byte for byte, for a wide domain of 1 Hz rows:
// every column kind and value type, nulls, holes, a State text with more
// values than the occupied list keeps, and a day boundary. The stored tier
// rows must equal those of the plain path (each window read whole and
// summarised by summarise_window) and the digests the pass has always given.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/summary_store_rollup.hpp"
#include "tests/core/store/rollup_fixture.hpp"

namespace qx {
namespace {

using test::kHour;
using test::kT0;
using test::make_column;

SourceSchema wide_bytes_schema(std::string key) {
    SourceSchema s;
    s.domain_key = std::move(key);
    s.title = "Wide";
    s.schema_version = 2;
    s.columns = {
        make_column("lat", ValueType::Real, ColumnKind::Tail),
        make_column("lat_int", ValueType::Int, ColumnKind::Tail),
        make_column("signed", ValueType::Real, ColumnKind::Tail),  // negatives are left out of a Tail
        make_column("jitter", ValueType::Real, ColumnKind::Spread),
        make_column("temp", ValueType::Int, ColumnKind::Level),
        make_column("load", ValueType::Real, ColumnKind::Level),
        make_column("label", ValueType::Text, ColumnKind::Level),  // text carries no number
        make_column("mode", ValueType::Text, ColumnKind::State),
        make_column("code", ValueType::Int, ColumnKind::State),
        make_column("ratio", ValueType::Real, ColumnKind::State),
        make_column("many", ValueType::Text, ColumnKind::State),  // more values than the list keeps
        make_column("note", ValueType::Text, ColumnKind::Last),
        make_column("count", ValueType::Int, ColumnKind::Last),
        make_column("gain", ValueType::Real, ColumnKind::Last),
    };
    return s;
}

// Seeded rows at 1 Hz over [from, to), with a hole of 17 minutes and a few
// skipped seconds, and nulls in every column now and then.
std::vector<Row> wide_bytes_rows(const SourceSchema& s, int64_t from, int64_t to) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> latency(3.5, 0.6);
    std::normal_distribution<double> centred(0.0, 2.0);
    std::vector<Row> rows;
    for (int64_t t = from, i = 0; t < to; t += 1000, ++i) {
        if (t >= from + 40 * 60'000 && t < from + 57 * 60'000) continue;  // a hole
        if (rng() % 97 == 0) continue;                                     // a skipped second
        const auto null_or = [&](CellValue v) { return rng() % 53 == 0 ? CellValue::Null() : std::move(v); };
        Row r{s.domain_key, {}, t};
        r.values = {
            null_or(CellValue::Real(latency(rng))),
            null_or(CellValue::Int(static_cast<int64_t>(rng() % 5000))),
            null_or(CellValue::Real(centred(rng))),
            null_or(CellValue::Real(centred(rng) * 10)),
            null_or(CellValue::Int(static_cast<int64_t>(rng() % 1000) - 200)),
            null_or(CellValue::Real(latency(rng) / 7)),
            null_or(CellValue::Text("n" + std::to_string(i % 11))),
            null_or(CellValue::Text(rng() % 40 == 0 ? "degraded" : "ok")),
            null_or(CellValue::Int(rng() % 60 == 0 ? static_cast<int64_t>(rng() % 4) : 0)),
            null_or(CellValue::Real(rng() % 30 == 0 ? 0.5 : 1.0)),
            null_or(CellValue::Text("v" + std::to_string(rng() % 45))),
            null_or(CellValue::Text("note " + std::to_string(i))),
            null_or(CellValue::Int(i)),
            null_or(CellValue::Real(static_cast<double>(i) / 3)),
        };
        rows.push_back(std::move(r));
    }
    return rows;
}

class RollupBytes : public test::StoreFixture {
protected:
    // Every stored row of a tier table in bucket order, each column (but
    // the row id) as SQL literal text.
    std::vector<std::string> tier_rows(const SourceSchema& s, RollupTier tier, bool with_id = false) {
        const std::string table = raw_table_name(s.domain_key, tier);
        auto cols = table_columns(conn_, table);
        EXPECT_TRUE(cols.ok());
        std::string select;
        auto info = conn_.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table)));
        EXPECT_TRUE(info.ok());
        while (true) {
            auto r = info->step();
            if (!r.ok() || !*r) break;
            const std::string name(info->column_text(1));
            if (name == "id" && !with_id) continue;
            select += select.empty() ? "" : " || '|' || ";
            select += fmt::format("quote({})", quote_identifier(name));
        }
        std::vector<std::string> out;
        auto st = conn_.prepare(fmt::format("SELECT {} FROM {} ORDER BY collector_id, bucket_start", select,
                                            quote_identifier(table)));
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().compact());
        while (true) {
            auto r = st->step();
            if (!r.ok() || !*r) break;
            out.emplace_back(st->column_text(0));
        }
        return out;
    }

    static uint64_t fnv1a(const std::vector<std::string>& rows) {
        uint64_t h = 1469598103934665603ull;
        for (const auto& row : rows) {
            for (unsigned char c : row) h = (h ^ c) * 1099511628211ull;
            h = (h ^ '\n') * 1099511628211ull;
        }
        return h;
    }
};

// From 22:00 to 01:00 across a UTC midnight.
constexpr int64_t kBytesFrom = kT0 - 2 * kHour;
constexpr int64_t kBytesTo = kT0 + kHour;

TEST_F(RollupBytes, TiersEqualThePlainPathAndTheirKnownDigests) {
    const SourceSchema rolled = wide_bytes_schema("wide");
    const SourceSchema plain = wide_bytes_schema("plain");
    ASSERT_TRUE(ensure_registered(conn_, rolled).ok());
    ASSERT_TRUE(ensure_registered(conn_, plain).ok());
    const std::vector<Row> rows = wide_bytes_rows(rolled, kBytesFrom, kBytesTo);
    insert(rolled, rows);

    const SourceSchema* domains[] = {&rolled};
    const int64_t now = kBytesTo + test::kDay;
    EXPECT_EQ(test::ok_count(run_rollups(conn_, domains, "c1", now)), 36u - 3u + 3u + 2u);  // 5-minute, hourly, daily

    // The plain path: each finished window read whole and summarised.
    ensure_tiers(plain);
    for (int64_t w = kBytesFrom; w < kBytesTo; w += 300'000) {
        auto window = read_raw_window(conn_, rolled, "c1", w, w + 300'000);
        ASSERT_TRUE(window.ok()) << window.error().compact();
        if (window->empty()) continue;
        BucketSummary b{w, w + 300'000, window->size(), summarise_window(plain.columns, *window, w + 300'000)};
        ASSERT_TRUE(write_rollup_row(conn_, plain, RollupTier::FiveMin, "c1", b).ok());
    }
    const auto rolled_5min = tier_rows(rolled, RollupTier::FiveMin);
    const auto plain_5min = tier_rows(plain, RollupTier::FiveMin);
    ASSERT_EQ(rolled_5min.size(), plain_5min.size());
    for (size_t i = 0; i < rolled_5min.size(); ++i) EXPECT_EQ(rolled_5min[i], plain_5min[i]) << "bucket " << i;

    // Digests of the three tiers as the pass has stored them so far.
    struct Want {
        RollupTier tier;
        size_t rows;
        uint64_t digest;
    };
    const Want wants[] = {
        {RollupTier::FiveMin, 36 - 3, 0x273125d85dae2f9eull},
        {RollupTier::Hourly, 3, 0x76bb752c0f028a2cull},
        {RollupTier::Daily, 2, 0x802d1549fd68dc2aull},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(tier_word(w.tier));
        const auto stored = tier_rows(rolled, w.tier);
        EXPECT_EQ(stored.size(), w.rows);
        EXPECT_EQ(fnv1a(stored), w.digest) << fmt::format("0x{:016x}", fnv1a(stored));
    }
}

// A pass over a backlog long enough to be read by two threads, after an
// earlier pass left the hourly and daily frontiers inside it: every tier,
// row ids included, keeps the digests the pass has always given.
TEST_F(RollupBytes, LongBacklogTiersKeepTheirDigests) {
    const SourceSchema rolled = wide_bytes_schema("long");
    ASSERT_TRUE(ensure_registered(conn_, rolled).ok());
    insert(rolled, wide_bytes_rows(rolled, kT0 - 7 * kHour, kT0 + 6 * kHour));
    const SourceSchema* domains[] = {&rolled};
    // The first pass ends 25 minutes into 19:00 (three windows of the hole
    // are empty): short, read alone.
    EXPECT_EQ(test::ok_count(run_rollups(conn_, domains, "c1", kT0 - 5 * kHour + 25 * 60'000)), 29u - 3u + 2u);
    // The second rolls over ten hours and a midnight.
    EXPECT_EQ(test::ok_count(run_rollups(conn_, domains, "c1", kT0 + test::kDay)), 127u + 12u + 2u);

    struct Want {
        RollupTier tier;
        size_t rows;
        uint64_t digest;
    };
    const Want wants[] = {
        {RollupTier::FiveMin, 153, 0xea3c01bf1bfaae7full},
        {RollupTier::Hourly, 13, 0xaa5ae4d35c86430full},
        {RollupTier::Daily, 2, 0x2772f27253b18919ull},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(tier_word(w.tier));
        const auto stored = tier_rows(rolled, w.tier, true);
        EXPECT_EQ(stored.size(), w.rows);
        EXPECT_EQ(fnv1a(stored), w.digest) << fmt::format("0x{:016x}", fnv1a(stored));
    }
}

// A backlog long enough to be read by two threads stores the same 5-minute
// rows, in the same order (the same row ids), as the plain path; a value
// its column cannot hold fails the pass there after the buckets before it
// are stored, wherever that hour is read.
TEST_F(RollupBytes, SharedReadStoresWhatThePlainPathStores) {
    struct Case {
        const char* name;
        int64_t from, to;
        int64_t bad_at;  // a row whose "lat" becomes text; 0 for none
    };
    const Case cases[] = {
        {"nine hours", kT0 - 5 * kHour, kT0 + 4 * kHour, 0},
        {"a bad value in the second hour", kT0, kT0 + 6 * kHour, kT0 + kHour + 7 * 60'000},
        {"a bad value in the third hour", kT0, kT0 + 6 * kHour, kT0 + 2 * kHour + 7 * 60'000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceSchema rolled = wide_bytes_schema(fmt::format("shared{}", n));
        const SourceSchema plain = wide_bytes_schema(fmt::format("plain{}", n++));
        ASSERT_TRUE(ensure_registered(conn_, rolled).ok());
        ASSERT_TRUE(ensure_registered(conn_, plain).ok());
        insert(rolled, wide_bytes_rows(rolled, c.from, c.to));
        int64_t bad_window = c.to;
        if (c.bad_at != 0) {
            ASSERT_TRUE(conn_
                            .execute_batch(fmt::format("UPDATE {} SET lat = 'high' WHERE timestamp = (SELECT "
                                                       "MIN(timestamp) FROM {} WHERE timestamp >= {})",
                                                       raw_table_name(rolled.domain_key),
                                                       raw_table_name(rolled.domain_key), c.bad_at))
                            .ok());
            bad_window = c.bad_at - c.bad_at % 300'000;
        }

        const SourceSchema* domains[] = {&rolled};
        test::ok_count(run_rollups(conn_, domains, "c1", c.to + 60'000));

        ensure_tiers(plain);
        for (int64_t w = c.from; w < bad_window; w += 300'000) {
            auto window = read_raw_window(conn_, rolled, "c1", w, w + 300'000);
            ASSERT_TRUE(window.ok()) << window.error().compact();
            if (window->empty()) continue;
            BucketSummary b{w, w + 300'000, window->size(), summarise_window(plain.columns, *window, w + 300'000)};
            ASSERT_TRUE(write_rollup_row(conn_, plain, RollupTier::FiveMin, "c1", b).ok());
        }
        const auto got = tier_rows(rolled, RollupTier::FiveMin, true);
        const auto want = tier_rows(plain, RollupTier::FiveMin, true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "bucket " << i;
    }
}

}  // namespace
}  // namespace qx
