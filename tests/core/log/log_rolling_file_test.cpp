#include "core/log/rolling_log_file.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <utility>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::log {
namespace {

namespace sfs = std::filesystem;

std::string read(const sfs::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string("<absent>");
}

void write_file(const sfs::path& p, const std::string& content) {
    ASSERT_TRUE(fs::write_atomic(p, content, {.mode = 0600}));
}

using test::mode_of;
using nlohmann::json;

// The text split into its lines, each with its newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// A note line of the writer's own: a WARN JSON log line with this event,
// as the logging set-up writes events; its message, or "<not a note>".
std::string note_message(const std::string& line, const std::string& event) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !line.ends_with('\n')) return "<not a note>";
    if (j.value("level", "") != "WARN" || j.value("target", "") != "qx_core::logging" || j.value("event", "") != event ||
        !j.contains("timestamp"))
        return "<not a note>";
    return j.value("message", "<no message>");
}

struct Fixture {
    test::TempDir tmp;
    sfs::path dir = tmp.path();
    std::vector<std::string> notices;
    ManualClock clock;  // the live path is checked only when the test moves it

    RollingLogFile open(uint64_t cap, uint64_t files = log_files_kept) {
        OpenedLogFile opened;
        EXPECT_FALSE(open_log_file(dir, log_file_name, false, opened));
        return RollingLogFile(dir, std::string(log_file_name), cap, files, std::move(opened),
                              [this](std::string_view n) { notices.emplace_back(n); }, clock, clock);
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
    // The first line written again counts the two that were lost.
    const auto lines = lines_of(read(dir / "collector.log"));
    ASSERT_EQ(lines.size(), 2u) << read(dir / "collector.log");
    EXPECT_EQ(note_message(lines[0], "log.lines_lost"),
              "2 log lines could not be written to " + (dir / "collector.log").string() +
                  " (No such file or directory) and are missing from it");
    EXPECT_EQ(lines[1], "back\n");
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
        // The first line written again says how many could not be.
        const auto lines = lines_of(read(f.live()));
        ASSERT_EQ(lines.size(), 3u) << read(f.live());
        EXPECT_EQ(lines[0], "0123456789\n");
        EXPECT_EQ(note_message(lines[1], "log.lines_lost"),
                  "2 log lines could not be written to " + f.live().string() + " (File too large) and are "
                  "missing from it");
        EXPECT_EQ(json::parse(lines[1]).value("lines", 0), 2);
        EXPECT_EQ(lines[2], "kept\n");
        EXPECT_EQ(r.err, "qx-logging: rolling log file write failed (File too large) — file logging degraded until "
                         "it recovers: " + f.live().string() + "\n" +
                         "qx-logging: rolling log file recovered: " + f.live().string() + "\n");
    }
}

// The log's folder or file taken away while the writer has the file open:
// lines keep going into the open file until the next check of the path
// (not on every line), then collector.log is opened afresh where it
// belongs, its folder made again (owner only), and the first line there
// says what happened; by the next line, or by the worker's idle wake
// when no line comes.
TEST(RollingLogFile, ALogFileThatWentIsOpenedAfreshAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const sfs::path& dir)> take_away;
        std::string kept;  // what stays at the live path before the new lines
        std::string what;  // the note's account, after "Log file opened afresh: "
    };
    const auto live_of = [](const sfs::path& dir) { return dir / "collector.log"; };
    const std::vector<Case> cases = {
        {"the folder removed", [](const sfs::path& dir) { sfs::remove_all(dir); }, "",
         "the log folder {dir} had been removed"},
        {"the file removed", [&](const sfs::path& dir) { sfs::remove(live_of(dir)); }, "",
         "{live} had been removed"},
        {"the file moved away", [&](const sfs::path& dir) { sfs::rename(live_of(dir), dir / "kept.log"); }, "",
         "{live} had been moved away"},
        {"the file replaced",
         [&](const sfs::path& dir) {
             write_file(dir / "new.log", "another\n");
             sfs::rename(dir / "new.log", live_of(dir));
         },
         "another\n", "{live} had been replaced by another file"},
    };
    for (const auto& c : cases) {
        for (bool idle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (idle ? ", no line coming" : ", on the next line"));
            Fixture f;
            f.dir = f.tmp / "logs";
            sfs::create_directory(f.dir);
            const sfs::path live = f.live();
            auto file = f.open(1000);
            EXPECT_FALSE(file.write_all("before\n"));
            c.take_away(f.dir);
            EXPECT_FALSE(file.write_all("unchecked\n"));  // no check before its time: still the open file
            f.clock.advance(log_file_check_interval);
            if (idle) file.on_idle();
            else EXPECT_FALSE(file.write_all("after\n"));
            const auto lines = lines_of(read(live));
            const auto kept = lines_of(c.kept);
            ASSERT_EQ(lines.size(), kept.size() + (idle ? 1 : 2)) << read(live);
            for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(lines[i], kept[i]);
            std::string what = c.what;
            if (auto at = what.find("{dir}"); at != std::string::npos) what.replace(at, 5, f.dir.string());
            if (auto at = what.find("{live}"); at != std::string::npos) what.replace(at, 6, live.string());
            EXPECT_EQ(note_message(lines[kept.size()], "log.reopened"),
                      "Log file opened afresh: " + what +
                          "; lines logged in the seconds before this may be missing from it");
            if (!idle) EXPECT_EQ(lines.back(), "after\n");
            if (c.what.starts_with("the log folder")) EXPECT_EQ(mode_of(f.dir), 0700u);
            EXPECT_EQ(mode_of(live), 0600u);
            EXPECT_TRUE(f.notices.empty());
            EXPECT_FALSE(file.degraded());
            // Said once: the next check finds the file it has open.
            f.clock.advance(log_file_check_interval);
            EXPECT_FALSE(file.write_all("later\n"));
            file.on_idle();
            EXPECT_EQ(lines_of(read(live)).size(), lines.size() + 1);
        }
    }
}

// A full disk (a small file system of this test's own, in a child with a
// mount namespace of its own, filled to the last byte): the lines that
// cannot be written are lost, and once there is room again the first line
// written says how many; the notices go to standard error as before.
TEST(RollingLogFile, AFullDiskLosesLinesAndTheFirstLineAfterSaysHowMany) {
    Fixture f;
    const sfs::path dir = f.tmp / "logs";
    sfs::create_directory(dir);
    constexpr int kNoMount = 77;
    const std::string first(4095, 'x');  // with its newline, one whole page
    auto r = test::run_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return kNoMount;
        OpenedLogFile opened;
        if (open_log_file(dir, log_file_name, false, opened)) return 1;
        RollingLogFile file(dir, std::string(log_file_name), 1 << 20, log_files_kept, std::move(opened));
        if (file.write_all(first + "\n")) return 2;
        {
            fs::UniqueFd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string block(4096, 'f');
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
            if (errno != ENOSPC) return 3;
        }
        for (const char* lost : {"lost one\n", "lost two\n", "lost three\n"})
            if (file.write_all(lost) != std::errc::no_space_on_device) return 4;
        if (::unlink((dir / "filler").c_str()) != 0) return 5;
        if (file.write_all("kept\n")) return 6;
        auto text = fs::read_file(dir / "collector.log");
        if (!text) return 7;
        std::fwrite(text->data(), 1, text->size(), stdout);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    if (r.exit_code == kNoMount) GTEST_SKIP() << "no mount namespace with a file system of its own here";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], first + "\n");
    EXPECT_EQ(note_message(lines[1], "log.lines_lost"),
              "3 log lines could not be written to " + (dir / "collector.log").string() +
                  " (No space left on device) and are missing from it");
    EXPECT_EQ(lines[2], "kept\n");
    const std::string live = (dir / "collector.log").string();
    EXPECT_EQ(r.err, "qx-logging: rolling log file write failed (No space left on device) — file logging degraded "
                     "until it recovers: " + live + "\n" +
                     "qx-logging: rolling log file recovered: " + live + "\n");
}

}  // namespace
}  // namespace qx::log
