#include "collector/daemon/store_renewal.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/state/damaged_copies.hpp"
#include "collector/state/status_snapshot.hpp"
#include "core/store/summary_store.hpp"
#include "tests/support/damaged_store.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRows = 40;

// A store of two tables with kRows rows each, left as a killed process
// leaves it: the rows in its -wal beside it, with its -shm.
void make_store_with_rows_in_its_log(const stdfs::path& db) {
    auto conn = open_encrypted_store(db, test::kFixtureDekHex);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t1(x); CREATE TABLE t2(x)").ok());
    for (int i = 0; i < kRows; ++i) {
        ASSERT_TRUE(conn->execute("INSERT INTO t1 VALUES (randomblob(200))").ok());
        ASSERT_TRUE(conn->execute("INSERT INTO t2 VALUES (randomblob(200))").ok());
    }
    sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

int64_t rows_in(const stdfs::path& db, const char* table) {
    auto conn = open_encrypted_store_read_only(db, test::kFixtureDekHex);
    if (!conn) return -1;
    auto st = conn->prepare(std::string("SELECT count(*) FROM ") + table);
    if (!st) return -1;
    auto row = st->step();
    if (!row.ok() || !*row) return -1;
    return st->column_int(0);
}

// A connection to a store whose table's first page no longer reads, as a
// failing card leaves it, that has found so at a write.
StoreConnection damaged_connection(const stdfs::path& db) {
    {
        auto conn = open_encrypted_store(db, test::kFixtureDekHex);
        EXPECT_TRUE(conn.ok());
        EXPECT_TRUE(conn->execute_batch("CREATE TABLE t1(x); CREATE TABLE t2(x)").ok());
        for (int i = 0; i < kRows; ++i) EXPECT_TRUE(conn->execute("INSERT INTO t2 VALUES (randomblob(200))").ok());
    }
    test::damage_table_page(db, "t2");
    auto conn = open_encrypted_store(db, test::kFixtureDekHex);
    EXPECT_TRUE(conn.ok());
    auto inserted = conn->execute("INSERT INTO t2 VALUES (randomblob(200))");
    EXPECT_TRUE(conn->damage().has_value()) << (inserted ? "inserted" : inserted.error().compact());
    return std::move(*conn);
}

// A move aside cut short after each of its renames, as a process killed
// between them leaves it, is finished at the next start: the store's log
// and -shm go to join the file that went before them, and every row of the
// log reads in the copy. A move that had not begun or had ended is left.
TEST(StoreRenewal, AMoveCutShortAtEachRenameIsFinished) {
    const struct {
        const char* name;
        int renames_done;
        bool finished;
    } cases[] = {
        {"no rename yet", 0, false},
        {"cut after the file", 1, true},
        {"cut after the -wal", 2, true},
        {"every rename done", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path db = dir / "collector.db";
        make_store_with_rows_in_its_log(db);
        ASSERT_TRUE(stdfs::exists(db.string() + "-wal"));
        // Every rename from the cut on fails, as none comes after a kill.
        int done = 0;
        auto cut = [&](const char* from, const char* to) {
            if (done == c.renames_done) {
                errno = EIO;
                return -1;
            }
            ++done;
            return std::rename(from, to);
        };
        auto moved = move_damaged_store_aside(db, 1'797'413'712'000, cut);
        EXPECT_EQ(moved.ok(), c.renames_done == 3);
        const stdfs::path copy = damaged_store_path(db, 1'797'413'712'000);

        auto finished = finish_unfinished_store_move(db);
        ASSERT_TRUE(finished.ok()) << finished.error().compact();
        ASSERT_EQ(finished->has_value(), c.finished);
        if (c.finished) {
            EXPECT_EQ((*finished)->file, db);
            EXPECT_EQ((*finished)->moved_to, copy);
        }
        if (c.renames_done == 0) {
            EXPECT_EQ(rows_in(db, "t1"), kRows);
            continue;
        }
        EXPECT_FALSE(stdfs::exists(db));
        EXPECT_FALSE(stdfs::exists(db.string() + "-wal"));
        EXPECT_FALSE(stdfs::exists(db.string() + "-shm"));
        EXPECT_TRUE(stdfs::exists(copy.string() + "-wal"));
        EXPECT_EQ(rows_in(copy, "t1"), kRows);
        EXPECT_EQ(rows_in(copy, "t2"), kRows);
    }
}

// A move whose rename of the log fails (the process goes on) puts the
// store's file back beside the log, so that the store reads as it did, and
// nothing is left for a start to finish.
TEST(StoreRenewal, AMoveThatFailsAfterTheFileWentPutsItBack) {
    test::TempDir dir;
    const stdfs::path db = dir / "collector.db";
    make_store_with_rows_in_its_log(db);
    int renames = 0;
    auto failing_log = [&](const char* from, const char* to) {
        if (++renames == 2) {
            errno = EIO;
            return -1;
        }
        return std::rename(from, to);
    };
    auto moved = move_damaged_store_aside(db, 1'797'413'712'000, failing_log);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().compact(),
              "Could not move the damaged store " + db.string() + "-wal aside to " +
                  damaged_store_path(db, 1'797'413'712'000).string() + "-wal: Input/output error (os error 5)");
    EXPECT_FALSE(stdfs::exists(damaged_store_path(db, 1'797'413'712'000)));
    EXPECT_EQ(rows_in(db, "t1"), kRows);
    auto finished = finish_unfinished_store_move(db);
    ASSERT_TRUE(finished.ok());
    EXPECT_FALSE(finished->has_value());
}

// What no move of the daemon's leaves is no move under way, and nothing is
// moved: the store's file there beside a copy without its own (whose log
// someone left when removing it), or an older copy's lone log; and a store
// whose file has gone while its log stayed, beside no copy, or a copy that
// has a log of its own.
TEST(StoreRenewal, OnlyAStoreWhoseFileWentToTheNewestCopyIsAMoveUnderWay) {
    const struct {
        const char* name;
        std::vector<const char*> files;
    } cases[] = {
        {"a copy's log left beside the store", {"collector.db", "collector.db.damaged-20261216T093512Z-wal"}},
        {"an older copy's lone log",
         {"collector.db", "collector.db.damaged-20261216T093512Z-wal", "collector.db.damaged-20261216T101010Z"}},
        {"the store's log alone", {"collector.db-wal"}},
        {"the store's log beside an older copy's lone log",
         {"collector.db-wal", "collector.db.damaged-20261216T093512Z-wal"}},
        {"the store's log beside a copy with its own",
         {"collector.db-wal", "collector.db.damaged-20261216T093512Z", "collector.db.damaged-20261216T093512Z-wal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (const char* f : c.files) test::put_file(dir / f, f);
        const auto before = test::file_stamps(dir.path());
        auto finished = finish_unfinished_store_move(dir / "collector.db");
        ASSERT_TRUE(finished.ok());
        EXPECT_FALSE(finished->has_value());
        EXPECT_EQ(test::file_stamps(dir.path()), before);
    }
}

// The copies beside a store are found by their names, with their -wal and
// -shm counted in, in the order they were moved; nothing else is one.
TEST(StoreRenewal, CopiesAreListedOldestFirst) {
    test::TempDir dir;
    const stdfs::path db = dir / "collector.db";
    test::put_file(db, "store");
    test::put_file(dir / "collector.db-wal", "log");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z-2", "22");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z", "1");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z-wal", "4444");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z-shm", "333");
    test::put_file(dir / "collector.db.damaged-20261215T000000Z-wal", "55555");
    test::put_file(dir / "collector.db.damaged-yesterday", "x");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z.bak", "x");
    test::put_file(dir / "other.db.damaged-20261216T093512Z", "x");
    const auto copies = damaged_copies(db);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].path, dir / "collector.db.damaged-20261215T000000Z");
    EXPECT_EQ(copies[0].bytes, 5u);
    EXPECT_FALSE(copies[0].has_file);
    EXPECT_EQ(copies[0].moved_at_ms, 1'797'292'800'000);
    EXPECT_EQ(copies[1].path, dir / "collector.db.damaged-20261216T093512Z");
    EXPECT_EQ(copies[1].bytes, 8u);
    EXPECT_TRUE(copies[1].has_file);
    EXPECT_EQ(copies[1].moved_at_ms, 1'797'413'712'000);
    EXPECT_EQ(copies[2].path, dir / "collector.db.damaged-20261216T093512Z-2");
    EXPECT_EQ(copies[2].bytes, 2u);
}

// The copies kept: the newest, whatever it takes, then older ones while
// they are at most three and take at most a quarter of the space the file
// system would have free without them.
TEST(StoreRenewal, CopiesBeyondTheBoundAreTheOldest) {
    constexpr uint64_t MB = 1 << 20;
    const struct {
        const char* name;
        std::vector<uint64_t> sizes;  // oldest first
        uint64_t free_bytes;
        size_t beyond;  // how many of the oldest are removed
    } cases[] = {
        {"none", {}, 0, 0},
        {"five small copies on a roomy disk: three kept", {MB, MB, MB, MB, MB}, 1000 * MB, 2},
        {"three that fit in a quarter", {10 * MB, 10 * MB, 10 * MB}, 100 * MB, 0},
        {"a full disk: the newest alone", {10 * MB, 10 * MB, 10 * MB}, 0, 2},
        {"the newest alone is over the share: kept", {100 * MB}, 0, 0},
        {"an older one too large ends the keeping", {MB, 50 * MB, MB}, 100 * MB, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DamagedCopy> copies;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            copies.push_back({stdfs::path("copy") += std::to_string(i), c.sizes[i], static_cast<int64_t>(i), true});
        const auto beyond = copies_beyond_bound(copies, c.free_bytes);
        ASSERT_EQ(beyond.size(), c.beyond);
        for (size_t i = 0; i < beyond.size(); ++i) EXPECT_EQ(beyond[i].path, copies[i].path);
    }
}

// Older copies beyond the bound are removed with their -wal and -shm, each
// said with its name; the others stay.
TEST(StoreRenewal, OlderCopiesAreRemovedNamingEach) {
    test::LogCapture logs;
    test::TempDir dir;
    const stdfs::path db = dir / "collector.db";
    std::vector<stdfs::path> copies;
    for (const char* stamp : {"20261211T000000Z", "20261212T000000Z", "20261213T000000Z", "20261214T000000Z",
                              "20261215T000000Z"}) {
        copies.push_back(dir / (std::string("collector.db.damaged-") + stamp));
        test::put_file(copies.back(), "copy");
        test::put_file(copies.back().string() + "-wal", "log");
        test::put_file(copies.back().string() + "-shm", "index");
    }
    remove_copies_beyond_bound(db);
    for (size_t i = 0; i < copies.size(); ++i)
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(stdfs::exists(copies[i].string() + suffix), i >= 2) << copies[i] << suffix;
    std::vector<std::string> named;
    for (const auto& e : logs.events())
        if (e.field("event") == "collector.store_copy_removed") {
            EXPECT_EQ(e.level, "WARN");
            named.push_back(e.field("path"));
            EXPECT_NE(e.message.find(e.field("path")), std::string::npos) << e.message;
        }
    EXPECT_EQ(named, (std::vector<std::string>{copies[0].string(), copies[1].string()}));
}

// A renewal that moved the damaged store aside but could not start a new
// one (a full disk) leaves the store closed, its uses failing in words of
// their own, and tries again at a later use once kNewStoreRetry has passed:
// the store that starts then is said in one line, and status.json no longer
// says that there is no new store.
TEST(StoreRenewal, ANewStoreThatCouldNotStartIsTriedAgain) {
    test::LogCapture logs;
    test::TempDir dir;
    ManualClock clock;
    CollectorState state;
    state.db_path = dir / "collector.db";
    state.data_dir = dir.path();
    auto link = std::make_shared<LinkStatus>();
    int made = 0;
    auto make_tables = [&](StoreConnection& fresh) -> Status {
        if (++made == 1) return Error("The disk holding the store is full: 0 bytes free");
        return fresh.execute_batch("CREATE TABLE t2(x)");
    };
    *state.store.lock() = damaged_connection(state.db_path);
    state.store.set_renewal(damaged_store_renewal(
        state, link, std::make_shared<const SecretString>(std::string(test::kFixtureDekHex)), make_tables, clock,
        clock));
    { auto store = state.store.lock(); }  // the use that found the damage lets go

    EXPECT_EQ(made, 1);
    {
        auto store = state.store.lock();
        EXPECT_FALSE(store->is_open());
        auto inserted = store->execute("INSERT INTO t2 VALUES (1)");
        ASSERT_FALSE(inserted.ok());
        EXPECT_EQ(inserted.error().compact(), "the store is not open");
    }
    auto notice = read_status_snapshot(dir.path());
    ASSERT_TRUE(notice && notice->store_notice);
    EXPECT_NE(notice->store_notice->find("no new store yet (tried again every 30 s): The disk holding the store "
                                         "is full"),
              std::string::npos)
        << *notice->store_notice;

    clock.advance(kNewStoreRetry - 1s);
    EXPECT_FALSE(state.store.lock()->is_open());
    EXPECT_EQ(made, 1);

    clock.advance(1s);
    const int64_t started_at = clock.now_ms();
    {
        auto store = state.store.lock();
        ASSERT_TRUE(store->is_open());
        EXPECT_TRUE(store->execute("INSERT INTO t2 VALUES (1)").ok());
    }
    EXPECT_EQ(made, 2);
    clock.advance(kNewStoreRetry);
    EXPECT_TRUE(state.store.lock()->is_open());
    EXPECT_EQ(made, 2);

    const auto copies = damaged_copies(state.db_path);
    ASSERT_EQ(copies.size(), 1u);
    notice = read_status_snapshot(dir.path());
    ASSERT_TRUE(notice && notice->store_notice);
    EXPECT_EQ(notice->store_notice->find("no new store"), std::string::npos) << *notice->store_notice;
    EXPECT_TRUE(notice->store_notice->ends_with("; a new store was started at " + format_utc_minute(started_at)))
        << *notice->store_notice;
    EXPECT_NE(notice->store_notice->find("moved aside to " + copies[0].path.string()), std::string::npos);

    size_t errors = 0, renewed = 0;
    for (const auto& e : logs.events()) {
        if (e.level == "ERROR") ++errors;
        if (e.field("event") == "collector.store_renewed") {
            ++renewed;
            EXPECT_EQ(e.field("moved_to"), copies[0].path.string());
        }
        EXPECT_EQ(e.message.find("misuse"), std::string::npos) << e.message;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(renewed, 1u);
}

}  // namespace
}  // namespace qx::collector
