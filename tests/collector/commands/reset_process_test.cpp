// The reset command as the built executable: it asks and obeys, holds the data
// directory while it asks, is refused beside a daemon, and leaves what the next
// enrolment needs.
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
// The usage line as the tests spell it, not the command's own constant.
using reset_tests::kResetUsage;

using namespace std::chrono_literals;

// The same for a daemon that goes on to its stream: it trusts the test's
// transport root alone (dir/roots.pem, and a certificate folder of
// nothing) and its home is `dir`.
test::SpawnOptions reset_streaming_daemon_options(const std::filesystem::path& dir,
                                                  const std::filesystem::path& data) {
    test::put_file(dir / "roots.pem", test::shared_pki().transport_root.cert_pem);
    std::filesystem::create_directories(dir / "no-certs");
    test::SpawnOptions o = reset_daemon_options(dir, data);
    o.env["SSL_CERT_FILE"] = (dir / "roots.pem").string();
    o.env["SSL_CERT_DIR"] = (dir / "no-certs").string();
    o.env["HOME"] = dir.string();
    return o;
}

// Runs the daemon until it has tried its stream: start-up is over then,
// and it stops on the signal the ordinary way.
void run_reset_daemon_once(const test::SpawnOptions& o) {
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 30s));
    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
}

// The next enrolment, at start-up, against an enrolment peer of its own:
// the daemon gets as far as its stream, opens its store with the key it
// finds, and stops on the signal. What the daemon wrote, for more checks.
test::ProcessResult enrol_after_reset(test::SpawnOptions o) {
    test::EnrolPeer peer(test::shared_pki());
    o.env["QX_SERVER"] = peer.url();
    o.env["QX_TOKEN"] = "tok42.reset-test." + test::shared_pki().transport_root.fingerprint();
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    const bool started = daemon.wait_for_stderr("Stream connection failed — will retry", 30s);
    daemon.signal(SIGTERM);
    auto d = daemon.wait(20s);
    EXPECT_TRUE(started) << d.err;
    EXPECT_EQ(d.err.find("Incorrect database encryption key"), std::string::npos) << d.err;
    EXPECT_EQ(d.exit_code, 0) << d.err;
    EXPECT_TRUE(peer.problems().empty());
    return d;
}

// The built program reads the answer from its standard input.
TEST(ResetProcess, AsksAndObeys) {
    test::TempDir dir;
    auto data = dir / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "enrolled.json") << "{}";
    test::SpawnOptions o;
    o.args = {"reset"};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.stdin_data = "n\n";
    auto r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Data directory: " + data.string() + "\n" + kPlanKeep + "Aborted.\n");
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));

    o.stdin_data = "y\n";
    r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));

    o.args = {"reset", "-x"};
    r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("reset: Unknown flag: -x. ") + kResetUsage + "\n");
}

// The reset holds the data directory's lock from before its question to its
// end: a daemon starting on the directory meanwhile would be refused.
TEST(ResetProcess, HoldsTheDataDirectoryWhileItAsks) {
    test::TempDir dir;
    auto data = dir / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "enrolled.json") << "{}";
    test::SpawnOptions o;
    o.args = {"reset"};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.stdin_terminal = true;
    test::Subprocess reset(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(reset.wait_for_stdout("Continue? [y/N] ", 20s)) << reset.stdout_so_far();
    const int during = try_flock_reset_dir(data);
    const int err = errno;
    if (during >= 0) ::close(during);
    EXPECT_LT(during, 0) << "the data directory was free while the reset asked";
    EXPECT_EQ(err, EWOULDBLOCK);
    reset.write_terminal("n\n");
    auto r = reset.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Aborted."), std::string::npos) << r.out;
    const int after = try_flock_reset_dir(data);
    EXPECT_GE(after, 0) << "the lock outlived the reset: " << std::strerror(errno);
    if (after >= 0) ::close(after);
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
}

// Beside a running daemon both forms of the forced reset fail, name the
// data directory and touch nothing, and the daemon runs on; once it has
// stopped, the reset works as before.
TEST(ResetProcess, RefusedBesideARunningDaemon) {
    test::TempDir dir;
    const auto data = dir / "data";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    const test::SpawnOptions daemon_options = reset_daemon_options(dir.path(), data);
    test::Subprocess daemon(QX_COLLECTOR_EXE, daemon_options);
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s));

    // What the daemon runs on: all of it must still be there afterwards.
    std::vector<std::string> present;
    for (const auto& f : kEnrolmentFiles)
        if (std::filesystem::exists(data / f)) present.push_back(f);
    for (const auto& f : kDataFiles)
        if (std::filesystem::exists(data / f)) present.push_back(f);
    for (const char* f : {"certs/collector.crt", "enrolled.json", "collector.db", "dek.key", "device.id"})
        ASSERT_NE(std::find(present.begin(), present.end(), f), present.end()) << f;

    test::SpawnOptions o = daemon_options;
    const std::vector<std::vector<std::string>> forms = {{"reset", "--force"},
                                                         {"reset", "--keep-data=false", "--force"}};
    for (const auto& args : forms) {
        SCOPED_TRACE(testing::PrintToString(args));
        o.args = args;
        o.args.insert(o.args.end(), {"--config", (dir / "collector.toml").string()});
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "Data directory: " + data.string() + "\n");
        EXPECT_EQ(r.err, "Error: " + reset_refusal(data, daemon.pid()) + "\n");
        for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(data / f)) << f;
    }

    // The daemon ran on: it stops on the signal the ordinary way.
    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("Stop requested - announcing to the fleet"), std::string::npos) << stopped.err;

    o.args = {"reset", "--keep-data=false", "--force", "--config", (dir / "collector.toml").string()};
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Collector reset complete."), std::string::npos) << r.out;
    for (const auto& f : present) EXPECT_FALSE(std::filesystem::exists(data / f)) << f;
    EXPECT_TRUE(std::filesystem::exists(data / "certs"));
}

// A factory reset of a collector whose store lies outside its data
// directory: the store goes with its key, and the next enrolment (with a
// new key) starts the daemon on a new store, where a store left behind
// would end it with "Incorrect database encryption key".
TEST(ResetProcess, FactoryResetLetsTheNextEnrolmentStart) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "store" / "collector.db";
    write_enrolled_reset_data(data);
    std::filesystem::create_directories(store.parent_path());
    // Relative: the daemon and the reset both take it from their working directory.
    test::put_file(dir / "collector.toml", "db_path = \"store/collector.db\"\n");
    const test::SpawnOptions o = reset_streaming_daemon_options(dir.path(), data);
    ASSERT_NO_FATAL_FAILURE(run_reset_daemon_once(o));
    ASSERT_TRUE(std::filesystem::exists(store));
    ASSERT_FALSE(std::filesystem::exists(data / "collector.db"));
    // What a daemon killed in the middle of a write leaves beside its store.
    for (const char* suffix : {"-wal", "-shm"})
        if (!std::filesystem::exists(store.string() + suffix)) test::put_file(store.string() + suffix, "");

    test::SpawnOptions reset = o;
    reset.args = {"reset", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    reset.stdin_data = "y\n";
    auto r = test::run_process(QX_COLLECTOR_EXE, reset, 20s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  - Delete local database (" + store.string() + ")\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)\n"), std::string::npos)
        << r.out;
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(store.string() + suffix)) << suffix;
    EXPECT_FALSE(std::filesystem::exists(data / "dek.key"));
    EXPECT_TRUE(std::filesystem::exists(store.parent_path()));

    // The next enrolment, at start-up, makes a new key and a new store.
    const test::ProcessResult d = enrol_after_reset(o);
    EXPECT_NE(d.err.find("\"Collector started\""), std::string::npos) << d.err;
    EXPECT_TRUE(std::filesystem::exists(store));
}

// The service runs with its data directory from QX_DATA_DIR and its store
// from db_path; the operator resets from another shell, in another working
// directory, without QX_DATA_DIR. The data directory the reset computes is
// not the daemon's, but the store is: every form is refused before anything
// is asked or touched, there and in the reset's own data directory, and the
// daemon runs on. Once it has stopped, the reset goes ahead.
TEST(ResetProcess, RefusedWhileADaemonHoldsTheStore) {
    test::TempDir dir;
    const auto data = dir / "service-data";
    const auto store = dir / "store" / "collector.db";
    const auto elsewhere = dir / "elsewhere";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    // The data directory the reset takes without QX_DATA_DIR: ./data.
    test::put_file(elsewhere / "data" / "enrolled.json", "{}");
    test::put_file(elsewhere / "data" / "dek.key", "key");
    test::Subprocess daemon(QX_COLLECTOR_EXE, reset_daemon_options(dir.path(), data));
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s));

    std::vector<std::filesystem::path> present;
    for (const auto& f : kEnrolmentFiles)
        if (std::filesystem::exists(data / f)) present.push_back(data / f);
    for (const char* f : {"dek.key", "device.id"}) present.push_back(data / f);
    present.push_back(store);
    present.push_back(elsewhere / "data" / "enrolled.json");
    present.push_back(elsewhere / "data" / "dek.key");
    for (const auto& f : present) ASSERT_TRUE(std::filesystem::exists(f)) << f;

    test::SpawnOptions o;
    o.cwd = elsewhere;
    o.env = {{"QX_SOURCES", "host"}};
    const std::vector<std::vector<std::string>> forms = {
        {"reset", "--force", "--keep-data=false"}, {"reset", "--force"}, {"reset", "--keep-data=false"}};
    for (const auto& args : forms) {
        SCOPED_TRACE(testing::PrintToString(args));
        o.args = args;
        o.args.insert(o.args.end(), {"--config", (dir / "collector.toml").string()});
        o.stdin_data = "y\n";
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "Data directory: ./data\n");
        EXPECT_EQ(r.err, "Error: " + store_refusal(store, daemon.pid()) + "\n");
        for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    }

    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.exit_code, 0) << "the daemon ran on: " << stopped.err;

    // With the service's own data directory the factory reset now goes ahead.
    o.env["QX_DATA_DIR"] = data.string();
    o.args = {"reset", "--force", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_FALSE(std::filesystem::exists(store.string() + "-lock"));
    EXPECT_FALSE(std::filesystem::exists(data / "dek.key"));
}

// A factory reset that does not delete the store keeps its key: the reset
// run from another working directory than the service's, for a relative
// db_path, finds nothing there. The reset fails saying what it kept, and the
// next enrolment starts the daemon on the store it left, where a new key
// would end it with "Incorrect database encryption key".
TEST(ResetProcess, FactoryResetKeepsTheKeyOfAStoreItLeaves) {
    struct Case {
        const char* name;
        std::string db_path;           // in collector.toml, relative to the service's working directory
        std::string reset_dir;         // the reset's working directory, under the test's directory
        std::string looked_at;         // under the test's directory
        std::string store_file;        // where the store really is, under the test's directory
        std::string message;           // the line naming what was left
    };
    const Case cases[] = {
        {"relative db_path, reset from another directory", "store/collector.db", "elsewhere",
         "elsewhere/store/collector.db", "store/collector.db", "✗ No local database at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        const auto store = dir / c.store_file;
        write_enrolled_reset_data(data);
        std::filesystem::create_directories(store.parent_path());
        std::filesystem::create_directories(dir / c.reset_dir);
        if (c.db_path != c.store_file) std::filesystem::create_symlink(store, dir / c.db_path);
        test::put_file(dir / "collector.toml", "db_path = \"" + c.db_path + "\"\n");
        const test::SpawnOptions o = reset_streaming_daemon_options(dir.path(), data);
        ASSERT_NO_FATAL_FAILURE(run_reset_daemon_once(o));
        ASSERT_TRUE(std::filesystem::exists(store));
        const std::string key = *fs::read_file(data / "dek.key");

        test::SpawnOptions reset = o;
        reset.cwd = dir / c.reset_dir;
        reset.args = {"reset", "--keep-data=false", "--config", (dir / "collector.toml").string()};
        reset.stdin_data = "y\n";
        auto r = test::run_process(QX_COLLECTOR_EXE, reset, 20s);
        const auto looked_at = dir / c.looked_at;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(looked_at.string()), std::string::npos) << "the plan names the path: " << r.out;
        EXPECT_NE(r.out.find(c.message + looked_at.string()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find((data / "dek.key").string()), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Collector reset complete"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("Error: Reset incomplete: ")) << r.err;
        EXPECT_TRUE(std::filesystem::exists(store));
        auto kept_key = fs::read_file(data / "dek.key");
        EXPECT_TRUE(kept_key.ok() && *kept_key == key) << "the key went without its store";
        EXPECT_TRUE(std::filesystem::exists(data / "device.id"));
        EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));

        enrol_after_reset(o);
    }
}

// A store placed behind a link at db_path (link.db -> big/collector.db),
// which the daemon and status follow: the factory reset deletes the store
// the link leads to, with the files SQLite keeps beside it and any left
// beside the link, and its key; the plan names the link and its target; the
// link stays, and the next enrolment makes a new store through it.
TEST(ResetProcess, FactoryResetFollowsALinkAtDbPath) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "big" / "collector.db";
    const auto link = dir / "link.db";
    write_enrolled_reset_data(data);
    std::filesystem::create_directories(store.parent_path());
    std::filesystem::create_symlink(store, link);
    test::put_file(dir / "collector.toml", "db_path = \"link.db\"\n");
    const test::SpawnOptions o = reset_streaming_daemon_options(dir.path(), data);
    ASSERT_NO_FATAL_FAILURE(run_reset_daemon_once(o));
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store)));
    // What a daemon killed in the middle of a write leaves beside its store.
    for (const char* suffix : {"-wal", "-shm"})
        if (!std::filesystem::exists(store.string() + suffix)) test::put_file(store.string() + suffix, "");
    // And beside the link, what SQLite kept there before the store moved behind it.
    for (const char* suffix : {"-wal", "-shm"}) test::put_file(link.string() + suffix, "rows");

    test::SpawnOptions reset = o;
    reset.args = {"reset", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    reset.stdin_data = "y\n";
    auto r = test::run_process(QX_COLLECTOR_EXE, reset, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  - Delete local database (" + store.string() + ", where the link " + link.string() +
                         " leads)\n  - Keep the link " + link.string() + ", for the next database\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)\n"), std::string::npos)
        << r.out;
    for (const char* suffix : {"", "-wal", "-shm", "-lock"})
        EXPECT_FALSE(std::filesystem::exists(store.string() + suffix)) << suffix;
    for (const char* suffix : {"-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(link.string() + suffix)) << "beside the link: " << suffix;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link went";
    EXPECT_FALSE(std::filesystem::exists(data / "dek.key"));
    EXPECT_FALSE(std::filesystem::exists(data / "device.id"));

    // The next enrolment, at start-up, makes a new key and a new store where the link leads.
    enrol_after_reset(o);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store)));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace qx::collector
