// The reset command as the built executable where it cannot do its work: the
// closing advice and its cause, the locks and who holds them, a user without
// the rights, a read-only data directory, resets started together.
#include "collector/commands/reset_command.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/commands/command_line.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/fs.hpp"
#include "tests/collector/console_fixture.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"
#include "tests/collector/commands/reset_command_fixture.hpp"

namespace qx::collector {
namespace {

using namespace reset_tests;

using namespace std::chrono_literals;

// The user and group a service of its own would run as, where the tests
// have none: nobody and nogroup.
constexpr uid_t kServiceUid = 65534;

// `o` run as `wrapper` (a program on PATH and its first arguments) followed
// by the program under test and o.args; nothing when that program is not
// installed.
std::optional<test::ProcessResult> run_through(std::vector<std::string> wrapper, test::SpawnOptions o) {
    const auto tool = test::find_program(wrapper.front());
    if (!tool) return std::nullopt;
    wrapper.erase(wrapper.begin());
    wrapper.push_back(QX_COLLECTOR_EXE);
    wrapper.insert(wrapper.end(), o.args.begin(), o.args.end());
    o.args = std::move(wrapper);
    return test::run_process(*tool, o, 20s);
}

// The wrapper that runs a program as the user `uid` (setpriv), or nothing,
// with the reason, where that cannot be done here.
std::optional<std::vector<std::string>> as_reset_user(uid_t uid, std::string& why) {
    if (::geteuid() != 0) why = "only root runs a program as another user";
    else if (!test::find_program("setpriv")) why = "setpriv is not installed";
    else
        return std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                        "--clear-groups", "--"};
    return std::nullopt;
}

// The same for the service user.
std::optional<std::vector<std::string>> as_service_user(std::string& why) { return as_reset_user(kServiceUid, why); }

// The wrapper that runs a program in a mount namespace of its own where
// `folder` is mounted read-only over itself, or nothing, with the reason,
// where this machine makes no mount namespace.
std::optional<std::vector<std::string>> with_read_only(const std::filesystem::path& folder, std::string& why) {
    const auto mount = test::find_program("mount");
    if (!mount || !test::find_program("unshare")) {
        why = "unshare or mount is not installed";
        return std::nullopt;
    }
    std::vector<std::string> wrapper = {"unshare", "-m", "--", "/bin/sh", "-c",
                                        "\"$0\" --bind \"$1\" \"$1\" && \"$0\" -o remount,bind,ro \"$1\" && shift && "
                                        "exec \"$@\"",
                                        mount->string(), folder.string()};
    test::SpawnOptions probe;
    probe.args = {"--version"};
    auto r = run_through(wrapper, probe);
    if (!r || r->exit_code != 0) {
        why = "no mount namespace with a read-only bind mount here: " + (r ? r->err : std::string());
        return std::nullopt;
    }
    return wrapper;
}

// A factory reset that cannot delete the store says why in its closing
// line, and advises the service user or sudo only where permission was
// denied to someone else than root: for a directory, a FIFO or a link at the
// store's path, for a store on a read-only file system, for a file even root
// may not delete (immutable), and for the service user's store reset by
// another user. Each run is the built program with its own dialogue.
TEST(ResetProcess, TheClosingAdviceNamesTheCause) {
    struct Case {
        const char* name;
        // Makes the store's path (dir/store/collector.db); returns the
        // wrapper to run the reset through, or nothing to skip the case.
        std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& dir, std::string& why)>
            make;
        std::string advice;
        std::function<void(const std::filesystem::path& dir)> undo = [](const std::filesystem::path&) {};
    };
    auto store_of = [](const std::filesystem::path& dir) { return dir / "store" / "collector.db"; };
    const Case cases[] = {
        {"a directory at the store's path",
         [&](const std::filesystem::path& dir, std::string&) {
             std::filesystem::create_directories(store_of(dir));
             return std::optional<std::vector<std::string>>(std::vector<std::string>{});
         },
         "a directory at the store's path: check db_path in the configuration"},
        {"a FIFO at the store's path",
         [&](const std::filesystem::path& dir, std::string&) {
             std::filesystem::create_directories(dir / "store");
             EXPECT_EQ(::mkfifo(store_of(dir).c_str(), 0600), 0);
             return std::optional<std::vector<std::string>>(std::vector<std::string>{});
         },
         "a FIFO at the store's path: check db_path in the configuration"},
        {"a link that leads round in a loop at the store's path",
         [&](const std::filesystem::path& dir, std::string&) {
             std::filesystem::create_directories(dir / "store");
             std::filesystem::create_symlink(store_of(dir), store_of(dir));
             return std::optional<std::vector<std::string>>(std::vector<std::string>{});
         },
         "a symbolic link at the store's path: check db_path in the configuration"},
        {"the store on a read-only file system",
         [&](const std::filesystem::path& dir, std::string& why) {
             test::put_file(store_of(dir), "store");
             test::put_file(store_of(dir).string() + "-lock", "");  // left by the daemon's last run
             return with_read_only(dir / "store", why);
         },
         "a read-only file system: make it writable (remount it read-write), then run reset again"},
        {"a store even root may not delete",
         [&](const std::filesystem::path& dir, std::string& why) -> std::optional<std::vector<std::string>> {
             test::put_file(store_of(dir), "store");
             auto chattr = test::command_output({"chattr", "+i", store_of(dir).string()});
             if (::geteuid() != 0 || !chattr || ::unlink(store_of(dir).c_str()) == 0 || errno != EPERM) {
                 why = "no immutable file here (needs root, chattr and a file system that keeps the flag)";
                 return std::nullopt;
             }
             return std::vector<std::string>{};
         },
         "permission denied, even to root: look for an immutable attribute (lsattr) or a security policy",
         [&](const std::filesystem::path& dir) {
             (void)test::command_output({"chattr", "-i", store_of(dir).string()});
         }},
        {"the store of another user, reset as the service user",
         [&](const std::filesystem::path& dir, std::string& why) {
             // The service user's data directory, the store in a folder of root's.
             test::put_file(store_of(dir), "store");
             test::put_file(store_of(dir).string() + "-lock", "");
             ::chmod(dir.c_str(), 0755);
             for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data"))
                 EXPECT_EQ(::lchown(e.path().c_str(), kServiceUid, kServiceUid), 0);
             EXPECT_EQ(::chown((dir / "data").c_str(), kServiceUid, kServiceUid), 0);
             return as_service_user(why);
         },
         "permission denied deleting in {dir}/store, which belongs to root. Re-run with sudo (or as the service "
         "user)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        write_enrolled_reset_data(data);
        test::put_file(dir / "collector.toml", "db_path = \"" + store_of(dir.path()).string() + "\"\n");
        std::string why;
        const auto wrapper = c.make(dir.path(), why);
        if (!wrapper) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
            continue;
        }
        test::SpawnOptions o;
        o.args = {"reset", "--keep-data=false", "--force", "--config", (dir / "collector.toml").string()};
        o.env = {{"QX_DATA_DIR", data.string()}};
        o.cwd = dir.path();
        auto r = wrapper->empty() ? test::run_process(QX_COLLECTOR_EXE, o, 20s) : *run_through(*wrapper, o);
        c.undo(dir.path());
        ASSERT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        std::string advice = c.advice;
        if (const size_t at = advice.find("{dir}"); at != std::string::npos) advice.replace(at, 5, dir.path().string());
        EXPECT_EQ(r.err, "Error: Reset incomplete: 1 file(s) could not be deleted — " + advice + "\n") << r.out;
        EXPECT_NE(r.out.find("✗ Could not delete " + store_of(dir.path()).string() + ": "), std::string::npos)
            << r.out;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store_of(dir.path()))));
        EXPECT_TRUE(std::filesystem::exists(data / "dek.key")) << "the key went without its store";
    }
}

// A reset left at its question holds the data directory and the store, and
// says so: a daemon started meanwhile, a second reset, and one given another
// data directory but the same store are refused naming that reset and its
// process, not a daemon that does not exist. Once it has ended, the daemon
// starts.
TEST(ResetProcess, ALockNamesTheResetHoldingIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "store" / "collector.db";
    write_enrolled_reset_data(data);
    std::filesystem::create_directories(store.parent_path());
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    const test::SpawnOptions daemon_options = reset_daemon_options(dir.path(), data);

    test::SpawnOptions o = daemon_options;
    o.args = {"reset", "--config", (dir / "collector.toml").string()};
    o.stdin_terminal = true;
    test::Subprocess asking(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(asking.wait_for_stdout("Continue? [y/N] ", 20s)) << asking.stdout_so_far();
    const std::string by_reset = "(process " + std::to_string(asking.pid()) + ") is running on the ";
    const std::string waiting = ", perhaps waiting for its answer in another terminal. ";

    auto daemon = test::run_process(QX_COLLECTOR_EXE, daemon_options, 20s);
    ASSERT_FALSE(daemon.timed_out);
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_EQ(daemon.err, "Error: A qx-collector reset " + by_reset + "data directory " + data.string() + waiting +
                              "Start the daemon again once the reset has finished.\n");

    test::SpawnOptions second = daemon_options;
    second.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    auto r = test::run_process(QX_COLLECTOR_EXE, second, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another qx-collector reset " + by_reset + "data directory " + data.string() + waiting +
                         "Let it finish first, then run reset again (nothing was deleted).\n");

    // Another data directory, the same store.
    second.env["QX_DATA_DIR"] = (dir / "other-data").string();
    r = test::run_process(QX_COLLECTOR_EXE, second, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another qx-collector reset " + by_reset + "database " + store.string() + waiting +
                         "Let it finish first, then run reset again (nothing was deleted).\n");
    test::SpawnOptions other_daemon = daemon_options;
    other_daemon.env["QX_DATA_DIR"] = (dir / "other-data").string();
    daemon = test::run_process(QX_COLLECTOR_EXE, other_daemon, 20s);
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_EQ(daemon.err, "Error: A qx-collector reset " + by_reset + "database " + store.string() + waiting +
                              "Start the daemon again once the reset has finished.\n");

    asking.write_terminal("n\n");
    auto asked = asking.wait(20s);
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    test::Subprocess started(QX_COLLECTOR_EXE, daemon_options);
    EXPECT_TRUE(started.wait_for_stderr("\"Collector started\"", 20s)) << "the reset's locks outlived it";
    // Stopped once it takes a stop as a stop: its first status snapshot is
    // written after the stop watcher is armed (before, a SIGTERM ends the
    // process as it would any other).
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(data / "status.json"); }, 20s));
    started.signal(SIGTERM);
    EXPECT_EQ(started.wait(20s).exit_code, 0);
}

// A FIFO at the store's lock file's path: the daemon and every form of the
// reset end at once, naming the file, where an open of it would wait for a
// writer forever; nothing is deleted.
TEST(ResetProcess, AFifoAtTheLockFileIsRefusedAtOnce) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "store" / "collector.db";
    const auto lock = dir / "store" / "collector.db-lock";
    write_enrolled_reset_data(data);
    test::put_file(store, "store");
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    const test::SpawnOptions daemon_options = reset_daemon_options(dir.path(), data);
    const std::string refusal = "Error: Failed to open the database's lock file: " + lock.string() +
                                "\n\nCaused by:\n    a FIFO, not a regular file\n";

    auto daemon = test::run_process(QX_COLLECTOR_EXE, daemon_options, 20s);
    ASSERT_FALSE(daemon.timed_out) << "the daemon waited on the FIFO";
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_EQ(daemon.err, refusal);
    for (const auto& form : kEveryResetForm) {
        SCOPED_TRACE(testing::PrintToString(form.args));
        test::SpawnOptions o = daemon_options;
        o.args = {"reset", "--config", (dir / "collector.toml").string()};
        o.args.insert(o.args.end(), form.args.begin(), form.args.end());
        o.stdin_data = form.input;
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        ASSERT_FALSE(r.timed_out) << "the reset waited on the FIFO";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Data directory: " + data.string() + "\n");
        EXPECT_EQ(r.err, refusal);
    }
    EXPECT_TRUE(std::filesystem::exists(store));
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    EXPECT_TRUE(std::filesystem::exists(data / "dek.key"));
}

// A reset that keeps the data needs no lock file where none can be made: the
// store's folder on a read-only file system, or a folder of root's where
// the reset runs as the service user. No daemon holds a lock file that is
// not there; the enrolment state goes and the store stays.
TEST(ResetProcess, KeepingTheDataNeedsNoLockFileWhereNoneCanBeMade) {
    struct Case {
        const char* name;
        std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& dir, std::string& why)>
            make;
    };
    const Case cases[] = {
        {"a read-only file system",
         [](const std::filesystem::path& dir, std::string& why) { return with_read_only(dir / "store", why); }},
        {"a folder of root's, reset as the service user",
         [](const std::filesystem::path& dir, std::string& why) {
             ::chmod(dir.c_str(), 0755);
             for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data"))
                 EXPECT_EQ(::lchown(e.path().c_str(), kServiceUid, kServiceUid), 0);
             EXPECT_EQ(::chown((dir / "data").c_str(), kServiceUid, kServiceUid), 0);
             return as_service_user(why);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        const auto store = dir / "store" / "collector.db";
        write_enrolled_reset_data(data);
        test::put_file(store, "store");
        test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
        std::string why;
        const auto wrapper = c.make(dir.path(), why);
        if (!wrapper) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
            continue;
        }
        test::SpawnOptions o;
        o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
        o.env = {{"QX_DATA_DIR", data.string()}};
        o.cwd = dir.path();
        auto r = run_through(*wrapper, o);
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
        EXPECT_EQ(r->err, "");
        EXPECT_NE(r->out.find("✓ Local database retained\n"), std::string::npos) << r->out;
        EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
        EXPECT_TRUE(std::filesystem::exists(store));
        EXPECT_FALSE(std::filesystem::exists(store.string() + "-lock"));
        EXPECT_TRUE(std::filesystem::exists(data / "dek.key"));
    }
}

// The name of the user `uid`, as the reset names a folder's owner.
std::string reset_test_user_name(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : "user " + std::to_string(uid);
}

// Hands the service user `data` and all below it, mode `mode` on `data`.
void give_to_service_user(const std::filesystem::path& data, mode_t mode) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(data))
        EXPECT_EQ(::lchown(e.path().c_str(), kServiceUid, kServiceUid), 0);
    EXPECT_EQ(::chown(data.c_str(), kServiceUid, kServiceUid), 0);
    EXPECT_EQ(::chmod(data.c_str(), mode), 0);
}

// A reset refused by the file system's permissions says what to do: its own
// user's data folder, of a mode that keeps even its owner out, is named with
// that mode; the service user's, to another user, with its owner and the
// remedy status gives. Each run is the built program as that user.
TEST(ResetProcess, PermissionDeniedNamesTheRemedy) {
    constexpr uid_t kOperatorUid = 1000;
    struct Case {
        const char* name;
        uid_t as;
        mode_t data_mode;
        std::string err;  // "{data}" for the data directory
        bool tried;       // it got as far as deleting
    };
    const std::string nobody = reset_test_user_name(kServiceUid);
    const Case cases[] = {
        {"the data folder at mode 0500, reset by its owner", kServiceUid, 0500,
         "Error: Reset incomplete: 1 file(s) could not be deleted — permission denied deleting in {data}: it is "
         "mode 0500, which keeps out even its owner (" +
             nobody + ") — chmod u+wx {data}, then run reset again\n",
         true},
        {"the service user's data folder, reset by another user", kOperatorUid, 0700,
         "Error: permission denied reading {data}, which belongs to " + nobody +
             ". Re-run with sudo (or as the service user).\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        write_enrolled_reset_data(data);
        test::put_file(dir / "collector.toml", "");
        ::chmod(dir.path().c_str(), 0755);
        ::chmod((dir / "collector.toml").c_str(), 0644);
        give_to_service_user(data, c.data_mode);
        std::string why;
        const auto wrapper = as_reset_user(c.as, why);
        if (!wrapper) GTEST_SKIP() << why;
        test::SpawnOptions o;
        o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
        o.env = {{"QX_DATA_DIR", data.string()}};
        o.cwd = dir.path();
        auto r = run_through(*wrapper, o);
        ::chmod(data.c_str(), 0700);
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit_code, 1) << r->out;
        std::string err = c.err;
        for (size_t at; (at = err.find("{data}")) != std::string::npos;) err.replace(at, 6, data.string());
        EXPECT_EQ(r->err, err) << r->out;
        EXPECT_EQ(r->out.find("Could not delete") != std::string::npos, c.tried) << r->out;
        EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    }
}

// On a read-only file system the reset names, and counts, only the files
// that are there: an enrolled collector has no local_status.json until the
// fleet pushes one.
TEST(ResetProcess, AReadOnlyDataDirectoryListsOnlyWhatIsThere) {
    test::TempDir dir;
    const auto data = dir / "data";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    std::vector<std::string> present;
    for (const auto& f : kEnrolmentFiles)
        if (std::filesystem::exists(data / f)) present.push_back(f);
    ASSERT_FALSE(std::filesystem::exists(data / "local_status.json"));
    std::string why;
    const auto wrapper = with_read_only(data, why);
    if (!wrapper) GTEST_SKIP() << why;
    test::SpawnOptions o;
    o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    auto r = run_through(*wrapper, o);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_EQ(r->err, "Error: Reset incomplete: " + std::to_string(present.size()) +
                          " file(s) could not be deleted — a read-only file system: make it writable (remount it "
                          "read-write), then run reset again\n");
    for (const auto& f : present)
        EXPECT_NE(r->out.find("✗ Could not delete " + (data / f).string() + ": "), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("local_status.json"), std::string::npos) << r->out;
    for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(data / f)) << f;
}

// Forced resets started together, many times over: each either runs (one
// that comes after finds nothing left to delete) or is refused naming
// another of them, a reset, and its process, never a daemon. Four are
// started at a time, twenty times or until ten have been refused: on a fast
// machine most finish one after the other. The moment a refused one meets
// most often is the next test's, made to last.
TEST(ResetProcess, ResetsStartedTogetherNameEachOther) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = data / "collector.db";
    test::put_file(dir / "collector.toml", "");
    // Each waits, spinning, for the word to go, then becomes the reset in the
    // same process: they start within moments of each other.
    const auto shell = test::find_program("sh");
    ASSERT_TRUE(shell);
    const auto go = dir / "go";
    test::SpawnOptions o;
    o.args = {"-c", "until [ -e \"$0\" ]; do :; done; exec \"$@\"", go.string(), QX_COLLECTOR_EXE, "reset",
              "--force", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    constexpr size_t kTogether = 4;
    int refused = 0, rounds = 0;
    for (; rounds < 20 && refused < 10; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        write_enrolled_reset_data(data);
        test::put_file(store, "store");
        std::filesystem::remove(go);
        std::vector<std::unique_ptr<test::Subprocess>> resets;
        for (size_t i = 0; i < kTogether; ++i) resets.push_back(std::make_unique<test::Subprocess>(*shell, o));
        test::put_file(go, "");
        std::vector<std::string> named;  // "(process N)" of each of them
        for (const auto& r : resets) named.push_back("(process " + std::to_string(r->pid()) + ")");
        for (size_t i = 0; i < kTogether; ++i) {
            const auto r = resets[i]->wait(20s);
            ASSERT_FALSE(r.timed_out);
            if (r.exit_code == 0) continue;
            ++refused;
            bool right = false;
            for (size_t j = 0; j < kTogether; ++j) {
                if (j == i) continue;
                const std::string by = "Error: Another qx-collector reset " + named[j] + " is running on the ";
                const std::string rest = ", perhaps waiting for its answer in another terminal. Let it finish "
                                         "first, then run reset again (nothing was deleted).\n";
                right = right || r.err == by + "data directory " + data.string() + rest ||
                        r.err == by + "database " + store.string() + rest;
            }
            EXPECT_TRUE(right) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
        EXPECT_FALSE(std::filesystem::exists(store));
    }
    std::cout << "[          ] " << refused << " refused in " << rounds << " rounds\n";
}

// A reset that holds the data directory and has not yet taken the store's
// lock (or has already let it go, its lock file gone): another reset is
// refused naming it, a reset, and its process. The holder here is flock(1)
// holding the directory, started as "flock reset ..." so that its command
// line is a reset's.
TEST(ResetProcess, AResetHoldingOnlyTheDataDirectoryIsNamed) {
    const auto flock_tool = test::find_program("flock");
    const auto sleep_tool = test::find_program("sleep");
    if (!flock_tool || !sleep_tool) GTEST_SKIP() << "flock or sleep is not installed";
    test::TempDir dir;
    const auto data = dir / "reset";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    test::SpawnOptions h;
    h.args = {"reset", sleep_tool->string(), "600"};
    h.cwd = dir.path();
    test::Subprocess holder(*flock_tool, h);
    ASSERT_TRUE(test::eventually([&] {
        const int fd = try_flock_reset_dir(data);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }, 20s));

    test::SpawnOptions o;
    o.args = {"reset", "--force", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another qx-collector reset (process " + std::to_string(holder.pid()) +
                         ") is running on the data directory " + data.string() +
                         ", perhaps waiting for its answer in another terminal. Let it finish first, then run "
                         "reset again (nothing was deleted).\n");
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
}

// A lock whose taker has ended while a process it handed the descriptor to
// holds on: the kernel's table still shows the taker, which is gone. The
// reset tries again, then names no daemon, as none is there. Here a shell
// opens the directory, flock(1) locks that descriptor and exits, and the
// shell, become a sleep, keeps it.
TEST(ResetProcess, AHolderThatHasEndedIsNamedAsNoDaemon) {
    const auto flock_tool = test::find_program("flock");
    const auto shell = test::find_program("sh");
    if (!flock_tool || !shell) GTEST_SKIP() << "flock or sh is not installed";
    test::TempDir dir;
    const auto data = dir / "data";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    test::SpawnOptions h;
    h.args = {"-c", "exec 9<\"$0\" && \"$1\" -n 9 && echo locked && exec sleep 600", data.string(),
              flock_tool->string()};
    h.cwd = dir.path();
    test::Subprocess holder(*shell, h);
    ASSERT_TRUE(holder.wait_for_stdout("locked", 20s)) << holder.stderr_so_far();

    test::SpawnOptions o;
    o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another process holds the data directory " + data.string() +
                         " (the system does not show which), perhaps a qx-collector daemon or reset. Let it "
                         "finish or stop it first, then run reset again (nothing was deleted).\n");
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
}

// A lock file left by an interrupted reset run as root (root's, with an older
// release's words of a process long gone) names no one: a reset waiting at
// its question as the service user is named, with its process, to the
// daemon and to a second reset of the service user's, and to root's reset
// of another data directory sharing the store.
TEST(ResetProcess, ALockFileLeftByRootNamesTheResetHoldingIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = data / "collector.db";
    const auto lock = data / "collector.db-lock";
    write_enrolled_reset_data(data);
    test::put_file(store, "store");
    test::put_file(lock, "reset 1\n");
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "collector.toml").c_str(), 0644);
    give_to_service_user(data, 0700);
    std::string why;
    const auto wrapper = as_service_user(why);
    if (!wrapper) GTEST_SKIP() << why;
    ASSERT_EQ(::lchown(lock.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);

    const auto setpriv = test::find_program(wrapper->front());
    ASSERT_TRUE(setpriv);
    auto through = [&](test::SpawnOptions o) {
        o.args.insert(o.args.begin(), QX_COLLECTOR_EXE);
        o.args.insert(o.args.begin(), wrapper->begin() + 1, wrapper->end());
        return o;
    };
    test::SpawnOptions asking_options = reset_daemon_options(dir.path(), data);
    asking_options.args = {"reset", "--config", (dir / "collector.toml").string()};
    asking_options.stdin_terminal = true;
    test::Subprocess asking(*setpriv, through(asking_options));
    ASSERT_TRUE(asking.wait_for_stdout("Continue? [y/N] ", 20s)) << asking.stdout_so_far();
    const std::string by_reset = "(process " + std::to_string(asking.pid()) + ") is running on the ";
    const std::string waiting = ", perhaps waiting for its answer in another terminal. ";

    auto daemon = run_through(*wrapper, reset_daemon_options(dir.path(), data));
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->exit_code, 1);
    EXPECT_EQ(daemon->err, "Error: A qx-collector reset " + by_reset + "data directory " + data.string() +
                               waiting + "Start the daemon again once the reset has finished.\n");

    test::SpawnOptions second = reset_daemon_options(dir.path(), data);
    second.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    auto r = run_through(*wrapper, second);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_EQ(r->err, "Error: Another qx-collector reset " + by_reset + "data directory " + data.string() + waiting +
                          "Let it finish first, then run reset again (nothing was deleted).\n");

    // Root, another data directory, the same store.
    second.env["QX_DATA_DIR"] = (dir / "other-data").string();
    auto root = test::run_process(QX_COLLECTOR_EXE, second, 20s);
    EXPECT_EQ(root.exit_code, 1) << root.out;
    EXPECT_EQ(root.err, "Error: Another qx-collector reset " + by_reset + "database " + store.string() + waiting +
                            "Let it finish first, then run reset again (nothing was deleted).\n");

    asking.write_terminal("n\n");
    auto asked = asking.wait(20s);
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    EXPECT_TRUE(std::filesystem::exists(store));
}

}  // namespace
}  // namespace qx::collector
