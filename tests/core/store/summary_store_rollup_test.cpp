// Rollup passes: raw windows into the 5-minute tier, tier merges, the
// per-pass cap, and columns whose kind changed.
#include "core/store/summary_store_rollup.hpp"

#include <cmath>

#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include "core/store/summary_store_prune.hpp"
#include "tests/core/store/rollup_fixture.hpp"

namespace qx {
namespace {

using test::kDay;
using test::kHour;
using test::kMinute;
using test::kT0;

// The fixture helpers all use collector c1, and they default to the fixture's synth schema.
class Rollup : public test::StoreFixture {
protected:
    // Runs one full pass over a single domain (raw windows first, then the tier merges) and
    // returns the number of buckets written, as ok_count reads it.
    uint64_t pass(int64_t now, const SourceSchema& schema) {
        const SourceSchema* domains[] = {&schema};
        return test::ok_count(run_rollups(conn_, domains, "c1", now));
    }
    uint64_t pass(int64_t now) { return pass(now, schema_); }

    // Returns the bucket starts of a tier across every collector, oldest first.
    std::vector<int64_t> starts(RollupTier tier) {
        std::vector<int64_t> out;
        auto st = conn_.prepare("SELECT bucket_start FROM " + raw_table_name(schema_.domain_key, tier) +
                                " ORDER BY bucket_start");
        EXPECT_TRUE(st.ok());
        while (true) {
            auto r = st->step();
            if (!r.ok() || !*r) break;
            out.push_back(st->column_int(0));
        }
        return out;
    }

    // Reads the single bucket starting at start. The select puts bucket_start, bucket_end and
    // observed_count before the schema's rollup columns, and read_bucket_row_tolerant reads from
    // that statement. The indices of unreadable columns are collected but not checked here. A
    // missing bucket or a failed read fails the test and returns an empty BucketSummary.
    BucketSummary bucket_at(RollupTier tier, int64_t start, const SourceSchema& schema) {
        auto st = conn_.prepare(
            fmt::format("SELECT bucket_start, bucket_end, observed_count, {} FROM {} WHERE bucket_start = {}",
                        rollup_column_list(schema), raw_table_name(schema.domain_key, tier), start));
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().compact());
        auto r = st->step();
        EXPECT_TRUE(r.ok() && *r) << "no bucket at " << start;
        std::vector<size_t> unreadable;
        auto b = read_bucket_row_tolerant(*st, schema, unreadable);
        EXPECT_TRUE(b.ok());
        return b.ok() ? *b : BucketSummary{};
    }
    BucketSummary bucket_at(RollupTier tier, int64_t start) { return bucket_at(tier, start, schema_); }

    // One row a minute over [from, to).
    void insert_minutes(int64_t from, int64_t to, const SourceSchema& schema) {
        std::vector<Row> rows;
        // The row index i is passed as synth_row's second argument, so each minute's values
        // differ.
        for (int64_t t = from, i = 0; t < to; t += kMinute, ++i) rows.push_back(synth_row(t, i));
        insert(schema, rows);
    }
};

// Raw rows read one after another into the same Row give each row's own
// cells, as read_cell reads them, whatever the cells held before; a stored
// type that does not fit its column fails the read as read_cell fails it.
TEST_F(Rollup, RawRowsReadIntoOneRowAsReadCellReadsThem) {
    // Inserts one raw row for c1 through plain SQL, so that a row can hold stored types its schema
    // does not expect. The values follow timestamp, lat, jitter, temp, mode, code and note.
    const auto insert_values = [&](const char* values) {
        ASSERT_TRUE(conn_.execute_batch(std::string("INSERT INTO metrics_synth (collector_id, timestamp, lat, jitter, "
                                                     "temp, mode, code, note) VALUES ('c1', ") +
                                         values + ")")
                        .ok())
            << values;
    };
    // Five rows at timestamps 1 to 5 mix nulls, an integer in a Real column and texts of different
    // lengths, so reading them one after another into one Row changes every kind of cell.
    for (const char* values : {"1, 1.5, 0.25, 20, 'up', 1, 'first'",
                               "2, 7, NULL, 21, 'up', NULL, 'first'",  // an integer in a Real column
                               "3, NULL, 2.5, NULL, 'down', 2, NULL",
                               "4, 3.0, 1, 22, NULL, 3, 'a note longer than a short string holds'",
                               "5, 3.0, 1, 22, 'up', 3, 'n'"})
        insert_values(values);
    // Steps the raw window statement for c1 over [0, 100). For each row it compares what
    // read_raw_row_into left in row with read_cell on the same statement, where schema column i
    // sits at statement index i + 1. A read failure returns through QX_TRY.
    const auto read_all = [&](Row& row) -> Status {
        auto st = conn_.prepare(raw_window_sql(schema_));
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind_text(1, "c1").ok() && st->bind_int(2, 0).ok() && st->bind_int(3, 100).ok());
        int64_t n = 0;
        for (;;) {
            auto more = st->step();
            EXPECT_TRUE(more.ok());
            if (!more.ok() || !*more) break;
            QX_TRY(read_raw_row_into(*st, schema_, row));
            std::vector<CellValue> want;
            for (size_t i = 0; i < schema_.columns.size(); ++i) {
                auto cell = read_cell(*st, static_cast<int>(i + 1), schema_.columns[i].value_type);
                EXPECT_TRUE(cell.ok());
                want.push_back(cell.ok() ? *cell : CellValue());
            }
            EXPECT_EQ(row.timestamp, ++n);
            EXPECT_EQ(row.values, want) << "row at " << row.timestamp;
        }
        EXPECT_EQ(n, 5);
        return {};
    };
    Row row;
    ASSERT_TRUE(read_all(row).ok());
    ASSERT_TRUE(read_all(row).ok());  // again, into the cells of the last row

    struct Case {
        const char* values;
        const char* want;
    };
    // Each message names the statement index and the schema column: temp is index 3, lat 1, mode 4
    // and note 6, which is one more than each column's schema position.
    const Case fails[] = {
        {"9, 1.5, 0.25, 2.5, 'up', 1, 'x'", "invalid column type Real at index 3, name temp"},
        {"9, 'fast', 0.25, 20, 'up', 1, 'x'", "invalid column type Text at index 1, name lat"},
        {"9, 1.5, 0.25, 20, CAST(x'ff' AS TEXT), 1, 'x'", "invalid UTF-8 text at index 4, name mode"},
        {"9, 1.5, 0.25, 20, 'up', 1, x'00'", "invalid column type Blob at index 6, name note"},
    };
    for (const auto& c : fails) {
        // Only one bad row at timestamp 9 exists at a time, so the window [9, 10) reads exactly
        // that row.
        ASSERT_TRUE(conn_.execute_batch("DELETE FROM metrics_synth WHERE timestamp = 9").ok());
        insert_values(c.values);
        auto st = conn_.prepare(raw_window_sql(schema_));
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind_text(1, "c1").ok() && st->bind_int(2, 9).ok() && st->bind_int(3, 10).ok());
        auto more = st->step();
        ASSERT_TRUE(more.ok() && *more) << c.values;
        auto read = read_raw_row_into(*st, schema_, row);
        ASSERT_FALSE(read.ok()) << c.values;
        EXPECT_EQ(read.error().message(), c.want);
    }
}

TEST_F(Rollup, NothingToRoll) {
    // With an empty raw table, a pass writes nothing.
    EXPECT_EQ(pass(kT0 + kDay), 0u);
    EXPECT_EQ(buckets(RollupTier::FiveMin), 0);
    // A domain without a raw table is skipped: not even its tiers are made.
    SourceSchema absent = test::synthetic_schema("absent");
    EXPECT_EQ(pass(kT0 + kDay, absent), 0u);
    EXPECT_FALSE(*table_exists(conn_, "metrics_absent_5min"));
}

// A window counts as finished once now reaches its end. At noon + 9 min 59.999 s only [noon, noon
// + 5 min) is finished, holding the row at noon + 3 min, so one bucket is written and the row at
// noon + 7 min waits.
TEST_F(Rollup, OnlyFinishedWindowsFromTheFrontierOn) {
    const int64_t noon = kT0 + 12 * kHour;
    insert(schema_, {synth_row(noon + 3 * kMinute, 1), synth_row(noon + 7 * kMinute, 2)});
    EXPECT_EQ(pass(noon + 9 * kMinute + 59'999), 1u);
    EXPECT_EQ(starts(RollupTier::FiveMin), std::vector<int64_t>{noon});
    auto b = bucket_at(RollupTier::FiveMin, noon);
    EXPECT_EQ(b.bucket_end, noon + 300'000);
    EXPECT_EQ(b.observed_count, 1u);

    // A late row for a bucket at or before the frontier is never rolled up.
    insert(schema_, {synth_row(noon - kHour, 3), synth_row(noon + kMinute, 4)});
    // At noon + 10 min the second window ends, so the row at noon + 7 min becomes a bucket. The
    // rows at noon - 1 h and noon + 1 min fall at or before the frontier, so the noon bucket keeps
    // its count of 1.
    EXPECT_EQ(pass(noon + 10 * kMinute), 1u);
    EXPECT_EQ(starts(RollupTier::FiveMin), (std::vector<int64_t>{noon, noon + 5 * kMinute}));
    EXPECT_EQ(bucket_at(RollupTier::FiveMin, noon).observed_count, 1u);

    // Nothing new: the 5-minute tier is left alone.
    EXPECT_EQ(pass(noon + 10 * kMinute), 0u);
}

// The rows on day 0 and day 2 each give one 5-minute, one hourly and one daily bucket, six in all,
// and nothing is written for the stretch between them. Daily buckets start at midnight, while the
// finer ones start at the row's hour.
TEST_F(Rollup, EmptyStretchesAreSkipped) {
    insert(schema_, {synth_row(kT0 + kHour, 1), synth_row(kT0 + 2 * kDay + kHour, 2)});
    EXPECT_EQ(pass(kT0 + 4 * kDay), 6u);
    EXPECT_EQ(starts(RollupTier::FiveMin), (std::vector<int64_t>{kT0 + kHour, kT0 + 2 * kDay + kHour}));
    EXPECT_EQ(starts(RollupTier::Hourly), (std::vector<int64_t>{kT0 + kHour, kT0 + 2 * kDay + kHour}));
    EXPECT_EQ(starts(RollupTier::Daily), (std::vector<int64_t>{kT0, kT0 + 2 * kDay}));
}

// Each row sits in its own 5-minute window, and roll_up_raw takes at most 4000 windows per call.
// So 5000 windows go as 4000 then 1000, 10000 go as 4000, 4000 and 2000, and 4000 go in one call;
// each list ends with 0 once nothing is left.
TEST_F(Rollup, PerPassCapOnRawWindows) {
    struct Case {
        int windows;
        std::vector<uint64_t> per_pass;
    };
    const Case cases[] = {{5000, {4000, 1000, 0}}, {10'000, {4000, 4000, 2000, 0}}, {4000, {4000, 0}}};
    for (const auto& c : cases) {
        SourceSchema s = test::synthetic_schema("cap" + std::to_string(c.windows));
        ASSERT_TRUE(ensure_registered(conn_, s).ok());
        ensure_tiers(s);
        std::vector<Row> rows;
        for (int i = 0; i < c.windows; ++i) {
            Row r = synth_row(kT0 + i * 300'000LL, i);
            r.domain_key = s.domain_key;
            rows.push_back(std::move(r));
        }
        insert(s, rows);
        // The cut-off lies a day past the last window, so every window is finished.
        const int64_t cutoff = kT0 + c.windows * 300'000LL + kDay;
        for (size_t p = 0; p < c.per_pass.size(); ++p) {
            auto n = roll_up_raw(conn_, s, "c1", cutoff);
            ASSERT_TRUE(n.ok()) << n.error().compact();
            EXPECT_EQ(*n, c.per_pass[p]) << c.windows << " windows, pass " << p;
        }
    }
}

// The same cap holds inside full passes: the 5-minute count grows by 4000 a pass until all 10000
// windows are rolled, and the hourly and daily merges catch up within the same three passes.
TEST_F(Rollup, FullPassesWorkOffTenThousandWindows) {
    insert_windows(kT0, 10'000);
    const int64_t now = kT0 + 10'000 * 300'000LL + kDay;
    std::vector<int64_t> five_min;
    for (int p = 0; p < 3; ++p) {
        pass(now);
        five_min.push_back(buckets(RollupTier::FiveMin));
    }
    EXPECT_EQ(five_min, (std::vector<int64_t>{4000, 8000, 10'000}));
    // 10,000 windows span 833 hours and 20 minutes, 35 days and a bit.
    EXPECT_EQ(buckets(RollupTier::Hourly), 834);
    EXPECT_EQ(buckets(RollupTier::Daily), 35);
    // Each window holds one row, so the daily observed counts add up to every raw row.
    EXPECT_EQ(count("SELECT SUM(observed_count) FROM metrics_synth_daily"), 10'000);
}

// 300 windows make 1500 minutes, or 25 hours, so a pass at kT0 + 2 days writes 300 five-minute, 25
// hourly and 2 daily buckets. The hook counts commits, and its callback returns 0, which lets each
// commit go ahead.
TEST_F(Rollup, APassIsOneCommitAndKeepsAnOpenTransactionOpen) {
    insert_windows(kT0, 300);  // 25 hours over two days
    int commits = 0;
    sqlite3_commit_hook(
        conn_.handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    EXPECT_EQ(pass(kT0 + 2 * kDay), 300u + 25 + 2);
    EXPECT_EQ(commits, 1);
    EXPECT_FALSE(conn_.in_transaction());
    // The hook points at a local counter, so it is cleared before the counter is reset and before
    // the test returns.
    sqlite3_commit_hook(conn_.handle(), nullptr, nullptr);

    // Inside the caller's transaction the pass commits nothing of its own:
    // 12 new windows, the frontier hour and day merged again and one new each.
    insert_windows(kT0 + 2 * kDay, 12);
    commits = 0;
    sqlite3_commit_hook(
        conn_.handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    ASSERT_TRUE(conn_.execute_batch("BEGIN"));
    EXPECT_EQ(pass(kT0 + 3 * kDay), 12u + 2 + 2);
    EXPECT_TRUE(conn_.in_transaction());
    // Inside the caller's BEGIN the pass writes its buckets without a commit of its own, so the
    // caller's COMMIT is the only one counted.
    EXPECT_EQ(commits, 0);
    ASSERT_TRUE(conn_.execute_batch("COMMIT"));
    EXPECT_EQ(commits, 1);
    sqlite3_commit_hook(conn_.handle(), nullptr, nullptr);
}

TEST_F(Rollup, MergeCapOnFinerBuckets) {
    // 4100 hourly buckets waiting: the daily merge is not involved, the
    // hourly merge writes 4000 and then the rest.
    ensure_tiers(schema_);
    // Each 5-minute bucket starts a new hour, so each one becomes its own hourly bucket, 4100 in
    // all.
    for (int h = 0; h < 4100; ++h) {
        BucketSummary b{kT0 + h * kHour, kT0 + h * kHour + 300'000, 1, {}};
        for (const auto& c : schema_.columns) b.summaries.push_back(empty_summary(c.kind));
        ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    }
    // now lies 900 hours past the last bucket, so every hour has ended.
    const int64_t now = kT0 + 5000 * kHour;
    auto first = merge_into_tier(conn_, schema_, "c1", RollupTier::Hourly, now);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 4000u);
    auto second = merge_into_tier(conn_, schema_, "c1", RollupTier::Hourly, now);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 101u);  // the frontier bucket again, and the last 100
    EXPECT_EQ(buckets(RollupTier::Hourly), 4100);
}

// Six buckets from noon to noon + 25 min hold 10 rows each. Merging at noon + 1 h + 1 min writes
// one hourly bucket with 60 rows, and its end is the end of the hour rather than the end of the
// last finer bucket.
TEST_F(Rollup, HourlyFrontierIsMergedAgain) {
    ensure_tiers(schema_);
    auto five = [&](int64_t start, uint64_t observed) {
        BucketSummary b{start, start + 300'000, observed, {}};
        for (const auto& c : schema_.columns) b.summaries.push_back(empty_summary(c.kind));
        ASSERT_TRUE(write_rollup_row(conn_, schema_, RollupTier::FiveMin, "c1", b).ok());
    };
    const int64_t noon = kT0 + 12 * kHour;
    for (int i = 0; i < 6; ++i) five(noon + i * 300'000LL, 10);
    auto n = merge_into_tier(conn_, schema_, "c1", RollupTier::Hourly, noon + kHour + kMinute);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(bucket_at(RollupTier::Hourly, noon).observed_count, 60u);
    EXPECT_EQ(bucket_at(RollupTier::Hourly, noon).bucket_end, noon + kHour);

    // Finer buckets that arrive later for the frontier hour are taken in.
    for (int i = 6; i < 12; ++i) five(noon + i * 300'000LL, 5);
    // The frontier hour is merged again from all twelve of its finer buckets, 6 × 10 + 6 × 5 = 90
    // rows, and it replaces the earlier hourly row instead of adding a second one.
    n = merge_into_tier(conn_, schema_, "c1", RollupTier::Hourly, noon + kHour + 2 * kMinute);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(bucket_at(RollupTier::Hourly, noon).observed_count, 90u);
    EXPECT_EQ(buckets(RollupTier::Hourly), 1);

    // An hour not yet ended is not merged.
    five(noon + kHour, 1);
    // At noon + 2 h - 1 ms the 13:00 hour has not ended. The count of 1 is the noon frontier
    // merged again, and no new hourly bucket appears.
    n = merge_into_tier(conn_, schema_, "c1", RollupTier::Hourly, noon + 2 * kHour - 1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(buckets(RollupTier::Hourly), 1);
}

// Sixty one-a-minute rows reach the hourly bucket through twelve 5-minute buckets. Mean and m2 are
// combined bucket by bucket, so they are compared with tolerances, while counts, min, max and
// sketches must match exactly. Columns 0 to 2 are moments, 3 is a State and 5 is a Last.
TEST_F(Rollup, RolledSummariesMatchTheWindow) {
    insert_minutes(kT0, kT0 + kHour, schema_);
    pass(kT0 + kHour + kMinute);
    // The hourly bucket equals the summary of the whole hour's rows, up to
    // floating-point rounding of the merged moments.
    auto rows = read_raw_window(conn_, schema_, "c1", kT0, kT0 + kHour);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 60u);
    auto direct = summarise_window(schema_.columns, *rows, kT0 + kHour);
    auto hourly = bucket_at(RollupTier::Hourly, kT0);
    EXPECT_EQ(hourly.observed_count, 60u);
    for (size_t i : {0u, 1u, 2u}) {
        const auto& a = std::get<MomentsSummary>(direct[i]);
        const auto& b = std::get<MomentsSummary>(hourly.summaries[i]);
        EXPECT_EQ(a.count, b.count);
        EXPECT_NEAR(a.mean, b.mean, 1e-9);
        EXPECT_NEAR(a.m2, b.m2, 1e-6);
        EXPECT_EQ(a.min, b.min);
        EXPECT_EQ(a.max, b.max);
        EXPECT_EQ(a.sketch, b.sketch);
    }
    const auto& sd = std::get<StateSummary>(direct[3]);
    const auto& sh = std::get<StateSummary>(hourly.summaries[3]);
    EXPECT_EQ(sd.count, sh.count);
    EXPECT_EQ(sd.changes, sh.changes);
    EXPECT_EQ(sd.first, sh.first);
    EXPECT_EQ(sd.last, sh.last);
    EXPECT_EQ(sd.last_change_ts, sh.last_change_ts);
    EXPECT_EQ(direct[5], hourly.summaries[5]);
}

// A 5-minute bucket whose stored sketch does not decode still gives its
// count and moments to the hourly and daily merges; only its sketch is left
// out of theirs.
TEST_F(Rollup, DamagedSketchLosesOnlyTheSketch) {
    struct Case {
        const char* name;
        int64_t damaged_from;            // 5-minute buckets from here on get a broken blob
        uint64_t sketched;               // values left in the merged sketches
    };
    // With one row a minute, "the last five minutes" damages one of the twelve buckets and leaves
    // 11 × 5 = 55 values in the merged sketches. "every bucket" leaves none.
    const Case cases[] = {
        {"every bucket", kT0, 0},
        {"the last five minutes", kT0 + 55 * kMinute, 55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceSchema s = test::synthetic_schema(c.sketched == 0 ? "every" : "last");
        ASSERT_TRUE(ensure_registered(conn_, s).ok());
        std::vector<Row> rows;
        for (int64_t i = 0; i < 60; ++i) {
            Row r = synth_row(kT0 + i * kMinute, i);
            r.domain_key = s.domain_key;
            rows.push_back(std::move(r));
        }
        insert(s, rows);
        ensure_tiers(s);
        // Rolling the raw rows alone gives twelve 5-minute buckets first, whose lat_sketch blobs
        // the update then overwrites with bytes that do not decode.
        ASSERT_EQ(*roll_up_raw(conn_, s, "c1", kT0 + kHour), 12u);
        ASSERT_TRUE(conn_
                        .execute_batch(fmt::format("UPDATE {} SET lat_sketch = X'0102030405060708090a' "
                                                   "WHERE bucket_start >= {}",
                                                   raw_table_name(s.domain_key, RollupTier::FiveMin),
                                                   c.damaged_from))
                        .ok());

        EXPECT_EQ(pass(kT0 + kDay + kMinute, s), 2u);  // one hourly and one daily bucket
        // The reference is summarise_window over all 60 raw rows, so the merged moments must match
        // it whatever happened to the sketches.
        auto expected = summarise_window(s.columns, rows, kT0 + kHour);
        const auto& want = std::get<MomentsSummary>(expected[0]);
        for (RollupTier tier : {RollupTier::Hourly, RollupTier::Daily}) {
            SCOPED_TRACE(tier_word(tier));
            auto bucket = bucket_at(tier, kT0, s);
            EXPECT_EQ(bucket.observed_count, 60u);
            const auto& lat = std::get<MomentsSummary>(bucket.summaries[0]);
            EXPECT_EQ(lat.count, 60u);
            EXPECT_NEAR(lat.mean, want.mean, 1e-9);
            EXPECT_NEAR(lat.m2, want.m2, 1e-6);
            EXPECT_EQ(lat.min, want.min);
            EXPECT_EQ(lat.max, want.max);
            if (c.sketched == 0) {
                EXPECT_FALSE(lat.sketch.has_value());
            } else {
                ASSERT_TRUE(lat.sketch.has_value());
                EXPECT_EQ(lat.sketch->histogram.total_count(), c.sketched);
            }
            // The other columns are whole.
            EXPECT_EQ(std::get<MomentsSummary>(bucket.summaries[1]).count, 60u);
            EXPECT_EQ(std::get<LastSummary>(bucket.summaries[5]).count, 60u);
        }
    }
}

TEST_F(Rollup, FailingDomainDoesNotStopTheOthers) {
    // A raw table that lacks the schema's columns fails its reads.
    SourceSchema broken = test::synthetic_schema("broken");
    ASSERT_TRUE(conn_
                    .execute_batch(
                        "CREATE TABLE metrics_broken (id INTEGER PRIMARY KEY, collector_id TEXT NOT NULL, "
                        "timestamp INTEGER NOT NULL); INSERT INTO metrics_broken (collector_id, timestamp) "
                        "VALUES ('c1', " +
                        std::to_string(kT0) + ")")
                    .ok());
    insert(schema_, {synth_row(kT0, 1)});
    // broken comes first in the list, so synth is rolled after its failure. At kT0 + 1 h both
    // synth's first window and its hour have ended.
    const SourceSchema* domains[] = {&broken, &schema_};
    EXPECT_EQ(test::ok_count(run_rollups(conn_, domains, "c1", kT0 + kHour)),
              2u);  // synth: one 5-minute and one hourly bucket
    // The broken domain fails when rolled on its own, so the pass above went on past a real
    // failure.
    EXPECT_FALSE(roll_up_raw(conn_, broken, "c1", kT0 + kHour).ok());
}

// ---- merge_summary ----

TEST(MergeSummary, Moments) {
    // The fields are count, mean, m2, min, max and sketch. Two values of 1 and two of 3 merge to
    // count 4, mean 2 and m2 4 (each value lies 1 from the mean, 1² × 4), with min 1 and max 3.
    MomentsSummary a{2, 1, 0, 1, 1, std::nullopt};
    MomentsSummary b{2, 3, 0, 3, 3, std::nullopt};
    ColumnSummary acc = a;
    ASSERT_TRUE(merge_summary(acc, b).ok());
    EXPECT_EQ(acc, ColumnSummary(MomentsSummary{4, 2, 4, 1, 3, std::nullopt}));

    // A NaN min on the incoming side leaves the accumulator's min at 1. The merged min stays NaN
    // only when both sides are NaN.
    b.min = NAN;
    acc = a;
    ASSERT_TRUE(merge_summary(acc, b).ok());
    EXPECT_EQ(std::get<MomentsSummary>(acc).min, 1.0);
    MomentsSummary both_nan{1, 0, 0, NAN, NAN, std::nullopt};
    ColumnSummary nan_acc = both_nan;
    ASSERT_TRUE(merge_summary(nan_acc, both_nan).ok());
    EXPECT_TRUE(std::isnan(std::get<MomentsSummary>(nan_acc).min));

    // An empty incoming summary changes nothing; an empty accumulator copies.
    acc = a;
    ASSERT_TRUE(merge_summary(acc, MomentsSummary{}).ok());
    EXPECT_EQ(acc, ColumnSummary(a));
    ColumnSummary empty = MomentsSummary{};
    ASSERT_TRUE(merge_summary(empty, a).ok());
    EXPECT_EQ(empty, ColumnSummary(a));
}

TEST(MergeSummary, SketchesAddAndMixedSidesKeepTheirMoments) {
    // Builds a moments summary value by value with Welford's update and records each value in a
    // new sketch, so summaries with and without sketches can be merged.
    auto tail = [](std::initializer_list<double> xs) {
        MomentsSummary m;
        m.sketch = new_sketch();
        for (double x : xs) {
            m.count++;
            double d = x - m.mean;
            m.mean += d / static_cast<double>(m.count);
            m.m2 += (x - m.mean) * d;
            m.min = std::min(m.min, x);
            m.max = std::max(m.max, x);
            record_value(*m.sketch, x);
        }
        return m;
    };
    ColumnSummary acc = tail({1, 2});
    // Merging {1, 2} with {3} adds both the counts and the sketch contents, giving 3 of each.
    ASSERT_TRUE(merge_summary(acc, tail({3})).ok());
    const auto& m = std::get<MomentsSummary>(acc);
    EXPECT_EQ(m.count, 3u);
    EXPECT_EQ(m.sketch->histogram.total_count(), 3u);
    EXPECT_EQ(m.sketch->histogram.count_at_value(300), 1u);

    // A summary written before the column had a sketch adds its moments only.
    MomentsSummary old{2, 10, 0, 10, 10, std::nullopt};
    ColumnSummary mixed = old;
    // The moments merge across both sides, (2 × 10 + 1 + 2) / 4 = 5.75 with min 1 and max 10,
    // while the sketch holds only the two values that had one.
    ASSERT_TRUE(merge_summary(mixed, tail({1, 2})).ok());
    const auto& x = std::get<MomentsSummary>(mixed);
    EXPECT_EQ(x.count, 4u);
    EXPECT_DOUBLE_EQ(x.mean, 5.75);
    EXPECT_EQ(x.min, 1);
    EXPECT_EQ(x.max, 10);
    ASSERT_TRUE(x.sketch.has_value());
    EXPECT_EQ(x.sketch->histogram.total_count(), 2u);
    // In the other direction the accumulator's sketch also stays at 2 values, and the count is 4.
    ColumnSummary other_way = tail({1, 2});
    ASSERT_TRUE(merge_summary(other_way, old).ok());
    EXPECT_EQ(std::get<MomentsSummary>(other_way).sketch->histogram.total_count(), 2u);
    EXPECT_EQ(std::get<MomentsSummary>(other_way).count, 4u);
}

// Merging summaries of two different forms is an error carrying exactly this message.
TEST(MergeSummary, DifferentFormsAreRefused) {
    ColumnSummary acc = MomentsSummary{};
    auto st = merge_summary(acc, LastSummary{});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "cannot merge summaries of different classes");
}

// Builds a one-observation State summary. Note that last_change_ts comes before last_ts among the
// arguments.
StateSummary state(CellValue first, CellValue last, uint64_t changes, int64_t first_ts,
                   int64_t last_change_ts, int64_t last_ts) {
    StateSummary s;
    s.count = 1;
    s.first = std::move(first);
    s.last = std::move(last);
    s.changes = changes;
    s.first_ts = first_ts;
    s.last_ts = last_ts;
    s.last_change_ts = last_change_ts;
    return s;
}

// A change is counted at the boundary when the earlier summary's last value differs from the later
// one's first, and it is dated at the later first_ts; NaN differs from itself. In "later changes
// win", 3 + 2 changes add and 2 equals 2 at the boundary, giving 5 with the later last_change_ts t
// + 9. The counts always add up to 2.
TEST(MergeSummary, StateBoundaries) {
    struct Case {
        const char* name;
        StateSummary a, b;
        uint64_t changes;
        int64_t last_change_ts;
    };
    const int64_t t = 300'000;
    const Case cases[] = {
        {"change at the boundary", state(CellValue::Int(1), CellValue::Int(1), 0, 0, 0, 1),
         state(CellValue::Int(0), CellValue::Int(0), 0, t, t, t), 1, t},
        {"no change", state(CellValue::Int(1), CellValue::Int(1), 0, 0, 0, 1),
         state(CellValue::Int(1), CellValue::Int(1), 0, t, t, t), 0, 0},
        {"NaN differs", state(CellValue::Real(2.0), CellValue::Real(2.0), 0, 0, 0, 1),
         state(CellValue::Real(NAN), CellValue::Real(NAN), 0, t, t, t), 1, t},
        {"later changes win", state(CellValue::Int(1), CellValue::Int(2), 3, 0, 50, 60),
         state(CellValue::Int(2), CellValue::Int(5), 2, t, t + 9, t + 10), 5, t + 9},
        // The incoming summary is the earlier one: roles swap.
        {"incoming is earlier", state(CellValue::Int(0), CellValue::Int(0), 0, t, t, t),
         state(CellValue::Int(1), CellValue::Int(1), 0, 0, 0, 1), 1, t},
    };
    for (const auto& c : cases) {
        ColumnSummary acc = c.a;
        ASSERT_TRUE(merge_summary(acc, c.b).ok());
        const auto& s = std::get<StateSummary>(acc);
        EXPECT_EQ(s.changes, c.changes) << c.name;
        EXPECT_EQ(s.last_change_ts, c.last_change_ts) << c.name;
        EXPECT_EQ(s.count, 2u) << c.name;
    }
}

// e covers 0 to 20 and l covers 100 to 200. Merging e into l still takes e's first value and
// first_ts and l's last, and the changes add 1 + 1 with none at the boundary (b to b). Occupancy
// adds per value, so b gets 5 + 3 = 8.
TEST(MergeSummary, StateOccupancyAndOrder) {
    StateSummary e = state(CellValue::Text("a"), CellValue::Text("b"), 1, 0, 10, 20);
    e.occupied = {{CellValue::Text("a"), 10}, {CellValue::Text("b"), 5}};
    StateSummary l = state(CellValue::Text("b"), CellValue::Text("c"), 1, 100, 150, 200);
    l.occupied = {{CellValue::Text("c"), 7}, {CellValue::Text("b"), 3}};
    ColumnSummary acc = l;  // the accumulator holds the later summary
    ASSERT_TRUE(merge_summary(acc, e).ok());
    const auto& s = std::get<StateSummary>(acc);
    EXPECT_EQ(s.first, CellValue::Text("a"));
    EXPECT_EQ(s.last, CellValue::Text("c"));
    EXPECT_EQ(s.first_ts, 0);
    EXPECT_EQ(s.last_ts, 200);
    EXPECT_EQ(s.changes, 2u);
    EXPECT_EQ(s.occupied,
              (std::vector<OccupiedEntry>{
                  {CellValue::Text("a"), 10}, {CellValue::Text("b"), 8}, {CellValue::Text("c"), 7}}));

    // Past 32 values the merged list is capped.
    StateSummary many = state(CellValue::Int(0), CellValue::Int(0), 0, 0, 0, 0);
    StateSummary more = state(CellValue::Int(0), CellValue::Int(0), 0, 1, 1, 1);
    for (int i = 0; i < 20; ++i) many.occupied.push_back({CellValue::Int(i), 100 + i});
    for (int i = 20; i < 40; ++i) more.occupied.push_back({CellValue::Int(i), 100 + i});
    ColumnSummary capped = many;
    ASSERT_TRUE(merge_summary(capped, more).ok());
    // 40 distinct values merge to 32 entries, and the last entry is the text value ~other.
    EXPECT_EQ(std::get<StateSummary>(capped).occupied.size(), 32u);
    EXPECT_EQ(std::get<StateSummary>(capped).occupied.back().value, CellValue::Text("~other"));
}

// On equal timestamps the incoming value wins, 2 over 1. An earlier timestamp (10 against 50)
// leaves the value as it is, yet the counts still add, to 3 then 4, and an empty summary adds
// nothing.
TEST(MergeSummary, LastTakesTheLaterOnTies) {
    ColumnSummary acc = LastSummary{1, CellValue::Int(1), 50};
    ASSERT_TRUE(merge_summary(acc, LastSummary{2, CellValue::Int(2), 50}).ok());
    EXPECT_EQ(acc, ColumnSummary(LastSummary{3, CellValue::Int(2), 50}));
    ASSERT_TRUE(merge_summary(acc, LastSummary{1, CellValue::Int(3), 10}).ok());
    EXPECT_EQ(acc, ColumnSummary(LastSummary{4, CellValue::Int(2), 50}));
    ASSERT_TRUE(merge_summary(acc, LastSummary{}).ok());
    EXPECT_EQ(std::get<LastSummary>(acc).count, 4u);
}

// ---- columns that change their kind ----

class KindChange : public Rollup {};

// Jitter is schema column 1. Spread and Tail both keep moments, so buckets from before and after
// the change merge together, and only the rows rolled as a Tail add to a sketch.
TEST_F(KindChange, SpreadBecomingTailKeepsTheTiersMoving) {
    // Rows for 90 minutes rolled while jitter is a Spread column.
    insert_minutes(kT0, kT0 + 90 * kMinute, schema_);
    EXPECT_GT(pass(kT0 + 90 * kMinute), 0u);
    EXPECT_EQ(starts(RollupTier::Hourly), std::vector<int64_t>{kT0});

    // Then the column becomes a Tail; 90 more minutes are rolled.
    SourceSchema tail = schema_;
    tail.columns[1].kind = ColumnKind::Tail;
    insert_minutes(kT0 + 90 * kMinute, kT0 + 3 * kHour, tail);
    EXPECT_GT(pass(kT0 + 3 * kHour + kMinute, tail), 0u);
    EXPECT_EQ(starts(RollupTier::Hourly), (std::vector<int64_t>{kT0, kT0 + kHour, kT0 + 2 * kHour}));

    // The hour of the change holds the moments of all 60 rows and the sketch
    // of the 30 recorded as a Tail.
    auto mixed = bucket_at(RollupTier::Hourly, kT0 + kHour, tail);
    const auto& j = std::get<MomentsSummary>(mixed.summaries[1]);
    EXPECT_EQ(j.count, 60u);
    ASSERT_TRUE(j.sketch.has_value());
    EXPECT_EQ(j.sketch->histogram.total_count(), 30u);
    // The hour before has the moments and no sketch.
    auto before = bucket_at(RollupTier::Hourly, kT0, tail);
    EXPECT_EQ(std::get<MomentsSummary>(before.summaries[1]).count, 60u);
    EXPECT_FALSE(std::get<MomentsSummary>(before.summaries[1]).sketch.has_value());

    // The daily merge goes through as well, and later passes keep working.
    EXPECT_GT(pass(kT0 + kDay + kMinute, tail), 0u);
    auto day = bucket_at(RollupTier::Daily, kT0, tail);
    EXPECT_EQ(day.observed_count, 180u);
    EXPECT_EQ(std::get<MomentsSummary>(day.summaries[1]).count, 180u);
    // The day holds the moments of all 180 rows and a sketch of the 90 rows from minute 90 on.
    EXPECT_EQ(std::get<MomentsSummary>(day.summaries[1]).sketch->histogram.total_count(), 90u);
    EXPECT_EQ(pass(kT0 + kDay + 2 * kMinute, tail), 2u);  // the hourly and daily frontiers again

    // With the hourly tier moving, the 5-minute tier can be pruned.
    const std::vector<std::string_view> synth_only = {"synth"};
    // 180 minutes make 36 five-minute buckets. The hourly frontier is kT0 + 2 h, so the 24 buckets
    // before it go.
    EXPECT_EQ(test::ok_count(prune_tiers_guarded(conn_, RollupTier::FiveMin, kT0 + kDay, synth_only)), 24u);
}

// temp is column 2 and code is column 4. The first pass writes six 5-minute buckets under the old
// kinds.
TEST_F(KindChange, StateAndLevelSwappingSkipTheOldBuckets) {
    insert_minutes(kT0, kT0 + 30 * kMinute, schema_);
    pass(kT0 + 30 * kMinute);
    ASSERT_EQ(buckets(RollupTier::FiveMin), 6);

    // code (State) becomes a Level, temp (Level) becomes a State.
    SourceSchema swapped = schema_;
    swapped.columns[4].kind = ColumnKind::Level;
    swapped.columns[2].kind = ColumnKind::State;
    insert_minutes(kT0 + 30 * kMinute, kT0 + kHour, swapped);
    EXPECT_GT(pass(kT0 + kHour + kMinute, swapped), 0u);

    // The hour's observed count takes all 60 rows. Swapped columns take only the six buckets
    // written after the swap: 30 rows, starting at kT0 + 30 min.
    auto hour = bucket_at(RollupTier::Hourly, kT0, swapped);
    EXPECT_EQ(hour.observed_count, 60u);
    // Only the buckets written under the current kinds count.
    EXPECT_EQ(std::get<MomentsSummary>(hour.summaries[4]).count, 30u);
    const auto& temp = std::get<StateSummary>(hour.summaries[2]);
    EXPECT_EQ(temp.count, 30u);
    EXPECT_EQ(temp.first_ts, kT0 + 30 * kMinute);
    // Columns that kept their kind are whole.
    EXPECT_EQ(std::get<MomentsSummary>(hour.summaries[0]).count, 60u);
    EXPECT_EQ(std::get<LastSummary>(hour.summaries[5]).count, 60u);
}

}  // namespace
}  // namespace qx
