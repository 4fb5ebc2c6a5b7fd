// A sync of the store's file that fails during a checkpoint, over the
// tests' file system set to lose what a failed sync did not make last (as
// a kernel whose writeback failed marks the pages clean): the checkpoint
// fails with it, the log keeps its frames, and the row committed before is
// there once the card answers, whatever the card dropped meanwhile.
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::string_view kSyncStoreKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class FailedSync : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir_ / "card");
        stdfs::create_directories(dir_ / "mnt");
        fs_ = std::make_unique<test::FaultFs>(dir_ / "card", dir_ / "mnt");
        if (auto why = fs_->start()) GTEST_SKIP() << *why;
        fs_->lose_failed_syncs();
    }

    static int64_t rows(StoreConnection& store, std::string_view table) {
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
            auto store = open_encrypted_store(db, kSyncStoreKey);
            ASSERT_TRUE(store.ok()) << store.error().compact();
            ASSERT_TRUE(store->execute_batch("CREATE TABLE t (x INTEGER); CREATE TABLE u (x INTEGER);"
                                             "INSERT INTO t VALUES (1), (2)")
                            .ok());
            ASSERT_TRUE(checkpoint_and_close(*store).ok());
        }
        auto store = open_encrypted_store(db, kSyncStoreKey);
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
        auto again = open_encrypted_store(db, kSyncStoreKey);
        ASSERT_TRUE(again.ok()) << again.error().compact();
        EXPECT_EQ(rows(*again, "t"), 3) << "the row committed before the checkpoint is lost";
    }
}

}  // namespace
}  // namespace qx
