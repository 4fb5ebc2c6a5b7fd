// The status command as the built executable: its exit codes, the words of its
// failures, the identity and the store as the daemon sees them, and the store
// read without a byte written.
#include "collector/commands/status_command.hpp"
#include "collector/service/run_record.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/file_owner.hpp"
#include "core/json.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "source/host/host.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/status_failure.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"
#include "tests/collector/commands/status_command_fixture.hpp"

namespace qx::collector {
namespace {

using namespace status_tests;

// The built program: the report on standard output and the exit code, or
// the one-line failure and status 2.
TEST(StatusProcess, ExitCodes) {
    test::TempDir dir;
    auto data = dir / "data";
    test::SpawnOptions o;
    o.args = {"status"};
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    auto run = [&](bool json) {
        o.args =
            json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        return test::run_process(QX_COLLECTOR_EXE, o);
    };

    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.out.starts_with(json ? "{\n  \"enrolled\": false," : "qx-collector status\n")) << r.out;
        EXPECT_EQ(r.err, "");
    }

    // Enrolled, with the store made under the key of dek.key.
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
    put_status_identity(data, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    test::put_file(data / "dek.key", kKey);
    ASSERT_TRUE(open_encrypted_store((data / "collector.db").string(), kKey).ok());
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(json ? "\"domain\": \"host\"" : "\n  host         0 samples\n"),
                  std::string::npos)
            << r.out;
    }

    test::put_file(data / "dek.key", kOtherKey);
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2);
        test::expect_status_failure_output(json, r);
        EXPECT_EQ(r.err, "status: open local store: The database " + (data / "collector.db").string() +
                             " does not open with the key read from " + (data / "dek.key").string() +
                             ": that key is not the one it was made with, or the file is not this collector's "
                             "store (another program's database). Restore the key that goes with this database, "
                             "or move the database aside, with its -wal and -shm files, to start a new one: "
                             "Incorrect database encryption key\n");
    }

    // Numbers beyond a double's range: a clear error for the identity, and a
    // snapshot that is not shown.
    test::put_file(data / "dek.key", kKey);
    test::put_file(data / "status.json", "{\"snapshot_ms\": 1e999}");
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 1e999}");
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "status: " + (data / "enrolled.json").string() +
                             " is damaged: parse error at line 1, column 48: number out of range. Restore it from "
                             "a backup, or enrol this collector again (qx-collector enrol --force --server <url>)\n");
    }
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");

    // Its report written where it cannot be (a full disk): status 2.
    const auto shell = test::find_program("sh");
    ASSERT_TRUE(shell);
    if (std::filesystem::exists("/dev/full")) {
        for (bool json : {false, true}) {
            test::SpawnOptions full = o;
            full.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", QX_COLLECTOR_EXE, "status"};
            if (json) full.args.push_back("--json");
            auto r = test::run_process(*shell, full);
            EXPECT_EQ(r.exit_code, 2) << json;
            EXPECT_EQ(r.err, "status: Failed to write to standard output: No space left on device (os error 28)\n");
        }
    }

    o.env["QX_SOURCES"] = "host,hots";
    auto r = run(false);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "status: build source registry: Unknown QX_SOURCES entry 'hots' (known: host, starlink, "
              "connection, ping)\n");
}

// A QX_ variable the program does not read is warned about, with the
// nearest one it reads, on standard error (the JSON stays whole).
// Root's status on a data directory of the service user's behind a folder
// closed to that user: status acts as the owner, whom the folder keeps out,
// so the words name the folder above, never a sudo that was used already.
TEST(StatusProcess, AFolderAboveTheDataDirectoryClosedToItsOwnerIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, which acts as the data directory's owner";
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    const auto data = dir / "data";
    std::filesystem::create_directory(data);
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        o.args = json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        const auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 2);
        const std::string said = r.out + r.err;
        EXPECT_NE(said.find("permission denied reading " + data.string() + " - a folder above it is closed to " +
                            fs::user_name(kNobody) + ", whom this command runs as"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("sudo"), std::string::npos) << said;
    }
}

TEST(StatusProcess, UnknownVariablesAreWarned) {
    test::TempDir dir;
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", (dir / "data").string()},
             {"QX_STARLINK_ADDR", "127.0.0.1:1"},
             {"QX_POLL_INTERVAL_SECS", "5"}};
    for (bool json : {false, true}) {
        o.args = {"status"};
        if (json) o.args.push_back("--json");
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("warning: Unknown variable `QX_POLL_INTERVAL_SECS` in the environment — "
                                      "ignored; did you mean `QX_POLL_INTERVAL`?\n"))
            << r.err;
        if (json) EXPECT_TRUE(json::parse_strict(r.out).ok()) << r.out;
    }
}

// A mistake in the configuration file is named as the file's: an unknown
// key is warned of (on standard error, so the JSON stays whole), and an
// unknown name in its `sources` is the file's key's, unless QX_SOURCES gave
// the names.
TEST(StatusProcess, FileMistakesAreNamedWhereTheyAre) {
    test::TempDir dir;
    const auto toml = dir / "collector.toml";
    const std::string warning = "warning: Unknown key `poll_interval` in " + toml.string() +
                                " — ignored; did you mean `poll_interval_secs`?\n";
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> qx_sources;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {"an unknown key", "poll_interval = 30\n", {}, 1, warning},
        {"an unknown name in the file's sources", "sources = [\"host\", \"hots\"]\n", {}, 2,
         "status: build source registry: Unknown `sources` entry 'hots' in " + toml.string() +
             " (known: host, starlink, connection, ping)\n"},
        {"an unknown name in QX_SOURCES over the file's", "sources = [\"host\"]\npoll_interval = 30\n", "host,hots",
         2, warning + "status: build source registry: Unknown QX_SOURCES entry 'hots' (known: host, starlink, "
                      "connection, ping)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::put_file(toml, c.file);
        o.env.erase("QX_SOURCES");
        if (c.qx_sources) o.env["QX_SOURCES"] = *c.qx_sources;
        for (bool json : {false, true}) {
            o.args = {"status", "--config", toml.string()};
            if (json) o.args.push_back("--json");
            auto r = test::run_process(QX_COLLECTOR_EXE, o);
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            EXPECT_EQ(r.err, c.err);
            if (c.exit_code == 1 && json) EXPECT_TRUE(json::parse_strict(r.out).ok()) << r.out;
        }
    }
}

// The built program agrees with the daemon about the identity: with an
// identity file missing it reports the collector as not enrolled, naming the
// file (exit 1); with collector.crt a valid certificate of another key it
// fails naming collector.crt (exit 2), as for a damaged file.
TEST(StatusProcess, IdentityAsTheDaemonSeesIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto crt = data / "certs" / "collector.crt";
    const auto& pki = test::shared_pki();
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", data.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    auto run = [&](bool json) {
        o.args = json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        return test::run_process(QX_COLLECTOR_EXE, o);
    };
    auto enrolled = [&] {
        std::filesystem::remove_all(data);
        test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
        test::put_file(data / "dek.key", kKey);
        put_status_identity(data, pki.collector_chain_pem(), pki.collector.key_pem);
    };

    enrolled();
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }

    enrolled();
    std::filesystem::remove(crt);
    auto text = run(false);
    EXPECT_EQ(text.exit_code, 1) << text.err;
    EXPECT_NE(text.out.find("\n  state         NOT ENROLLED — " + crt.string() +
                            " is missing; set QX_SERVER + QX_TOKEN and start it\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.err, "");
    auto json = run(true);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_TRUE(json.out.starts_with("{\n  \"enrolled\": false,")) << json.out;
    EXPECT_EQ(json.err, "status: not enrolled: " + crt.string() + " is missing\n");

    enrolled();
    const test::Credential other =
        test::issue(pki.org_intermediate, {.common_name = "col-7", .usage = test::CertOptions::Usage::ClientAuth});
    test::put_file(crt, other.cert_pem + pki.org_intermediate.cert_pem);
    for (bool as_json : {false, true}) {
        auto r = run(as_json);
        EXPECT_EQ(r.exit_code, 2);
        test::expect_status_failure_output(as_json, r);
        EXPECT_EQ(r.err, "status: check identity: Certificate " + crt.string() +
                             " does not belong to the collector key: the certificate's public key does not match "
                             "the private key\n");
    }
}

// With the four identity files and no enrolled.json, the advice to start
// the daemon with QX_SERVER and QX_TOKEN would end in its refusal: the
// built program fails as the daemon does (status 2), in the daemon's words,
// and the daemon, started that way, stops with the same words.
TEST(StatusProcess, IdentityWithoutItsRecordAsTheDaemonSaysIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto& pki = test::shared_pki();
    test::put_file(data / "dek.key", kKey);
    put_status_identity(data, pki.collector_chain_pem(), pki.collector.key_pem);
    const std::string words = "Certificates exist but enrolled.json is missing from " + data.string() +
                              ".\nThe collector ID cannot be recovered. To re-enrol, remove\nthe certs directory "
                              "and start again with a new token:\n  rm -rf " +
                              data.string() + "/certs";
    test::SpawnOptions o;
    o.env = test::loopback_daemon_env(data);
    o.cwd = dir.path();
    for (bool json : {false, true}) {
        o.args = json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"};
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        test::expect_status_failure_output(json, r);
        EXPECT_EQ(r.err, "status: " + words + "\n");
    }

    // What the old advice said to do; the enrolment address is a closed
    // local port, never reached.
    o.args = {};
    o.env["QX_SERVER"] = "https://127.0.0.1:1";
    o.env["QX_TOKEN"] = "tok42.status-test." + pki.transport_root.fingerprint();
    auto daemon = test::run_process(QX_COLLECTOR_EXE, o, std::chrono::seconds(20));
    ASSERT_FALSE(daemon.timed_out);
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_TRUE(daemon.err.ends_with("\nError: " + words + "\n")) << daemon.err;
    EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
}

// Every name under `dir`, each with its size (directories: -1), to show
// that a command wrote nothing there.
std::map<std::string, intmax_t> listing(const std::filesystem::path& dir) {
    std::map<std::string, intmax_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? static_cast<intmax_t>(e.file_size()) : -1;
    return out;
}

// The last line of a message: the command it gives, after its indent.
std::string printed_command(const std::string& message) {
    std::string_view text = message;
    while (text.ends_with('\n')) text.remove_suffix(1);
    text = text.substr(text.rfind('\n') + 1);
    EXPECT_TRUE(text.starts_with("  ")) << message;
    return std::string(text.substr(2));
}

// An enrolled collector whose store was made under kKey, which dek.key holds.
void enrolled_with_store(const std::filesystem::path& data, const std::filesystem::path& db) {
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
    put_status_identity(data, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    test::put_file(data / "dek.key", kKey);
    ASSERT_TRUE(open_encrypted_store(db, kKey).ok());
}

// The key of a store lost: the built program reads the key, never makes
// one, and says what is missing, where it looked and what to do, in the
// words the daemon stops with (a store there), writing no file, as root
// too. Without a store there it says no key was found. The command it
// gives, pasted as printed, resets the collector for a new store, even
// with a configuration or a data directory whose path needs quoting.
TEST(StatusProcess, AStoreWithoutItsKeyIsNamedAndNoKeyIsMade) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto db = data / "collector.db";
    const auto config = dir / "my conf" / "collector.toml";
    test::put_file(config, "data_dir = '" + data.string() + "'\ndb_path = '" + db.string() + "'\n");
    test::SpawnOptions o;
    o.env = {{"QX_STARLINK_ADDR", "127.0.0.1:1"}};
    o.cwd = dir.path();
    auto run = [&](bool json) {
        o.args = json ? std::vector<std::string>{"status", "--json", "--config", config.string()}
                      : std::vector<std::string>{"status", "--config", config.string()};
        return test::run_process(QX_COLLECTOR_EXE, o);
    };

    enrolled_with_store(data, db);
    std::filesystem::remove(data / "dek.key");
    const auto before = listing(dir.path());
    const std::string words = "The database " + db.string() + " is there, but not its key.\nNo DEK found: " +
                              (data / "dek.key").string() +
                              " does not exist.\nA new key would not open the database, so none was made. Restore "
                              "the key\nfrom a backup, or start again with a new, empty database (the data in it\nis "
                              "lost, and the collector enrols again):\n  qx-collector reset --keep-data=false "
                              "--config '" +
                              config.string() + "'";
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        test::expect_status_failure_output(json, r);
        EXPECT_EQ(r.err, "status: load DEK: " + words + "\n");
        EXPECT_EQ(listing(dir.path()), before);
    }

    // No store: the identity sealed under the key is named with the key,
    // and still none is made.
    std::filesystem::remove(db);
    const auto bare = listing(dir.path());
    for (bool json : {false, true}) {
        auto r = run(json);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_EQ(r.err, "status: check identity: load DEK: This collector's identity is there (" +
                             (data / "certs/collector.key.enc").string() + "), but not the key it is sealed with (" +
                             (data / "dek.key").string() + ").\nNo DEK found: " + (data / "dek.key").string() +
                             " does not exist.\nA new key would not unseal it, so none was made. Restore dek.key "
                             "from a backup\n(with the store it goes with, if any), or enrol again for a new "
                             "identity:\n  qx-collector enrol --force --server <url> --config '" +
                             config.string() + "'\n");
        EXPECT_EQ(listing(dir.path()), bare);
    }

    // The command, pasted into a shell as printed (the program at its
    // built path) and confirmed, takes the store and the identity away.
    ASSERT_TRUE(open_encrypted_store(db, kKey).ok());
    std::string command = printed_command(run(false).err);
    ASSERT_TRUE(command.starts_with("qx-collector "));
    command.replace(0, 12, text::shell_quote(QX_COLLECTOR_EXE));
    test::SpawnOptions sh;
    sh.args = {"-c", command};
    sh.stdin_data = "y\n";
    sh.cwd = dir.path();
    auto reset = test::run_process("/bin/sh", sh);
    EXPECT_EQ(reset.exit_code, 0) << reset.out << reset.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << reset.out;
    EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
    EXPECT_FALSE(std::filesystem::exists(data / "certs" / "collector.crt"));
    EXPECT_TRUE(std::filesystem::exists(config));

    // The data directory given by the environment, and no configuration
    // file: the command carries the directory, pasted in a shell without it.
    const auto spaced = dir / "qx collector";
    enrolled_with_store(spaced, spaced / "collector.db");
    std::filesystem::remove(spaced / "dek.key");
    o.env["QX_DATA_DIR"] = spaced.string();
    o.args = {"status"};
    command = printed_command(test::run_process(QX_COLLECTOR_EXE, o).err);
    EXPECT_EQ(command, "QX_DATA_DIR='" + spaced.string() + "' qx-collector reset --keep-data=false");
    command.replace(command.find("qx-collector"), 12, text::shell_quote(QX_COLLECTOR_EXE));
    sh.args = {"-c", command};
    sh.cwd = data;
    reset = test::run_process("/bin/sh", sh);
    EXPECT_EQ(reset.exit_code, 0) << reset.out << reset.err;
    EXPECT_FALSE(std::filesystem::exists(spaced / "collector.db")) << reset.out;
    EXPECT_FALSE(std::filesystem::exists(spaced / "enrolled.json"));
}

// The remedy for certificates kept without enrolled.json, as status and the
// daemon print it, run through a shell, removes that certs directory and
// nothing else, whatever the data directory's name: a plain one is printed
// as ever, another is quoted.
TEST(StatusProcess, TheCertsRemedyIsSafeToPaste) {
    const auto& pki = test::shared_pki();
    const std::string names[] = {"data", "qx collector", "it's $HOME", "g*", "semi;colon"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const auto data = dir / name;
        test::put_file(data / "dek.key", kKey);
        put_status_identity(data, pki.collector_chain_pem(), pki.collector.key_pem);
        // What an unquoted path would reach instead.
        for (const char* decoy : {"qx/keep", "collector/certs/keep", "gx/certs/keep", "it's/keep", "semi/certs/keep"})
            test::put_file(dir / decoy, "x");
        test::SpawnOptions o;
        o.env = test::loopback_daemon_env(data);
        o.cwd = dir.path();
        o.args = {"status"};
        auto status = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(status.exit_code, 2);
        o.args = {};
        auto daemon = test::run_process(QX_COLLECTOR_EXE, o, std::chrono::seconds(20));
        ASSERT_FALSE(daemon.timed_out);
        EXPECT_EQ(daemon.exit_code, 1);

        const std::string command = printed_command(status.err);
        EXPECT_EQ(printed_command(daemon.err), command);
        if (name == "data") EXPECT_EQ(command, "rm -rf " + data.string() + "/certs");
        const auto others = [&] {
            auto all = listing(dir.path());
            std::erase_if(all, [&](const auto& e) { return e.first.starts_with((data / "certs").string()); });
            return all;
        }();
        test::SpawnOptions sh;
        sh.args = {"-c", command};
        sh.cwd = dir.path();
        sh.env = {{"HOME", (dir / "qx").string()}};
        auto r = test::run_process("/bin/sh", sh);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(std::filesystem::exists(data / "certs")) << command;
        EXPECT_EQ(listing(dir.path()), others) << command;
    }
}

// With db_path a symbolic link, or a chain of them, SQLite keeps the
// write-ahead log and its index beside the final target: the store's size,
// in the text and the JSON report, is that of the three files there.
TEST(StatusProcess, AStoreBehindLinksIsMeasuredWhereItLies) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto target = dir / "real" / "site.db";
    const auto db = data / "collector.db";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // (link, target as written), from db_path on
    };
    const Case cases[] = {
        {"one link", {{db.string(), target.string()}}},
        {"a chain of relative links",
         {{db.string(), "hop"},
          {(data / "hop").string(), "../real/again"},
          {(dir / "real/again").string(), "site.db"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        std::filesystem::remove_all(dir / "real");
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::create_directories(data);
        for (const auto& [link, to] : c.links) std::filesystem::create_symlink(to, link);
        const auto config = dir / "collector.toml";
        test::put_file(config, "data_dir = '" + data.string() + "'\ndb_path = '" + db.string() + "'\n");

        // The store opened through db_path and kept open, its log unmerged.
        auto writer = open_encrypted_store(db, kKey);
        ASSERT_TRUE(writer.ok()) << writer.error().compact();
        ASSERT_TRUE(writer->execute_batch("CREATE TABLE filler(b BLOB); INSERT INTO filler "
                                          "SELECT randomblob(4000) FROM (SELECT 1 UNION SELECT 2 UNION SELECT 3)")
                        .ok());
        enrolled_with_store(data, db);
        ASSERT_TRUE(std::filesystem::exists(target.string() + "-wal"));
        ASSERT_FALSE(std::filesystem::exists(db.string() + "-wal"));
        auto on_disk = [&] {
            uint64_t total = 0;
            for (const char* suffix : {"", "-wal", "-shm"})
                total += std::filesystem::file_size(target.string() + suffix);
            return total;
        };
        const uint64_t size = on_disk();
        ASSERT_GT(size, std::filesystem::file_size(target) + 8192);

        test::SpawnOptions o;
        o.env = {{"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SOURCES", "host"}};
        o.args = {"status", "--json", "--config", config.string()};
        auto json = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(json.exit_code, 0) << json.err;
        EXPECT_NE(json.out.find("\n  \"db_size_bytes\": " + std::to_string(size) + ",\n"), std::string::npos)
            << json.out;

        o.args = {"status", "--config", config.string()};
        auto text = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(text.exit_code, 0) << text.err;
        StatusReport shown;
        shown.enrolled = true;
        shown.db_size_bytes = size;
        EXPECT_EQ(size_shown(text.out), size_shown(render_status_report(shown).text())) << text.out;
        EXPECT_EQ(on_disk(), size);
    }
}


// Two host rows of col-7, one and two hours old.
void put_two_host_rows(StoreConnection& conn) {
    HostSource host;
    const int64_t now = system_wall_clock().now_ms();
    for (int64_t age : {2 * kHour, kHour}) {
        auto row = status_host_row(now - age, 10.0);
        ASSERT_TRUE(row.ok());
        ASSERT_TRUE(host.store_row(conn, "col-7", *row).ok());
    }
}

// The ways a daemon leaves the store at data/collector.db for status to
// read, with the identity and key of an enrolled collector beside it.
struct LeftStore {
    const char* name;
    // Leaves the store; a writer it opens stays open while status runs.
    std::function<void(const std::filesystem::path& dir, StoreConnection& writer)> make;
    bool rows = true;  // the two host rows are there to be read
};

// A writer whose rows stay in the write-ahead log until it closes.
StoreConnection unmerged_writer(const std::filesystem::path& db) {
    auto w = open_encrypted_store(db, kKey);
    EXPECT_TRUE(w.ok()) << w.error().compact();
    if (!w) return {};
    EXPECT_TRUE(w->execute_batch("PRAGMA wal_autocheckpoint = 0").ok());
    put_two_host_rows(*w);
    return std::move(*w);
}

void status_identity_only(const std::filesystem::path& data) {
    test::put_file(data / "enrolled.json", "{\"collector_id\": \"col-7\", \"poll_interval\": 60}");
    put_status_identity(data, test::shared_pki().collector_chain_pem(), test::shared_pki().collector.key_pem);
    test::put_file(data / "dek.key", kKey);
}

const LeftStore kStoppedDaemonStore = {"closed by a daemon that stopped",
                                       [](const std::filesystem::path& dir, StoreConnection&) {
                                           StoreConnection w = unmerged_writer(dir / "data" / "collector.db");
                                       }};

// The rows still in the log, the log and its index as a killed daemon
// leaves them (copied while the writer had them open).
const LeftStore kKilledDaemonStore = {
    "left by a daemon that was killed, its rows in the log", [](const std::filesystem::path& dir, StoreConnection&) {
        StoreConnection w = unmerged_writer(dir / "live.db");
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::copy_file(dir / ("live.db" + std::string(suffix)),
                                       dir / "data" / ("collector.db" + std::string(suffix)));
    }};

// A power cut as the daemon's log began again: its rows merged into the
// file, the log its header alone, the index as the daemon's open cut it
// (3 bytes), and no daemon since.
const LeftStore kLogBegunAgainStore = {
    "cut off as its log began again", [](const std::filesystem::path& dir, StoreConnection&) {
        const auto db = dir / "data" / "collector.db";
        std::string header;
        {
            StoreConnection w = unmerged_writer(db);
            auto log = fs::read_regular_file(db.string() + "-wal", 1 << 20);
            ASSERT_TRUE(log) << log.error().compact();
            header = log->substr(0, 32);
        }
        test::put_file(db.string() + "-wal", header);
        test::put_file(db.string() + "-shm", std::string(3, '\0'));
    }};

std::string status_stamps(const std::filesystem::path& dir) {
    return test::file_stamps(dir / "data") + test::file_stamps(dir / "data" / "certs");
}

// `status` with the daemon stopped, killed, cut off by a power failure or
// running reads the store's rows and makes, removes or changes no file: no
// log merged into the store or removed, no index made, no schema brought up
// to date (a store whose tables were never made is named and stays as it
// is). A log holding rows without its index is named, and nothing is made.
TEST(StatusProcess, ReadsTheStoreAndWritesNothing) {
    const LeftStore cases[] = {
        kStoppedDaemonStore,
        kKilledDaemonStore,
        kLogBegunAgainStore,
        {"beside a running daemon",
         [](const std::filesystem::path& dir, StoreConnection& w) { w = unmerged_writer(dir / "data" / "collector.db"); }},
    };
    for (const LeftStore& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        status_identity_only(dir / "data");
        StoreConnection writer;
        c.make(dir.path(), writer);
        const std::string before = status_stamps(dir.path());
        test::SpawnOptions o;
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"},
                 {"QX_SOURCES", "host"}};
        o.args = {"status"};
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.rows ? "\n  host         2 samples · covering " : "\n  host         0 samples\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(status_stamps(dir.path()), before);
    }

    // A store that opens with the key but whose tables were never made (or
    // were lost, as a copy torn between its file and its log loses them) is
    // what the daemon refuses to start on: named so, and left as it is.
    {
        test::TempDir dir;
        status_identity_only(dir / "data");
        const auto db_file = dir / "data" / "collector.db";
        sqlite3* db = test::open_keyed_file(db_file, kKey);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        const std::string before = status_stamps(dir.path());
        test::SpawnOptions o;
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SOURCES", "host"}};
        o.args = {"status"};
        auto r = test::run_process(QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.err.starts_with("status: open local store: The store " + db_file.string() +
                                      " opens with its key but holds no tables"))
            << r.err;
        EXPECT_EQ(status_stamps(dir.path()), before);
    }

    // The log copied without its index.
    test::TempDir dir;
    status_identity_only(dir / "data");
    StoreConnection none;
    kKilledDaemonStore.make(dir.path(), none);
    const auto db = dir / "data" / "collector.db";
    std::filesystem::remove(db.string() + "-shm");
    const std::string before = status_stamps(dir.path());
    test::SpawnOptions o;
    o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SOURCES", "host"}};
    o.args = {"status"};
    auto r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "status: open local store: " + db.string() +
                         "-wal holds changes not yet merged into the store, and their index " + db.string() +
                         "-shm is missing: reading them would make it. A copy needs both files beside the store; "
                         "the daemon merges the changes when it next opens it\n");
    EXPECT_EQ(status_stamps(dir.path()), before);
}

// A copy of the data directory on a read-only file system (a support
// engineer's, a mount) is read as it is, its rows in the log included.
TEST(StatusProcess, ReadsAReadOnlyCopy) {
    for (const LeftStore& c : {kStoppedDaemonStore, kKilledDaemonStore}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        status_identity_only(dir / "data");
        StoreConnection none;
        c.make(dir.path(), none);
        std::string why;
        const auto read_only = test::read_only_mount(dir / "data", why);
        if (!read_only) GTEST_SKIP() << why;
        const std::string before = status_stamps(dir.path());
        test::SpawnOptions o;
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"},
                 {"QX_SOURCES", "host"}};
        o.args = {"status"};
        auto r = test::run_mounted(*read_only, QX_COLLECTOR_EXE, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\n  host         2 samples · covering "), std::string::npos) << r.out;
        EXPECT_EQ(status_stamps(dir.path()), before);
    }
}

}  // namespace
}  // namespace qx::collector
