#include "core/fs.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(Fs, ReadFileWholeContent) {
    test::TempDir dir;
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const std::string cases[] = {"", "x", std::string(4095, 'a'), std::string(4096, 'b'), big};
    for (const std::string& content : cases) {
        const auto path = dir / "f";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        auto r = fs::read_file(path);
        ASSERT_TRUE(r.ok()) << content.size();
        EXPECT_EQ(r->size(), content.size());
        EXPECT_TRUE(*r == content) << content.size();
    }
}

TEST(Fs, ReadFileWithoutAKnownSize) {
    // Files of the kernel report a size of 0 and still have content, more
    // than one first read may hold.
    auto r = fs::read_file("/proc/self/maps");
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r->size(), 0u);
    EXPECT_EQ(r->back(), '\n');
    EXPECT_EQ(r->find('\0'), std::string::npos);
}

TEST(Fs, ReadFileFailures) {
    test::TempDir dir;
    auto missing = fs::read_file(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    auto directory = fs::read_file(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().compact(), "a directory, not a regular file");
}

const std::string kBeneathFileLinkRefused =
    "a symbolic link, which is not followed here: put the file itself in its place, or remove the link";
const std::string kBeneathFolderLinkRefused =
    "is a symbolic link, which is not followed here: put the folder itself in its place, or remove the link";

// A file read beneath a folder is read only where it stands: a link at its
// name or at a folder on the way is refused, never followed, whatever it
// leads to; a FIFO is refused without waiting.
TEST(Fs, ReadBeneathFollowsNoLink) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& top, const std::filesystem::path& elsewhere)> plant;
        std::string want;  // the text read, or the error
    };
    const auto link = [](const std::filesystem::path& target, const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    };
    const Case cases[] = {
        {"the file", [](const auto& top, const auto&) { test::put_file(top / "sub/f", "own"); }, "own"},
        {"a link at the file's name to a file",
         [&](const auto& top, const auto& elsewhere) { link(elsewhere / "sub/f", top / "sub/f"); },
         kBeneathFileLinkRefused},
        {"a relative link at the file's name",
         [&](const auto& top, const auto&) {
             test::put_file(top / "sub/g", "beside");
             link("g", top / "sub/f");
         },
         kBeneathFileLinkRefused},
        {"a dangling link at the file's name",
         [&](const auto& top, const auto&) { link(top / "sub/none", top / "sub/f"); },
         kBeneathFileLinkRefused},
        {"a link at the folder's name",
         [&](const auto& top, const auto& elsewhere) { link(elsewhere / "sub", top / "sub"); },
         "{top}/sub " + kBeneathFolderLinkRefused},
        {"a FIFO", [](const auto& top, const auto&) {
             std::filesystem::create_directories(top / "sub");
             ASSERT_EQ(::mkfifo((top / "sub/f").c_str(), 0600), 0);
         },
         "a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto top = dir / "top", elsewhere = dir / "elsewhere";
        test::put_file(elsewhere / "sub/f", "what the link leads to");
        std::filesystem::create_directories(top);
        c.plant(top, elsewhere);
        auto read = fs::read_beneath(top, "sub/f", 1024);
        std::string want = c.want;
        if (auto at = want.find("{top}"); at != std::string::npos) want.replace(at, 5, top.string());
        EXPECT_EQ(read ? *read : read.error().compact(), want);
        EXPECT_EQ(test::read_text(elsewhere / "sub/f"), "what the link leads to");
    }
    test::TempDir dir;
    auto missing = fs::read_beneath(dir.path(), "sub/f", 1024);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Whatever stands at a path, an open of it returns at once: a FIFO without
// a writer (for a reader) or a reader (for a writer) is refused like any
// other file that is not a regular one, never waited on. Each open runs on
// a thread of its own with a deadline; one that blocks past it is released
// by opening the FIFO's other end, and fails the test.
TEST(Fs, OpenRegularNeverWaits) {
    test::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::put_file(dir / "file", "content");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directories(dir / "folder");
    struct Case {
        const char* name;
        std::filesystem::path path;
        int flags;
        std::string error;  // empty: opened
    };
    const Case cases[] = {
        {"a FIFO, read", fifo, O_RDONLY, "a FIFO, not a regular file"},
        {"a FIFO, written", fifo, O_WRONLY, "a FIFO, not a regular file"},
        {"a FIFO, written, created if missing", fifo, O_WRONLY | O_CREAT | O_TRUNC, "a FIFO, not a regular file"},
        {"a FIFO, read and written", fifo, O_RDWR, "a FIFO, not a regular file"},
        {"a device", "/dev/null", O_RDONLY, "a character device, not a regular file"},
        {"a device, written", "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, "a character device, not a regular file"},
        {"a directory", dir / "folder", O_RDONLY, "a directory, not a regular file"},
        {"a directory, written", dir / "folder", O_WRONLY | O_CREAT, "a directory, not a regular file"},
        {"a link, not followed", dir / "link", O_RDONLY | O_NOFOLLOW, "a symbolic link, not a regular file"},
        {"a link, followed", dir / "link", O_RDONLY, ""},
        {"a file", dir / "file", O_RDWR, ""},
        {"a new file", dir / "new", O_WRONLY | O_CREAT | O_EXCL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = std::async(std::launch::async, [&] { return fs::open_regular(c.path, c.flags, 0600); });
        if (opened.wait_for(10s) != std::future_status::ready) {
            fs::UniqueFd other(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
            ADD_FAILURE() << "the open waited on " << c.path;
            continue;
        }
        auto fd = opened.get();
        if (c.error.empty()) {
            EXPECT_TRUE(fd.ok()) << fd.error().compact();
        } else {
            ASSERT_FALSE(fd.ok());
            EXPECT_EQ(fd.error().compact(), c.error);
        }
    }
    // What read_file makes of them.
    auto read = std::async(std::launch::async, [&] { return fs::read_file(fifo); });
    if (read.wait_for(10s) != std::future_status::ready) {
        fs::UniqueFd other(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
        ADD_FAILURE() << "the read waited on " << fifo;
    } else {
        auto r = read.get();
        EXPECT_EQ(r.ok() ? "read" : r.error().compact(), "a FIFO, not a regular file");
    }
    EXPECT_EQ(fs::read_file("/dev/zero").error().compact(), "a character device, not a regular file");
    EXPECT_EQ(fs::read_file(dir / "link").value(), "content");
}

}  // namespace
}  // namespace qx
