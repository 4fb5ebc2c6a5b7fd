/*
 * Drives the live relay directly, with no stream: each test builds a LiveItem of rows, passes it
 * to relay_live_item with a send function that records each message, and checks the LiveHistory or
 * ReadingBatch messages that come out. The fixture shares one CollectorState for both state
 * arguments, whose schemas list decides which domains count as configured and in what order, and
 * whose recent_blobs map holds the blobs that readings may carry. A ManualClock fixes "now", so a
 * blob's age is exact and advancing the clock ages every stored blob at once. batch_ends is tested
 * on its own as the rule for splitting large items.
 */
#include "collector/fleet/live_relay.hpp"

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "source/host/host.hpp"
#include "tests/support/schema_fixture.hpp"

namespace qx::collector {
namespace {

using test::make_column;

// Every column is Real and Level and named c0, c1 and so on, so a synthetic domain with n columns
// yields n numeric extras per reading.
SourceSchema synthetic(std::string key, size_t columns) {
    SourceSchema s;
    s.domain_key = std::move(key);
    for (size_t i = 0; i < columns; ++i)
        s.columns.push_back(make_column("c" + std::to_string(i), ValueType::Real, ColumnKind::Level));
    return s;
}

// With no values given, each column gets Real 1.5; values given are used as they are, even when
// fewer than the columns.
Row row(const SourceSchema& s, int64_t ts, std::vector<CellValue> values = {}) {
    Row r;
    r.domain_key = s.domain_key;
    r.timestamp = ts;
    r.values = values.empty() ? std::vector<CellValue>(s.columns.size(), CellValue::Real(1.5)) : std::move(values);
    return r;
}

struct RelayFixture : ::testing::Test {
    RelayFixture() {
        starlink = synthetic("starlink", 3);
        ping = synthetic("ping", 2);
        connection = synthetic("connection", 11);
        // The list holds pointers into this fixture, so the schemas must not be copied or
        // reassigned while a test runs.
        state->schemas = {&starlink, &ping, &connection, &host_schema()};
    }
    bool relay(const LiveItem& item, size_t fail_at = SIZE_MAX) {
        return relay_live_item(
            item, *state, *state,
            [&](pb::CollectorMessage m) {
                // fail_at counts the messages already accepted: with fail_at 1, the first send
                // succeeds and the second returns false.
                if (sent.size() == fail_at) return false;
                sent.push_back(std::move(m));
                return true;
            },
            clock);
    }
    // The blob's bytes are its own name, so a test can match the text the relay sends against the
    // name; it is stored age_ms before the clock's now.
    void blob(const std::string& domain, const std::string& name, int64_t age_ms) {
        (*state->recent_blobs.lock())[{domain, name}] =
            StoredBlob{std::vector<uint8_t>(name.begin(), name.end()), clock.now_ms() - age_ms};
    }

    SourceSchema starlink, ping, connection;
    std::shared_ptr<CollectorState> state = std::make_shared<CollectorState>();
    ManualClock clock{1'800'000'000'000};
    std::vector<pb::CollectorMessage> sent;
};

TEST_F(RelayFixture, HistoryGivesOneLiveHistoryPerConfiguredDomainInConfigurationOrder) {
    starlink.columns[1].headline_rank = 0;
    // Rows arrive as ping, starlink, ping, other. They come out in the schemas' order instead,
    // starlink then ping, and the row of the unconfigured domain is dropped.
    LiveItem item{{row(ping, 1), row(starlink, 2), row(ping, 3), row(synthetic("other", 1), 4)}, LiveItemKind::History};
    ASSERT_TRUE(relay(item));
    ASSERT_EQ(sent.size(), 2u);
    const auto& a = sent[0].live_history();
    EXPECT_EQ(a.domain(), "starlink");
    ASSERT_EQ(a.rows_size(), 1);
    EXPECT_EQ(a.rows(0).timestamp(), 2);
    const auto& b = sent[1].live_history();
    EXPECT_EQ(b.domain(), "ping");
    ASSERT_EQ(b.rows_size(), 2);
    EXPECT_EQ(b.rows(1).timestamp(), 3);
    // Only the lowest bit of the kind counts.
    sent.clear();
    // The value 3 still selects history; only the lowest bit is read.
    item.kind = static_cast<LiveItemKind>(3);
    ASSERT_TRUE(relay(item));
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(RelayFixture, HistoryColumnsAndValues) {
    starlink.columns = {make_column("a", ValueType::Real, ColumnKind::Level),
                        make_column("b", ValueType::Int, ColumnKind::Tail),
                        make_column("c", ValueType::Text, ColumnKind::Spread),
                        make_column("d", ValueType::Text, ColumnKind::State)};
    starlink.columns[0].headline_rank = 2;
    starlink.columns[1].headline_rank = 0;
    starlink.columns[2].headline_rank = 1;
    starlink.columns[3].headline_rank = 3;  // not numeric: never chosen by rank
    LiveItem item{{row(starlink, 7, {CellValue::Real(2.5), CellValue::Int(4), CellValue::Text("x")})},
                  LiveItemKind::History};
    ASSERT_TRUE(relay(item));
    const auto& h = sent.at(0).live_history();
    // The Text-typed Spread column c still counts because its kind allows it; d, a State column,
    // does not. Rank 0 comes first, so the order is b (0), c (1), a (2).
    ASSERT_EQ(h.columns_size(), 3);
    EXPECT_EQ(h.columns(0), "b");
    EXPECT_EQ(h.columns(1), "c");
    EXPECT_EQ(h.columns(2), "a");
    const auto& v = h.rows(0).values();
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], 4.0);
    // Only the first three cells are supplied, so d's cell would be missing here as well.
    EXPECT_TRUE(std::isnan(v[1]));  // a Text cell
    EXPECT_EQ(v[2], 2.5);

    // A live hint outranks the ranks; a missing cell is NaN.
    starlink.columns[3].kind = ColumnKind::Level;
    starlink.columns[3].live_hint = LiveHint{.priority = 1};
    // Once any column has a hint, ranks are ignored: only a (priority 0) and d (priority 1) are
    // sent, in that order.
    starlink.columns[0].live_hint = LiveHint{.priority = 0};
    sent.clear();
    ASSERT_TRUE(relay(item));
    const auto& h2 = sent.at(0).live_history();
    ASSERT_EQ(h2.columns_size(), 2);
    EXPECT_EQ(h2.columns(0), "a");
    EXPECT_EQ(h2.columns(1), "d");
    EXPECT_TRUE(std::isnan(h2.rows(0).values(1)));

    // Neither hints nor ranks: rows with timestamps only.
    for (auto& c : starlink.columns) c.live_hint.reset(), c.headline_rank.reset();
    sent.clear();
    ASSERT_TRUE(relay(item));
    EXPECT_EQ(sent.at(0).live_history().columns_size(), 0);
    EXPECT_EQ(sent.at(0).live_history().rows(0).values_size(), 0);
}

TEST_F(RelayFixture, ReadingsAreSortedAndCarryTheirCells) {
    // A kind that is not history gives one ReadingBatch that mixes domains in timestamp order.
    LiveItem item{{row(ping, 30), row(ping, 10), row(connection, 20, std::vector<CellValue>(9, CellValue::Int(1)))}};
    ASSERT_TRUE(relay(item));
    ASSERT_EQ(sent.size(), 1u);
    const auto& b = sent[0].reading_batch();
    ASSERT_EQ(b.readings_size(), 3);
    EXPECT_EQ(b.readings(0).timestamp(), 10);
    EXPECT_EQ(b.readings(1).timestamp(), 20);
    EXPECT_EQ(b.readings(2).timestamp(), 30);
    // The cursor is the newest timestamp in the batch.
    EXPECT_EQ(b.cursor(), 30);
    EXPECT_EQ(b.readings(1).domain(), "connection");
    EXPECT_EQ(b.readings(1).extra_size(), 9);  // 11 columns, 9 values
    EXPECT_EQ(b.readings(1).extra(0).name(), "c0");
    EXPECT_EQ(b.readings(1).extra(0).int_(), 1);
}

TEST_F(RelayFixture, HostRowsFillTheHostFigures) {
    const SourceSchema& host = host_schema();
    std::vector<CellValue> cells(host.columns.size());
    auto set = [&](std::string_view name, CellValue v) {
        for (size_t i = 0; i < host.columns.size(); ++i)
            if (host.columns[i].name == name) cells[i] = std::move(v);
    };
    set("hostname", CellValue::Text("box"));
    set("cpu_usage", CellValue::Real(12.5));
    set("cpu_count", CellValue::Real(4.0));  // wrong type: 0
    set("mem_total", CellValue::Int(1000));
    set("mem_used", CellValue::Int(500));
    set("load_1", CellValue::Real(0.5));
    set("uptime_secs", CellValue::Int(77));
    Row r;
    r.domain_key = "host";
    r.timestamp = 9;
    r.values = cells;
    // A host blob is not attached to host readings: it stays in the map until it is older than
    // 90,000 ms.
    blob("host", "never", 0);
    ASSERT_TRUE(relay(LiveItem{{r}}));
    const auto& reading = sent.at(0).reading_batch().readings(0);
    EXPECT_EQ(reading.hostname(), "box");
    EXPECT_EQ(reading.cpu_usage(), 12.5);
    // cpu_count is read only as an Int, so a Real cell yields 0.
    EXPECT_EQ(reading.cpu_count(), 0u);
    EXPECT_EQ(reading.mem_total(), 1000u);
    EXPECT_EQ(reading.mem_used(), 500u);
    EXPECT_EQ(reading.load_1(), 0.5);
    EXPECT_EQ(reading.uptime_secs(), 77u);
    // Host readings use the fixed host fields, leave domain empty and carry no extras.
    EXPECT_EQ(reading.domain(), "");
    EXPECT_EQ(reading.extra_size(), 0);
    EXPECT_EQ(state->recent_blobs.lock()->size(), 1u);  // a host blob waits, then expires
    // 90,001 ms is one millisecond past the blob age limit, so the next relay drops the host blob.
    clock.advance(std::chrono::milliseconds(90'001));
    sent.clear();
    ASSERT_TRUE(relay(LiveItem{{r}}));
    EXPECT_TRUE(state->recent_blobs.lock()->empty());
}

TEST(BatchEnds, CutsAtTimestampChanges) {
    struct Case {
        const char* name;
        std::vector<int64_t> ts;
        std::vector<size_t> want;
    };
    // Indices 0..998 hold distinct values, indices 999..1009 all hold 999, and the rest hold their
    // own index.
    std::vector<int64_t> shared(1200);
    for (size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<int64_t>(i < 999 ? i : (i <= 1009 ? 999 : i));
    // A batch holds at most 1000 rows and is cut only where the timestamp changes. A run of one
    // timestamp that crosses row 1000 moves the cut back to where the run starts (999 in the
    // "shared" case), unless the whole batch is a single timestamp, in which case it is cut at
    // 1000.
    std::vector<Case> cases = {
        {"few", {1, 2, 3}, {3}},
        {"exactly 1000", std::vector<int64_t>(1000, 5), {1000}},
        {"1000th to 1010th share one timestamp", shared, {999, 1200}},
        {"all one timestamp", std::vector<int64_t>(1200, 5), {1000, 1200}},
        {"2500 distinct", [] { std::vector<int64_t> v(2500); for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i); return v; }(),
         {1000, 2000, 2500}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(batch_ends(c.ts), c.want) << c.name;
}

TEST_F(RelayFixture, LargeItemsGoOutInSeveralBatchesWithNothingDropped) {
    LiveItem item;
    // This is the same layout as the "shared" case, so the expected cuts are 999 and 1200.
    for (int64_t i = 0; i < 1200; ++i) item.rows.push_back(row(ping, i < 999 ? i : (i <= 1009 ? 999 : i)));
    blob("ping", "map", 0);
    ASSERT_TRUE(relay(item));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].reading_batch().readings_size(), 999);
    // Each batch's cursor is its own last timestamp: 998 for the first batch and 1199 for the
    // second.
    EXPECT_EQ(sent[0].reading_batch().cursor(), 998);
    EXPECT_EQ(sent[1].reading_batch().readings_size(), 201);
    EXPECT_EQ(sent[1].reading_batch().cursor(), 1199);
    // The blob rides once, on the newest ping reading: the last of the second batch.
    const auto& last = sent[1].reading_batch().readings(200);
    EXPECT_EQ(last.extra(last.extra_size() - 1).name(), "map");
    // A ping reading without the blob carries only its two column extras.
    EXPECT_EQ(sent[0].reading_batch().readings(998).extra_size(), 2);
}

TEST_F(RelayFixture, BlobsRideOnTheNewestReadingOfTheirDomainWithinTheirAge) {
    // A blob exactly 90,000 ms old still rides. One 90,001 ms old is removed from the map without
    // being sent.
    blob("ping", "fresh", 90'000);
    blob("ping", "second", 10);
    blob("ping", "stale", 90'001);
    blob("starlink", "waits", 0);
    ASSERT_TRUE(relay(LiveItem{{row(ping, 3), row(ping, 1), row(ping, 2)}}));
    const auto& b = sent.at(0).reading_batch();
    EXPECT_EQ(b.readings(0).extra_size(), 2);
    EXPECT_EQ(b.readings(1).extra_size(), 2);
    const auto& newest = b.readings(2);
    // The newest reading has two column extras followed by the two fresh blobs; the order between
    // the blobs is not fixed, hence the set.
    ASSERT_EQ(newest.extra_size(), 4);
    std::set<std::string> names{newest.extra(2).name(), newest.extra(3).name()};
    EXPECT_EQ(names, (std::set<std::string>{"fresh", "second"}));
    EXPECT_EQ(newest.extra(2).text(), newest.extra(2).name());
    // The starlink blob stays because no starlink reading came to carry it.
    auto left = state->recent_blobs.lock();
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->begin()->first.first, "starlink");
}

TEST_F(RelayFixture, UnconfiguredRowsSendNothingAndLeaveBlobs) {
    blob("ping", "stale", 200'000);
    // With no configured rows, nothing is sent and no blob is pruned, not even one older than the
    // limit.
    ASSERT_TRUE(relay(LiveItem{{row(synthetic("other", 1), 1)}}));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(state->recent_blobs.lock()->size(), 1u);
}

TEST_F(RelayFixture, AFailedSendStopsTheItem) {
    LiveItem item;
    // 2500 distinct timestamps would make three batches, 1000, 1000 and 500. The second send
    // fails, the relay returns false, and the third batch is never tried.
    for (int64_t i = 0; i < 2500; ++i) item.rows.push_back(row(ping, i));
    EXPECT_FALSE(relay(item, 1));
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace qx::collector
