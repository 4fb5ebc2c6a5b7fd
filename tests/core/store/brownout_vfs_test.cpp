#include "core/store/brownout_vfs.hpp"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A store on the tests' failing file system.
class BrownoutStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::start_card(dir_.path(), fs_)) GTEST_SKIP() << *why;
    }

    stdfs::path db() const { return dir_ / "mnt" / "collector.db"; }

    static Status add_row(StoreConnection& store, int64_t x) {
        return store.execute_batch(fmt::format("INSERT INTO t (x) VALUES ({})", x));
    }
    static int64_t rows(StoreConnection& store, std::string_view table = "t") {
        auto st = store.prepare_uncached(fmt::format("SELECT count(*) FROM {}", table));
        EXPECT_TRUE(st.ok()) << st.error().compact();
        if (!st) return -1;
        auto more = st->step();
        EXPECT_TRUE(more.ok() && *more) << (more.ok() ? "" : more.error().compact());
        return more.ok() && *more ? st->column_int(0) : -1;
    }

    test::TempDir dir_;
    std::unique_ptr<test::FaultFs> fs_;
};

// A file on the failing card keeps its identity through a window of failed
// lookups, as on the card's own file system: its inode number is the
// backing file's, before, during (where a call gets through) and after,
// never one handed out anew, which the store's identity stamp would take
// for another file.
TEST_F(BrownoutStore, AFileKeepsItsInodeThroughFailedLookups) {
    test::put_file(dir_ / "card" / "collector.db", "x");
    struct stat backing {}, before {}, after {};
    ASSERT_EQ(::stat((dir_ / "card" / "collector.db").c_str(), &backing), 0);
    ASSERT_EQ(::stat(db().c_str(), &before), 0);
    EXPECT_EQ(before.st_ino, backing.st_ino);
    fs_->fail(test::Fault::All, 60s);
    struct stat during {};
    for (int i = 0; i < 5; ++i) EXPECT_NE(::stat(db().c_str(), &during), 0);
    EXPECT_EQ(errno, EIO);
    fs_->heal();
    ASSERT_EQ(::stat(db().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
}

// A card that fails reads, writes, syncs or everything for a second: the
// store's calls wait it out beneath SQLite and succeed, every committed
// row there, the failures counted. A sync alone is not waited out: one
// that failed may have lost what it was to make last, so the commit fails
// at once, and the next one, once the card answers, stands.
TEST_F(BrownoutStore, ABriefFailureOfEachKindIsWaitedOut) {
    struct Case {
        const char* name;
        test::Fault fault;
        bool waited_out;
    };
    const Case cases[] = {{"reads", test::Fault::Read, true},
                          {"writes", test::Fault::Write, true},
                          // The first call fails and waits, the commit's sync comes after.
                          {"every operation", test::Fault::All, true},
                          // Last: the failure that reached SQLite stays in the run's counts.
                          {"syncs", test::Fault::Sync, false}};
    test::StorePatience patience(5s, 200ms);
    int64_t committed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = open_encrypted_store(db(), kKey);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        ASSERT_TRUE(store->execute_batch("CREATE TABLE IF NOT EXISTS t (x INTEGER)").ok());
        // The full synchronous mode, so that each commit syncs.
        ASSERT_TRUE(store->execute_batch("PRAGMA synchronous = FULL").ok());
        ASSERT_TRUE(add_row(*store, ++committed).ok());
        // The pages read again from the card, not from SQLite's cache.
        ASSERT_TRUE(store->execute_batch("PRAGMA cache_size = 0; PRAGMA shrink_memory").ok());
        const uint64_t failed_before = io_failure_count();
        fs_->fail(c.fault, 1s);
        const auto began = std::chrono::steady_clock::now();
        auto added = add_row(*store, ++committed);
        if (!c.waited_out) {
            ASSERT_FALSE(added.ok()) << "a commit stood on a sync the card failed";
            EXPECT_EQ(added.error().code(), SQLITE_IOERR_FSYNC) << added.error().compact();
            EXPECT_FALSE(is_store_damage(added.error())) << added.error().compact();
            EXPECT_EQ(rows(*store), committed - 1);
            fs_->heal();
            added = add_row(*store, committed);
        }
        EXPECT_TRUE(added.ok()) << added.error().compact();
        EXPECT_EQ(rows(*store), committed);
        EXPECT_GT(fs_->failed(c.fault), 0u);
        EXPECT_GT(io_failure_count(), failed_before);
        // It waited for the card, no longer than the window and a pause.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s + kLongestIoPause + 1s);
        const IoFailures run = io_failures();
        EXPECT_GT(run.failed, 0u);
        EXPECT_EQ(run.lasting, c.waited_out ? 0u : 1u);
        EXPECT_GT(run.since_ms, 0);
        ASSERT_TRUE(checkpoint_and_close(*store).ok());
        fs_->heal();
    }
    auto again = open_encrypted_store(db(), kKey);
    ASSERT_TRUE(again.ok()) << again.error().compact();
    EXPECT_EQ(rows(*again), committed);
}

// A read the card fails for longer than the patience reaches SQLite as an
// I/O error, never as damage, and a check of the pages meanwhile finds
// nothing: it could not run. Once the card answers, the store opened
// again reads whole.
TEST_F(BrownoutStore, AReadFailureThatOutlastsThePatienceIsAnIoErrorNotDamage) {
    test::StorePatience patience(300ms, 200ms);
    {
        auto store = open_encrypted_store(db(), kKey);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        ASSERT_TRUE(store->execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t (x) VALUES (1), (2)").ok());
        ASSERT_TRUE(checkpoint_and_close(*store).ok());
    }
    auto store = open_encrypted_store(db(), kKey);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    auto reader = store->open_reader();
    ASSERT_TRUE(reader.ok()) << reader.error().compact();
    ASSERT_TRUE(reader->execute_batch("PRAGMA cache_size = 0").ok());
    fs_->fail(test::Fault::Read, 10s);
    auto st = reader->prepare_uncached("SELECT count(*) FROM t");
    Result<bool> read = st ? st->step() : Result<bool>(st.error());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code() & 0xff, SQLITE_IOERR) << read.error().compact();
    EXPECT_FALSE(is_store_damage(read.error())) << read.error().compact();
    EXPECT_FALSE(reader->damage().has_value());
    EXPECT_GE(io_failures().lasting, 1u);
    EXPECT_GT(io_failures().reads_failed, 0u);
    st = Result<Statement>(Error("done"));

    auto checked = check_store_pages(*reader);
    EXPECT_FALSE(checked.ok() && checked->has_value())
        << "a check on a failing card found damage: " << (*checked)->compact();
    // The connection that met it answers nothing more (SQLCipher decrypts
    // the page the failed read left): it is opened again once the card
    // answers, and reads whole.
    EXPECT_TRUE(reader->card_failed());
    fs_->heal();
    reader = store->open_reader();
    ASSERT_TRUE(reader.ok()) << reader.error().compact();
    EXPECT_EQ(rows(*reader), 2);
    auto whole = check_store_pages(*reader);
    ASSERT_TRUE(whole.ok()) << whole.error().compact();
    EXPECT_FALSE(whole->has_value());
}

// A thread that names its stop (IoWaitStop) waits for the card only until
// it is stopped: its write then fails as one that outlasted the patience,
// long before the patience is spent, and the store takes rows again once
// the card answers.
TEST_F(BrownoutStore, AStoppedThreadGivesUpWaitingForTheCard) {
    test::StorePatience patience(10min);
    auto store = open_encrypted_store(db(), kKey);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    ASSERT_TRUE(store->execute_batch("CREATE TABLE t (x INTEGER)").ok());
    fs_->fail(test::Fault::Write, 10min);
    std::atomic<bool> done{false};
    Status written;
    std::jthread writer([&](std::stop_token stop) {
        const IoWaitStop io_stop(stop);
        written = add_row(*store, 1);
        done = true;
    });
    ASSERT_TRUE(test::eventually([&] { return fs_->failed(test::Fault::Write) > 0; }));
    writer.request_stop();
    EXPECT_TRUE(test::eventually([&] { return done.load(); }));
    fs_->heal();
    writer.join();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code() & 0xff, SQLITE_IOERR) << written.error().compact();
    EXPECT_GE(io_failures().lasting, 1u);
    EXPECT_TRUE(add_row(*store, 2).ok());
    EXPECT_EQ(rows(*store), 1);
}

// The same card, set to lose what a failed sync did not make last (as a
// kernel whose writeback failed marks the pages clean): a sync of the
// store's file that fails during a checkpoint fails the checkpoint, the log
// keeps its frames, and the row committed before is there once the card
// answers, whatever the card dropped meanwhile.
class FailedSync : public BrownoutStore {
protected:
    void SetUp() override {
        BrownoutStore::SetUp();
        if (IsSkipped()) return;
        fs_->lose_failed_syncs();
    }
};

// Each way a checkpoint runs: as the store closes, asked for (truncating
// the log), and SQLite's own after a commit. The sync of the store's file
// fails once; the card answers again as soon as it has.
TEST_F(FailedSync, ARowCommittedBeforeACheckpointWhoseSyncFailedIsKept) {
    struct Case {
        const char* name;
        const char* file;
        std::function<Status(StoreConnection&)> checkpoint;
        bool fails;  // whether the checkpoint's caller hears of it
    };
    const Case cases[] = {
        {"closing", "closing.db", [](StoreConnection& s) { return checkpoint_and_close(s); }, true},
        {"asked", "asked.db", [](StoreConnection& s) { return s.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }, true},
        // The commit stands; SQLite's checkpoint after it fails unheard.
        {"after a commit", "committed.db",
         [](StoreConnection& s) { return s.execute_batch("PRAGMA wal_autocheckpoint = 1; INSERT INTO u VALUES (1)"); },
         false},
    };
    // Longer than any wait here: a sync tried again would succeed.
    test::StorePatience patience(30s, 200ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.file;
        const stdfs::path db = fs_->mount_point() / file;
        {
            auto store = open_encrypted_store(db, kKey);
            ASSERT_TRUE(store.ok()) << store.error().compact();
            ASSERT_TRUE(store->execute_batch("CREATE TABLE t (x INTEGER); CREATE TABLE u (x INTEGER);"
                                             "INSERT INTO t VALUES (1), (2)")
                            .ok());
            ASSERT_TRUE(checkpoint_and_close(*store).ok());
        }
        auto store = open_encrypted_store(db, kKey);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        ASSERT_TRUE(store->execute_batch("PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (3)").ok());

        const uint64_t failed_before = fs_->failed(test::Fault::Sync);
        fs_->fail(test::Fault::Sync, 60s, file);
        std::jthread answers([&] {
            (void)test::eventually([&] { return fs_->failed(test::Fault::Sync) > failed_before; }, 30s);
            fs_->heal();
        });
        const Status checkpointed = c.checkpoint(*store);
        answers.join();
        ASSERT_GT(fs_->failed(test::Fault::Sync), failed_before);
        if (c.fails) {
            EXPECT_FALSE(checkpointed.ok()) << "a checkpoint reported done though the card failed its sync";
            if (!checkpointed.ok()) {
                EXPECT_EQ(checkpointed.error().code(), SQLITE_IOERR_FSYNC) << checkpointed.error().compact();
                EXPECT_FALSE(is_store_damage(checkpointed.error())) << checkpointed.error().compact();
            }
        } else {
            EXPECT_TRUE(checkpointed.ok()) << checkpointed.error().compact();
        }
        if (store->is_open()) {
            EXPECT_FALSE(store->damage().has_value());
            // The store goes on: a commit after the card answered.
            EXPECT_TRUE(store->execute_batch("INSERT INTO u VALUES (2)").ok());
        }
        *store = StoreConnection();
        // What the card held is what is read from now on.
        fs_->drop_cache();
        auto again = open_encrypted_store(db, kKey);
        ASSERT_TRUE(again.ok()) << again.error().compact();
        EXPECT_EQ(rows(*again, "t"), 3) << "the row committed before the checkpoint is lost";
    }
}

// The index of the log (-shm), which SQLite maps into memory and the
// kernel writes to the card in the background. A write of it that the card
// fails leaves the page in memory, marked written, until the kernel drops
// it; read again then, it is the index as the card last held it, older
// but whole. The rows committed since stay, and the commits after the card
// answers again come after them, not over them.
TEST_F(BrownoutStore, ACommittedRowOutlivesAFailedWriteOfTheLogIndex) {
    test::StorePatience patience(5s, 200ms);
    // As the daemon keeps it, for this test's length.
    struct IndexInMemory {
        IndexInMemory() { keep_log_index_in_memory(true); }
        ~IndexInMemory() { keep_log_index_in_memory(true); }
    } in_memory;
    auto store = open_encrypted_store(db(), kKey);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    ASSERT_TRUE(store->execute_batch("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x INTEGER)").ok());
    for (int64_t x = 1; x <= 3; ++x) ASSERT_TRUE(add_row(*store, x).ok());
    // The kernel writes the index out: the card holds it as it stands.
    fs_->drop_cache();
    // The row committed just before the card fails.
    ASSERT_TRUE(add_row(*store, 4).ok());
    fs_->fail(test::Fault::Write, 60s, "-shm");
    // The kernel writes the index again, and the card fails it.
    fs_->drop_cache();
    ASSERT_GT(fs_->failed(test::Fault::Write), 0u);
    fs_->heal();
    // Then drops the pages it marked written.
    fs_->drop_cache();
    EXPECT_EQ(rows(*store), 4) << "a committed row is gone from the store's view";
    ASSERT_TRUE(add_row(*store, 5).ok());
    EXPECT_EQ(rows(*store), 5);
    *store = StoreConnection();
    auto again = open_encrypted_store(db(), kKey);
    ASSERT_TRUE(again.ok()) << again.error().compact();
    EXPECT_EQ(rows(*again), 5) << "a commit after the card answered went over a committed row";
}

}  // namespace
}  // namespace qx
