#include "core/log/rolling_log_file.hpp"

#include <chrono>
#include <csignal>
#include <future>
#include <utility>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::log {
namespace {

namespace sfs = std::filesystem;

std::string read(const sfs::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string("<absent>");
}

void write_file(const sfs::path& p, const std::string& content) { ASSERT_TRUE(fs::write_atomic(p, content, 0600)); }

using test::mode_of;

struct Fixture {
    test::TempDir tmp;
    sfs::path dir = tmp.path();
    std::vector<std::string> notices;

    RollingLogFile open(uint64_t cap, uint64_t files = log_files_kept) {
        OpenedLogFile opened;
        EXPECT_FALSE(open_log_file(dir, log_file_name, false, opened));
        return RollingLogFile(dir, std::string(log_file_name), cap, files, std::move(opened),
                              [this](std::string_view n) { notices.emplace_back(n); });
    }
    sfs::path live() const { return dir / "collector.log"; }
    sfs::path backup(int n) const { return dir / ("collector.log." + std::to_string(n)); }
};

TEST(RollingLogFile, RotationCases) {
    struct Case {
        const char* what;
        uint64_t cap;
        std::vector<std::pair<int, std::string>> before;  // 0: live file, n: backup n
        std::vector<std::string> lines;
        std::vector<std::pair<int, std::string>> after;  // every file expected, with content
    };
    const std::vector<Case> cases = {
        {"exactly at the cap is allowed", 20, {}, {"aaaaaaaaa\n", "bbbbbbbbb\n"},
         {{0, "aaaaaaaaa\nbbbbbbbbb\n"}}},
        {"the next line after the cap rotates", 20, {}, {"aaaaaaaaa\n", "bbbbbbbbb\n", "c\n"},
         {{0, "c\n"}, {1, "aaaaaaaaa\nbbbbbbbbb\n"}}},
        {"an oversized line goes whole into an empty file", 10, {}, {std::string(25, 'x') + "\n"},
         {{0, std::string(25, 'x') + "\n"}}},
        {"and the next line rotates it away", 10, {}, {std::string(25, 'x') + "\n", "y\n"},
         {{0, "y\n"}, {1, std::string(25, 'x') + "\n"}}},
        {"an existing file near the cap rotates before the first line", 20, {{0, "0123456789012345\n"}},
         {"abcdefghi\n"}, {{0, "abcdefghi\n"}, {1, "0123456789012345\n"}}},
        {"only .1 present", 5, {{0, "live\n"}, {1, "one\n"}}, {"new\n"},
         {{0, "new\n"}, {1, "live\n"}, {2, "one\n"}}},
        {"all four backups: the oldest goes", 5,
         {{0, "live\n"}, {1, "b1\n"}, {2, "b2\n"}, {3, "b3\n"}, {4, "b4\n"}},
         {"new\n"}, {{0, "new\n"}, {1, "live\n"}, {2, "b1\n"}, {3, "b2\n"}, {4, "b3\n"}}},
        {"a gap in the backups stays a gap", 5, {{0, "live\n"}, {2, "b2\n"}}, {"new\n"},
         {{0, "new\n"}, {1, "live\n"}, {3, "b2\n"}}},
        {"an empty line writes nothing", 1, {{0, "full\n"}}, {""}, {{0, "full\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        for (const auto& [n, content] : c.before) write_file(n ? f.backup(n) : f.live(), content);
        auto file = f.open(c.cap);
        for (const auto& l : c.lines) EXPECT_FALSE(file.write_all(l));
        size_t files = 0;
        for (const auto& entry : sfs::directory_iterator(f.dir)) (void)entry, ++files;
        EXPECT_EQ(files, c.after.size());
        for (const auto& [n, content] : c.after) EXPECT_EQ(read(n ? f.backup(n) : f.live()), content) << n;
        EXPECT_TRUE(f.notices.empty());
    }
}

// A FIFO or a device at the log's path is refused at once, saying what it
// is: never waited on (a FIFO without a reader), never given the log's mode
// (a node of the null device, made here where root may). An open that waits
// past the deadline is released by opening the FIFO for reading, and fails
// the test.
TEST(RollingLogFile, OpensNothingButARegularFile) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);
    std::vector<std::pair<std::string, std::string>> cases = {{"fifo.log", "a FIFO, not a regular file"}};
    if (::mknod((dir / "null.log").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
        cases.emplace_back("null.log", "a character device, not a regular file");
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        const unsigned mode = mode_of(dir / name);
        for (bool truncate : {false, true}) {
            OpenedLogFile opened;
            auto open = std::async(std::launch::async,
                                   [&] { return open_log_file(dir.path(), name, truncate, opened); });
            if (open.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                fs::UniqueFd reader(::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                ADD_FAILURE() << "the open waited";
                continue;
            }
            const std::error_code err = open.get();
            EXPECT_TRUE(err);
            EXPECT_EQ(err.message(), message);
            EXPECT_FALSE(opened.file);
            EXPECT_EQ(mode_of(dir / name), mode) << "given the log's mode";
        }
    }
}

TEST(RollingLogFile, SizeCountsTheOpenedFileAndEveryWrite) {
    Fixture f;
    write_file(f.live(), "12345");
    auto file = f.open(100);
    EXPECT_EQ(file.size(), 5u);
    EXPECT_FALSE(file.write_all("678\n"));
    EXPECT_EQ(file.size(), 9u);
}

TEST(RollingLogFile, ModeIsOwnerOnlyOnEveryOpenAndKeptByBackups) {
    Fixture f;
    write_file(f.live(), "old\n");
    ASSERT_EQ(::chmod(f.live().c_str(), 0644), 0);
    auto file = f.open(5);
    EXPECT_EQ(mode_of(f.live()), 0600u);
    EXPECT_FALSE(file.write_all("new\n"));  // rotates: a new live file
    EXPECT_EQ(mode_of(f.live()), 0600u);
    EXPECT_EQ(mode_of(f.backup(1)), 0600u);
}

// Tests run as root, for whom a read-only directory blocks nothing; a
// non-empty directory in the way of every rename blocks the rotation for
// anyone.
TEST(RollingLogFile, BlockedRotationTruncatesTheLiveFile) {
    Fixture f;
    sfs::create_directories(f.backup(1) / "in-the-way");
    auto file = f.open(10, 2);
    EXPECT_FALSE(file.write_all("0123456789"));
    EXPECT_FALSE(file.write_all("next\n"));
    EXPECT_EQ(read(f.live()), "next\n");
    EXPECT_EQ(file.size(), 5u);
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(f.notices[0], "qx-logging: log rotation blocked in " + f.dir.string() +
                                " — truncating the active file to hold the size cap\n");
    EXPECT_TRUE(sfs::is_directory(f.backup(1)));
}

TEST(RollingLogFile, RemovedDirectoryDegradesOnceThenRecovers) {
    Fixture f;
    auto dir = f.dir / "logs";
    sfs::create_directory(dir);
    f.dir = dir;
    auto file = f.open(10);
    sfs::remove_all(dir);
    EXPECT_FALSE(file.write_all("a\n"));  // still the open, removed file
    EXPECT_TRUE(f.notices.empty());

    EXPECT_TRUE(file.write_all("0123456789\n"));  // rotation: the reopen fails
    EXPECT_TRUE(file.degraded());
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(f.notices[0], "qx-logging: rolling log file write failed (No such file or directory) — file logging "
                            "degraded until it recovers: " + (dir / "collector.log").string() + "\n");
    EXPECT_TRUE(file.write_all("lost\n"));  // tries to reopen, silently
    EXPECT_FALSE(file.write_all(""));       // nothing to write: no attempt at all
    EXPECT_EQ(f.notices.size(), 1u);

    sfs::create_directory(dir);
    EXPECT_FALSE(file.write_all("back\n"));
    EXPECT_FALSE(file.degraded());
    ASSERT_EQ(f.notices.size(), 2u);
    EXPECT_EQ(f.notices[1], "qx-logging: rolling log file recovered: " + (dir / "collector.log").string() + "\n");
    EXPECT_EQ(read(dir / "collector.log"), "back\n");
}

// A write that fails on the open descriptor (as on a full disk), made here
// with a file-size limit, in a child so that the limit stays there. The
// notices go to the child's standard error, as they do in the daemon. With
// room for part of a line (limit 15), the fragment written is cut off again
// before the next line, which starts on a line of its own.
TEST(RollingLogFile, FailedWriteOnTheOpenFileIsReportedOnceAndRetriedOnTheSameFile) {
    for (rlim_t limit : {11, 15}) {
        SCOPED_TRACE(limit);
        Fixture f;
        auto r = test::run_child([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            // The size limit holds for the file behind standard error too: the
            // notices wait in a pipe until it is lifted.
            int pipe_fds[2];
            int saved_err = ::dup(2);
            if (::pipe(pipe_fds) != 0 || saved_err < 0 || ::dup2(pipe_fds[1], 2) < 0) return 10;
            OpenedLogFile opened;
            if (open_log_file(f.dir, log_file_name, false, opened)) return 1;
            RollingLogFile file(f.dir, std::string(log_file_name), 1000, log_files_kept, std::move(opened));
            if (file.write_all("0123456789\n")) return 2;
            rlimit lim{limit, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
            if (!file.write_all("lost one\n") || !file.write_all("lost two\n")) return 4;
            lim.rlim_cur = RLIM_INFINITY;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
            if (file.write_all("kept\n")) return 6;
            ::dup2(saved_err, 2);
            ::close(pipe_fds[1]);
            char buf[4096];
            for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
                (void)!::write(2, buf, static_cast<size_t>(n));
            return 0;
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(read(f.live()), "0123456789\nkept\n");
        EXPECT_EQ(r.err, "qx-logging: rolling log file write failed (File too large) — file logging degraded until "
                         "it recovers: " + f.live().string() + "\n" +
                         "qx-logging: rolling log file recovered: " + f.live().string() + "\n");
    }
}

}  // namespace
}  // namespace qx::log
