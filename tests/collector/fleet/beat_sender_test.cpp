#include "collector/fleet/beat_sender.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/daemon/live_data.hpp"
#include "collector/store_care/store_check.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "core/sync.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/schema_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::make_column;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int64_t kDay = 1'728'000'000'000;  // a midnight, UTC
constexpr int64_t at(int h, int m, int s = 0) { return kDay + ((h * 60 + m) * 60 + s) * 1000LL; }

TEST(BeatSender, PeriodFromTheEnvironmentValue) {
    struct Case {
        std::optional<std::string> value;
        uint64_t want;
    };
    std::vector<Case> cases = {{"2", 5},     {"1000", 300}, {"+45", 45}, {"abc", 30}, {"-5", 30},
                               {" 30", 30},  {"", 30},      {std::nullopt, 30}, {"0", 5},
                               {"300", 300}, {"18446744073709551616", 30}};
    for (const auto& c : cases) EXPECT_EQ(beat_period_secs(c.value), c.want) << c.value.value_or("(unset)");
}

TEST(BeatSender, OffsetIsTheIdsHash) {
    EXPECT_EQ(beat_offset_ms(""), 6'037u);
    EXPECT_LT(beat_offset_ms("collector-1"), 25'000u);
    EXPECT_NE(beat_offset_ms("a"), beat_offset_ms("b"));
}

struct BeatFixture : ::testing::Test {
    BeatFixture() {
        for (auto* s : {&a, &b, &c, &d}) {
            s->columns = {make_column("v", ValueType::Real, ColumnKind::Tail),
                          make_column("mode", ValueType::Text, ColumnKind::State),
                          make_column("n", ValueType::Int, ColumnKind::Last)};
        }
        a.domain_key = "alpha";
        b.domain_key = "beta";
        c.domain_key = "gamma";
        d.domain_key = "delta";
        b.schema_version = 3;
        auto conn = open_encrypted_store(dir / "collector.db", kKey);
        EXPECT_TRUE(conn) << conn.error().compact();
        *state->store.lock() = std::move(*conn);
        for (auto* s : {&a, &b, &c, &d}) EXPECT_TRUE(ensure_registered(*state->store.lock(), *s));
        state->collector_id = "collector-1";
        state->schemas = {&a};
    }
    void put(const SourceSchema& s, int64_t ts, std::optional<double> v = 1.0) {
        Row r;
        r.domain_key = s.domain_key;
        r.timestamp = ts;
        r.values = {v ? CellValue::Real(*v) : CellValue::Null(), CellValue::Text("up"), CellValue::Int(7)};
        auto n = RawInsert(s).run(*state->store.lock(), state->collector_id, r);
        ASSERT_TRUE(n) << n.error().compact();
    }
    pb::SummaryBeat beat(int64_t cursor, int64_t tick, uint64_t offset = 0) {
        auto r = build_summary_beat(*state, state->store, cursor, tick, offset);
        if (auto* f = std::get_if<BeatFailure>(&r)) {
            ADD_FAILURE() << f->domain << ": " << f->error.compact();
            return {};
        }
        return std::get<pb::SummaryBeat>(std::move(r));
    }
    static std::vector<int64_t> starts(const pb::SummaryBeat& b, std::string_view domain = "") {
        std::vector<int64_t> out;
        for (const auto& bucket : b.buckets())
            if (domain.empty() || bucket.domain() == domain) out.push_back(bucket.bucket_start());
        return out;
    }

    // Carried beats built one after another as the sender does, each
    // acknowledged before the next: what each shipped is taken off
    // `carried`. Every bucket sent, by domain and start, and the beats it
    // took; at most `max_beats`.
    struct CarriedRun {
        std::multiset<std::pair<std::string, int64_t>> sent;
        size_t beats = 0;
    };
    CarriedRun ship_carried(std::map<std::string, CarriedSpans>& carried, int64_t cursor, int64_t tick,
                            size_t max_beats) {
        CarriedRun run;
        while (!carried.empty() && run.beats < max_beats) {
            std::vector<CarriedShipped> shipped;
            auto r = build_carried_beat(*state, state->store, carried, cursor, tick, 0, shipped);
            if (auto* f = std::get_if<BeatFailure>(&r)) {
                ADD_FAILURE() << f->domain << ": " << f->error.compact();
                break;
            }
            const auto& got = std::get<pb::SummaryBeat>(r);
            if (got.buckets_size() > 0) ++run.beats;
            for (const auto& bucket : got.buckets()) run.sent.insert({bucket.domain(), bucket.bucket_start()});
            if (shipped.empty()) break;  // stalled
            for (const auto& s : shipped) {
                auto it = carried.find(s.domain);
                if (it == carried.end()) continue;
                take_off_carried(it->second, s.from_ms, s.until_ms);
                if (it->second.empty()) carried.erase(it);
            }
        }
        return run;
    }

    test::TempDir dir;
    SourceSchema a, b, c, d;
    std::shared_ptr<CollectorState> state = std::make_shared<CollectorState>();
};

// A beat that meets damage (an index of the domain's table whose page no
// longer reads, as a failing card leaves it) is skipped, and asks for the
// check of the store's pages as any use does, a rollup's included: the
// damage found goes to the store's care at once, not at a later use.
TEST_F(BeatFixture, ABeatThatMeetsDamageHasTheStoreChecked) {
    for (int i = 0; i < 400; ++i) put(a, at(10, 0) + i * 1000);
    {
        auto store = state->store.lock();
        ASSERT_TRUE(checkpoint_and_close(*store).ok());
    }
    const auto root = test::store_root_page(dir / "collector.db", kKey, "sqlite_autoindex_metrics_alpha_1");
    ASSERT_TRUE(root);
    test::damage_store_page(dir / "collector.db", *root);
    const auto reopen = [&]() -> Result<StoreConnection> { return open_encrypted_store(dir / "collector.db", kKey); };
    {
        auto opened = reopen();
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        *state->store.lock() = std::move(*opened);
    }
    ManualClock clock;
    Latch renewed;
    std::optional<std::string> cause;
    state->store.set_renewal([&](StoreConnection& conn) {
        if (!conn.damage()) return;
        cause = conn.damage()->compact();
        conn = StoreConnection();
        renewed.raise();
    });
    state->store.set_check(store_page_check(state->store, clock, reopen));

    auto r = build_summary_beat(*state, state->store, 0, at(11, 0), 0);
    auto* failure = std::get_if<BeatFailure>(&r);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error.compact(), "database disk image is malformed");
    ASSERT_TRUE(renewed.wait_for(std::stop_token{}, 30s));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->starts_with("database disk image is malformed; its check ")) << *cause;
    // The check holds a reference to the cell: it goes first.
    state->store.set_check({});
}

TEST_F(BeatFixture, CutOffHoldsBackTheBucketUntilItEndedBeforeTheOffset) {
    put(a, at(12, 1));
    EXPECT_EQ(beat(0, at(12, 5, 3), 4'000).buckets_size(), 0);  // cut-off 12:04:59, U = 12:00
    EXPECT_EQ(beat(0, at(12, 5, 3) + 999, 4'000).buckets_size(), 0);
    auto due = beat(0, at(12, 5, 4), 4'000);
    ASSERT_EQ(due.buckets_size(), 1);
    const auto& bucket = due.buckets(0);
    EXPECT_EQ(bucket.domain(), "alpha");
    EXPECT_EQ(bucket.bucket_start(), at(12, 0));
    EXPECT_EQ(bucket.bucket_end(), at(12, 5));
    EXPECT_EQ(bucket.observed_count(), 1u);
    EXPECT_EQ(due.cursor(), at(12, 0));
    ASSERT_EQ(bucket.columns_size(), 3);
    EXPECT_EQ(bucket.columns(0).name(), "v");
    EXPECT_EQ(bucket.columns(0).moments().count(), 1u);
    EXPECT_FALSE(bucket.columns(0).moments().sketch().empty());
    EXPECT_EQ(bucket.columns(1).state().last().text(), "up");
    EXPECT_EQ(bucket.columns(2).last().last().int_(), 7);
}

// Rows a carry brought into the store behind the acknowledged cursor: their
// buckets go in a beat of their own, whole (every row of each bucket, the
// carried and those there before), as far as the acknowledged bucket (the
// rest are the next ordinary beats'), and the beat's cursor is the
// acknowledged one, never lower. Before any acknowledgement every beat
// starts at the oldest row: nothing is due then.
TEST_F(BeatFixture, CarriedBucketsBehindTheCursorGoInABeatOfTheirOwn) {
    for (int m : {0, 1, 7, 12}) put(a, at(10, m));
    for (int m = 0; m < 40; m += 2) put(a, at(11, m));
    const int64_t cursor = at(11, 5);
    struct Case {
        const char* name;
        CarriedSpans carried;
        int64_t cursor;
        std::vector<int64_t> want;
        std::vector<std::pair<int64_t, int64_t>> shipped;
    };
    const Case cases[] = {
        {"older than the cursor", {{at(10, 0), at(10, 12)}}, cursor,
         {at(10, 0), at(10, 5), at(10, 10)}, {{at(10, 0), at(10, 15)}}},
        {"up to the acknowledged bucket, the rest left",
         {{at(10, 7), at(11, 30)}},
         cursor,
         {at(10, 5), at(10, 10), at(11, 0), at(11, 5)},
         {{at(10, 5), at(11, 10)}}},
        {"the oldest times first", {{at(10, 0), at(10, 1)}, {at(11, 0), at(11, 2)}}, cursor, {at(10, 0)},
         {{at(10, 0), at(10, 5)}}},
        {"after the cursor: the ordinary beats'", {{at(11, 20), at(11, 30)}}, cursor, {}, {}},
        {"no acknowledgement yet", {{at(10, 0), at(10, 12)}}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CarriedShipped> shipped;
        auto r = build_carried_beat(*state, state->store, {{"alpha", c.carried}}, c.cursor, at(12, 0), 0, shipped);
        ASSERT_TRUE(std::holds_alternative<pb::SummaryBeat>(r));
        const auto& got = std::get<pb::SummaryBeat>(r);
        EXPECT_EQ(starts(got), c.want);
        if (!c.want.empty()) EXPECT_EQ(got.cursor(), c.cursor);
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (const auto& s : shipped) {
            EXPECT_EQ(s.domain, "alpha");
            ranges.emplace_back(s.from_ms, s.until_ms);
        }
        EXPECT_EQ(ranges, c.shipped);
        // Every row of a bucket is in it.
        for (const auto& bucket : got.buckets())
            if (bucket.bucket_start() == at(10, 0)) EXPECT_EQ(bucket.observed_count(), 2u);
    }
    // What a beat shipped is taken off; what lies after the cursor stays.
    CarriedSpans left{{at(10, 7), at(11, 30)}};
    take_off_carried(left, at(10, 5), at(11, 10));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from_ms, at(11, 10));
    EXPECT_EQ(left[0].to_ms, at(11, 30));
    note_carried(left, at(9, 0), at(9, 10));
    note_carried(left, at(9, 5), at(9, 20));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].from_ms, at(9, 0));
    EXPECT_EQ(left[0].to_ms, at(9, 20));
}

// With four domains a beat takes at most 250 buckets of each: of a carried
// span longer than that, only the times of the buckets sent leave it, and
// the rest go in the next beats, each bucket once.
TEST_F(BeatFixture, ACarriedSpanOverTheBucketCapShipsInBeatsEachBucketOnce) {
    state->schemas = {&a, &b, &c, &d};
    constexpr int kBuckets = 600;
    const int64_t first = at(0, 0, 1);
    for (int i = 0; i < kBuckets; ++i) put(a, first + i * kBeatBucketMs);
    const int64_t last = first + (kBuckets - 1) * kBeatBucketMs;
    const int64_t cursor = at(60, 0);
    const int64_t tick = at(61, 0);

    std::map<std::string, CarriedSpans> carried{{"alpha", {{first, last}}}};
    std::vector<CarriedShipped> shipped;
    auto r = build_carried_beat(*state, state->store, carried, cursor, tick, 0, shipped);
    ASSERT_TRUE(std::holds_alternative<pb::SummaryBeat>(r));
    const auto& got = std::get<pb::SummaryBeat>(r);
    ASSERT_EQ(got.buckets_size(), 250);
    const int64_t newest_sent = got.buckets(249).bucket_start();
    ASSERT_EQ(shipped.size(), 1u);
    take_off_carried(carried["alpha"], shipped[0].from_ms, shipped[0].until_ms);
    // The times of the buckets not sent are still carried, whole.
    ASSERT_EQ(carried["alpha"].size(), 1u);
    EXPECT_EQ(carried["alpha"][0].from_ms, newest_sent + kBeatBucketMs);
    EXPECT_EQ(carried["alpha"][0].to_ms, last);

    carried = {{"alpha", {{first, last}}}};
    const CarriedRun run = ship_carried(carried, cursor, tick, 10);
    EXPECT_TRUE(carried.empty());
    EXPECT_EQ(run.beats, 3u);
    std::multiset<std::pair<std::string, int64_t>> want;
    for (int i = 0; i < kBuckets; ++i) want.insert({"alpha", at(0, 0) + i * kBeatBucketMs});
    EXPECT_EQ(run.sent, want);
}

// Carried times are joined when less than a bucket lies between them: no
// bucket fits there, so the joined times touch only buckets the noted ones
// did. Farther apart they stay apart, oldest first.
TEST(CarriedTimes, NotedTimesJoinWhenNoBucketFitsBetween) {
    constexpr int64_t W = kBeatBucketMs;
    const int64_t t = at(10, 0);  // a bucket start
    struct Case {
        const char* name;
        std::vector<CarriedTimes> noted;
        CarriedSpans want;
    };
    const Case cases[] = {
        {"a row interval apart", {{t, t + 60'000}, {t + 90'000, t + 120'000}}, {{t, t + 120'000}}},
        {"less than a bucket apart", {{t, t + 1000}, {t + 1000 + W - 1, t + 2 * W}}, {{t, t + 2 * W}}},
        {"exactly a bucket apart", {{t, t + W - 1}, {t + 2 * W - 1, t + 3 * W}}, {{t, t + 3 * W}}},
        {"more than a bucket apart", {{t, t + W - 1}, {t + 2 * W, t + 3 * W}},
         {{t, t + W - 1}, {t + 2 * W, t + 3 * W}}},
        {"overlapping", {{t, t + 2 * W}, {t + W, t + 4 * W}}, {{t, t + 4 * W}}},
        {"one inside the other", {{t, t + 4 * W}, {t + W, t + 2 * W}}, {{t, t + 4 * W}}},
        {"out of order, near", {{t + 120'000, t + 180'000}, {t, t + 60'000}}, {{t, t + 180'000}}},
        {"out of order, far", {{t + 10 * W, t + 11 * W}, {t, t + W}}, {{t, t + W}, {t + 10 * W, t + 11 * W}}},
        {"a span between two joins them", {{t, t + W}, {t + 4 * W, t + 5 * W}, {t + 2 * W, t + 3 * W}},
         {{t, t + 5 * W}}},
        {"a day of carry steps, 30 s between them", {}, {{t, t + 2879 * 30'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CarriedTimes> noted = c.noted;
        if (noted.empty())
            for (int64_t step = 0; step < 2880; step += 20)
                noted.push_back({t + step * 30'000, t + (step + 19) * 30'000});
        CarriedSpans spans;
        std::set<int64_t> touched;
        for (const CarriedTimes& n : noted) {
            note_carried(spans, n.from_ms, n.to_ms);
            for (int64_t b = floor_to_width(n.from_ms, W); b <= n.to_ms; b += W) touched.insert(b);
        }
        std::vector<std::pair<int64_t, int64_t>> got, want;
        for (const auto& s : spans) got.emplace_back(s.from_ms, s.to_ms);
        for (const auto& s : c.want) want.emplace_back(s.from_ms, s.to_ms);
        EXPECT_EQ(got, want);
        // No bucket is added that no noted time was in.
        std::set<int64_t> joined;
        for (const auto& s : spans)
            for (int64_t b = floor_to_width(s.from_ms, W); b <= s.to_ms; b += W) joined.insert(b);
        EXPECT_EQ(joined, touched);
    }
}

// A carry notes the times of each step's rows, 30 s apart from the step
// before's: they ship as one span, in as few beats as the cap allows,
// rather than a beat a step.
TEST_F(BeatFixture, ACarrysStepsShipInFewBeats) {
    const int64_t first = at(0, 0);
    constexpr int kRows = 2880;  // a day, a row each 30 s
    for (int i = 0; i < kRows; ++i) put(a, first + i * 30'000LL);
    std::map<std::string, CarriedSpans> carried;
    constexpr int kStep = 20;  // rows a step
    for (int i = 0; i < kRows; i += kStep)
        note_carried(carried["alpha"], first + i * 30'000LL, first + (i + kStep - 1) * 30'000LL);
    const CarriedRun run = ship_carried(carried, at(30, 0), at(31, 0), kRows / kStep + 1);
    EXPECT_TRUE(carried.empty());
    EXPECT_EQ(run.beats, 1u);
    std::multiset<std::pair<std::string, int64_t>> want;
    for (int i = 0; i < 288; ++i) want.insert({"alpha", first + i * kBeatBucketMs});
    EXPECT_EQ(run.sent, want);
}

TEST_F(BeatFixture, FirstBucketIsTheOneHoldingTheFirstRow) {
    put(a, at(9, 12, 31));
    put(a, at(9, 31));
    auto got = beat(0, at(10, 0));
    EXPECT_EQ(starts(got), (std::vector<int64_t>{at(9, 10), at(9, 30)}));
    // Acknowledged up to the newest finished bucket: nothing is due.
    EXPECT_EQ(beat(at(9, 30), at(10, 0)).buckets_size(), 0);
}

TEST_F(BeatFixture, OffGridCursorKeepsFiveMinuteWindowsFromThere) {
    for (int m = 0; m < 30; ++m) put(a, at(10, m, 30));
    const int64_t cursor = at(10, 2);  // not a bucket start
    auto got = beat(cursor, at(10, 20));
    // Windows start at the cursor plus five minutes and end by the cut-off.
    EXPECT_EQ(starts(got), (std::vector<int64_t>{at(10, 7), at(10, 12)}));
    for (const auto& bucket : got.buckets()) EXPECT_EQ(bucket.bucket_end() - bucket.bucket_start(), 300'000);
}

TEST_F(BeatFixture, ThreeDomainsShareTheBucketCap) {
    state->schemas = {&a, &b, &c};
    const int64_t now = at(20, 0);
    const int64_t cursor = now - 2'500 * 60'000LL;  // a bucket start 500 buckets back
    for (int i = 0; i < 10; ++i) put(a, now - (i + 1) * 300'000LL + 1);
    for (int i = 1; i <= 500; ++i) put(b, cursor + i * 300'000LL);
    auto got = beat(cursor, now);
    EXPECT_EQ(starts(got, "alpha").size(), 10u);
    auto beta = starts(got, "beta");
    ASSERT_EQ(beta.size(), 333u);
    EXPECT_EQ(beta.front(), cursor + 300'000);
    EXPECT_TRUE(starts(got, "gamma").empty());
    EXPECT_EQ(got.cursor(), beta.back());
    EXPECT_EQ(got.buckets(10).schema_version(), 3u);
    // Domains in configuration order.
    EXPECT_EQ(got.buckets(0).domain(), "alpha");
    // The next tick after that cursor: beta's following buckets and alpha's ten again.
    auto next = beat(got.cursor(), now);
    EXPECT_EQ(starts(next, "alpha").size(), 10u);
    EXPECT_EQ(starts(next, "beta").front(), beta.back() + 300'000);
}

// Beats built one after another, each from the cursor of the one before, as
// a server that acknowledges every beat sees them, under a size cap.
TEST_F(BeatFixture, ASizeCapSplitsTheBacklogWithoutLosingOrStalling) {
    struct Case {
        const char* name;
        std::vector<int> alpha, beta;  // minutes after 10:00 of each domain's rows
        double cap_in_buckets;         // the cap, in buckets of this schema's size
        size_t want_beats;
    };
    const Case cases[] = {
        {"one domain, two and a half buckets a beat", {1, 6, 11, 16, 21}, {}, 2.5, 3},
        {"one domain, a bucket larger than the cap ships alone", {1, 6, 11}, {}, 0.1, 3},
        // The cursor stops at the older domain's newest bucket, so the other's
        // newer buckets go again (as without a cap).
        {"two domains cut in time order", {1, 11, 21}, {6, 16}, 3.5, 3},
        {"two domains, the same starts", {1, 6, 11}, {1, 6, 11}, 2.5, 3},
        {"two domains, the second sends nothing in the first beat", {1, 6}, {11, 16, 21}, 1.5, 5},
        {"no cap to speak of", {1, 6, 11}, {6}, 1000, 2},
    };
    state->schemas = {&a, &b};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto store = state->store.lock();
            ASSERT_TRUE(store->execute_batch("DELETE FROM metrics_alpha; DELETE FROM metrics_beta;"));
        }
        std::set<std::pair<std::string, int64_t>> due;
        for (int m : c.alpha) {
            put(a, at(10, m));
            due.insert({"alpha", at(10, m - 1)});
        }
        for (int m : c.beta) {
            put(b, at(10, m));
            due.insert({"beta", at(10, m - 1)});
        }
        const auto whole = beat(0, at(11, 0));
        ASSERT_EQ(static_cast<size_t>(whole.buckets_size()), due.size());
        const size_t one = whole.ByteSizeLong() / due.size();
        const auto cap = static_cast<size_t>(c.cap_in_buckets * static_cast<double>(one));

        std::set<std::pair<std::string, int64_t>> shipped;
        int64_t cursor = 0;
        size_t beats = 0;
        for (; beats < 20; ++beats) {
            auto r = build_summary_beat(*state, state->store, cursor, at(11, 0), 0, cap);
            ASSERT_TRUE(std::holds_alternative<pb::SummaryBeat>(r));
            const auto& got = std::get<pb::SummaryBeat>(r);
            if (got.buckets_size() == 0) break;
            std::set<int64_t> starts_here;
            for (const auto& bucket : got.buckets()) {
                shipped.insert({bucket.domain(), bucket.bucket_start()});
                starts_here.insert(bucket.bucket_start());
                EXPECT_GT(bucket.bucket_start(), cursor) << "a bucket at or before the cursor";
            }
            // Over the cap only when every bucket has the same start.
            if (starts_here.size() > 1) EXPECT_LE(got.ByteSizeLong(), cap) << "beat " << beats;
            ASSERT_GT(got.cursor(), cursor) << "the cursor did not move in beat " << beats;
            cursor = got.cursor();
        }
        EXPECT_EQ(shipped, due);
        EXPECT_EQ(beats, c.want_beats);
    }
}

TEST_F(BeatFixture, GapsAreJumped) {
    put(a, at(10, 1));
    put(a, at(14, 32));
    auto got = beat(at(9, 55), at(15, 0));  // L = 10:00
    EXPECT_EQ(starts(got), (std::vector<int64_t>{at(10, 0), at(14, 30)}));
}

TEST_F(BeatFixture, TailWithoutValuesSendsZeros) {
    put(a, at(10, 1), std::nullopt);
    auto got = beat(0, at(11, 0));
    ASSERT_EQ(got.buckets_size(), 1);
    const auto& m = got.buckets(0).columns(0).moments();
    EXPECT_EQ(m.count(), 0u);
    EXPECT_EQ(m.min(), 0.0);
    EXPECT_EQ(m.max(), 0.0);
    EXPECT_TRUE(m.sketch().empty());
}

TEST_F(BeatFixture, CursorArithmeticSaturates) {
    put(a, at(10, 1));
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(beat(top - 5, at(11, 0)).buckets_size(), 0);
    EXPECT_EQ(beat(top - 5, top).buckets_size(), 0);
    EXPECT_EQ(beat(0, std::numeric_limits<int64_t>::min()).buckets_size(), 0);
}

TEST_F(BeatFixture, NoDomainsNoBuckets) {
    state->schemas.clear();
    EXPECT_EQ(beat(0, at(11, 0)).buckets_size(), 0);
}

TEST_F(BeatFixture, HeartbeatTakesLiveValuesThenTheStore) {
    SourceSchema starlink, ping;
    starlink.domain_key = "starlink";
    starlink.columns = {make_column("downlink_mbps", ValueType::Real, ColumnKind::Level),
                        make_column("ping_ms", ValueType::Real, ColumnKind::Level)};
    ping.domain_key = "ping";
    ping.columns = {make_column("rtt_ms", ValueType::Real, ColumnKind::Level)};
    SourceSchema host;
    host.domain_key = "host";
    host.columns = {make_column("cpu_usage", ValueType::Real, ColumnKind::Level),
                    make_column("mem_used", ValueType::Int, ColumnKind::Level)};
    ASSERT_TRUE(ensure_registered(*state->store.lock(), starlink));
    state->schemas = {&starlink, &ping, &host};
    Row nulls{"starlink", {CellValue::Null(), CellValue::Null()}, 5};
    (*state->live_values.lock())["ping"] = Row{"ping", {CellValue::Real(3)}, 6};
    (*state->live_values.lock())["host"] = Row{"host", {CellValue::Real(0.25), CellValue::Int(9)}, 7};
    ASSERT_TRUE(RawInsert(starlink).run(*state->store.lock(), state->collector_id,
                                        Row{"starlink", {CellValue::Real(100.5), CellValue::Null()}, 4}));
    auto hb = build_heartbeat(*state, *state, state->store, 1234);
    EXPECT_EQ(hb.at_ms(), 1234);
    ASSERT_EQ(hb.domains_size(), 2);
    EXPECT_EQ(hb.domains(0).domain(), "host");  // found in live_values first
    EXPECT_EQ(hb.domains(0).values(0).float_(), 0.25f);
    EXPECT_EQ(hb.domains(0).values(1).int_(), 9);
    EXPECT_EQ(hb.domains(1).domain(), "starlink");  // then from the store
    EXPECT_EQ(hb.domains(1).timestamp(), 4);
    ASSERT_EQ(hb.domains(1).values_size(), 1);
    EXPECT_EQ(hb.domains(1).values(0).name(), "downlink_mbps");
    EXPECT_TRUE(state->live_values.lock()->contains("starlink"));  // cached
    // All five live columns Null: left out.
    (*state->live_values.lock())["starlink"] = nulls;
    EXPECT_EQ(build_heartbeat(*state, *state, state->store, 1).domains_size(), 1);
}

// ---- The task on a manual clock ----

struct SenderRun {
    explicit SenderRun(BeatFixture& f, uint64_t first_wait = 0) : fixture(f) {
        options.wall = &clock;
        options.steady = &clock;
        options.stop = &stop;
        options.period_secs = 30;
        options.draw = [first_wait](uint64_t, uint64_t) { return first_wait; };
    }
    // With `sync`, returns once the sender runs its loop (its schedule has
    // started): a relayed item has come through.
    void start(bool sync = true) {
        thread = std::jthread([this](std::stop_token st) {
            run_beat_sender(st, *fixture.state, queue, cursor, options);
            ended = true;
        });
        if (!sync) return;
        push_live_item(*fixture.state, {Row{"alpha", {CellValue::Real(1), CellValue::Null(), CellValue::Int(1)}, 1}},
                       LiveItemKind::Readings);
        auto first = queue->pop_until({}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(first && first->has_reading_batch());
    }
    // The next message; the default wait is for one that is due, with room
    // for a loaded machine.
    std::optional<pb::CollectorMessage> next(std::chrono::milliseconds wait = 30s) {
        return queue->pop_until({}, std::chrono::steady_clock::now() + wait);
    }

    BeatFixture& fixture;
    ManualClock clock{at(12, 0)};
    Latch stop;
    BeatSenderOptions options;
    std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>(kOutboundCapacity);
    CursorCell cursor = make_cursor_cell();
    std::atomic<bool> ended{false};
    std::jthread thread;
};

using test::eventually;

TEST_F(BeatFixture, EachTickSendsHeartbeatThenSummaryBeat) {
    put(a, at(11, 31));
    SenderRun run(*this);
    run.start();
    ASSERT_TRUE(test::waiter_caught_up(run.clock));
    EXPECT_EQ(run.queue->size(), 0u);  // nothing before the first period
    run.clock.advance(30s);
    auto hb = run.next();
    ASSERT_TRUE(hb);
    EXPECT_TRUE(hb->has_heartbeat());
    EXPECT_EQ(hb->heartbeat().at_ms(), at(12, 0, 30));
    auto sb = run.next();
    ASSERT_TRUE(sb);
    ASSERT_TRUE(sb->has_summary_beat());
    EXPECT_EQ(sb->summary_beat().cursor(), at(11, 30));
    EXPECT_TRUE(eventually([&] { return state->beats_shipped == 1 && state->buckets_shipped == 1; }));
    // Not acknowledged: the next tick ships it again.
    run.clock.advance(30s);
    ASSERT_TRUE(run.next());
    auto again = run.next();
    ASSERT_TRUE(again && again->has_summary_beat());
    EXPECT_EQ(again->summary_beat().buckets(0).bucket_start(), at(11, 30));
    // Acknowledged: only the Heartbeat.
    run.cursor->store(at(11, 30));
    run.clock.advance(30s);
    ASSERT_TRUE(run.next());
    EXPECT_FALSE(run.next(100ms));
}

TEST_F(BeatFixture, AStopWhileWaitingGivesOneGoodbye) {
    for (uint64_t first : {0u, 1u, 2u}) {
        SenderRun run(*this, first);
        run.start();
        ASSERT_TRUE(eventually([&] { return run.clock.waiters() > 0; }));
        run.stop.raise();
        auto bye = run.next();
        ASSERT_TRUE(bye && bye->has_goodbye()) << first;
        EXPECT_EQ(bye->goodbye().reason(), "operator-stop");
        EXPECT_EQ(bye->goodbye().at_ms(), at(12, 0));
        EXPECT_TRUE(eventually([&] { return run.ended.load(); }));
        EXPECT_EQ(run.queue->size(), 0u);
    }
}

TEST_F(BeatFixture, AStopRaisedBeforeTheWaitIsSeenThere) {
    SenderRun run(*this);
    run.stop.raise();
    run.start(false);
    auto bye = run.next();
    ASSERT_TRUE(bye && bye->has_goodbye());
    EXPECT_TRUE(eventually([&] { return run.ended.load(); }));
}

TEST_F(BeatFixture, TheOutboxSignalRelaysItsItems) {
    SenderRun run(*this);
    run.start();
    push_live_item(*state, {Row{"alpha", {CellValue::Real(1), CellValue::Null(), CellValue::Int(1)}, 5}},
                   LiveItemKind::Readings);
    push_live_item(*state, {Row{"alpha", {CellValue::Real(1), CellValue::Null(), CellValue::Int(1)}, 6}},
                   LiveItemKind::Readings);
    auto first = run.next();
    ASSERT_TRUE(first && first->has_reading_batch());
    EXPECT_EQ(first->reading_batch().cursor(), 5);
    auto second = run.next();
    ASSERT_TRUE(second && second->has_reading_batch());
    EXPECT_EQ(second->reading_batch().cursor(), 6);
}

TEST_F(BeatFixture, CancelEndsASenderBlockedOnAFullQueue) {
    SenderRun run(*this);
    run.queue = std::make_shared<OutboundQueue>(1);
    run.start();
    ASSERT_TRUE(run.queue->try_push(pb::CollectorMessage{}));
    run.clock.advance(30s);  // the Heartbeat waits for room
    // The sender went on to wait for room, on the clock, rather than end.
    ASSERT_TRUE(test::waiter_caught_up(run.clock)) << "the sender did not wait for room after the tick";
    EXPECT_FALSE(run.ended);
    EXPECT_EQ(run.queue->size(), 1u);
    run.thread.request_stop();
    EXPECT_TRUE(eventually([&] { return run.ended.load(); }));
}

TEST_F(BeatFixture, AClosedQueueEndsTheSender) {
    SenderRun run(*this);
    run.start();
    run.queue->close();
    run.clock.advance(30s);
    EXPECT_TRUE(eventually([&] { return run.ended.load(); }));
}

TEST_F(BeatFixture, ALateTickMovesTheSchedule) {
    SenderRun run(*this);
    run.start();
    run.clock.advance(45s);  // 15 s late
    ASSERT_TRUE(run.next());
    run.clock.advance(29s);  // 74 s: the old schedule's 60 s has passed, the new one's 75 s not
    EXPECT_FALSE(run.next(100ms));
    run.clock.advance(1s);
    EXPECT_TRUE(run.next());
}

}  // namespace
}  // namespace qx::collector
