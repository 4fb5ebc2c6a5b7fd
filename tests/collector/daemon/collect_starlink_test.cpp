// The collection loop over the real starlink source: the dish's row, its
// ring rows and its obstruction map through a pass, in a real store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_source.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/dish_replies.hpp"
#include "tests/support/scripted_dish.hpp"

namespace qx::test {
namespace {

TEST(CollectStarlink, RowRingAndMap) {
    CollectHarness h;
    auto dish = std::make_shared<PeerDish>();
    const int64_t first_pass = kCollectT0 + 1000;
    dish->set("get_status", dish_status_reply());
    dish->set("get_location", dish_location_reply());
    dish->set("get_history", dish_history_reply(5000, 900, first_pass));
    dish->set("dish_get_obstruction_map", dish_obstruction_map_reply());
    dish->set("get_diagnostics", dish_diagnostics_reply());
    auto source = std::make_unique<StarlinkSource>(dish->caller());
    // Keeps a raw pointer before the source's ownership moves into the harness, so the test can
    // still call wait_for_fetches later.
    StarlinkSource* starlink = source.get();
    h.add_source(std::move(source));
    h.start(1);

    // The first pass stores one status row and 900 ring rows from the scripted history; snr_mean
    // is still NULL at this point.
    h.step();
    EXPECT_EQ(h.count("SELECT count(*) FROM metrics_starlink"), 1);
    EXPECT_EQ(h.count("SELECT count(*) FROM starlink_ring"), 900);
    EXPECT_EQ(h.count("SELECT count(*) FROM metrics_starlink WHERE downlink_mbps = 187.7 AND "
                      "ready_states = 'aap:1,cady:1,l1l2:1,scp:1,xphy:1' AND snr_mean IS NULL"),
              1);

    // Waits for the source's fetches to finish before the second pass, so that pass's row can
    // carry the snr_max and self_test_failed values checked below.
    starlink->wait_for_fetches();
    h.step();
    EXPECT_EQ(h.count("SELECT count(*) FROM metrics_starlink"), 2);
    // 30 s of history, all but one second already stored.
    EXPECT_EQ(h.count("SELECT count(*) FROM starlink_ring"), 901);
    EXPECT_EQ(h.count("SELECT count(*) FROM metrics_starlink WHERE snr_max = 1.0 AND self_test_failed = 1"), 1);

    // The obstruction map must be present under the key ("starlink", "obstruction_map_v1") in both
    // the published and the recent blob maps.
    for (auto* map : {&h.state->published_blobs, &h.state->recent_blobs}) {
        auto blobs = map->lock();
        auto it = blobs->find({"starlink", "obstruction_map_v1"});
        ASSERT_NE(it, blobs->end());
        auto decoded = decode_obstruction_map(std::string(it->second.bytes.begin(), it->second.bytes.end()));
        ASSERT_TRUE(decoded);
        // The decoded map is 123 by 123 cells stored row by row, so cell (r, c) sits at r*123+c;
        // for example, r=1, c=2 gives index 125.
        ASSERT_EQ(decoded->cells.size(), 123u * 123u);
        for (size_t r = 0; r < 123; ++r)
            for (size_t c = 0; c < 123; ++c)
                ASSERT_EQ(decoded->cells[r * 123 + c], obstruction_cell_byte(map_snr(r, c, 123)));
    }
}

}  // namespace
}  // namespace qx::test
