#include "collector/config_edit.hpp"

#include "collector/config.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <latch>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLine = "starlink_addr = \"http://10.0.0.2:9200\"\n";



TEST(PersistStarlinkAddr, EditsTheRootKeyLineByLine) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string after;
    };
    const std::string l = kLine;
    const Case cases[] = {
        {"missing file", std::nullopt, l},
        {"empty file", "", l},
        {"comments only, no final line feed", "# site config\n# more", "# site config\n# more\n" + l},
        {"inserted right before the first table",
         "poll_interval_secs = 30\n\n[extra]\nx = 1\n",
         "poll_interval_secs = 30\n\n" + l + "[extra]\nx = 1\n"},
        {"array-of-tables header counts as a table", "a = 1\n[[t]]\n", "a = 1\n" + l + "[[t]]\n"},
        {"indented header", "a = 1\n  [t]\n", "a = 1\n" + l + "  [t]\n"},
        {"replaced in place, indentation and comment dropped",
         "a = 1\n   starlink_addr   =  \"192.168.100.1\" # old\nb = 2\n",
         "a = 1\n" + l + "b = 2\n"},
        {"tab before the equals sign", "\tstarlink_addr\t= 'x'\n", l},
        {"only the first of two is replaced",
         "starlink_addr = \"a\"\nstarlink_addr = \"b\"\n", l + "starlink_addr = \"b\"\n"},
        {"a longer key is not the key", "starlink_addr_old = \"a\"\n", "starlink_addr_old = \"a\"\n" + l},
        {"commented-out key is not the key", "# starlink_addr = \"a\"\n[t]\n",
         "# starlink_addr = \"a\"\n" + l + "[t]\n"},
        {"key inside a table stays; new line goes to the root",
         "a = 1\n[dish]\nstarlink_addr = \"a\"\n", "a = 1\n" + l + "[dish]\nstarlink_addr = \"a\"\n"},
        {"CRLF line ends become line feeds", "a = 1\r\nstarlink_addr = \"x\"\r\n[t]\r\nb = 2",
         "a = 1\n" + l + "[t]\nb = 2\n"},
        {"a carriage return not before a line feed stays", "a = 'x'\r", "a = 'x'\r\n" + l},
        {"blank lines kept", "\n\na = 1\n\n", "\n\na = 1\n\n" + l},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto path = dir / "collector.toml";
        if (c.before) test::put_file(path, *c.before);
        auto st = persist_starlink_addr(path, "http://10.0.0.2:9200");
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().compact();
        EXPECT_EQ(test::read_text(path), c.after) << c.name;
        // Nothing is left beside the file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
    }
}

TEST(PersistStarlinkAddr, EscapesTheValueAsABasicString) {
    test::TempDir dir;
    auto path = dir / "c.toml";
    ASSERT_TRUE(persist_starlink_addr(path, "a\tb\nc\rd\"e\\f\x01g").ok());
    EXPECT_EQ(test::read_text(path), "starlink_addr = \"a\\tb\\nc\\rd\\\"e\\\\f\\u0001g\"\n");
    // The configuration loader reads back exactly what was written.
    auto loaded = load_config(path.string(), [](const char*) { return std::optional<std::string>(); }, {}, {});
    ASSERT_TRUE(loaded.ok()) << loaded.error().compact();
    EXPECT_EQ(loaded->config.starlink_addr, "a\tb\nc\rd\"e\\f\x01g");
}

TEST(PersistStarlinkAddr, KeepsTheFileMode) {
    test::TempDir dir;
    auto path = dir / "collector.toml";
    test::put_file(path, "a = 1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(persist_starlink_addr(path, "x").ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    auto fresh = dir / "new.toml";
    ASSERT_TRUE(persist_starlink_addr(fresh, "x").ok());
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(PersistStarlinkAddr, FailuresNameThePathAndLeaveTheFileAlone) {
    test::TempDir dir;
    // Not UTF-8: nothing is written.
    auto latin1 = dir / "latin1.toml";
    test::put_file(latin1, "site_name = \"caf\xe9\"\n");
    auto st = persist_starlink_addr(latin1, "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "read " + latin1.string());
    EXPECT_EQ(test::read_text(latin1), "site_name = \"caf\xe9\"\n");

    // A directory cannot be read as the file.
    std::filesystem::create_directory(dir / "conf.d");
    st = persist_starlink_addr(dir / "conf.d", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "read " + (dir / "conf.d").string());
    EXPECT_GT(st.error().chain().size(), 1u);

    // A missing directory: the write fails, naming the folder, and nothing
    // appears.
    auto nowhere = dir / "missing" / "collector.toml";
    st = persist_starlink_addr(nowhere, "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(), "write a temporary file in " + (dir / "missing").string() +
                                        ": No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Holds the lock that an edit of `file` takes, as another edit in progress
// does, until dropped.
fs::UniqueFd hold_config_edit_lock(const std::filesystem::path& file) {
    fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << file;
    EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
    return fd;
}

// The temporary file is a new one of its own beside the file, never one
// that is there already: what stands at the name an earlier release used
// for it, or at a name of the same shape that a live edit holds, is neither
// written nor removed.
TEST(PersistStarlinkAddr, TemporaryFileIsANewOneOfItsOwn) {
    test::TempDir dir;
    const auto path = dir / "collector.toml";
    test::put_file(path, "a = 1\n");
    std::filesystem::create_directory(dir / "collector.toml.tmp");
    test::put_file(dir / ".collector.toml.tmp-00000000", "a live edit's\n");
    // Held as a live edit holds its own.
    fs::UniqueFd live = hold_config_edit_lock(dir / ".collector.toml.tmp-00000000");
    for (const char* addr : {"x", "y"}) {
        auto st = persist_starlink_addr(path, addr);
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(test::read_text(path), fmt::format("a = 1\nstarlink_addr = \"{}\"\n", addr));
    }
    EXPECT_EQ(test::names_in(dir.path()),
              (std::vector<std::string>{".collector.toml.tmp-00000000", "collector.toml", "collector.toml.tmp"}));
    EXPECT_EQ(test::read_text(dir / ".collector.toml.tmp-00000000"), "a live edit's\n");
}

// An edit killed while it wrote its temporary file leaves the file behind
// (up to the whole text); the next edit removes it, as no live edit holds it.
TEST(PersistStarlinkAddr, TheNextEditRemovesWhatAKilledOneLeft) {
    test::TempDir dir;
    const auto path = dir / "collector.toml";
    test::put_file(path, "a = 1\n");
    auto killed = test::run_child([&] {
        auto staged = fs::StagedFile::create(path, {.mode = 0644});
        if (!staged || !staged->write("a = 1\nstarlink_addr = \"half").ok()) return 1;
        ::raise(SIGKILL);
        return 2;
    });
    ASSERT_EQ(killed.signal, SIGKILL) << killed.exit_code << killed.err;
    const auto names = test::names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with(".collector.toml.tmp-")) << names[0];

    ASSERT_TRUE(persist_starlink_addr(path, "x").ok());
    EXPECT_EQ(test::read_text(path), "a = 1\nstarlink_addr = \"x\"\n");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});
}

// A person's edits beside ours, each a write of a new file renamed over
// collector.toml (sed -i), while two edits of ours (enrol and the setup
// page) run again and again: every hand edit is still in the file at the
// end, and so is our last address.
TEST(PersistStarlinkAddr, HandEditsBesideOursAreKept) {
    auto sed = test::find_program("sed");
    auto sh = test::find_program("sh");
    if (!sed || !sh) GTEST_SKIP() << "sed or sh is not installed";
    constexpr int kHandEdits = 150;
    test::TempDir dir;
    const auto path = dir / "collector.toml";
    test::put_file(path, "# site\na = 1\n");

    std::atomic<bool> hands_done = false;
    test::ProcessResult hands;
    std::thread person([&] {
        test::SpawnOptions o;
        o.args = {"-c",
                  fmt::format("i=0; while [ $i -lt {} ]; do i=$((i+1)); '{}' -i \"\\$a hand-$i\" '{}' || exit 1; done",
                              kHandEdits, sed->string(), path.string())};
        hands = test::run_process(*sh, std::move(o), 300s);
        hands_done = true;
    });
    std::vector<std::string> failures(2);
    std::vector<int> edits(2, 0);
    {
        std::vector<std::jthread> ours;
        for (int w = 0; w < 2; ++w)
            ours.emplace_back([&, w] {
                while (!hands_done && failures[w].empty()) {
                    auto st = persist_starlink_addr(path, fmt::format("http://127.0.0.{}:{}", w + 1, edits[w]++), 60s);
                    if (!st) failures[w] = st.error().compact();
                }
            });
    }
    person.join();
    ASSERT_EQ(hands.exit_code, 0) << hands.err;
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    ASSERT_TRUE(persist_starlink_addr(path, "http://127.0.0.9:9200").ok());

    const std::string text = test::read_text(path);
    std::vector<int> lost;
    for (int i = 1; i <= kHandEdits; ++i)
        if (text.find(fmt::format("\nhand-{}\n", i)) == std::string::npos) lost.push_back(i);
    EXPECT_EQ(lost, std::vector<int>{}) << "hand edits lost of " << kHandEdits << ", beside " << edits[0] + edits[1]
                                        << " edits of ours:\n" << text;
    EXPECT_TRUE(text.starts_with("# site\na = 1\n")) << text;
    const size_t ours = text.find("\nstarlink_addr = \"http://127.0.0.9:9200\"\n");
    EXPECT_NE(ours, std::string::npos) << text;
    EXPECT_EQ(text.find("starlink_addr"), ours + 1) << text;
    EXPECT_EQ(text.rfind("starlink_addr"), ours + 1) << text;
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});
}

// How many descriptors of this process have the file `st` describes open.
int descriptors_open_on(const struct stat& st) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat at {};
        if (::stat(e.path().c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) ++n;
    }
    return n;
}

// An edit waits for one in progress, and what it then edits is the text
// that one wrote, not the file it found first: both changes are kept.
TEST(PersistStarlinkAddr, WaitsForAnEditInProgressAndEditsItsText) {
    test::TempDir dir;
    const auto path = dir / "collector.toml";
    test::put_file(path, "a = 1\n");
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    fs::UniqueFd held = hold_config_edit_lock(path);

    Status edited;
    std::thread editor([&] { edited = persist_starlink_addr(path, "http://10.0.0.2:9200", 60s); });
    // Once the edit has the file open it waits on the lock.
    const bool waiting = test::eventually([&] { return descriptors_open_on(first) >= 2; }, 60s);
    // The other edit puts its file in place, then lets go.
    test::put_file(dir / "other.tmp", "a = 1\nb = 2\n");
    std::filesystem::rename(dir / "other.tmp", path);
    held = fs::UniqueFd();
    editor.join();

    ASSERT_TRUE(waiting) << "the edit never opened the file";
    ASSERT_TRUE(edited.ok()) << edited.error().compact();
    EXPECT_EQ(test::read_text(path), "a = 1\nb = 2\n" + std::string(kLine));
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});
}

// An edit that another keeps waiting past its time writes nothing and says
// so; once that one ends, the next edit goes through.
TEST(PersistStarlinkAddr, GivesUpOnAnEditThatDoesNotEnd) {
    test::TempDir dir;
    const auto path = dir / "collector.toml";
    test::put_file(path, "a = 1\n");
    fs::UniqueFd held = hold_config_edit_lock(path);

    auto st = persist_starlink_addr(path, "x", 50ms);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(),
              "lock " + path.string() + ": another edit has held it for more than 50 ms; nothing was written");
    EXPECT_EQ(st.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(test::read_text(path), "a = 1\n");
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});

    held = fs::UniqueFd();
    ASSERT_TRUE(persist_starlink_addr(path, "x", 50ms).ok());
    EXPECT_EQ(test::read_text(path), "a = 1\nstarlink_addr = \"x\"\n");
}

// Clears the file flags a test set with chattr, so the directory can go.
struct ChattrUndo {
    std::filesystem::path file;
    std::string flag;  // "i" or "a"
    ~ChattrUndo() {
        if (auto exe = test::find_program("chattr")) {
            test::SpawnOptions o;
            o.args = {"-" + flag, file.string()};
            test::run_process(*exe, std::move(o), 30s);
        }
    }
};

// A file the system does not let be replaced (immutable, append-only):
// the edit fails naming it, the file stays as it was, and no temporary
// file is left behind.
TEST(PersistStarlinkAddr, AFileThatCannotBeReplacedLeavesNothingBehind) {
    auto chattr = test::find_program("chattr");
    if (!chattr) GTEST_SKIP() << "chattr is not installed";
    for (const std::string flag : {"i", "a"}) {
        SCOPED_TRACE(flag);
        test::TempDir dir;
        const auto path = dir / "collector.toml";
        test::put_file(path, "a = 1\n");
        test::SpawnOptions o;
        o.args = {"+" + flag, path.string()};
        auto set = test::run_process(*chattr, std::move(o), 30s);
        if (set.exit_code != 0)
            GTEST_SKIP() << "chattr +" << flag << " is refused here (it needs root and a file system that keeps the "
                         << "flag): " << set.err;
        ChattrUndo undo{path, flag};

        auto st = persist_starlink_addr(path, "x");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), "replace " + path.string() + ": Operation not permitted (os error 1)");
        EXPECT_EQ(test::read_text(path), "a = 1\n");
        EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});
    }
}

// The files and links beneath `dir`, each as "name -> target" for a link
// and "name" for a file: what an edit must leave as it was.
std::vector<std::string> config_tree_entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string rel = e.path().lexically_relative(dir).string();
        if (e.is_symlink()) rel += " -> " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_directory()) continue;
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

using ConfigLinks = std::vector<std::pair<std::string, std::string>>;

// Makes `links` beneath `dir` in order, each a link's name and its target
// ("@" at the start of a target stands for `dir`), with the folders they
// sit in; the path of the last one, the one an edit is given.
std::filesystem::path make_config_links(const std::filesystem::path& dir, const ConfigLinks& links) {
    for (const auto& [name, to] : links) {
        std::filesystem::create_directories((dir / name).parent_path());
        const std::string t = to.starts_with("@") ? dir.string() + to.substr(1) : to;
        std::filesystem::create_symlink(t, dir / name);
    }
    return dir / links.back().first;
}

// A configuration reached through symbolic links (a folder another tool
// manages): the file at the end of the links is edited and replaced, its
// temporary file beside it; the links, the comments and the mode stay.
TEST(PersistStarlinkAddr, WritesThroughSymbolicLinks) {
    const std::string before = "# managed by the site tool\npoll_interval_secs = 30\n"
                               "starlink_addr = \"http://10.9.9.9:9200\" # old\n[extra]\nx = 1\n";
    const std::string after = "# managed by the site tool\npoll_interval_secs = 30\n" + std::string(kLine) +
                              "[extra]\nx = 1\n";
    struct Case {
        const char* name;
        // Links made in order: the link's name (under the temporary
        // directory) and its target ("@" stands for the directory).
        ConfigLinks links;
    };
    const std::vector<Case> cases = {
        {"relative link into another folder", {{"etc/collector.toml", "../managed/site.toml"}}},
        {"absolute link", {{"etc/collector.toml", "@/managed/site.toml"}}},
        {"a chain, each relative to its own folder",
         {{"stage/current.toml", "../managed/site.toml"}, {"etc/collector.toml", "../stage/current.toml"}}},
        {"a link in the same folder", {{"managed/collector.toml", "site.toml"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto target = dir / "managed" / "site.toml";
        test::put_file(target, before);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        const auto path = make_config_links(dir.path(), c.links);
        const auto listed = config_tree_entries(dir.path());

        auto st = persist_starlink_addr(path, "http://10.0.0.2:9200");
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(test::read_text(target), after);
        EXPECT_EQ(test::read_text(path), after);
        struct stat sb {};
        ASSERT_EQ(::stat(target.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0640u);
        // Every link as it was, and nothing left beside any of them.
        EXPECT_EQ(config_tree_entries(dir.path()), listed);
    }
}

// A link to nothing, or a loop of links: refused under "read {path}",
// nothing written, nothing created, every link as it was.
TEST(PersistStarlinkAddr, DanglingLinksAndLoopsAreRefused) {
    struct Case {
        const char* name;
        ConfigLinks links;  // the last one is edited
        std::string reason;  // "@" stands for the temporary directory
    };
    const std::vector<Case> cases = {
        {"link to a missing file", {{"etc/collector.toml", "../managed/gone.toml"}},
         "a symbolic link to @/etc/../managed/gone.toml, which does not exist"},
        {"link into a missing folder", {{"etc/collector.toml", "@/nowhere/site.toml"}},
         "a symbolic link to @/nowhere/site.toml, which does not exist"},
        {"chain ending at nothing",
         {{"stage/current.toml", "gone.toml"}, {"etc/collector.toml", "../stage/current.toml"}},
         "a symbolic link to @/etc/../stage/gone.toml, which does not exist"},
        {"loop of two", {{"etc/a.toml", "collector.toml"}, {"etc/collector.toml", "a.toml"}},
         "a loop of symbolic links, more than 40 followed"},
        {"link to itself", {{"etc/collector.toml", "collector.toml"}},
         "a loop of symbolic links, more than 40 followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "managed");
        const auto path = make_config_links(dir.path(), c.links);
        const auto listed = config_tree_entries(dir.path());

        auto st = persist_starlink_addr(path, "http://10.0.0.2:9200");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "read " + path.string());
        std::string reason = c.reason;
        if (reason.find('@') != std::string::npos) reason.replace(reason.find('@'), 1, dir.path().string());
        EXPECT_EQ(st.error().compact(), "read " + path.string() + ": " + reason);
        EXPECT_EQ(config_tree_entries(dir.path()), listed);
    }
}

// Two edits of a file that is not there yet, started together: the first
// creates it, the second edits what the first wrote, both succeed.
TEST(PersistStarlinkAddr, TwoEditsCreatingTheFileAtOnce) {
    test::TempDir dir;
    const auto path = dir / "collector.toml";
    const std::string addrs[2] = {"http://10.0.0.1:9200", "http://10.0.0.2:9200"};
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::filesystem::remove(path);
        std::latch start(2);
        Status edited[2];
        {
            std::jthread a([&] { start.arrive_and_wait(); edited[0] = persist_starlink_addr(path, addrs[0]); });
            std::jthread b([&] { start.arrive_and_wait(); edited[1] = persist_starlink_addr(path, addrs[1]); });
        }
        for (const Status& st : edited) EXPECT_TRUE(st.ok()) << st.error().compact();
        const std::string text = test::read_text(path);
        EXPECT_TRUE(text == fmt::format("starlink_addr = \"{}\"\n", addrs[0]) ||
                    text == fmt::format("starlink_addr = \"{}\"\n", addrs[1]))
            << text;
        EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});
        if (HasFailure()) break;
    }
}

// Edits of one collector.toml by processes at once, as the setup page and
// a provisioning run may make them: the built program's
// `enrol --starlink-addr`, runs released together.

constexpr const char* kTogetherBefore = "# site settings\npoll_interval_secs = 30\n[extra]\nx = 1\n";

// The file as an edit that set `addr` leaves kTogetherBefore.
std::string together_after(const std::string& addr) {
    return fmt::format("# site settings\npoll_interval_secs = 30\nstarlink_addr = \"{}\"\n[extra]\nx = 1\n", addr);
}

// `enrol --starlink-addr {addr} --config {config}` started through a shell
// that first says "ready" and then waits for a line from `gate` (a FIFO)
// before it becomes the program. The enrolment itself is refused before
// anything is sent: its server is a cleartext address on a closed loopback
// port, and the terminal address is written, never dialled.
std::unique_ptr<test::Subprocess> start_gated_edit(const std::filesystem::path& gate,
                                                   const std::filesystem::path& config,
                                                   const std::filesystem::path& data_dir, const std::string& addr) {
    test::SpawnOptions o;
    o.args = {"-c",          "echo ready; read go < \"$0\"; exec \"$@\"",
              gate.string(), QX_COLLECTOR_EXE,
              "enrol",       "--server",
              "http://127.0.0.1:1", "--token",
              "tok.secret",  "--starlink-addr",
              addr,          "--config",
              config.string()};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
             {"QX_DATA_DIR", data_dir.string()},
             {"QX_SETUP_PAGE", "off"},
             {"QX_STARLINK_ADDR", "http://127.0.0.1:1"}};
    o.cwd = "/";
    return std::make_unique<test::Subprocess>("/bin/sh", std::move(o));
}

// Edits of one file released together, three at a time (each two of them
// a pair that may meet), many times: every run reports its address
// written, and each time the file holds the text of one of them whole,
// with nothing left beside it.
TEST(ConfigEditTogether, EnrolRunsAtOnceLeaveAWholeFile) {
    constexpr int kRounds = 40;
    constexpr size_t kRuns = 3;
    const std::string addrs[kRuns] = {"http://127.0.0.1:9200", "http://127.0.0.2:9201", "http://127.0.0.3:9202"};
    test::TempDir dir;
    const auto etc = dir / "etc";
    std::filesystem::create_directory(etc);
    const auto config = etc / "collector.toml";
    const auto gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Open for reading and writing, so that no side's open waits for
    // another: the runs wait in their read until a round's lines come.
    fs::UniqueFd gate_fd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate_fd);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        test::put_file(config, kTogetherBefore);

        std::unique_ptr<test::Subprocess> runs[kRuns];
        for (size_t i = 0; i < kRuns; ++i) {
            runs[i] = start_gated_edit(gate, config, dir / fmt::format("data-{}", i), addrs[i]);
            ASSERT_TRUE(runs[i]->wait_for_stdout("ready\n", 60s));
        }
        ASSERT_TRUE(fs::write_all(gate_fd.get(), "go\ngo\ngo\n").ok());

        for (size_t i = 0; i < kRuns; ++i) {
            const test::ProcessResult r = runs[i]->wait(60s);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.out.find(fmt::format("Starlink terminal address: {} (written to {})\n", addrs[i],
                                             config.string())),
                      std::string::npos)
                << r.out << r.err;
            // After the warning of the file's unknown key, as every command gives it.
            EXPECT_TRUE(r.err.starts_with("warning: Unknown key `extra` in ") &&
                        r.err.find(" — ignored (keys after a [table] line belong to that table: move it above)\n") != std::string::npos && r.err.find("\nError: Enrolment failed") != std::string::npos)
                << r.err;
        }
        const std::string text = test::read_text(config);
        EXPECT_TRUE(std::any_of(std::begin(addrs), std::end(addrs),
                                [&](const std::string& a) { return text == together_after(a); }))
            << text;
        EXPECT_EQ(test::names_in(etc), std::vector<std::string>{"collector.toml"});
        if (HasFailure()) break;  // one broken round tells it all
    }
}

}  // namespace
}  // namespace qx::collector
