/*
 * Checks that gather_onboard_inputs reads a seeded store within bounds. The per-poll-interval row
 * limit and stale limit come out as fixed values. The starlink rows are capped at that limit,
 * keeping the newest in ascending order, and ring rows are capped at 1000. The obstruction-map
 * blob is copied from published_blobs whether or not the starlink domain is registered.
 */
#include <vector>

#include <gtest/gtest.h>

#include "collector/pages/onboard/onboard_fragment.hpp"
#include "collector/state/state.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/starlink_schema.hpp"
#include "tests/collector/pages/onboard/onboard_rows.hpp"
#include "tests/support/collect_fixture.hpp"

namespace qx::collector {
namespace {

using namespace onboard_rows;

TEST(OnboardGather, LimitsAndNewestRows) {
    EXPECT_EQ(onboard_row_limit(10), 150u);
    EXPECT_EQ(onboard_row_limit(60), 75u);
    // A zero interval still yields a bounded limit of 960.
    EXPECT_EQ(onboard_row_limit(0), 960u);
    EXPECT_EQ(onboard_stale_limit_ms(10), 90'000);
    EXPECT_EQ(onboard_stale_limit_ms(60), 180'000);

    test::CollectHarness h;
    h.state->config.poll_interval_secs = 60;  // limit 75
    h.add(starlink_schema(), std::nullopt);
    RawInsert insert(starlink_schema());
    {
        auto conn = h.state->store.lock();
        // 100 dish rows one second apart; the last, i = 99, is at kNow - 100 000 + 99 000 = kNow -
        // 1000.
        for (int i = 0; i < 100; ++i) {
            Row r = dish_row(kNow - 100'000 + i * 1000, {{"downlink_mbps", CellValue::Real(i)}});
            ASSERT_TRUE(insert.run(*conn, h.state->collector_id, r));
        }
        // 1100 ring rows 500 ms apart, 100 more than the ring cap, the last at kNow - 800 000 +
        // 549 500.
        for (int i = 0; i < 1100; ++i) {
            std::vector<SqlValue> p = {SqlValue(h.state->collector_id), SqlValue(int64_t{kNow - 800'000 + i * 500}),
                                       SqlValue(double(i)), SqlValue(1.0), SqlValue(2.0), SqlValue(0.0), SqlValue(3.0)};
            ASSERT_TRUE(conn->execute("INSERT INTO starlink_ring (collector_id, timestamp, downlink_mbps, uplink_mbps, "
                                      "ping_ms, pop_ping_drop_rate, power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                      p));
        }
    }
    h.state->published_blobs.lock()->insert({{"starlink", "obstruction_map_v1"}, StoredBlob{{1, 2, 3}, 0}});
    OnboardInputs in = gather_onboard_inputs(*h.state, kNow);
    // The newest 75 of 100 are kept, i = 25 to 99, so the oldest kept is at kNow - 75 000.
    ASSERT_EQ(in.starlink_rows.size(), 75u);
    EXPECT_EQ(in.starlink_rows.back().timestamp, kNow - 1000);
    EXPECT_LT(in.starlink_rows.front().timestamp, in.starlink_rows.back().timestamp);
    // The 100 oldest ring rows are dropped and the newest, i = 1099, is kept last.
    ASSERT_EQ(in.ring_rows.size(), 1000u);
    EXPECT_EQ(in.ring_rows.back().timestamp, kNow - 800'000 + 1099 * 500);
    ASSERT_TRUE(in.latest_starlink);
    EXPECT_EQ(in.obstruction_blob, (std::vector<uint8_t>{1, 2, 3}));

    // Without the starlink domain the blob is still copied.
    test::CollectHarness bare;
    // This harness never adds the starlink schema, so no dish or ring rows can be read.
    bare.state->published_blobs.lock()->insert({{"starlink", "obstruction_map_v1"}, StoredBlob{{9}, 0}});
    OnboardInputs none = gather_onboard_inputs(*bare.state, kNow);
    EXPECT_TRUE(none.ring_rows.empty());
    EXPECT_FALSE(none.latest_starlink);
    EXPECT_EQ(none.obstruction_blob, (std::vector<uint8_t>{9}));
}

}  // namespace
}  // namespace qx::collector
