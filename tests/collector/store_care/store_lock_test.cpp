#include "collector/store_care/store_lock.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(StoreLock, OneHolderAtATime) {
    test::TempDir dir;
    const stdfs::path store = dir / "collector.db";
    auto first = try_lock_store(store);
    ASSERT_TRUE(first.ok()) << first.error().compact();
    ASSERT_TRUE(*first);
    EXPECT_TRUE((*first)->created);
    EXPECT_EQ((*first)->lock_file, dir / "collector.db-lock");
    EXPECT_FALSE(stdfs::exists(store)) << "the store is not the lock";

    // Another descriptor, in this process as in another, is refused.
    auto second = try_lock_store(store);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second);

    // The lock file left behind claims nothing once its holder has gone.
    first->reset();
    ASSERT_TRUE(stdfs::exists(dir / "collector.db-lock"));
    auto third = try_lock_store(store);
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE(*third);
    EXPECT_FALSE((*third)->created);

    // Its holder may remove the file; the next claimer makes a new one.
    ASSERT_TRUE(remove_store_lock_file(**third).ok());
    EXPECT_FALSE(stdfs::exists(dir / "collector.db-lock"));
    EXPECT_TRUE(remove_store_lock_file(**third).ok()) << "a file already gone is fine";
    third->reset();
    auto fourth = try_lock_store(store);
    ASSERT_TRUE(fourth.ok());
    ASSERT_TRUE(*fourth);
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
        EXPECT_EQ(stdfs::weakly_canonical(store_lock_path(c.other)),
                  stdfs::weakly_canonical(store.string() + "-lock"));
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
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().compact(), "Failed to open the database's lock file: " +
                                             (dir / "no-such-folder" / "collector.db-lock").string() +
                                             ": No such file or directory (os error 2)");

    // A link at the lock file's path is never followed.
    stdfs::create_symlink(dir / "elsewhere", dir / "collector.db-lock");
    auto linked = try_lock_store(dir / "collector.db");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().compact(), "Failed to open the database's lock file: " +
                                            (dir / "collector.db-lock").string() +
                                            ": a symbolic link, not a regular file");
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
}

// A FIFO or a device at the lock file's path is refused at once, naming the
// file, where an open of it for reading would wait for a writer. The claim
// runs on a thread of its own with a deadline; one that waits past it is
// released by opening the FIFO for writing, and fails the test.
TEST(StoreLock, NoWaitOnASpecialFile) {
    test::TempDir dir;
    const stdfs::path store = dir / "collector.db";
    const stdfs::path lock = dir / "collector.db-lock";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* what;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "a FIFO"},
        {"a device (the null device's number)",
         [&] { ASSERT_EQ(::mknod(lock.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0); }, "a character device", true},
        {"a directory", [&] { stdfs::create_directories(lock); }, "a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root makes a device
        stdfs::remove_all(lock);
        c.make();
        for (bool keep_data : {false, true}) {
            auto claim = std::async(std::launch::async,
                                    [&] { return try_lock_store(store, keep_data); });
            if (claim.wait_for(10s) != std::future_status::ready) {
                fs::UniqueFd writer(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
                ADD_FAILURE() << "the claim waited on " << lock;
                continue;
            }
            auto held = claim.get();
            ASSERT_FALSE(held.ok());
            EXPECT_EQ(held.error().compact(), "Failed to open the database's lock file: " + lock.string() + ": " +
                                                  c.what + ", not a regular file");
        }
    }
}

// The holder is the process the kernel shows holding the flock, a reset
// when its command line is reset's, whatever the file holds or whoever owns
// it: a file left by a reset that has gone (root's, its words still in it)
// names no one, and names its present holder once one takes it.
TEST(StoreLock, TheKernelNamesTheHolder) {
    test::TempDir dir;
    const stdfs::path store = dir / "collector.db";
    const stdfs::path lock = dir / "collector.db-lock";
    test::put_file(lock, "reset 1\n");  // an older release's words, of a process long gone
    if (::geteuid() == 0) ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
    EXPECT_FALSE(lock_holder(lock)) << "a lock file no one holds names no one";
    {
        auto held = try_lock_store(store);
        ASSERT_TRUE(held.ok() && *held);
        auto holder = lock_holder(lock);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->kind, LockHolder::Kind::Daemon) << "this test program is not a reset";
        EXPECT_EQ(holder->pid, ::getpid());
        EXPECT_FALSE(lock_holder(dir.path())) << "the directory beside it is not held";
        EXPECT_FALSE(lock_holder(dir / "missing"));
    }
    EXPECT_FALSE(lock_holder(lock)) << "the holder has gone";
    EXPECT_EQ(*fs::read_file(lock), "reset 1\n") << "a claimer writes nothing";

    // Other processes: one whose first argument is "reset" or "enrol"
    // (flock's file argument, here) is a reset or an enrol; any other a
    // daemon.
    const auto flock_tool = test::find_program("flock");
    const auto sleep_tool = test::find_program("sleep");
    if (!flock_tool || !sleep_tool) GTEST_SKIP() << "flock or sleep is not installed";
    struct Case {
        const char* file;
        LockHolder::Kind kind;
    };
    for (const Case c : {Case{"reset", LockHolder::Kind::Reset}, Case{"resets", LockHolder::Kind::Daemon},
                         Case{"enrol", LockHolder::Kind::Enrol}, Case{"daemon", LockHolder::Kind::Daemon}}) {
        SCOPED_TRACE(c.file);
        test::SpawnOptions o;
        o.args = {c.file, sleep_tool->string(), "600"};
        o.cwd = dir.path();
        test::Subprocess holder(*flock_tool, o);
        std::optional<LockHolder> seen;
        EXPECT_TRUE(test::eventually([&] { return (seen = lock_holder(dir / c.file)).has_value(); }, 20s));
        if (seen) {
            EXPECT_EQ(seen->pid, holder.pid());
            EXPECT_EQ(seen->kind, c.kind);
        }
    }  // each holder is killed with its process group as it goes
}

// A lock file is made readable by every user whatever the umask, so that a
// claimer of another user can lock one that root's claim left behind.
TEST(StoreLock, TheLockFileIsReadableByAll) {
    test::TempDir dir;
    const mode_t was = ::umask(077);
    auto held = try_lock_store(dir / "collector.db");
    ::umask(was);
    ASSERT_TRUE(held.ok() && *held);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "collector.db-lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace qx::collector
