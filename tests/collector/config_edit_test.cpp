#include "collector/config_edit.hpp"

#include "collector/config.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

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
    std::vector<std::string> args = {"--config", path.string()};
    auto loaded = load_config(args, [](const char*) { return std::optional<std::string>(); }, {});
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

    // A missing directory: the write fails and nothing appears.
    auto nowhere = dir / "missing" / "collector.toml";
    st = persist_starlink_addr(nowhere, "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "write " + (dir / "missing" / "collector.toml.tmp").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The temporary file is the configuration's name with the extension
// "toml.tmp"; a failure to write it names it and leaves the file as it was.
TEST(PersistStarlinkAddr, TemporaryFileNameAndItsFailure) {
    struct Case {
        const char* file;
        const char* temp;
    };
    const Case cases[] = {
        {"collector.toml", "collector.toml.tmp"},
        {"my.conf", "my.toml.tmp"},
        {"noext", "noext.toml.tmp"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto path = dir / c.file;
        test::put_file(path, "a = 1\n");
        // A directory in the temporary file's place cannot be written.
        std::filesystem::create_directory(dir / c.temp);
        auto st = persist_starlink_addr(path, "x");
        ASSERT_FALSE(st.ok()) << c.file;
        EXPECT_EQ(st.error().message(), "write " + (dir / c.temp).string()) << c.file;
        EXPECT_EQ(test::read_text(path), "a = 1\n") << c.file;

        std::filesystem::remove(dir / c.temp);
        ASSERT_TRUE(persist_starlink_addr(path, "x").ok()) << c.file;
        EXPECT_EQ(test::read_text(path), std::string("a = 1\n") + "starlink_addr = \"x\"\n") << c.file;
        EXPECT_FALSE(std::filesystem::exists(dir / c.temp)) << c.file;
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

}  // namespace
}  // namespace qx::collector
