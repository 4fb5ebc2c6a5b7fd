// What an edit of the configuration keeps besides the text: the owner and
// group, the mode, the ACL and every other extended attribute, through the
// built program as root and as the service user, with the real tools
// (setfacl, setfattr, setpriv) making and reading them.
#include "collector/config_edit.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

const std::string kBefore = "# site settings\nstarlink_addr = \"http://10.9.9.9:9200\"\n[extra]\nx = 1\n";
const std::string kAfter = "# site settings\nstarlink_addr = \"http://127.0.0.1:9200\"\n[extra]\nx = 1\n";

// The service user of the tests, and a user other than root and it.
constexpr const char* kServiceUser = "nobody";
constexpr const char* kServiceGroup = "nogroup";
constexpr const char* kOtherUser = "daemon";

const std::map<std::string, std::string> kToolEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

// Runs a program found on PATH; nothing when it is not installed.
std::optional<test::ProcessResult> run_tool(std::vector<std::string> argv) {
    auto exe = test::find_program(argv.at(0));
    if (!exe) return std::nullopt;
    test::SpawnOptions o;
    o.args.assign(argv.begin() + 1, argv.end());
    o.env = kToolEnv;
    return test::run_process(*exe, std::move(o), 30s);
}

// Runs a tool that must succeed.
void tool(std::vector<std::string> argv) {
    const std::string line = fmt::format("{}", fmt::join(argv, " "));
    auto r = run_tool(std::move(argv));
    ASSERT_TRUE(r) << line << ": not installed";
    ASSERT_EQ(r->exit_code, 0) << line << ": " << r->err;
}

// setpriv's arguments that run a command as the service user.
std::vector<std::string> as_service_user() {
    return {"setpriv", fmt::format("--reuid={}", kServiceUser), fmt::format("--regid={}", kServiceGroup),
            "--clear-groups"};
}

// Everything of a file but its text, one line each: owner, group, mode and
// every extended attribute with its value in hex.
std::string attributes_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "<missing>";
    std::string out = fmt::format("owner {}:{} mode {:04o}\n", st.st_uid, st.st_gid, st.st_mode & 07777);
    std::vector<char> names(65536);
    ssize_t n = ::listxattr(p.c_str(), names.data(), names.size());
    std::map<std::string, std::string> xattrs;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
        const char* name = names.data() + i;
        std::vector<unsigned char> value(65536);
        ssize_t len = ::getxattr(p.c_str(), name, value.data(), value.size());
        std::string hex;
        for (ssize_t j = 0; j < len; ++j) hex += fmt::format("{:02x}", value[static_cast<size_t>(j)]);
        xattrs[name] = hex;
    }
    for (const auto& [name, hex] : xattrs) out += name + "=" + hex + "\n";
    return out;
}

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A directory on the disk for files with ACLs and extended attributes
// (/tmp may be a tmpfs that keeps no user attributes), open to every user
// so the service user can reach the files in it; removed when dropped.
class DiskDir {
public:
    // Under `parent`: /var/tmp, or a folder that only root may write, nor any
    // above it (/var/lib), where a run as root edits the service user's file.
    explicit DiskDir(const std::filesystem::path& parent = "/var/tmp") {
        std::string tmpl = (parent / "qx-edit-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
        if (!path_.empty()) ::chmod(path_.c_str(), 0755);
    }
    ~DiskDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    DiskDir(const DiskDir&) = delete;
    DiskDir& operator=(const DiskDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

    // Why this directory cannot hold what the tests need; empty when it can.
    std::string lacking() const {
        if (path_.empty()) return "no directory made";
        for (auto p = path_.parent_path();; p = p.parent_path()) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                if (p == "/var/tmp") break;  // a folder any user may write, as meant
                return p.string() + " may be written by another user than root";
            }
            if (p == p.parent_path()) break;
        }
        const auto probe = path_ / "probe";
        test::put_file(probe, "");
        std::string why;
        if (::setxattr(probe.c_str(), "user.qx_probe", "1", 1, 0) != 0)
            why = "the file system under /var/tmp keeps no user extended attributes";
        std::filesystem::remove(probe);
        return why;
    }

private:
    std::filesystem::path path_;
};

// Why the tests that need the tools and a second user cannot run here.
std::string missing_tools() {
    for (const char* t : {"setfacl", "setfattr", "setpriv", "getfacl"})
        if (!test::find_program(t)) return fmt::format("{} is not installed", t);
    for (const char* u : {kServiceUser, kOtherUser}) {
        auto id = run_tool({"id", u});
        if (!id || id->exit_code != 0) return fmt::format("no user {}", u);
    }
    return {};
}

// The built program's `enrol --starlink-addr` on `config`, optionally run
// through `prefix` (setpriv); the enrolment itself is then refused before
// anything is sent (a cleartext address on a closed loopback port).
test::ProcessResult enrol_edit(const std::filesystem::path& config, const std::filesystem::path& data_dir,
                               std::vector<std::string> prefix = {}) {
    test::SpawnOptions o;
    std::filesystem::path exe = QX_COLLECTOR_EXE;
    if (!prefix.empty()) {
        exe = test::find_program(prefix[0]).value();
        o.args.assign(prefix.begin() + 1, prefix.end());
        o.args.push_back(QX_COLLECTOR_EXE);
    }
    for (const char* a : {"enrol", "--server", "http://127.0.0.1:1", "--token", "tok.secret", "--starlink-addr",
                          "127.0.0.1:9200", "--config"})
        o.args.push_back(a);
    o.args.push_back(config.string());
    o.env = kToolEnv;
    o.env.insert({{"QX_DATA_DIR", data_dir.string()}, {"QX_SETUP_PAGE", "off"}});
    o.cwd = "/";
    return test::run_process(exe, std::move(o), 30s);
}

std::string written_line(const std::filesystem::path& config) {
    return "Starlink terminal address: http://127.0.0.1:9200 (written to " + config.string() + ")\n";
}

// The file as the service user reads it, or why it cannot.
std::string read_as_service_user(const std::filesystem::path& p) {
    auto argv = as_service_user();
    argv.push_back("/bin/cat");
    argv.push_back(p.string());
    auto r = run_tool(argv);
    if (!r) return "<setpriv missing>";
    return r->exit_code == 0 ? r->out : "<refused: " + r->err + ">";
}

// Root edits a configuration that the service reads as its owner or
// through an ACL entry, and one with attributes of its own: the file
// replaced keeps its owner and group, mode, ACL and every extended
// attribute, so the service still reads it; the same through a link.
TEST(ConfigEditKeeps, OwnerModeAclAndAttributesWhenRootEdits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        // Tools run on the file (its path appended) after it is made
        // root's with the mode 0600.
        std::vector<std::vector<std::string>> setup;
        bool via_link = false;
    };
    const std::vector<Case> cases = {
        {"owned by the service user", {{"chown", "nobody:nogroup"}, {"chmod", "0640"}}},
        {"readable by the service user through an ACL entry", {{"setfacl", "-m", "u:nobody:r--"}}},
        {"an ACL, a user attribute and a security label on the service user's file",
         {{"chown", "nobody:nogroup"},
          {"setfacl", "-m", "u:daemon:r--,g:daemon:r--"},
          {"setfattr", "-n", "user.site", "-v", "north-ridge"},
          {"setfattr", "-n", "user.empty"},
          {"setfattr", "-n", "security.qx_label", "-v", "system_u:object_r:qx_conf_t:s0"}}},
        {"reached through a symbolic link",
         {{"chown", "nobody:nogroup"}, {"setfacl", "-m", "u:daemon:r--"}, {"setfattr", "-n", "user.site", "-v", "x"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDir dir("/var/lib");
        if (auto why = dir.lacking(); !why.empty()) GTEST_SKIP() << why;
        const auto etc = dir / "etc";
        std::filesystem::create_directory(etc);
        ::chmod(etc.c_str(), 0755);
        const auto file = etc / "collector.toml";
        test::put_file(file, kBefore);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        for (auto argv : c.setup) {
            argv.push_back(file.string());
            tool(argv);
        }
        std::filesystem::path config = file;
        if (c.via_link) {
            config = dir / "collector.toml";
            std::filesystem::create_symlink("etc/collector.toml", config);
        }
        const std::string before = attributes_of(file);
        const std::string acl_before = run_tool({"getfacl", "-cp", file.string()})->out;
        ASSERT_EQ(read_as_service_user(file), kBefore);
        // The service user's configuration goes with its data directory, as
        // the installer lays them out: a run as root makes none for it. (A
        // link of root's to it speaks for root.)
        struct stat file_st {};
        ASSERT_EQ(::lstat(config.c_str(), &file_st), 0);
        if (file_st.st_uid != 0) {
            std::filesystem::create_directory(dir / "data");
            ASSERT_EQ(::chown((dir / "data").c_str(), file_st.st_uid, file_st.st_gid), 0);
            ASSERT_EQ(::chmod((dir / "data").c_str(), 0700), 0);
        }

        auto r = enrol_edit(config, dir / "data");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.out.find(written_line(config)), std::string::npos) << r.out;
        // After the warning of the file's unknown key, as every command gives it.
        EXPECT_TRUE(r.err.starts_with("warning: Unknown key `extra` in ") &&
                    r.err.find(" — ignored (keys after a [table] line belong to that table: move it above)\n") != std::string::npos && r.err.find("\nError: Enrolment failed") != std::string::npos)
            << r.err;

        EXPECT_EQ(test::read_text(file), kAfter);
        EXPECT_EQ(attributes_of(file), before);
        EXPECT_EQ(run_tool({"getfacl", "-cp", file.string()})->out, acl_before);
        EXPECT_EQ(read_as_service_user(file), kAfter);
        EXPECT_EQ(qx::test::names_in(etc), std::vector<std::string>{"collector.toml"});
        if (c.via_link) EXPECT_EQ(std::filesystem::read_symlink(config), "etc/collector.toml");
    }
}

// Root writes the service user's file in its stead only where no user but
// root may write the folder or any folder above it: anywhere else a link
// could be renamed over the file between a check and the write. There the
// service user's own write stands (a folder every user may add to), or its
// refusal, naming the folder that let root not write it; the file stays.
TEST(ConfigEditKeeps, RootWritesOnlyWhereNoOtherUserMayAddFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        // Made in order under the disk folder: the folder's path, its owner, mode.
        std::vector<std::tuple<const char*, const char*, mode_t>> folders;
        std::string refusal;  // "@" stands for the disk folder; empty: written by the service user
    };
    const std::string denied = "permission denied writing @/{}/collector.toml - a run as root writes it as nobody, "
                               "its owner, who may not write there; root writes it in nobody's stead only in a "
                               "folder that no user but root can write, nor any folder above it, and {}. Keep the "
                               "configuration in a folder nobody may write, or in one that only root can write, then "
                               "run the command again.";
    const std::vector<Case> cases = {
        {"a folder of root's its group may write",
         {{"etc", "root:daemon", 0775}},
         fmt::format(fmt::runtime(denied), "etc", "the group of @/etc may add files to it")},
        {"a folder of root's below one of the service user's",
         {{"svc", "nobody:nogroup", 0755}, {"svc/etc", "root:root", 0755}},
         fmt::format(fmt::runtime(denied), "svc/etc", "@/svc belongs to nobody")},
        {"a sticky folder of root's every user may write", {{"etc", "root:root", 01777}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDir dir("/var/lib");
        if (auto why = dir.lacking(); !why.empty()) GTEST_SKIP() << why;
        std::filesystem::path folder;
        for (const auto& [name, owner, mode] : c.folders) {
            folder = dir / name;
            std::filesystem::create_directory(folder);
            tool({"chown", owner, folder.string()});
            ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        }
        const auto file = folder / "collector.toml";
        test::put_file(file, kBefore);
        tool({"chown", "nobody:nogroup", file.string()});
        const std::string before = attributes_of(file);
        std::filesystem::create_directory(dir / "data");
        tool({"chown", "nobody:nogroup", (dir / "data").string()});
        ASSERT_EQ(::chmod((dir / "data").c_str(), 0700), 0);

        auto r = enrol_edit(file, dir / "data");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        if (c.refusal.empty()) {
            EXPECT_NE(r.out.find(written_line(file)), std::string::npos) << r.out;
            EXPECT_EQ(test::read_text(file), kAfter);
        } else {
            std::string refusal = c.refusal;
            for (size_t at; (at = refusal.find('@')) != std::string::npos;) refusal.replace(at, 1, dir.path().string());
            EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("Starlink terminal address"), std::string::npos) << r.out;
            EXPECT_EQ(test::read_text(file), kBefore);
        }
        EXPECT_EQ(attributes_of(file), before);
        EXPECT_EQ(qx::test::names_in(folder), std::vector<std::string>{"collector.toml"});
    }
}

// The service user edits (as the setup page does): its own file keeps its
// ACL and attributes; a file of another user's that it may write, or one
// with a label, which only root could give a replacement, is refused,
// naming what it could not give, and stays exactly as it was, with nothing
// left beside it.
TEST(ConfigEditKeeps, WhatTheServiceUserMayKeepAndRefusesTheRest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the edit as another user";
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;  // on the file, root's with the mode 0600
        std::string error;  // "@" stands for the file's path and "%" for its folder's; empty: written
    };
    const std::vector<Case> cases = {
        {"its own file with an ACL and an attribute",
         {{"chown", "nobody:nogroup"}, {"setfacl", "-m", "u:daemon:r--"}, {"setfattr", "-n", "user.site", "-v", "x"}},
         ""},
        {"root's file it may write through its group",
         {{"chown", "root:nogroup"}, {"chmod", "0664"}},
         "Error: could not write starlink_addr to @\n\nCaused by:\n    write a temporary file in %\n"
         "    give it the owner and group of @, root:nogroup\n    Operation not permitted (os error 1)\n"},
        {"its own file with a security label, which only root may set",
         {{"chown", "nobody:nogroup"}, {"setfattr", "-n", "security.qx_label", "-v", "system_u:object_r:qx_conf_t:s0"}},
         "Error: could not write starlink_addr to @\n\nCaused by:\n    write a temporary file in %\n"
         "    give it the extended attribute security.qx_label of @\n    Operation not permitted (os error 1)\n"},
        {"another user's file it may write through an ACL entry",
         {{"chown", "daemon:daemon"}, {"setfacl", "-m", "u:nobody:rw-"}},
         "Error: could not write starlink_addr to @\n\nCaused by:\n    write a temporary file in %\n"
         "    give it the owner and group of @, daemon:daemon\n    Operation not permitted (os error 1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDir dir;
        if (auto why = dir.lacking(); !why.empty()) GTEST_SKIP() << why;
        // The configuration's folder is the service user's, as the setup
        // page needs to write beside the file.
        const auto etc = dir / "etc";
        std::filesystem::create_directory(etc);
        tool({"chown", "nobody:nogroup", etc.string()});
        const auto file = etc / "collector.toml";
        test::put_file(file, kBefore);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        for (auto argv : c.setup) {
            argv.push_back(file.string());
            tool(argv);
        }
        const std::string before = attributes_of(file);
        const ino_t inode = inode_of(file);

        // The data directory is the service user's too: enrol refuses one
        // it could not write before it edits anything.
        const auto data = dir / "data";
        std::filesystem::create_directory(data);
        tool({"chown", "nobody:nogroup", data.string()});
        auto r = enrol_edit(file, data, as_service_user());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(attributes_of(file), before);
        EXPECT_EQ(qx::test::names_in(etc), std::vector<std::string>{"collector.toml"});
        if (c.error.empty()) {
            EXPECT_NE(r.out.find(written_line(file)), std::string::npos) << r.out;
            EXPECT_EQ(test::read_text(file), kAfter);
        } else {
            std::string error = c.error;
            for (size_t at; (at = error.find('@')) != std::string::npos;) error.replace(at, 1, file.string());
            error.replace(error.find('%'), 1, etc.string());
            // After the warning of the file's unknown key, as every command gives it.
            EXPECT_EQ(r.err, "warning: Unknown key `extra` in " + file.string() +
                                 " — ignored\nwarning: Key `x` in " + file.string() +
                                 " is in the table [extra], which takes none — ignored (keys after a [table] line "
                                 "belong to that table: move it above)\n" +
                                 error);
            EXPECT_EQ(r.out.find("Starlink terminal address"), std::string::npos) << r.out;
            EXPECT_EQ(test::read_text(file), kBefore);
            EXPECT_EQ(inode_of(file), inode);
        }
    }
}

// A new file takes its folder's default ACL, and a file at the temporary
// name an earlier release used may carry attributes of its own: the file
// replaced has the original's attributes and no others, and what another
// left is left alone.
TEST(ConfigEditKeeps, NoAttributesTheFileDidNotHave) {
    if (auto why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // the last argument is appended: "dir" or "tmp"
        const char* on;
    };
    const Case cases[] = {
        {"the folder's default ACL", {"setfacl", "-d", "-m", "u:daemon:rwx"}, "dir"},
        {"an attribute on a temporary file left behind", {"setfattr", "-n", "user.stale", "-v", "1"}, "tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskDir dir;
        if (auto why = dir.lacking(); !why.empty()) GTEST_SKIP() << why;
        const auto file = dir / "collector.toml";
        const auto tmp = dir / "collector.toml.tmp";
        test::put_file(file, kBefore);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        const bool on_dir = std::string(c.on) == "dir";
        if (!on_dir) test::put_file(tmp, "left behind\n");
        auto argv = c.setup;
        argv.push_back(on_dir ? dir.path().string() : tmp.string());
        tool(argv);
        const std::string before = attributes_of(file);

        auto st = persist_starlink_addr(file, "http://127.0.0.1:9200");
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(test::read_text(file), kAfter);
        EXPECT_EQ(attributes_of(file), before);
        if (on_dir) EXPECT_EQ(qx::test::names_in(dir.path()), std::vector<std::string>{"collector.toml"});
        else EXPECT_EQ(test::read_text(tmp), "left behind\n");
    }
}

// A file with other hard links: a new file in its place would leave the
// other names with the old text, so the edit is refused and every name
// keeps the same file, untouched.
TEST(ConfigEditKeeps, HardLinkedFileIsRefused) {
    test::TempDir dir;
    const auto file = dir / "collector.toml";
    const auto other = dir / "site.toml";
    test::put_file(file, kBefore);
    std::filesystem::create_hard_link(file, other);
    const ino_t inode = inode_of(file);

    auto st = persist_starlink_addr(file, "http://127.0.0.1:9200");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(),
              "replace " + file.string() +
                  ": it has 2 hard links, and a new file in its place would leave the others with the old "
                  "text; nothing was written");
    EXPECT_EQ(test::read_text(file), kBefore);
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_EQ(inode_of(other), inode);
    EXPECT_EQ(qx::test::names_in(dir.path()), (std::vector<std::string>{"collector.toml", "site.toml"}));
}

}  // namespace
}  // namespace qx::collector
