#include "collector/data_dir/lock_holder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

// The kernel's table names a file by its device and number. A line of the
// data directory's number on another device is its holder only when that
// process has the very folder open (a file system that shows another
// device, such as overlayfs): another user may flock a file of the same
// number on a file system of its own, and is no daemon of this directory.
TEST(LockHolder, AHolderOnAnotherDeviceMustHaveTheFileOpen) {
    test::TempDir dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    const pid_t me = ::getpid();
    const auto line = [&](pid_t pid, unsigned maj, unsigned min) {
        return fmt::format("1: FLOCK  ADVISORY  WRITE {} {:02x}:{:02x}:{} 0 EOF\n", pid, maj, min, st.st_ino);
    };
    const unsigned other_major = major(st.st_dev) + 7;
    // The same device: the holder, as the kernel says.
    EXPECT_EQ(flock_holder_in(line(me, major(st.st_dev), minor(st.st_dev)), st), me);
    // Another device, and the folder not open in that process.
    EXPECT_EQ(flock_holder_in(line(me, other_major, 0), st), std::nullopt);
    // Another device, and the folder open: as overlayfs shows it.
    fs::UniqueFd open(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open);
    EXPECT_EQ(flock_holder_in(line(me, other_major, 0), st), me);
}

}  // namespace
}  // namespace qx::collector
