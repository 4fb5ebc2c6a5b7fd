#include "collector/store_care/store_renewal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "collector/state/status_snapshot.hpp"
#include "core/fs.hpp"
#include "core/store/summary_store.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_pages.hpp"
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
    test::damage_table_page(db, "t2", test::kFixtureDekHex);
    auto conn = open_encrypted_store(db, test::kFixtureDekHex);
    EXPECT_TRUE(conn.ok());
    auto inserted = conn->execute("INSERT INTO t2 VALUES (randomblob(200))");
    EXPECT_TRUE(conn->damage().has_value()) << (inserted ? "inserted" : inserted.error().compact());
    return std::move(*conn);
}

// The copy the first move beside a store with no numbered copies makes.
stdfs::path first_copy(const stdfs::path& db, int64_t at_ms) { return damaged_store_path(db, 1, at_ms); }

constexpr int64_t kMovedAtMs = 1'797'413'712'000;  // 20261216T093512Z
constexpr int64_t kADayMs = 86'400'000;

// A move aside cut short after each of its renames, as a process killed
// between them leaves it (every rename from the cut on fails, putting back
// too), is finished at the next start into its own copy, from the record
// it wrote first: the store's log and -shm join the file that went before
// them, every row of the log reads in the copy, and a copy beside it with
// a later name (a clock set back since it was made) is left as it was. A
// move that had not begun or had ended is left.
TEST(StoreRenewal, AMoveCutShortAtEachRenameIsFinishedIntoItsOwnCopy) {
    const struct {
        const char* name;
        const char* beside;  // another copy's file there before the move
    } besides[] = {
        {"alone", nullptr},
        {"beside a copy named a day later", "collector.db.damaged-20261217T093512Z"},
        {"beside a numbered copy named a day later", "collector.db.damaged-1-20261217T093512Z"},
    };
    for (const auto& b : besides)
        for (int renames_done = 0; renames_done <= 3; ++renames_done) {
            SCOPED_TRACE(std::string(b.name) + ", renames done: " + std::to_string(renames_done));
            test::TempDir dir;
            const stdfs::path db = dir / "collector.db";
            make_store_with_rows_in_its_log(db);
            ASSERT_TRUE(stdfs::exists(db.string() + "-wal"));
            std::string other_before;
            if (b.beside) {
                test::put_file(dir / b.beside, "another store");
                other_before = test::file_stamps(dir.path());
            }
            int done = 0;
            auto cut = [&](const char* from, const char* to) {
                if (done == renames_done) {
                    errno = EIO;
                    return -1;
                }
                ++done;
                return std::rename(from, to);
            };
            auto moved = move_damaged_store_aside(db, kMovedAtMs, cut);
            ASSERT_EQ(moved.ok(), renames_done == 3) << (moved ? "" : moved.error().compact());
            // The next number after a numbered copy beside it.
            const bool numbered = b.beside && std::string(b.beside).find("-1-") != std::string::npos;
            const stdfs::path copy = damaged_store_path(db, numbered ? 2 : 1, kMovedAtMs);
            const bool under_way = renames_done == 1 || renames_done == 2;
            auto asked = store_move_under_way(db);
            ASSERT_TRUE(asked.ok()) << asked.error().compact();
            ASSERT_EQ(asked->has_value(), under_way);

            auto finished = finish_unfinished_store_move(db);
            ASSERT_TRUE(finished.ok()) << finished.error().compact();
            ASSERT_EQ(finished->has_value(), under_way);
            if (under_way) {
                EXPECT_EQ((*finished)->file, db);
                EXPECT_EQ((*finished)->moved_to, copy);
                EXPECT_EQ((*asked)->moved_to, copy);
            }
            EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
            if (b.beside) {
                EXPECT_TRUE(stdfs::exists(dir / b.beside));
                EXPECT_FALSE(stdfs::exists(dir / (std::string(b.beside) + "-wal")));
                EXPECT_FALSE(stdfs::exists(dir / (std::string(b.beside) + "-shm")));
            }
            if (renames_done == 0) {
                EXPECT_EQ(rows_in(db, "t1"), kRows);
                EXPECT_FALSE(stdfs::exists(copy));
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

// A process killed after it recorded a move and before its first rename
// leaves a record of a move that had not begun: the next start removes
// the record and moves nothing.
TEST(StoreRenewal, ARecordOfAMoveNotBegunIsOnlyRemoved) {
    test::TempDir dir;
    const stdfs::path db = dir / "collector.db";
    make_store_with_rows_in_its_log(db);
    ASSERT_TRUE(write_store_move_record({db, first_copy(db, kMovedAtMs)}).ok());
    const auto before = test::file_stamps(dir.path());
    auto asked = store_move_under_way(db);
    ASSERT_TRUE(asked.ok());
    EXPECT_FALSE(asked->has_value());
    EXPECT_EQ(test::file_stamps(dir.path()), before);
    auto finished = finish_unfinished_store_move(db);
    ASSERT_TRUE(finished.ok()) << finished.error().compact();
    EXPECT_FALSE(finished->has_value());
    EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
    EXPECT_EQ(rows_in(db, "t1"), kRows);
    EXPECT_TRUE(damaged_copies(db).empty());
}

// A move whose rename fails (the process goes on) puts every file it
// renamed back at the store's name, the last first, so that the store
// reads as it did, the rows of its log with it, and nothing is left for a
// start to finish. Where one cannot be put back, the rest stay where they
// are and the record says so: the next start finishes the move, the store
// whole in its copy, never apart from its log.
TEST(StoreRenewal, AMoveThatFailsPutsEveryFileBackOrLeavesThemAll) {
    const struct {
        const char* name;
        std::vector<int> failing;  // the calls of rename that fail, from 1
        const char* failed_file;   // the rename the error names
        bool left_for_the_start;
    } cases[] = {
        {"the -wal's rename", {2}, "-wal", false},
        {"the -shm's rename", {3}, "-shm", false},
        {"the -shm's rename, then the file's put back", {3, 5}, "-shm", true},
        {"the -shm's rename, then the -wal's put back", {3, 4}, "-shm", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path db = dir / "collector.db";
        make_store_with_rows_in_its_log(db);
        ASSERT_TRUE(stdfs::exists(db.string() + "-shm"));
        int calls = 0;
        auto failing = [&](const char* from, const char* to) {
            if (std::find(c.failing.begin(), c.failing.end(), ++calls) != c.failing.end()) {
                errno = EIO;
                return -1;
            }
            return std::rename(from, to);
        };
        const stdfs::path copy = first_copy(db, kMovedAtMs);
        auto moved = move_damaged_store_aside(db, kMovedAtMs, failing);
        ASSERT_FALSE(moved.ok());
        const std::string said = "Could not move the damaged store " + db.string() + c.failed_file + " aside to " +
                                 copy.string() + c.failed_file;
        EXPECT_TRUE(moved.error().compact().starts_with(said)) << moved.error().compact();
        EXPECT_TRUE(moved.error().compact().ends_with(": Input/output error (os error 5)"))
            << moved.error().compact();
        EXPECT_EQ(stdfs::exists(store_move_record_path(db)), c.left_for_the_start);
        if (!c.left_for_the_start) {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                EXPECT_TRUE(stdfs::exists(db.string() + suffix)) << suffix;
                EXPECT_FALSE(stdfs::exists(copy.string() + suffix)) << suffix;
            }
            EXPECT_EQ(rows_in(db, "t1"), kRows);
            EXPECT_EQ(rows_in(db, "t2"), kRows);
            auto finished = finish_unfinished_store_move(db);
            ASSERT_TRUE(finished.ok());
            EXPECT_FALSE(finished->has_value());
            continue;
        }
        EXPECT_NE(moved.error().compact().find("could not be put back"), std::string::npos)
            << moved.error().compact();
        auto finished = finish_unfinished_store_move(db);
        ASSERT_TRUE(finished.ok()) << finished.error().compact();
        ASSERT_TRUE(finished->has_value());
        EXPECT_EQ((*finished)->moved_to, copy);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_FALSE(stdfs::exists(db.string() + suffix)) << suffix;
            EXPECT_TRUE(stdfs::exists(copy.string() + suffix)) << suffix;
        }
        EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
        EXPECT_EQ(rows_in(copy, "t1"), kRows);
        EXPECT_EQ(rows_in(copy, "t2"), kRows);
    }
}

// Without a record (a move of an earlier version, which kept none), only a
// layout no other state leaves is a move under way, and nothing is moved
// otherwise: the store's file there beside a copy without its own (whose
// log someone left when removing it), or an older copy's lone log; a store
// whose file has gone while its log stayed, beside no copy, a copy that
// has a log of its own, or two copies either of which could be the one
// (their names' times do not tell which: a clock set back reorders them).
TEST(StoreRenewal, WithoutARecordOnlyAnUnambiguousLayoutIsAMoveUnderWay) {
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
        {"the store's log beside two copies without one",
         {"collector.db-wal", "collector.db.damaged-20261216T093512Z", "collector.db.damaged-20261215T093512Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (const char* f : c.files) test::put_file(dir / f, f);
        const auto before = test::file_stamps(dir.path());
        auto asked = store_move_under_way(dir / "collector.db");
        ASSERT_TRUE(asked.ok());
        EXPECT_FALSE(asked->has_value());
        auto finished = finish_unfinished_store_move(dir / "collector.db");
        ASSERT_TRUE(finished.ok());
        EXPECT_FALSE(finished->has_value());
        EXPECT_EQ(test::file_stamps(dir.path()), before);
    }
}

// A record is outside input: one that names another store, or a name that
// is no copy of this one (a path elsewhere among them), is refused, saying
// what to do, and nothing is moved.
TEST(StoreRenewal, ARecordThatNamesNoCopyOfTheStoreIsRefused) {
    const struct {
        const char* name;
        const char* record;
        const char* said;
    } cases[] = {
        {"not the daemon's", "moved", "is not the daemon's"},
        {"another store", R"({"file":"other.db","moved_to":"other.db.damaged-1-20261216T093512Z"})",
         "names another store, other.db"},
        {"a path elsewhere", R"({"file":"collector.db","moved_to":"../collector.db.damaged-1-20261216T093512Z"})",
         "names no copy of it: ../collector.db.damaged-1-20261216T093512Z"},
        {"no copy's name", R"({"file":"collector.db","moved_to":"dek.key"})", "names no copy of it: dek.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::put_file(dir / "collector.db-wal", "log");
        test::put_file(dir / "dek.key", "key");
        test::put_file(dir / "collector.db-move", c.record);
        const auto before = test::file_stamps(dir.path());
        auto finished = finish_unfinished_store_move(dir / "collector.db");
        ASSERT_FALSE(finished.ok());
        EXPECT_NE(finished.error().compact().find(c.said), std::string::npos) << finished.error().compact();
        // What to do, with the files as they are: the store's log to the
        // copy it belongs to, or its file back beside it.
        EXPECT_NE(finished.error().compact().find("no copy beside it lacks its own"), std::string::npos)
            << finished.error().compact();
        EXPECT_NE(finished.error().compact().find("or put the store's file back at " + (dir / "collector.db").string()),
                  std::string::npos)
            << finished.error().compact();
        EXPECT_FALSE(store_move_under_way(dir / "collector.db").ok());
        EXPECT_EQ(test::file_stamps(dir.path()), before);
    }
}

// A record that describes no move (garbled, cut short, empty, all NUL,
// naming a path outside, the store itself or another store) beside a
// whole store at its name: nothing was moved, so the record is set aside,
// named in a WARN, and the store stays as its files are, its log beside
// it. Beside a store's log whose file has gone, the one copy that lacks a
// log takes it, as without a record.
TEST(StoreRenewal, ARecordThatDescribesNoMoveIsSetAside) {
    const std::string copy_name = "collector.db.damaged-1-20261216T093512Z";
    const struct {
        const char* name;
        std::string record;
        const char* why;
    } records[] = {
        {"garbled", "{\"file\": \"collector.db\", \"moved_to\"", "is not the daemon's"},
        {"cut short", R"({"file":"collector.db","moved_to":"collector.db.dam)", "is not the daemon's"},
        {"empty", "", "is not the daemon's"},
        {"all NUL", std::string(64, '\0'), "is not the daemon's"},
        {"a path outside", R"({"file":"collector.db","moved_to":"../../outside.db"})",
         "names no copy of it: ../../outside.db"},
        {"the store itself", R"({"file":"collector.db","moved_to":"collector.db"})",
         "names no copy of it: collector.db"},
        {"another store", R"({"file":"other.db","moved_to":"other.db.damaged-1-20261216T093512Z"})",
         "names another store, other.db"},
    };
    for (const bool store_there : {true, false}) {
        for (const auto& c : records) {
            SCOPED_TRACE(std::string(c.name) + (store_there ? ", beside the store" : ", beside its log alone"));
            test::LogCapture logs;
            test::TempDir dir;
            const stdfs::path db = dir / "collector.db";
            make_store_with_rows_in_its_log(db);
            const stdfs::path copy = dir / copy_name;
            if (!store_there) stdfs::rename(db, copy);
            test::put_file(store_move_record_path(db), c.record);
            auto finished = finish_unfinished_store_move(db);
            ASSERT_TRUE(finished.ok()) << finished.error().compact();
            EXPECT_EQ(finished->has_value(), !store_there);
            EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
            const stdfs::path aside = store_move_record_path(db).string() + ".set-aside";
            EXPECT_EQ(*fs::read_bounded_file(aside, 1 << 10), c.record);
            const stdfs::path holds = store_there ? db : copy;
            EXPECT_TRUE(stdfs::exists(holds.string() + "-wal"));
            EXPECT_EQ(rows_in(holds, "t1"), kRows);
            EXPECT_EQ(rows_in(holds, "t2"), kRows);
            if (store_there) EXPECT_TRUE(damaged_copies(db).empty());
            size_t said = 0;
            for (const auto& e : logs.events()) {
                if (e.field("event") != "collector.store_move_record_set_aside") continue;
                ++said;
                EXPECT_EQ(e.level, "WARN");
                EXPECT_EQ(e.field("path"), store_move_record_path(db).string());
                EXPECT_NE(e.message.find(store_move_record_path(db).string() + " " + c.why), std::string::npos)
                    << e.message;
                EXPECT_NE(e.message.find(aside.string()), std::string::npos) << e.message;
            }
            EXPECT_EQ(said, 1u);
            // Set aside once: the next finds nothing to do.
            auto again = finish_unfinished_store_move(db);
            ASSERT_TRUE(again.ok());
            EXPECT_FALSE(again->has_value());
        }
    }
}

// The copies beside a store are found by their names, with their -wal and
// -shm counted in, in the order they were moved: by their numbers, those
// of earlier versions without one first, by their times; nothing else is
// one.
TEST(StoreRenewal, CopiesAreListedInTheOrderOfTheirMoves) {
    test::TempDir dir;
    const stdfs::path db = dir / "collector.db";
    test::put_file(db, "store");
    test::put_file(dir / "collector.db-wal", "log");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z-2", "22");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z", "1");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z-wal", "4444");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z-shm", "333");
    test::put_file(dir / "collector.db.damaged-20261215T000000Z-wal", "55555");
    test::put_file(dir / "collector.db.damaged-10-20251201T000000Z", "666666");
    test::put_file(dir / "collector.db.damaged-2-20261201T000000Z", "7777777");
    test::put_file(dir / "collector.db.damaged-2-20261201T000000Z-wal", "8");
    test::put_file(dir / "collector.db.damaged-9-20270101T000000Z-shm", "99");
    test::put_file(dir / "collector.db.damaged-yesterday", "x");
    test::put_file(dir / "collector.db.damaged-20261216T093512Z.bak", "x");
    test::put_file(dir / "collector.db.damaged-03-20261216T093512Z", "x");
    test::put_file(dir / "collector.db.damaged-3-20261216T093512Z-2", "x");
    test::put_file(dir / "collector.db.damaged-3-", "x");
    // Stamps that only a reader skipping white space or taking signs would
    // read: not names the daemon writes, so not its copies.
    test::put_file(dir / "collector.db.damaged-1-2026\n1\n1T\n1\n1\n1Z", "x");
    test::put_file(dir / "collector.db.damaged-1-2026 1 1T 1 1 1Z", "x");
    test::put_file(dir / "collector.db.damaged-4-+2026121T093512Z", "x");
    test::put_file(dir / "collector.db.damaged-20261316T093512Z", "x");
    test::put_file(dir / "collector.db.damaged-5-20261216t093512Z", "x");
    test::put_file(dir / "collector.db-move", "x");
    test::put_file(dir / "other.db.damaged-20261216T093512Z", "x");
    test::put_file(dir / "other.db.damaged-1-20261216T093512Z", "x");
    const auto copies = damaged_copies(db);
    const struct {
        const char* name;
        uint64_t bytes;
        bool has_file;
        int64_t moved_at_ms;
        uint64_t number;
    } expected[] = {
        {"collector.db.damaged-20261215T000000Z", 5, false, 1'797'292'800'000, 0},
        {"collector.db.damaged-20261216T093512Z", 8, true, 1'797'413'712'000, 0},
        {"collector.db.damaged-20261216T093512Z-2", 2, true, 1'797'413'712'000, 0},
        {"collector.db.damaged-2-20261201T000000Z", 8, true, 1'796'083'200'000, 2},
        {"collector.db.damaged-9-20270101T000000Z", 2, false, 1'798'761'600'000, 9},
        {"collector.db.damaged-10-20251201T000000Z", 6, true, 1'764'547'200'000, 10},
    };
    ASSERT_EQ(copies.size(), std::size(expected));
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(copies[i].path, dir / expected[i].name);
        EXPECT_EQ(copies[i].bytes, expected[i].bytes);
        EXPECT_EQ(copies[i].has_file, expected[i].has_file);
        EXPECT_EQ(copies[i].moved_at_ms, expected[i].moved_at_ms);
        EXPECT_EQ(copies[i].number, expected[i].number);
    }
    EXPECT_EQ(next_copy_number(copies), 11u);
}

// Two renewals with the clock set back a day between them (a board
// without a real-time clock, at boot): the copy moved last is the newest,
// named with the next number, and kept by the bound whatever its time
// says; the earlier one goes when only one fits.
TEST(StoreRenewal, TheCopyMovedLastIsKeptWithTheClockSetBack) {
    test::LogCapture logs;
    test::TempDir dir;
    const stdfs::path db = dir / "collector.db";
    std::vector<stdfs::path> moved;
    for (int64_t at : {kMovedAtMs, kMovedAtMs - kADayMs}) {
        make_store_with_rows_in_its_log(db);
        auto m = move_damaged_store_aside(db, at);
        ASSERT_TRUE(m.ok()) << m.error().compact();
        moved.push_back(m->moved_to);
    }
    EXPECT_EQ(moved[1], damaged_store_path(db, 2, kMovedAtMs - kADayMs));
    const auto copies = damaged_copies(db);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies.back().path, moved[1]);
    // No space free: the newest alone fits in a quarter of the copies' bytes.
    remove_copies_beyond_bound(db, std::nullopt, 0);
    EXPECT_FALSE(stdfs::exists(moved[0]));
    EXPECT_TRUE(stdfs::exists(moved[1]));
    EXPECT_EQ(rows_in(moved[1], "t1"), kRows);
}

// The copies kept: as many as take at most a quarter of the space the file
// system would have free without them; when one must go, the one that
// holds least (of two alike, the earlier), the newest no less than any
// other, so that the copy holding the most history goes last, and only
// while the copies still take more than half that space; a copy in use (a
// carry's) never.
TEST(StoreRenewal, CopiesBeyondTheBoundAreThoseThatHoldLeast) {
    constexpr uint64_t MB = 1 << 20;
    constexpr uint64_t KB = 1 << 10;
    const struct {
        const char* name;
        std::vector<uint64_t> sizes;  // in the order of their moves
        uint64_t free_bytes;
        std::optional<size_t> in_use;
        std::vector<size_t> beyond;  // in the order they go
    } cases[] = {
        {"none", {}, 0, std::nullopt, {}},
        {"five small copies on a roomy disk: all kept", {MB, MB, MB, MB, MB}, 1000 * MB, std::nullopt, {}},
        {"the history and small ones on a tight disk: the small ones go, the least first",
         {100 * MB, MB, 2 * MB, MB},
         300 * MB,
         std::nullopt,
         {1, 3, 2}},
        {"a history of 15 MB, four small copies after it, 24 MB free: the history stays",
         {15770 * KB, 424 * KB, 424 * KB, 424 * KB, 424 * KB},
         24 * MB,
         std::nullopt,
         {1, 2, 3, 4}},
        {"the same with the newest in use: it stays too",
         {15770 * KB, 424 * KB, 424 * KB, 424 * KB, 424 * KB},
         24 * MB,
         4,
         {1, 2, 3}},
        {"the newest holding least goes first", {5 * MB, 5 * MB, MB}, 0, std::nullopt, {2, 0}},
        {"a full disk: the small ones, then the history", {100 * MB, MB, MB}, 0, std::nullopt, {1, 2, 0}},
        {"a full disk, the newest in use: the history goes, the newest stays", {100 * MB, MB, MB}, 0, 2, {1, 0}},
        {"a full disk and the history in use: it stays", {100 * MB, MB, MB}, 0, 0, {1, 2}},
        {"the history alone within half the space: kept", {100 * MB}, 100 * MB, std::nullopt, {}},
        {"the history alone on a full disk: it goes", {100 * MB}, 0, std::nullopt, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DamagedCopy> copies;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            copies.push_back(
                {stdfs::path("copy") += std::to_string(i), c.sizes[i], static_cast<int64_t>(i), true, i + 1});
        std::vector<stdfs::path> beyond, expected;
        const stdfs::path in_use = c.in_use ? copies[*c.in_use].path : stdfs::path();
        for (const DamagedCopy& b : copies_beyond_bound(copies, c.free_bytes, in_use)) beyond.push_back(b.path);
        for (size_t i : c.beyond) expected.push_back(copies[i].path);
        EXPECT_EQ(beyond, expected);
    }
}

// The copies beyond the bound are removed with their -wal and -shm, each
// said in a WARN with its name and words true of it: the small ones as
// those that hold least, with the history named as kept while it is; the
// history, when the space forces it out, as what it held. The store about
// to be moved is counted, never removed.
TEST(StoreRenewal, CopiesBeyondTheBoundAreRemovedNamingEach) {
    const char* const history = "collector.db.damaged-20261211T000000Z";
    const struct {
        const char* name;
        size_t bytes;
    } made[] = {
        {history, 4000},
        {"collector.db.damaged-1-20261212T000000Z", 20},
        {"collector.db.damaged-2-20261213T000000Z", 10},
        {"collector.db.damaged-3-20261214T000000Z", 30},
        {"collector.db.damaged-4-20261215T000000Z", 10},  // the newest
    };
    constexpr uint64_t kLogs = 8;  // each copy's -wal and -shm
    const uint64_t all = 4000 + 20 + 10 + 30 + 10 + 5 * kLogs;
    const struct {
        const char* name;
        std::optional<uint64_t> moving_bytes;
        uint64_t free_bytes;
        std::vector<size_t> removed;  // in the order they go
        bool history_kept;
    } cases[] = {
        // Room for the history and one small copy: the others go, the least first.
        {"room for the history", std::nullopt, 4 * (4000 + kLogs + 30 + kLogs) - all, {2, 4, 1}, true},
        // The store about to be moved, as small as the small copies, is counted and stays.
        {"before a move", 10, 4 * (4000 + kLogs + 10) - all - 10, {2, 4, 1, 3}, true},
        {"a full disk", std::nullopt, 0, {2, 4, 1, 3, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        test::TempDir dir;
        const stdfs::path db = dir / "collector.db";
        for (const auto& m : made) {
            test::put_file(dir / m.name, std::string(m.bytes, 'x'));
            test::put_file(dir / (std::string(m.name) + "-wal"), "log");
            test::put_file(dir / (std::string(m.name) + "-shm"), "index");
        }
        if (c.moving_bytes) test::put_file(db, std::string(*c.moving_bytes, 'x'));
        remove_copies_beyond_bound(db, c.moving_bytes, c.free_bytes);
        std::vector<std::string> expected;
        for (size_t i : c.removed) expected.push_back((dir / made[i].name).string());
        for (const auto& m : made)
            for (const char* suffix : {"", "-wal", "-shm"})
                EXPECT_EQ(stdfs::exists(dir / (std::string(m.name) + suffix)),
                          std::find(expected.begin(), expected.end(), (dir / m.name).string()) == expected.end())
                    << m.name << suffix;
        if (c.moving_bytes) EXPECT_TRUE(stdfs::exists(db));
        std::vector<std::string> named;
        for (const auto& e : logs.events()) {
            if (e.field("event") != "collector.store_copy_removed") continue;
            EXPECT_EQ(e.level, "WARN");
            named.push_back(e.field("path"));
            EXPECT_NE(e.message.find(e.field("path") + " (" + e.field("bytes") + " bytes"), std::string::npos)
                << e.message;
            EXPECT_EQ(e.message.find("the one that held least"), std::string::npos) << e.message;
            const bool is_history = e.field("path") == (dir / history).string();
            EXPECT_EQ(e.message.find("held the most of the site's history") != std::string::npos, is_history)
                << e.message;
            const std::string kept =
                "the one holding the most history, " + (dir / history).string() + " (4008 bytes), is kept";
            EXPECT_EQ(e.message.find(kept) != std::string::npos, !is_history && c.history_kept) << e.message;
        }
        EXPECT_EQ(named, expected);
    }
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
    StoreContext state;
    state.db_path = dir / "collector.db";
    // status.json written at once, as the daemon writes it.
    LinkStatus link;
    const StatusWrite write_status = [&] {
        write_status_snapshot(link, state.store_notice, dir.path(), 0, 0, clock.now_ms());
    };
    int made = 0;
    auto make_tables = [&](StoreConnection& fresh) -> Status {
        if (++made == 1) return Error("The disk holding the store is full: 0 bytes free");
        return fresh.execute_batch("CREATE TABLE t2(x)");
    };
    *state.store.lock() = damaged_connection(state.db_path);
    state.store.set_renewal(damaged_store_renewal(
        state, write_status, std::make_shared<const SecretString>(std::string(test::kFixtureDekHex)), make_tables, clock,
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

// A renewal whose move aside fails (a rename the card refuses) leaves the
// damaged store closed, not open over its damage, every use failing as a
// store not open, and every file at the store's name; the move is tried
// again at a later use once kNewStoreRetry has passed, and the new store
// then starts, the copy holding every file of the damaged one.
TEST(StoreRenewal, AMoveThatFailedIsTriedAgain) {
    test::LogCapture logs;
    test::TempDir dir;
    ManualClock clock;
    StoreContext state;
    state.db_path = dir / "collector.db";
    // status.json written at once, as the daemon writes it.
    LinkStatus link;
    const StatusWrite write_status = [&] {
        write_status_snapshot(link, state.store_notice, dir.path(), 0, 0, clock.now_ms());
    };
    bool refusing = true;
    int renames = 0;
    auto rename = [&](const char* from, const char* to) {
        ++renames;
        if (refusing) {
            errno = EIO;
            return -1;
        }
        return std::rename(from, to);
    };
    auto make_tables = [](StoreConnection& fresh) -> Status { return fresh.execute_batch("CREATE TABLE t2(x)"); };
    *state.store.lock() = damaged_connection(state.db_path);
    state.store.set_renewal(damaged_store_renewal(
        state, write_status, std::make_shared<const SecretString>(std::string(test::kFixtureDekHex)), make_tables, clock,
        clock, rename));
    { auto store = state.store.lock(); }  // the use that found the damage lets go

    EXPECT_EQ(renames, 1);
    {
        auto store = state.store.lock();
        EXPECT_FALSE(store->is_open());
        auto inserted = store->execute("INSERT INTO t2 VALUES (1)");
        ASSERT_FALSE(inserted.ok());
        EXPECT_EQ(inserted.error().compact(), "the store is not open");
    }
    EXPECT_TRUE(stdfs::exists(state.db_path));
    EXPECT_TRUE(damaged_copies(state.db_path).empty());
    EXPECT_FALSE(stdfs::exists(store_move_record_path(state.db_path)));
    auto notice = read_status_snapshot(dir.path());
    ASSERT_TRUE(notice && notice->store_notice);
    EXPECT_NE(notice->store_notice->find("could not be moved aside (tried again every 30 s): Could not move the "
                                         "damaged store"),
              std::string::npos)
        << *notice->store_notice;

    clock.advance(kNewStoreRetry - 1s);
    EXPECT_FALSE(state.store.lock()->is_open());
    EXPECT_EQ(renames, 1);

    refusing = false;
    clock.advance(1s);
    {
        auto store = state.store.lock();
        ASSERT_TRUE(store->is_open());
        EXPECT_TRUE(store->execute("INSERT INTO t2 VALUES (1)").ok());
    }
    const auto copies = damaged_copies(state.db_path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].has_file);
    EXPECT_EQ(rows_in(copies[0].path, "t1"), 0);
    notice = read_status_snapshot(dir.path());
    ASSERT_TRUE(notice && notice->store_notice);
    EXPECT_NE(notice->store_notice->find("moved aside to " + copies[0].path.string()), std::string::npos)
        << *notice->store_notice;
    EXPECT_NE(notice->store_notice->find("a new store was started at"), std::string::npos) << *notice->store_notice;

    size_t errors = 0, renewed = 0;
    for (const auto& e : logs.events()) {
        if (e.level == "ERROR") ++errors;
        if (e.field("event") == "collector.store_renewed") ++renewed;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(renewed, 1u);
}


// A move tried again is confirmed again first: a store said damaged whose
// move failed (a rename the card refused while it browned out) and whose
// pages all read once the card answers goes back into service at the next
// try, every row there, and is never moved aside.
TEST(StoreRenewal, AMoveTriedAgainIsConfirmedAgainFirst) {
    test::LogCapture logs;
    test::TempDir dir;
    ManualClock clock;
    StoreContext state;
    state.db_path = dir / "collector.db";
    // status.json written at once, as the daemon writes it.
    LinkStatus link;
    const StatusWrite write_status = [&] {
        write_status_snapshot(link, state.store_notice, dir.path(), 0, 0, clock.now_ms());
    };
    int renames = 0;
    auto rename = [&](const char*, const char*) {
        ++renames;
        errno = EIO;
        return -1;
    };
    {
        auto whole = open_encrypted_store(state.db_path, test::kFixtureDekHex);
        ASSERT_TRUE(whole.ok());
        ASSERT_TRUE(whole->execute_batch("CREATE TABLE t1(x); CREATE TABLE t2(x)").ok());
        for (int i = 0; i < kRows; ++i) ASSERT_TRUE(whole->execute("INSERT INTO t2 VALUES (randomblob(200))").ok());
        // Said damaged by a confirmation the card misled.
        whole->note_damage_found(Error("database disk image is malformed", ErrorKind::Other, SQLITE_CORRUPT));
        *state.store.lock() = std::move(*whole);
    }
    auto make_tables = [](StoreConnection& fresh) -> Status {
        return fresh.execute_batch("CREATE TABLE IF NOT EXISTS t2(x)");
    };
    state.store.set_renewal(damaged_store_renewal(
        state, write_status, std::make_shared<const SecretString>(std::string(test::kFixtureDekHex)), make_tables, clock,
        clock, rename));
    { auto store = state.store.lock(); }  // the use that found the damage lets go
    EXPECT_EQ(renames, 1);
    EXPECT_FALSE(state.store.lock()->is_open());

    clock.advance(kNewStoreRetry);
    {
        auto store = state.store.lock();
        ASSERT_TRUE(store->is_open());
        EXPECT_FALSE(store->damage().has_value());
        EXPECT_TRUE(store->execute("INSERT INTO t2 VALUES (1)").ok());
    }
    EXPECT_EQ(renames, 1);
    EXPECT_TRUE(damaged_copies(state.db_path).empty());
    EXPECT_EQ(rows_in(state.db_path, "t2"), kRows + 1);
    size_t kept = 0;
    for (const auto& e : logs.events())
        if (e.field("event") == "collector.store_checked" && e.level == "WARN") ++kept;
    EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace qx::collector
