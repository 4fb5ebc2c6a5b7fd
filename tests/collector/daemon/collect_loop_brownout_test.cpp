// The collection loop over a store on the tests' failing file system: a card
// browning out beneath the store holds up its writer, never the sampling,
// nor the loop's stop.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/daemon/collect_loop_runner.hpp"
#include "core/store/summary_store.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::CollectHarness;
using test::kCollectT0;

class CollectLoopBrownout : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::start_card(dir_.path(), fs_)) GTEST_SKIP() << *why;
    }

    // The harness's store moved onto the card, before its sources are added.
    void store_on_the_card(CollectHarness& h) {
        auto conn = open_encrypted_store(dir_ / "mnt" / "collector.db", test::kCollectDekHex);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        *h.state->store.lock() = std::move(*conn);
    }

    test::TempDir dir_;
    std::unique_ptr<test::FaultFs> fs_;
};

// The card fails every write for longer than the test: each pass is sampled
// all the same, and once it answers, every pass's reading is stored with its
// own time.
TEST_F(CollectLoopBrownout, EveryPassSampledWhileTheCardFailsIsStoredOnceItAnswers) {
    test::StorePatience patience(10min);
    CollectHarness h;
    store_on_the_card(h);
    auto& dish = h.add(test::fake_dish_schema(), std::nullopt);
    std::atomic<int> sampled{0};
    dish.on_sample = [&](const SampleContext& ctx) -> Result<std::vector<Row>> {
        ++sampled;
        return std::vector<Row>{test::plain_row(test::fake_dish_schema(), ctx.now_ms)};
    };
    h.start(10);
    fs_->fail(test::Fault::Write, 10min);
    constexpr int kPasses = 5;
    std::jthread passes([&] {
        for (int i = 0; i < kPasses; ++i) h.pass();
    });
    EXPECT_TRUE(test::eventually([&] { return sampled == kPasses && fs_->failed(test::Fault::Write) > 0; }));
    fs_->heal();
    passes.join();

    std::vector<int64_t> expected;
    for (int i = 1; i <= kPasses; ++i) expected.push_back(kCollectT0 + i * 10'000);
    h.written();
    auto st = h.state->store.lock()->prepare("SELECT timestamp FROM metrics_starlink ORDER BY timestamp");
    ASSERT_TRUE(st.ok());
    auto stored = st->collect([](Statement& row) { return row.get_int(0); });
    ASSERT_TRUE(stored.ok()) << stored.error().compact();
    EXPECT_EQ(*stored, expected);
}

// A stop while the store writer waits out the failing card ends the loop and
// its writer at once, not when the patience is spent.
TEST_F(CollectLoopBrownout, AStopWhileTheWriterWaitsOutTheCardEndsTheLoop) {
    test::StorePatience patience(10min);
    CollectHarness h;
    store_on_the_card(h);
    h.add(test::fake_dish_schema(), std::nullopt);
    auto& loop = h.start(10);
    fs_->fail(test::Fault::Write, 10min);
    std::atomic<bool> ended{false};
    std::jthread runner([&](std::stop_token stop) {
        loop.run(stop);
        ended = true;
    });
    // A wake-up kept for the loop: a pass at once.
    h.state->live_wakeup.notify_one();
    ASSERT_TRUE(test::eventually([&] { return fs_->failed(test::Fault::Write) > 0; }));
    runner.request_stop();
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
    fs_->heal();
    runner.join();
    EXPECT_EQ(loop.ticks(), 1u);
}

}  // namespace
}  // namespace qx::collector
