// Pruning of the tiers, the raw rows and the ring, with their frontier guards.
#include "core/store/summary_store_prune.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/store/dish_ring.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "tests/core/store/rollup_fixture.hpp"

namespace qx {
namespace {

using test::kDay;
using test::kHour;
using test::kMinute;
using test::kT0;

// Each test starts from the fixture's store with the synth schema's tiers created, so the tier
// tables that the frontier guards read exist before any bucket is written.
class Prune : public test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ensure_tiers(schema_);
    }

    // Writes one bucket of the given tier for a collector and domain, with an observed count of 1
    // and one empty summary per column kind. Its end is its start plus the tier's width. The
    // domain is set on a copy, so the fixture's schema stays on synth.
    void bucket(RollupTier tier, int64_t start, const std::string& collector = "c1",
                const std::string& domain = "synth") {
        SourceSchema s = schema_;
        s.domain_key = domain;
        BucketSummary b{start, start + tier_width_ms(tier), 1, {}};
        for (const auto& c : s.columns) b.summaries.push_back(empty_summary(c.kind));
        ASSERT_TRUE(write_rollup_row(conn_, s, tier, collector, b).ok());
    }

    // Returns the bucket starts of a synth tier table for one collector, oldest first. A failed
    // step ends the loop, so a broken read shows up as a short list.
    std::vector<int64_t> starts(RollupTier tier, const std::string& collector = "c1") {
        std::vector<int64_t> out;
        auto st = conn_.prepare("SELECT bucket_start FROM " + raw_table_name("synth", tier) +
                                " WHERE collector_id = '" + collector + "' ORDER BY bucket_start");
        EXPECT_TRUE(st.ok());
        while (true) {
            auto r = st->step();
            if (!r.ok() || !*r) break;
            out.push_back(st->column_int(0));
        }
        return out;
    }

    // Returns the timestamps left in a domain's raw table for one collector, oldest first.
    std::vector<int64_t> raw_times(const std::string& domain, const std::string& collector = "c1") {
        std::vector<int64_t> out;
        auto st = conn_.prepare("SELECT timestamp FROM metrics_" + domain + " WHERE collector_id = '" +
                                collector + "' ORDER BY timestamp");
        EXPECT_TRUE(st.ok());
        while (true) {
            auto r = st->step();
            if (!r.ok() || !*r) break;
            out.push_back(st->column_int(0));
        }
        return out;
    }

    // The domain list handed to the prune calls, so that only synth's tables are touched.
    const std::vector<std::string_view> synth_only = {"synth"};
};

// Each collector is guarded by its own hourly frontier. c1 and c2 get the same five 5-minute
// buckets (08:00, 09:00, 09:55, 10:00 and 10:05), and later only c1 gets an hourly bucket, at
// 10:00.
TEST_F(Prune, FiveMinuteTierWaitsForTheHourlyFrontier) {
    const int64_t ten = kT0 + 10 * kHour;
    for (int64_t t : {ten - 2 * kHour, ten - kHour, ten - 5 * kMinute, ten, ten + 5 * kMinute}) {
        bucket(RollupTier::FiveMin, t, "c1");
        bucket(RollupTier::FiveMin, t, "c2");
    }
    // No hourly bucket yet: everything stays, however old.
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::FiveMin, ten + kDay, synth_only)), 0u);

    // Hourly frontier at 10:00 for c1 only; a cut-off of 08:30 spares 09:00 and later.
    bucket(RollupTier::Hourly, ten, "c1");
    // Only one of c1's buckets, 08:00, lies before the 08:30 cut-off, and c2 has no frontier, so
    // the count is 1.
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::FiveMin, ten - 90 * kMinute, synth_only)), 1u);
    EXPECT_EQ(starts(RollupTier::FiveMin),
              (std::vector<int64_t>{ten - kHour, ten - 5 * kMinute, ten, ten + 5 * kMinute}));

    // A cut-off far ahead: the frontier hour's own buckets stay.
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::FiveMin, ten + kDay, synth_only)), 2u);
    // With the cut-off a day ahead, the frontier bounds the prune instead: 09:00 and 09:55 go,
    // while 10:00 and 10:05 stay because they start at or after c1's hourly bucket.
    EXPECT_EQ(starts(RollupTier::FiveMin), (std::vector<int64_t>{ten, ten + 5 * kMinute}));
    EXPECT_EQ(starts(RollupTier::FiveMin, "c2").size(),
              5u);  // another collector's buckets have no hourly bucket
}

// The hours run from 0 to 29, with daily buckets on day 0 and day 1. The daily frontier is day 1,
// so hours 0 to 23 (24 buckets) go and the six hours of day 1 stay, however far ahead the cut-off
// lies.
TEST_F(Prune, HourlyTierWaitsForTheDailyFrontierAndDailyStays) {
    for (int h = 0; h < 30; ++h) bucket(RollupTier::Hourly, kT0 + h * kHour);
    bucket(RollupTier::Daily, kT0);
    bucket(RollupTier::Daily, kT0 + kDay);
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::Hourly, kT0 + 100 * kDay, synth_only)), 24u);
    EXPECT_EQ(starts(RollupTier::Hourly).front(), kT0 + kDay);
    // The daily tier has no coarser tier to guard it, and even 100 days on this prune deletes none
    // of it.
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::Daily, kT0 + 100 * kDay, synth_only)), 0u);
    EXPECT_EQ(starts(RollupTier::Daily).size(), 2u);
}

// "nothing" has no tables at all and "lonely" has only a 5-minute table, so neither has an hourly
// frontier. Both are passed over without failing the call. synth's 5-minute bucket at kT0 lies
// before its hourly bucket at kT0 + 1 h, and it is the only one deleted.
TEST_F(Prune, TiersMissingATableAreSkipped) {
    SourceSchema lonely = test::synthetic_schema("lonely");
    ASSERT_TRUE(ensure_rollup_table(conn_, lonely, RollupTier::FiveMin).ok());
    bucket(RollupTier::FiveMin, kT0, "c1", "lonely");
    bucket(RollupTier::FiveMin, kT0, "c1");
    bucket(RollupTier::Hourly, kT0 + kHour, "c1");
    const std::vector<std::string_view> domains = {"nothing", "lonely", "synth"};
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::FiveMin, kT0 + kDay, domains)), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM metrics_lonely_5min"), 1);
}

// Each case gets its own domain with 40 daily rows for c1 and for c2, and sometimes a 5-minute
// bucket for c1. Rows of both collectors go, so the deleted count is twice the first kept day.
TEST_F(Prune, RawRowsNeedTheFrontierAndTheAcknowledgement) {
    const int64_t now = kT0 + 40 * kDay;
    constexpr uint64_t days = 7;  // raw cut-off day 33, four times: day 12
    struct Case {
        const char* name;
        std::optional<int64_t> frontier;  // 5-minute frontier
        int64_t cursor;
        int first_kept_day;  // rows are one a day at kT0 + d days, d = 0..39
    };
    // With no acknowledgement and a frontier at day 35, the four-times limit rules and days 0 to
    // 12 go. A cursor at day 20 also deletes the row at day 20, since the acknowledged bucket
    // covers it. A cursor at day 38 lies past the raw cut-off, so rows before day 33 go. A
    // frontier at day 5 deletes through day 5. With no 5-minute bucket, nothing goes.
    const Case cases[] = {
        {"no acknowledgement: four times the retention", kT0 + 35 * kDay, 0, 13},
        {"acknowledged up to day 20", kT0 + 35 * kDay, kT0 + 20 * kDay, 21},
        {"acknowledged late: the raw cut-off rules", kT0 + 35 * kDay, kT0 + 38 * kDay, 33},
        {"frontier at day 5", kT0 + 5 * kDay, kT0 + 38 * kDay, 6},
        {"no 5-minute bucket", std::nullopt, kT0 + 38 * kDay, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SourceSchema s = test::synthetic_schema("raw" + std::to_string(n++));
        ASSERT_TRUE(ensure_registered(conn_, s).ok());
        ensure_tiers(s);
        std::vector<Row> rows;
        for (int d = 0; d < 40; ++d) {
            Row r = synth_row(kT0 + d * kDay, d);
            r.domain_key = s.domain_key;
            rows.push_back(r);
        }
        insert(s, rows, "c1");
        insert(s, rows, "c2");
        // The frontier bucket is written for c1 only, the collector whose guards prune_raw_rows
        // takes.
        if (c.frontier) bucket(RollupTier::FiveMin, *c.frontier, "c1", s.domain_key);
        const std::vector<std::string_view> domains = {s.domain_key};
        uint64_t deleted = test::ok_count(prune_raw_rows(conn_, "c1", days, c.cursor, now, domains));
        // The statement covers every collector; the guards are c1's.
        EXPECT_EQ(deleted, 2u * static_cast<uint64_t>(c.first_kept_day)) << c.name;
        for (const char* collector : {"c1", "c2"}) {
            auto left = raw_times(s.domain_key, collector);
            ASSERT_FALSE(left.empty()) << c.name;
            EXPECT_EQ(left.front(), kT0 + c.first_kept_day * kDay) << c.name << " " << collector;
        }
    }
}

// The cursor b acknowledges the 5-minute bucket [b, b + 300000). The row at b + 299999 falls
// inside it and goes, while the row at b + 300000 stays. The frontier a day later and the two-day
// retention at b + 5 days (cut-off b + 3 days) both lie further on, so the cursor is the limit
// that binds.
TEST_F(Prune, AcknowledgedBucketEndsAtItsLastMillisecond) {
    const int64_t b = kT0 + 10 * kDay;
    insert(schema_, {synth_row(b + 299'999, 1), synth_row(b + 300'000, 2)});
    bucket(RollupTier::FiveMin, b + kDay);
    EXPECT_EQ(test::ok_count(prune_raw_rows(conn_, "c1", 2, b, b + 5 * kDay, synth_only)), 1u);
    EXPECT_EQ(raw_times("synth"), std::vector<int64_t>{b + 300'000});
}

TEST_F(Prune, RawPruneSkipsMissingTablesAndGoesOn) {
    // "norolls" has a raw table and no 5-minute tier: its prune fails, the
    // domain after it is still pruned; "nothing" has no raw table at all.
    SourceSchema norolls = test::synthetic_schema("norolls");
    ASSERT_TRUE(ensure_registered(conn_, norolls).ok());
    Row old = synth_row(kT0, 1);
    old.domain_key = "norolls";
    insert(norolls, {old});
    insert(schema_, {synth_row(kT0, 1)});
    // This 5-minute bucket at kT0 + 1 h is synth's frontier, past its raw row at kT0. With a
    // one-day retention and no acknowledgement, that row is deleted, and the count of 1 is synth's
    // alone.
    bucket(RollupTier::FiveMin, kT0 + kHour);
    const std::vector<std::string_view> domains = {"nothing", "norolls", "synth"};
    EXPECT_EQ(test::ok_count(prune_raw_rows(conn_, "c1", 1, 0, kT0 + 100 * kDay, domains)), 1u);
    // The failed prune of norolls leaves its row in place.
    EXPECT_EQ(raw_times("norolls").size(), 1u);
    EXPECT_TRUE(raw_times("synth").empty());
}

// prune_ring deletes rows whose timestamp lies below its bound, across every collector: 10 and 20
// go, and the row at 30 stays.
TEST_F(Prune, Ring) {
    ASSERT_TRUE(
        conn_
            .execute_batch("INSERT INTO starlink_ring (collector_id, timestamp) VALUES ('a', 10), ('b', 20), "
                           "('a', 30)")
            .ok());
    auto n = prune_ring(conn_, 30);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM starlink_ring"), 1);
}

// retention_cutoff subtracts days of milliseconds from now without wrapping. The subtracted amount
// stops at INT64_MAX and the result stops at the int64 minimum. Zero days gives back now, and -5
// with one day gives -5 - kDay.
TEST(RetentionCutoff, NeverAboveNowNeverWrapped) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t now;
        uint64_t days;
        int64_t cutoff;
    };
    const Case cases[] = {
        {kT0, 0, kT0},
        {kT0, 7, kT0 - 7 * kDay},
        {kT0, 106'751'991'168ULL, kT0 - INT64_MAX},  // days × 86,400,000 above the i64 range
        {kT0, std::numeric_limits<uint64_t>::max(), kT0 - INT64_MAX},
        {-kT0, std::numeric_limits<uint64_t>::max(), kMin},
        {-5, 1, -5 - kDay},
    };
    for (const auto& c : cases) EXPECT_EQ(retention_cutoff(c.now, c.days), c.cutoff) << c.days;

    // Four times a huge retention saturates: nothing recent is deleted.
    test::TempDir dir;
    // A fresh store in a temporary directory. The prune call passes no domain list, and with the
    // largest retention the saturated cut-off lies far below kT0, so no rows are deleted.
    auto conn = open_encrypted_store(dir / "x.db",
                                     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(test::ok_count(prune_raw_rows(*conn, "c1", std::numeric_limits<uint64_t>::max(), 0, kT0)), 0u);
}

}  // namespace
}  // namespace qx
