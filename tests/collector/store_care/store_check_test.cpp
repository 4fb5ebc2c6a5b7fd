// The check of the store's pages after repeated failures without a cause of
// their own, on a real store damaged as a failing card damages it.
#include "collector/store_care/store_check.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A store whose free list holds pages, merged and closed.
void make_store_with_free_list(const std::filesystem::path& file) {
    auto conn = open_encrypted_store(file, kKey);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    ASSERT_TRUE(test::fill_free_list(*conn).ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

// A row that takes a page of its own, from the free list when it has one.
Status store_large_row(StoreConnection& conn) {
    return conn.execute_batch("INSERT INTO verdict_events (collector_id, at_ms, verdict) "
                              "VALUES ('c-test', 1, hex(randomblob(3000)))");
}

size_t checked_whole(const test::LogCapture& log) {
    return log
        .with_message("The store was checked after repeated failures and its pages are whole: the failures have "
                      "another cause")
        .size();
}

// A damaged free-list trunk page: the first allocation fails with "SQL
// logic error", every call after it with "out of memory", and SQLite never
// calls it damage. The second such failure has the store checked off the
// lock; the damage found goes to the renewal, once.
TEST(StorePageCheck, RepeatedFailuresOfADamagedFreeListRenewTheStore) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    make_store_with_free_list(file);
    const auto trunk = test::find_free_list_trunk(file, kKey);
    ASSERT_TRUE(trunk) << "no page of the free list found";
    test::damage_store_page(file, *trunk);

    ManualClock clock;
    StoreCell cell;
    Latch renewed;
    std::optional<std::string> cause;
    int renewals = 0;
    {
        auto opened = open_encrypted_store(file, kKey);
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        *cell.lock() = std::move(*opened);
    }
    // As the daemon's renewal does: a new store in the damaged one's place
    // (a connection left closed would be renewed again at the next use, as
    // one whose new store could not be started).
    cell.set_renewal([&](StoreConnection& conn) {
        ++renewals;
        cause = conn.damage()->compact();
        auto fresh = open_encrypted_store(dir / "fresh.db", kKey);
        conn = fresh ? std::move(*fresh) : StoreConnection();
        renewed.raise();
    });
    cell.set_check(store_page_check(cell, clock));

    std::vector<std::string> failures;
    for (uint64_t i = 0; i < kFailuresBeforeCheck; ++i) {
        auto store = cell.lock();
        auto st = store_large_row(*store);
        ASSERT_FALSE(st.ok());
        failures.push_back(st.error().compact());
        EXPECT_FALSE(store->damage());
    }
    EXPECT_EQ(failures.front(), "SQL logic error");
    EXPECT_EQ(failures.back(), "out of memory");
    ASSERT_TRUE(renewed.wait_for(std::stop_token{}, 30s));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->starts_with("database disk image is malformed; its check found: Freelist: size is "))
        << *cause;
    EXPECT_TRUE(cell.lock()->is_open());
    EXPECT_EQ(renewals, 1);
}

// Failures of a whole store (here a table that is not there, which SQLite
// answers as it answers a damaged page) cost one check of its pages, then
// none until kCheckSpacing has passed; none renews it. Fewer failures than
// kFailuresBeforeCheck, and a lock, cost nothing.
TEST(StorePageCheck, AWholeStoreIsCheckedAtMostOnceASpacing) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    test::LogCapture log;
    ManualClock clock;
    StoreCell cell;
    int renewals = 0;
    {
        auto opened = open_encrypted_store(file, kKey);
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        *cell.lock() = std::move(*opened);
    }
    cell.set_renewal([&](StoreConnection&) { ++renewals; });
    cell.set_check(store_page_check(cell, clock));
    const auto fail = [&](uint64_t times) {
        for (uint64_t i = 0; i < times; ++i) EXPECT_FALSE(cell.lock()->execute_batch("SELECT * FROM nowhere").ok());
    };

    fail(kFailuresBeforeCheck - 1);
    {
        // Another connection's write lock: "database is locked" is no
        // sign of damage.
        auto other = open_encrypted_store(file, kKey);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other->execute_batch("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE").ok());
        auto store = cell.lock();
        ASSERT_TRUE(store->execute_batch("PRAGMA busy_timeout = 0").ok());
        auto busy = store->execute_batch("INSERT INTO verdict_events (collector_id, at_ms, verdict) "
                                         "VALUES ('c', 1, 'v')");
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().compact(), "database is locked");
        EXPECT_EQ(store->unexplained_failures(), kFailuresBeforeCheck - 1);
    }
    EXPECT_EQ(checked_whole(log), 0u);

    // A check begins by clearing the count.
    const auto unexplained = [&] { return cell.lock()->unexplained_failures(); };
    fail(1);
    EXPECT_EQ(unexplained(), 0u);
    ASSERT_TRUE(test::eventually([&] { return checked_whole(log) == 1; }, 30s));
    fail(3 * kFailuresBeforeCheck);
    clock.advance(kCheckSpacing - 1ms);
    fail(1);
    EXPECT_EQ(unexplained(), 3 * kFailuresBeforeCheck + 1);
    clock.advance(1ms);
    // The next use after the first check's thread has ended begins one.
    ASSERT_TRUE(test::eventually([&] {
        fail(1);
        return unexplained() == 0;
    }, 30s));
    ASSERT_TRUE(test::eventually([&] { return checked_whole(log) == 2; }, 30s));
    const auto events = log.with_message(
        "The store was checked after repeated failures and its pages are whole: the failures have another cause");
    EXPECT_EQ(events.front().level, "INFO");
    EXPECT_EQ(events.front().field("failures"), std::to_string(kFailuresBeforeCheck));
    EXPECT_EQ(renewals, 0);
    EXPECT_TRUE(cell.lock()->is_open());
}

}  // namespace
}  // namespace qx::collector
