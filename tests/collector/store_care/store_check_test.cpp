// The check of the store's pages after repeated failures without a cause of
// their own, on a real store damaged as a failing card damages it.
#include "collector/store_care/store_check.hpp"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "core/clock.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "collector/store_care/store_confirm.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failing_reads.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A failed read reaches SQLite at once, and the card is taken as steady
// at once after it, for the test's length: these tests are of what comes
// above the store's waiting (core/store/brownout_vfs.hpp).
struct NoWaiting : test::StorePatience {
    NoWaiting() : StorePatience(std::chrono::milliseconds(0), std::chrono::milliseconds(0)) {}
};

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
    NoWaiting no_waiting;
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
    NoWaiting no_waiting;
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

// Damage SQLite says is confirmed at once, whichever use met it (a beat's
// read of a damaged index as a rollup's): a check of failures without a
// cause that found the store whole a moment before does not hold it for
// the spacing.
TEST(StorePageCheck, DamageSaidJustAfterAWholeCheckIsConfirmedAtOnce) {
    NoWaiting no_waiting;
    test::TempDir dir;
    const auto file = dir / "collector.db";
    {
        auto conn = open_encrypted_store(file, kKey);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE marks(x TEXT UNIQUE)").ok());
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(conn->execute_batch("INSERT INTO marks VALUES (hex(randomblob(100)))").ok());
        ASSERT_TRUE(checkpoint_and_close(*conn).ok());
    }
    test::LogCapture log;
    ManualClock clock;
    StoreCell cell;
    const auto reopen = [&] { return open_encrypted_store(file, kKey); };
    {
        auto opened = reopen();
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        *cell.lock() = std::move(*opened);
    }
    Latch renewed;
    std::optional<std::string> cause;
    cell.set_renewal([&](StoreConnection& conn) {
        if (!conn.damage()) return;
        cause = conn.damage()->compact();
        conn = StoreConnection();
        renewed.raise();
    });
    cell.set_check(store_page_check(cell, clock, reopen));

    for (uint64_t i = 0; i < kFailuresBeforeCheck; ++i)
        EXPECT_FALSE(cell.lock()->execute_batch("SELECT * FROM nowhere").ok());
    ASSERT_TRUE(test::eventually([&] { return checked_whole(log) == 1; }, 30s));

    // A moment later, a page of the index no longer reads.
    clock.advance(1s);
    { ASSERT_TRUE(checkpoint_and_close(*cell.lock()).ok()); }
    const auto root = test::store_root_page(file, kKey, "sqlite_autoindex_marks_1");
    ASSERT_TRUE(root);
    test::damage_store_page(file, *root);
    {
        auto opened = reopen();
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        *cell.lock() = std::move(*opened);
    }
    ASSERT_TRUE(test::eventually(
        [&] {
            if (renewed.is_raised()) return true;
            auto read = cell.lock()->execute_batch("SELECT x FROM marks ORDER BY x");
            EXPECT_FALSE(read.ok());
            return false;
        },
        30s));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(cause->starts_with("database disk image is malformed")) << *cause;
    cell.set_check({});
}

// A store of rows that take pages of their own, merged and closed, so that
// reading them reads its file.
void make_store_with_rows(const std::filesystem::path& file) {
    auto conn = open_encrypted_store(file, kKey);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store_large_row(*conn).ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

Result<int64_t> read_rows(StoreConnection& conn) {
    auto st = conn.prepare("SELECT count(*), sum(length(verdict)) FROM verdict_events");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return st->get_int(0);
}

const std::string kPassed =
    "SQLite said the store is damaged (database disk image is malformed), but its check found every page whole: a "
    "read that failed and passed when tried again, as a failing card gives. The store was opened again and stays "
    "in service";

// A read of the store's file that the card fails (EIO) for longer than the
// store waits is an I/O error, never damage, though the connection that
// met it answers "out of memory" from then on: the store is opened again
// in its place, with no check, and stays in service, said once. Only a
// store whose check finds the damage SQLite said is renewed.
TEST(StorePageCheck, DamageSQLiteSaysIsConfirmedBeforeTheStoreIsRenewed) {
    NoWaiting no_waiting;
    struct Case {
        const char* name;
        uint64_t failed_reads;  // of the store's file, from the first read of the use
        bool page_damaged;      // a page of the table read, damaged in the file
        int renewals;
    };
    const Case cases[] = {
        {"one read that failed", 1, false, 0},
        {"three reads in a row that failed (the store's opening again among them)", 3, false, 0},
        {"a page that no longer reads", 0, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "collector.db";
        make_store_with_rows(file);
        if (c.page_damaged) {
            // A page of the rows read, the store opening with it damaged.
            const auto page = test::find_store_page(file, [&] {
                auto reader = open_encrypted_store_read_only(file, kKey, StoreWriters::None);
                return reader.ok() && !read_rows(*reader).ok();
            });
            ASSERT_TRUE(page);
            test::damage_store_page(file, *page);
        }
        test::LogCapture log;
        test::FailingReads reads(file);
        ManualClock clock;
        StoreCell cell;
        Latch renewed;
        int renewals = 0;
        std::optional<std::string> cause;
        {
            auto opened = open_encrypted_store(file, kKey);
            ASSERT_TRUE(opened.ok()) << opened.error().compact();
            *cell.lock() = std::move(*opened);
        }
        cell.set_renewal([&](StoreConnection& conn) {
            ++renewals;
            cause = conn.damage()->compact();
            auto fresh = open_encrypted_store(dir / "fresh.db", kKey);
            conn = fresh ? std::move(*fresh) : StoreConnection();
            renewed.raise();
        });
        cell.set_check(store_page_check(cell, clock, [&] { return open_encrypted_store(file, kKey); }));

        reads.fail_reads(1, c.failed_reads);
        {
            auto store = cell.lock();
            auto first = read_rows(*store);
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(first.error().compact(),
                      c.page_damaged ? "database disk image is malformed" : "disk I/O error");
        }
        if (c.page_damaged) {
            EXPECT_EQ(reads.failed(), c.failed_reads);
            ASSERT_TRUE(renewed.wait_for(std::stop_token{}, 30s));
            ASSERT_TRUE(cause);
            EXPECT_TRUE(cause->starts_with("database disk image is malformed")) << *cause;
        } else {
            const auto reopened = [&] {
                std::vector<test::CapturedEvent> out;
                for (auto& e : log.events())
                    if (e.field("event") == "collector.store_reopened") out.push_back(std::move(e));
                return out;
            };
            // Opened again at a use, once it opens.
            ASSERT_TRUE(test::eventually(
                [&] {
                    { (void)read_rows(*cell.lock()); }
                    return reopened().size() == 1;
                },
                30s))
                << [&] {
                std::string all = "renewals " + std::to_string(renewals) + cause.value_or("") + "\n";
                for (const auto& e : log.events()) {
                    all += e.message + " |";
                    for (const auto& [k, v] : e.fields) all += " " + k + "=" + v;
                    all += "\n";
                }
                return all;
            }();
            EXPECT_EQ(reads.failed(), c.failed_reads);
            const auto said = reopened().front();
            EXPECT_EQ(said.level, "WARN");
            EXPECT_TRUE(said.message.starts_with("The card holding the store failed its calls for longer than "
                                                 "the store waits ("))
                << said.message;
            EXPECT_TRUE(log.with_message(kPassed).empty());
            EXPECT_EQ(checked_whole(log), 0u);
            // The store in service: read and written on the cell's
            // connection, the rows it had all there.
            ASSERT_TRUE(test::eventually(
                [&] {
                    auto store = cell.lock();
                    auto rows = read_rows(*store);
                    return rows.ok() && *rows == 20;
                },
                30s));
            EXPECT_TRUE(store_large_row(*cell.lock()).ok());
        }
        EXPECT_EQ(renewals, c.renewals);
        EXPECT_TRUE(cell.lock()->is_open());
    }
}

// The confirmation on its own, as start-up uses it: a failure that passes
// when its step is tried again is none, and nothing is checked; one that
// fails again is damage only where the check finds it; a failure with a
// cause of its own is returned as it is.
TEST(StoreDamageConfirmation, TheStepTriedAgainAndTheCheckOfPagesDecide) {
    NoWaiting no_waiting;
    test::TempDir dir;
    const auto whole = dir / "whole.db";
    make_store_with_rows(whole);
    const auto damaged = dir / "damaged.db";
    make_store_with_rows(damaged);
    const auto trunk_store = dir / "free.db";
    make_store_with_free_list(trunk_store);
    const auto trunk = test::find_free_list_trunk(trunk_store, kKey);
    ASSERT_TRUE(trunk);
    test::damage_store_page(trunk_store, *trunk);
    const Error malformed("database disk image is malformed", ErrorKind::Other, SQLITE_CORRUPT);
    const Error logic("SQL logic error", ErrorKind::Other, SQLITE_ERROR);
    const Error locked("database is locked", ErrorKind::Other, SQLITE_BUSY);
    struct Case {
        const char* name;
        std::filesystem::path store;
        Error reported;
        Status again;  // what the step tried again gives
        bool checked;
        std::string said;  // the damage's words, their start; "" for none
        std::string error = "";
    };
    const Case cases[] = {
        {"passed when tried again", trunk_store, malformed, Status(), false, ""},
        {"failed again, the pages whole", whole, malformed, Status(malformed), true, ""},
        {"failed again, the free list damaged", trunk_store, logic, Status(logic), true,
         "database disk image is malformed; its check found: Freelist: size is "},
        {"nothing to try again, the free list damaged", trunk_store, malformed, Status(), true,
         "database disk image is malformed; its check found: Freelist: "},
        {"a cause of its own", trunk_store, locked, Status(), false, "", "database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool checked = false;
        const bool nothing_to_try = std::string_view(c.name).starts_with("nothing");
        auto found = confirm_store_damage(
            c.reported, nothing_to_try ? TryAgain() : TryAgain([&] { return c.again; }), [&] {
                checked = true;
                return open_encrypted_store_read_only(c.store, kKey, StoreWriters::None);
            });
        EXPECT_EQ(checked, c.checked);
        if (!c.error.empty()) {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().compact(), c.error);
            continue;
        }
        ASSERT_TRUE(found.ok()) << found.error().compact();
        if (c.said.empty()) {
            EXPECT_FALSE(*found) << (*found)->compact();
        } else {
            ASSERT_TRUE(*found);
            EXPECT_TRUE((*found)->compact().starts_with(c.said)) << (*found)->compact();
        }
    }
}

// The check meets a read the card fails (for longer than the store waits)
// while every page is read: it could not run, and says so as the card's
// I/O error; no damage is found, whether one read failed or every read
// from then on.
TEST(StoreDamageConfirmation, ACheckThatMetAFailedReadCouldNotRun) {
    NoWaiting no_waiting;
    test::TempDir dir;
    const auto file = dir / "collector.db";
    make_store_with_rows(file);
    test::FailingReads reads(file);
    const Error malformed("database disk image is malformed", ErrorKind::Other, SQLITE_CORRUPT);
    struct Case {
        const char* name;
        uint64_t failed_reads;  // from the first check's fourth read on
    };
    const Case cases[] = {
        {"one read failed", 1},
        {"every read failed from then on", UINT64_MAX / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int readers = 0;
        auto found = confirm_store_damage(malformed, {}, [&] {
            auto reader = open_encrypted_store_read_only(file, kKey, StoreWriters::None);
            // The first reader's reads of pages, once it has opened.
            if (++readers == 1) reads.fail_reads(2, c.failed_reads);
            return reader;
        });
        ASSERT_FALSE(found.ok()) << (*found ? (*found)->compact() : "none");
        EXPECT_EQ(found.error().code() & 0xff, SQLITE_IOERR) << found.error().compact();
        EXPECT_FALSE(is_store_damage(found.error())) << found.error().compact();
        EXPECT_EQ(readers, 1);
        reads.fail_reads(UINT64_MAX, 0);
    }
}

// A read of the first page that fails as the store is opened says "file is
// not a database", as a wrong key does: opened again, it opens.
TEST(StoreDamageConfirmation, AFirstPageThatFailedToReadOnceOpensWhenTriedAgain) {
    NoWaiting no_waiting;
    test::TempDir dir;
    const auto file = dir / "collector.db";
    make_store_with_rows(file);
    test::FailingReads reads(file);
    for (uint64_t nth : {1, 2, 3}) {
        SCOPED_TRACE(nth);
        reads.fail_reads(nth, 1);
        auto opened = open_encrypted_store(file, kKey);
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().kind(), ErrorKind::WrongKey) << opened.error().compact();
        std::optional<StoreConnection> store;
        auto found = confirm_store_damage(
            opened.error(),
            [&]() -> Status {
                auto again = open_encrypted_store(file, kKey);
                if (!again) return std::move(again).error();
                store = std::move(*again);
                return {};
            },
            [&] { return open_encrypted_store_read_only(file, kKey, StoreWriters::None); });
        ASSERT_TRUE(found.ok()) << found.error().compact();
        EXPECT_FALSE(*found);
        ASSERT_TRUE(store);
        auto rows = read_rows(*store);
        ASSERT_TRUE(rows.ok()) << rows.error().compact();
        EXPECT_EQ(*rows, 20);
    }
}


// A card failing every read of the store for a while, beneath the store's
// cell with its check as the daemon sets them, the daemon's patience: a
// window shorter than it is waited out beneath SQLite; a longer one is an
// I/O error, after which the store is opened again. Never renewed, no
// committed row lost, and storing again within 15 s of the card answering.
void read_brownout(std::chrono::milliseconds window) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "card");
    std::filesystem::create_directories(dir / "mnt");
    test::FaultFs card(dir / "card", dir / "mnt");
    if (auto why = card.start()) GTEST_SKIP() << *why;
    test::StorePatience patience(kDaemonPatience);
    const auto file = dir / "mnt" / "collector.db";
    make_store_with_rows(file);
    test::LogCapture log;
    StoreCell cell;
    {
        auto opened = open_encrypted_store(file, kKey);
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        // Every use reads the card, as a rollup over a large store does.
        ASSERT_TRUE(opened->execute_batch("PRAGMA cache_size = 0").ok());
        *cell.lock() = std::move(*opened);
    }
    int renewals = 0;
    cell.set_renewal([&](StoreConnection&) { ++renewals; });
    cell.set_check(store_page_check(cell, system_steady_clock(), [&]() -> Result<StoreConnection> {
        auto again = open_encrypted_store(file, kKey);
        if (again) QX_TRY(again->execute_batch("PRAGMA cache_size = 0"));
        return again;
    }));
    int64_t stored = 20;
    card.fail(test::Fault::Read, window);
    while (card.failing()) {
        auto store = cell.lock();
        if (store_large_row(*store).ok()) ++stored;
        (void)read_rows(*store);
    }
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventually(
        [&] {
            auto store = cell.lock();
            if (!store_large_row(*store).ok()) return false;
            ++stored;
            return true;
        },
        15s));
    const auto storing_again = std::chrono::steady_clock::now() - answered;
    auto rows = read_rows(*cell.lock());
    ASSERT_TRUE(rows.ok()) << rows.error().compact();
    EXPECT_EQ(*rows, stored);
    EXPECT_EQ(renewals, 0);
    EXPECT_GT(card.failed(test::Fault::Read), 0u);
    std::cout << fmt::format("[ brownout ] {} ms of reads failed: {} reads failed, {} calls outlasted the "
                             "patience; storing again {} ms after the card answered\n",
                             window.count(), card.failed(test::Fault::Read), io_failures().lasting,
                             std::chrono::duration_cast<std::chrono::milliseconds>(storing_again).count());
}

TEST(StoreReadBrownout, ASecondAndTenSecondsAreWaitedOut) {
    for (auto window : {std::chrono::milliseconds(1s), std::chrono::milliseconds(10s)}) {
        SCOPED_TRACE(window.count());
        read_brownout(window);
    }
}

TEST(StoreReadBrownout, AMinuteOutlastsThePatienceAndTheStoreIsOpenedAgain) { read_brownout(60s); }

}  // namespace
}  // namespace qx::collector
