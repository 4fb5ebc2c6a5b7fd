/*
 * Checks that a source overriding only its schema, sampling and store queries inherits the base
 * defaults: no default interval, no blobs or ring samples, no link recheck, refused recheck
 * requests and a backfill that is already finished with no history. It also checks that its sample
 * future is ready at once with an empty row list.
 */
#include "source/source.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace qx {
namespace {

// A source that provides only what every source must.
class BareSource final : public Source {
public:
    const SourceSchema& schema() const override { return schema_; }
    // The future is made ready here, which is what lets the test poll it with a zero wait instead
    // of blocking.
    SampleFuture sample(const SampleContext&) override { return ready_future(Result<std::vector<Row>>(std::vector<Row>{})); }
    Result<int> store_row(StoreConnection&, std::string_view, const Row&) override { return 0; }
    Result<std::optional<Row>> latest_row(StoreConnection&, std::string_view) override { return std::optional<Row>(); }
    Result<std::vector<Row>> rows_since(StoreConnection&, std::string_view, int64_t, uint32_t) override {
        return std::vector<Row>();
    }
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection&, int64_t) override {
        return std::vector<MeanSeries>();
    }
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection&, std::span<const std::string>,
                                                    int64_t) override {
        return std::vector<MeanSeries>();
    }

private:
    SourceSchema schema_;
};

TEST(SourceDefaults, BareSourceKeepsEveryDefault) {
    BareSource s;
    EXPECT_EQ(s.default_interval_ms(), std::nullopt);
    EXPECT_TRUE(s.current_blobs().empty());
    EXPECT_TRUE(s.take_new_blobs().empty());
    EXPECT_TRUE(s.take_ring_samples().empty());
    Row a{"x", {CellValue::Real(1.0)}, 1};
    Row b{"x", {CellValue::Real(99.0)}, 2};
    // The two rows differ widely in value (1.0 against 99.0) and in time, yet the default still
    // declines a recheck.
    EXPECT_FALSE(s.wants_link_recheck(a, b));
    EXPECT_FALSE(s.request_recheck());
    // Asking a second time shows the default refuses every request, not just the first.
    EXPECT_FALSE(s.request_recheck());

    // A zero-second wait_for only polls, and ASSERT ends the test when the future is not ready
    // rather than letting get() block.
    auto backfill = s.backfill_history(900'000, 1'700'000'000'000);
    ASSERT_EQ(backfill.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // An empty optional is how a source says it has no history to backfill.
    EXPECT_FALSE(backfill.get().has_value());

    auto sample = s.sample(SampleContext{"h", "c", 1});
    ASSERT_EQ(sample.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto rows = sample.get();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace qx
