/*
 * Covers claiming a store through a lock file beside it. A claim returns an error for a failed
 * open, an empty result when another descriptor already holds the lock, or a holder that knows its
 * lock file and whether it created it. Releasing a holder leaves the file for the next claimer;
 * removing it is allowed and may be repeated. Different spellings of one store map to one lock, a
 * link at the lock path is refused, and absolute_store_path works on the path's text alone.
 */
#include "collector/state/store_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

TEST(StoreLock, OneHolderAtATime) {
    test::TempDir dir;
    const stdfs::path store = dir / "collector.db";
    auto first = try_lock_store(store);
    ASSERT_TRUE(first.ok()) << first.error().compact();
    ASSERT_TRUE(*first);
    EXPECT_TRUE((*first)->created);
    EXPECT_EQ((*first)->lock_file, dir / "collector.db-lock");
    // Claiming creates only the lock file, never the store file.
    EXPECT_FALSE(stdfs::exists(store)) << "the store is not the lock";

    // Another descriptor, in this process as in another, is refused.
    auto second = try_lock_store(store);
    ASSERT_TRUE(second.ok());
    // An ok result holding nothing tells a held lock apart from a failed open.
    EXPECT_FALSE(*second);

    // The lock file left behind claims nothing once its holder has gone.
    first->reset();
    ASSERT_TRUE(stdfs::exists(dir / "collector.db-lock"));
    auto third = try_lock_store(store);
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE(*third);
    // The existing file is reused, so created is false.
    EXPECT_FALSE((*third)->created);

    // Its holder may remove the file; the next claimer makes a new one.
    ASSERT_TRUE(remove_store_lock_file(**third).ok());
    EXPECT_FALSE(stdfs::exists(dir / "collector.db-lock"));
    // Removing a file already removed still succeeds.
    EXPECT_TRUE(remove_store_lock_file(**third).ok()) << "a file already gone is fine";
    third->reset();
    auto fourth = try_lock_store(store);
    ASSERT_TRUE(fourth.ok());
    ASSERT_TRUE(*fourth);
    // With the file gone, the new claimer creates it again.
    EXPECT_TRUE((*fourth)->created);
}

// The lock sits beside the store's real file: two paths to one store are one claim.
TEST(StoreLock, PathsToTheSameStore) {
    test::TempDir dir;
    stdfs::create_directories(dir / "real");
    stdfs::create_directories(dir / "links");
    const stdfs::path store = dir / "real" / "collector.db";
    struct Case {
        const char* name;
        stdfs::path other;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a link to the store, before the store exists", dir / "links" / "to-store.db",
         [&] { stdfs::create_symlink(store, dir / "links" / "to-store.db"); }},
        {"a relative link through another link", dir / "links" / "twice.db",
         [&] {
             stdfs::create_symlink("../real/collector.db", dir / "links" / "once.db");
             stdfs::create_symlink("once.db", dir / "links" / "twice.db");
         }},
        {"a spelling with a \".\"", dir / "real" / "." / "collector.db", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // weakly_canonical is needed because the store file itself never exists here.
        EXPECT_EQ(stdfs::weakly_canonical(store_lock_path(c.other)),
                  stdfs::weakly_canonical(store.string() + "-lock"));
        // held is released at the end of each iteration, so the next case can claim again.
        auto held = try_lock_store(store);
        ASSERT_TRUE(held.ok());
        ASSERT_TRUE(*held);
        auto other = try_lock_store(c.other);
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(*other);
    }
}

TEST(StoreLock, Errors) {
    test::TempDir dir;
    auto missing = try_lock_store(dir / "no-such-folder" / "collector.db");
    ASSERT_FALSE(missing.ok());
    // The error has the NotFound kind and its text names the lock file, not the store.
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().compact(), "Failed to open the database's lock file: " +
                                             (dir / "no-such-folder" / "collector.db-lock").string() +
                                             ": No such file or directory (os error 2)");

    // A link at the lock file's path is never followed.
    stdfs::create_symlink(dir / "elsewhere", dir / "collector.db-lock");
    auto linked = try_lock_store(dir / "collector.db");
    ASSERT_FALSE(linked.ok());
    // elsewhere was never created, so the link was not followed.
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
}

TEST(StoreLock, AbsoluteStorePath) {
    const stdfs::path cwd = stdfs::current_path();
    // An empty path stays empty rather than becoming the working directory.
    EXPECT_EQ(absolute_store_path(""), stdfs::path());
    EXPECT_EQ(absolute_store_path("/var/qx/./collector.db"), stdfs::path("/var/qx/collector.db"));
    EXPECT_EQ(absolute_store_path("store/collector.db"), cwd / "store" / "collector.db");
    // ".." is kept, since a link before it would make removing it by text point elsewhere.
    EXPECT_EQ(absolute_store_path("/var/qx/link/../collector.db"), stdfs::path("/var/qx/link/../collector.db"));
}

}  // namespace
}  // namespace qx::collector
