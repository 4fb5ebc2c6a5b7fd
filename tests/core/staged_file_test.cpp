/*
 * Tests writing a file by staging it beside its target and then putting it in place. Staged names
 * are hidden, ".target.tag-" plus eight lower-case hex digits, and the fixed form is the target
 * plus ".tmp". write_atomic must leave only the target, with the requested mode. Before writing,
 * it sweeps away staged files of the same target and tag that no live writer holds under flock.
 * StagedFile::create, write and commit_over or commit_new put the file in place only when the
 * target still matches what was read, or is still absent.
 */
#include "core/staged_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

TEST(StagedFile, NamesReadBackAsWritten) {
    // The number is printed as eight lower-case hex digits, zero-padded, as the 7 case shows.
    EXPECT_EQ(fs::staged_name("collector.toml", "tmp", 0x1a2b3c4d), ".collector.toml.tmp-1a2b3c4d");
    EXPECT_EQ(fs::staged_name("a", "old", 7), ".a.old-00000007");
    EXPECT_EQ(fs::fixed_staged_name("status.json"), "status.json.tmp");
    struct Case {
        const char* name;
        std::optional<fs::StagedName> parsed;
    };
    // Parsing takes the tag from the last dot before the dash, so the target may hold dots itself.
    // It needs the leading dot, a non-empty target and tag, and exactly eight lower-case hex
    // digits after the dash.
    const Case cases[] = {
        {".collector.toml.tmp-1a2b3c4d", fs::StagedName{"collector.toml", "tmp"}},
        {".collector.key.enc.enrol-0b1c2d3e", fs::StagedName{"collector.key.enc", "enrol"}},
        {".enrolled.json.old-00000000", fs::StagedName{"enrolled.json", "old"}},
        {"collector.toml.tmp-1a2b3c4d", std::nullopt},   // not hidden
        {".collector.toml.tmp-1A2B3C4D", std::nullopt},  // upper case
        {".collector.toml.tmp-1a2b3c4", std::nullopt},   // seven digits
        {".collector.toml.tmp-1a2b3c4dd", std::nullopt}, // nine, the last eight hex but no dash before
        {".collector.toml.tmp1a2b3c4d", std::nullopt},
        {".collector.-1a2b3c4d", std::nullopt},          // no tag
        {"..tmp-1a2b3c4d", std::nullopt},                // no target
        {".tmp-1a2b3c4d", std::nullopt},
        {"collector.toml.tmp", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(fs::parse_staged_name(c.name), c.parsed) << c.name;
}

using test::mode_of;

TEST(StagedFile, PlacesTheWholeFileWithItsMode) {
    struct Case {
        const char* name;
        fs::StageOptions options;
        mode_t umask;
        mode_t mode;
    };
    // Without apply_umask the mode is exact. With it, 0666 & ~027 = 0640 and 0666 & ~022 = 0644.
    const Case cases[] = {
        {"exact, whatever the umask", {.mode = 0644}, 077, 0644},
        {"less the umask", {.mode = 0666, .apply_umask = true}, 027, 0640},
        {"without a flush", {.mode = 0600, .durable = false}, 022, 0600},
        {"a fixed name", {.mode = 0666, .apply_umask = true, .fixed_name = true}, 022, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::put_file(dir / "f", "old");
        // The umask is process-wide, so it is set only around the call and restored at once.
        const mode_t before = ::umask(c.umask);
        auto st = fs::write_atomic(dir / "f", "new text", c.options);
        ::umask(before);
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(test::read_text(dir / "f"), "new text");
        EXPECT_EQ(mode_of(dir / "f"), c.mode);
        // Only the target is left: no staged file, whether random or fixed-named, survives a
        // successful write.
        EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"f"});
    }
}

// A file locked as a live writer holds its own.
fs::UniqueFd hold_lock(const std::filesystem::path& p) {
    // flock needs no write access, so a read-only descriptor is enough. The lock lasts as long as
    // the returned descriptor stays open.
    fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << p;
    EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
    return fd;
}

// A staged file of the same target that no writer holds is abandoned and
// goes with the next write; one a live writer holds, those of other
// targets or tags, and what is no regular file stay.
TEST(StagedFile, TheNextWriteRemovesOnlyAbandonedStagedFiles) {
    test::TempDir dir;
    // The only staged file here that the sweep may take: right target and tag, a regular file, and
    // unlocked.
    test::put_file(dir / ".f.tmp-00000001", "abandoned");
    test::put_file(dir / ".f.tmp-00000002", "a live writer's");
    test::put_file(dir / ".f.enrol-00000003", "the identity swap's");
    test::put_file(dir / ".g.tmp-00000004", "another file's");
    // The fixed-name form does not parse as a staged name, so the sweep leaves it.
    test::put_file(dir / "f.tmp", "a fixed name");
    std::filesystem::create_directory(dir / ".f.tmp-00000005");
    // A symlink to the locked file is no regular file either, so it stays as the directory does.
    std::filesystem::create_symlink(dir / ".f.tmp-00000002", dir / ".f.tmp-00000006");
    fs::UniqueFd live = hold_lock(dir / ".f.tmp-00000002");

    ASSERT_TRUE(fs::write_atomic(dir / "f", "x").ok());
    EXPECT_EQ(test::names_in(dir.path()),
              (std::vector<std::string>{".f.enrol-00000003", ".f.tmp-00000002", ".f.tmp-00000005", ".f.tmp-00000006",
                                        ".g.tmp-00000004", "f", "f.tmp"}));
    EXPECT_EQ(test::read_text(dir / ".f.tmp-00000002"), "a live writer's");

    // Once its writer is gone, it is abandoned too.
    live = fs::UniqueFd();
    ASSERT_TRUE(fs::write_atomic(dir / "f", "y").ok());
    EXPECT_FALSE(std::filesystem::exists(dir / ".f.tmp-00000002"));
}

// Writers of one target beside one another: each one's sweep finds the
// others' staged files locked, so no write loses its file to a sweep.
TEST(StagedFile, WritersBesideOneAnotherNeverLoseTheirFiles) {
    test::TempDir dir;
    constexpr int kWriters = 4, kRounds = 200;
    // Each writer records only its own slot, so the threads share no written state. A writer stops
    // at its first failure.
    std::vector<std::string> failures(kWriters);
    {
        std::vector<std::jthread> writers;
        // The jthreads join at the end of this block, before the failures are read.
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                // durable false skips the flush, so 800 writes stay quick while still racing over
                // the same staged names and sweeps.
                for (int i = 0; i < kRounds && failures[w].empty(); ++i)
                    if (auto st = fs::write_atomic(dir / "f", "text", {.durable = false}); !st)
                        failures[w] = st.error().compact();
            });
    }
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"f"});
}

// The checked commits place the file only over what was read, and leave
// what came meanwhile as it came.
TEST(StagedFile, CheckedCommitsPlaceOnlyOverWhatWasRead) {
    struct Case {
        const char* name;
        bool file_at_start;
        std::function<void(const std::filesystem::path&)> meanwhile;
        bool placed;
        std::optional<std::string> after;  // none: no file
    };
    const auto replace = [](const std::filesystem::path& f) {
        test::put_file(f.parent_path() / "other", "theirs");
        std::filesystem::rename(f.parent_path() / "other", f);
    };
    const Case cases[] = {
        {"nothing came", true, [](const auto&) {}, true, "ours"},
        {"replaced by a rename", true, replace, false, "theirs"},
        {"written in place, longer", true, [](const auto& f) { test::put_file(f, "read, and more"); }, false,
         "read, and more"},
        {"removed", true, [](const auto& f) { std::filesystem::remove(f); }, false, std::nullopt},
        {"no file, none came", false, [](const auto&) {}, true, "ours"},
        {"no file, one came", false, replace, false, "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto f = dir / "f";
        // The stamp is taken from stat right after writing "read". The in-place case then changes
        // the same file's content and length, and the commit must notice this.
        std::optional<fs::FileStamp> read;
        if (c.file_at_start) {
            test::put_file(f, "read");
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            read = fs::stamp_of(st);
        }
        {
            auto staged = fs::StagedFile::create(f);
            ASSERT_TRUE(staged.ok()) << staged.error().compact();
            ASSERT_TRUE(staged->write("ours").ok());
            // Runs after the staged content is written and before the commit, the way another
            // process would change the target.
            c.meanwhile(f);
            // With a stamp the commit may only replace that file; without one it may only create
            // the target. A refusal is an ok result of false, not an error.
            auto placed = read ? staged->commit_over(*read) : staged->commit_new();
            ASSERT_TRUE(placed.ok()) << placed.error().compact();
            EXPECT_EQ(*placed, c.placed);
        }
        // The StagedFile has gone out of scope by here, so a refused commit must also have removed
        // its staged file.
        if (c.after) EXPECT_EQ(test::read_text(f), *c.after);
        else EXPECT_FALSE(std::filesystem::exists(f));
        EXPECT_EQ(test::names_in(dir.path()), c.after ? std::vector<std::string>{"f"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qx
