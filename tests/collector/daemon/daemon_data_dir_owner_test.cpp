// The daemon on a data directory it does not own, as the built executable in a
// child process: another user's directory, files left by root, and what the
// store leads to outside, each refused untouched.
// Every address is loopback or a closed local port; the local pages are off.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <pwd.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/enrolment/identity.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/json.hpp"
#include "collector/store_care/row_carry.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/process_maps.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/collector/daemon/daemon_fixture.hpp"

namespace qx::collector {
namespace {

using namespace daemon_tests;

// The user and group a service of its own would run as, where the tests
// have none: nobody and nogroup.
constexpr uid_t kServiceUid = 65534;

// Every entry under `dir`, with what a run could change of it: owner, mode,
// size and modification time.
std::map<std::string, std::string> tree_state(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    auto note = [&](const stdfs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        out[p.lexically_relative(dir).string()] =
            fmt::format("{} {:o} {} {}.{}", st.st_uid, st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    note(dir);
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) note(e.path());
    return out;
}

void chown_tree_to(const stdfs::path& dir, uid_t uid) {
    ASSERT_EQ(::lchown(dir.c_str(), uid, uid), 0);
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// A daemon started by another user than the data directory's owner, root
// included, stops before it writes anything there, naming the directory,
// its owner and what to do: root is sent to the owner, and a daemon of
// another user is told how to give the directory to it (never to run as
// root); root on a directory of its own starts as every other test here
// shows.
TEST_F(DaemonTest, AnotherUsersDataDirectoryIsRefusedUntouched) {
    struct Case {
        const char* name;
        uid_t owner;
        uid_t runner;
        // "@" stands for the data directory, "%" for the command line that names it.
        std::string error;
        // The data directory's name: the collector's, as installed, unless
        // the case is about another.
        std::string dir_name = "qx-collector";
    };
    const std::string intro_root =
        "Error: The data directory @ belongs to nobody, but this daemon runs as root. It stopped before writing "
        "anything there: what it made would belong to root, and the daemon running as nobody (the service) could "
        "not write it afterwards.";
    // A third user: the system's user 1, by its name where it has one.
    const struct passwd* third_pw = ::getpwuid(1);
    const std::string third = third_pw ? third_pw->pw_name : "user 1";
    const std::string intro_third =
        "Error: The data directory @ belongs to " + third + ", but this daemon runs as nobody. It stopped before "
        "writing anything there: what it made would belong to nobody, and the daemon running as " + third +
        " (the service) could not write it afterwards.";
    const std::string give = " Give the directory to nobody, this daemon's user:\n  sudo chown -R nobody: @\n";
    const Case cases[] = {
        {"root, on the service user's directory", kServiceUid, 0,
         // Never a command that runs the daemon as that user on root's terminal.
         intro_root + " Start the service, which runs the daemon as the user its unit names:\n"
                      "  sudo systemctl start qx-collector\n"},
        {"the service user, on root's directory", 0, kServiceUid,
         "Error: The data directory @ belongs to root (made by a run as root?), but this daemon runs as nobody. "
         "It stopped before writing anything there. Give the directory to nobody, this daemon's user, then start "
         "it again:\n  sudo chown -R nobody: @\n"},
        {"the service user, on a third user's directory", 1, kServiceUid,
         intro_third + give + "or start the service:\n  sudo systemctl start qx-collector\n"},
        // A folder no remedy hands over: QX_DATA_DIR is named, no command.
        {"the service user, on a folder of root's that is not the collector's", 0, kServiceUid,
         "Error: The data directory @ belongs to root (made by a run as root?), but this daemon runs as nobody. "
         "It stopped before writing anything there. QX_DATA_DIR leads to @, a folder of root's, not named "
         "qx-collector as the service's data directory is, in " + dir_.path().string() + ", a folder that is not "
         "nobody's either. It is not this collector's to give to nobody: no command here hands it over. Check "
         "QX_DATA_DIR.\n",
         "etc"},
    };
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // open on the way to the data directory
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        name_data_dir(c.dir_name);
        enrol_fixture();
        ASSERT_TRUE(open_encrypted_store(data() / "collector.db", test::kFixtureDekHex).ok());
        ASSERT_NO_FATAL_FAILURE(chown_tree_to(data(), c.owner));
        const auto before = tree_state(data());

        test::AsUser start{QX_COLLECTOR_EXE, options()};
        if (c.runner != 0) {
            std::string why;
            auto as = test::as_user(c.runner, QX_COLLECTOR_EXE, options(), why);
            if (!as) GTEST_SKIP() << why;
            start = *as;
        }
        auto r = test::run_process(start.exe, start.options, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        std::string error = c.error;
        for (size_t at; (at = error.find('@')) != std::string::npos;) error.replace(at, 1, data().string());
        if (size_t at = error.find('%'); at != std::string::npos)
            error.replace(at, 1, "QX_DATA_DIR=" + data().string() + " qx-collector --config " +
                                     (dir_ / "collector.toml").string());
        EXPECT_EQ(r.err, error);
        EXPECT_EQ(tree_state(data()), before);
    }
}

// Files of the collector that its user cannot write, left by a run as root,
// stop the daemon at start, each named with its owner, with the remedy; in
// collector.log too where the log can be written; so do the key and the
// sealed key, which the daemon only reads, made readable to root alone.
// Files of root's that the daemon can read, locks or replaces stop nothing.
TEST_F(DaemonTest, FilesLeftByARunAsRootAreNamed) {
    struct Case {
        const char* name;
        std::vector<std::string> roots;  // under the data directory, root's (0644, a folder 0755)
        std::vector<std::string> named;  // nothing: the daemon starts
        bool logged;
        mode_t file_mode = 0644;  // of the files in roots
        bool unreadable = false;  // the named files are named so
    };
    const std::vector<std::string> replaced = {"collector.db-lock", "enrol.lock", "status.json"};
    const Case cases[] = {
        {"the store with its companions, the log and a folder, beside what is only locked or replaced",
         {"collector.db", "collector.db-wal", "collector.db-shm", "collector.db-lock", "enrol.lock", "status.json",
          "certs", "logs", "logs/collector.log"},
         {"certs", "collector.db", "collector.db-shm", "collector.db-wal", "logs", "logs/collector.log"},
         false},
        {"the store alone", {"collector.db"}, {"collector.db"}, true},
        {"only what is locked or replaced", replaced, {}, true},
        {"the key", {"dek.key"}, {"dek.key"}, true, 0600, true},
        {"the sealed key", {"certs/collector.key.enc"}, {"certs/collector.key.enc"}, true, 0600, true},
        {"the keys, readable to all", {"dek.key", "certs/collector.key.enc"}, {}, true},
    };
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        ASSERT_TRUE(open_encrypted_store(data() / "collector.db", test::kFixtureDekHex).ok());
        for (const char* f : {"collector.db-wal", "collector.db-shm"}) put(data() / f, "");
        for (const auto& f : replaced) put(data() / f, "");
        put(data() / "logs/collector.log", "");
        ASSERT_NO_FATAL_FAILURE(chown_tree_to(data(), kServiceUid));
        for (const auto& f : c.roots) {
            ASSERT_EQ(::lchown((data() / f).c_str(), 0, 0), 0) << f;
            ASSERT_EQ(::chmod((data() / f).c_str(), stdfs::is_directory(data() / f) ? 0755 : c.file_mode), 0) << f;
        }
        std::string why;
        auto as = test::as_user(kServiceUid, QX_COLLECTOR_EXE, options(), why);
        if (!as) GTEST_SKIP() << why;
        if (c.named.empty()) {
            test::Subprocess daemon(as->exe, as->options);
            // Past start-up: the stop is watched for by then.
            EXPECT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 20s));
            daemon.signal(SIGTERM);
            auto r = daemon.wait(20s);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            continue;
        }
        auto r = test::run_process(as->exe, as->options, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string listed;
        for (const auto& f : c.named)
            listed += "  " + (data() / f).string() + (c.unreadable ? " (root's, unreadable)\n" : " (root's)\n");
        const std::string report =
            "Files of this collector that nobody (this daemon's user) cannot write, left by a run as another "
            "user (root, by sudo?):\n" +
            listed + "Give them back to nobody, then start again:\n  sudo chown -R nobody: " + data().string();
        EXPECT_EQ(r.err.substr(at), "Error: " + report + "\n");

        auto log = fs::read_file(data() / "logs/collector.log");
        ASSERT_TRUE(log.ok());
        const auto lines = json_lines(*log);
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << *log;
            continue;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["message"], "Start-up failed: " + report) << *log;
    }
}

// What the store's setting or its link leads to outside the data directory,
// in a folder that is not the daemon user's (a file of the system's, a
// folder of root's), is left alone: a setting is named with where it
// leads, and left out of the chown that gives the data directory back; a
// link at the store's name to a file that is not the daemon user's is not
// followed, and its removal asked for, with no chown (which would not
// reach where it leads).
TEST_F(DaemonTest, WhatTheStoreLeadsToOutsideIsNotHandedOver) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const stdfs::path shadow = dir_ / "sys" / "shadow";
    const stdfs::path system_folder = dir_ / "sys" / "etc";
    struct Case {
        const char* name;
        std::string config;  // collector.toml
        bool link;           // collector.db a link to the root file
        stdfs::path listed;
        std::string named;   // the refusal's opening
        std::string why;
    };
    const Case cases[] = {
        {"collector.db a link to a root-only file", "", true, shadow, "The link " + (data() / "collector.db").string(),
         "outside the data directory " + data().string() + ", in " + (dir_ / "sys").string() +
             ", a folder of root's, not nobody's"},
        {"db_path naming a folder of root's", "db_path = \"" + system_folder.string() + "\"\n", false, system_folder,
         "db_path in " + (dir_ / "collector.toml").string(), "a folder, not a file of the store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        stdfs::remove_all(dir_ / "sys");
        test::put_file(shadow, "root:!:19000::::::\n");
        ASSERT_EQ(::chmod(shadow.c_str(), 0600), 0);
        stdfs::create_directories(system_folder);
        put(dir_ / "collector.toml", c.config);
        enrol_fixture();
        if (c.link) stdfs::create_symlink(shadow, data() / "collector.db");
        ASSERT_NO_FATAL_FAILURE(chown_tree_to(data(), kServiceUid));
        const auto before = tree_state(dir_ / "sys");

        std::string why;
        auto as = test::as_user(kServiceUid, QX_COLLECTOR_EXE, options(), why);
        if (!as) GTEST_SKIP() << why;
        auto r = test::run_process(as->exe, as->options, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        if (c.link) {
            EXPECT_EQ(r.err.substr(at), "Error: The store's name " + (data() / "collector.db").string() +
                                            " is a link that leads out of the data directory " + data().string() +
                                            ", to " + shadow.string() +
                                            ", a file of root's: it is not followed, and nothing there is opened. "
                                            "Remove the link, or put the store itself in its place; with no store "
                                            "there, the daemon's next start makes a new, empty one\n");
            EXPECT_EQ(tree_state(dir_ / "sys"), before);
            continue;
        }
        EXPECT_EQ(r.err.substr(at),
                  "Error: Files of this collector that nobody (this daemon's user) cannot write, left by a run as "
                  "another user (root, by sudo?):\n  " +
                      c.listed.string() + " (root's)\nGive them back to nobody, then start again:\n  sudo chown -R "
                      "nobody: " + data().string() + "\n" + c.named + " leads to " + c.listed.string() + ", " +
                      c.why + ". It is not this collector's to give to nobody: no command here hands it over. Check " +
                      (c.link ? "the link " + (data() / "collector.db").string() : c.named) + ".\n");
        EXPECT_EQ(tree_state(dir_ / "sys"), before);
    }
}

}  // namespace
}  // namespace qx::collector
