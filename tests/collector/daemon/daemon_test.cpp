// The daemon's start-up, run as the built executable in a child process.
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
#include "collector/data_dir/store_lock.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/json.hpp"
#include "core/store/row_carry.hpp"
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

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto put = test::put_file;

std::string os_error(int err) { return Error::from_errno(err).message(); }

std::vector<json::Value> json_lines(const std::string& err) {
    std::vector<json::Value> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse_strict(line)) out.push_back(std::move(*v));
    return out;
}

class DaemonTest : public ::testing::Test {
public:
    stdfs::path data() const { return dir_ / data_name_; }
    // Another name for the data directory, set before anything is put there.
    void name_data_dir(std::string name) {
        data_name_ = std::move(name);
        env_["QX_DATA_DIR"] = data().string();
    }

    // An enrolled collector: the identity files issued by the test PKI (the
    // private key sealed under the DEK in dek.key) and enrolled.json.
    void enrol_fixture(std::string_view enrolled_json = R"({"collector_id":"c-test","poll_interval":0})") {
        write_identity(data());
        put(data() / "enrolled.json", enrolled_json);
    }

    static void write_identity(const stdfs::path& data_dir) { test::write_identity_fixture(data_dir); }

    test::SpawnOptions options() const {
        test::SpawnOptions o;
        o.args = {"--config", (dir_ / "collector.toml").string()};
        o.cwd = dir_.path();
        o.env = env_;
        return o;
    }

    test::ProcessResult run() {
        auto r = test::run_process(QX_COLLECTOR_EXE, options(), 20s);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // The daemon's settings for a run with the host source alone, polled
    // every second.
    void host_source_every_second() {
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        env_["QX_POLL_INTERVAL"] = "1";
    }

    void SetUp() override { put(dir_ / "collector.toml", ""); }

    test::TempDir dir_;
    std::string data_name_ = "data";
    std::map<std::string, std::string> env_ = test::loopback_daemon_env(dir_ / "data");
};

TEST_F(DaemonTest, StartsWritesStatusAndStopsOnSignal) {
    // SIGHUP: the terminal or SSH session that started it gone.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        test::TempDir run_dir;
        env_["QX_DATA_DIR"] = (run_dir / "data").string();
        write_identity(run_dir / "data");
        put(run_dir / "data/enrolled.json", R"({"collector_id":"c-test","poll_interval":30})");
        // A snapshot of an earlier run: the daemon never reads it back.
        const std::string earlier = R"({"snapshot_ms":5,"connected":true,"last_ack_ms":4,"acked_cursor":500,)"
                                    R"("summary_cursor":600,"reconnects":9})";
        put(run_dir / "data/status.json", earlier);

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s));
        // The status writer's first snapshot: nothing connected, nothing acknowledged.
        std::optional<StatusSnapshot> snap;
        for (int i = 0; i < 500; ++i) {
            snap = read_status_snapshot(run_dir / "data");
            if (snap && snap->snapshot_ms != 5) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(snap);
        EXPECT_FALSE(snap->connected);
        EXPECT_EQ(snap->acked_cursor, 0);
        EXPECT_EQ(snap->summary_cursor, 0);
        EXPECT_EQ(snap->reconnects, 0u);
        EXPECT_FALSE(snap->last_ack_ms);
        EXPECT_EQ(stdfs::status(run_dir / "data").permissions() & stdfs::perms::all, stdfs::perms::owner_all);

        const auto signalled = std::chrono::steady_clock::now();
        daemon.signal(sig);
        auto r = daemon.wait(30s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The stop's 800 ms, then the process ends without winding anything
        // down; the bound leaves a loaded machine room for the exit itself.
        EXPECT_GE(took, 800ms);
        EXPECT_LT(took, 15s);

        std::vector<std::string> messages;
        const json::Value* started = nullptr;
        const json::Value* stopping = nullptr;
        auto lines = json_lines(r.err);
        for (const auto& l : lines) {
            messages.push_back(l["message"].get<std::string>());
            if (l["message"] == "Collector started") started = &l;
            if (l["message"] == "Stop requested - announcing to the fleet") stopping = &l;
        }
        const std::vector<std::string> start_up = {
            "Logging initialised", "Found existing certificates, skipping enrolment", "Starting qx-collector",
            "Starlink terminal address", "Collector domains configured", "Collector started"};
        ASSERT_GE(messages.size(), start_up.size()) << r.err;
        EXPECT_EQ(std::vector(messages.begin(), messages.begin() + 6), start_up) << r.err;

        ASSERT_TRUE(started);
        EXPECT_EQ((*started)["level"], "INFO");
        EXPECT_EQ((*started)["target"], "qx_collector");
        EXPECT_EQ((*started)["event"], "collector.started");
        EXPECT_EQ((*started)["version"], "0.0.1-beta.16");
        EXPECT_EQ((*started)["collector_id"], "c-test");
        EXPECT_EQ((*started)["data_dir"], (run_dir / "data").string());
        EXPECT_EQ((*started)["poll_interval_secs"], 30);  // the fleet's interval, not pinned locally
        EXPECT_EQ((*started)["stream_url"], "https://127.0.0.1:1");
        EXPECT_EQ((*started)["domains"], "host");

        ASSERT_TRUE(stopping) << r.err;
        EXPECT_EQ((*stopping)["event"], "collector.stopping");
        EXPECT_EQ((*stopping)["target"], "qx_collector");

        // The store holds the raw table and the three tiers of the configured domain.
        auto store = open_encrypted_store(run_dir / "data/collector.db", test::kFixtureDekHex);
        ASSERT_TRUE(store.ok());
        for (const char* table : {"host_metrics", "host_metrics_5min", "host_metrics_hourly", "host_metrics_daily"})
            EXPECT_TRUE(*table_exists(*store, table)) << table;
    }
}

// A stop asks every task to stop and joins each within the stop's time, the
// setup page's among them, before the store is closed: none is named late.
TEST_F(DaemonTest, AStopJoinsEveryTaskInTime) {
    host_source_every_second();
    env_["QX_SETUP_PAGE"] = std::to_string(test::free_tcp_port());
    enrol_fixture();
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"Face page serving (localhost only)\"", 20s)) << daemon.stderr_so_far();
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s)) << daemon.stderr_so_far();
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    bool stopping = false;
    const json::Value* joined = nullptr;
    const auto lines = json_lines(r.err);
    for (const auto& l : lines) {
        if (l["event"] == "collector.stopping") stopping = true;
        EXPECT_NE(l["event"], "collector.tasks_late") << r.err;
        if (l["event"] == "collector.tasks_stopped") {
            EXPECT_TRUE(stopping) << "before the stop: " << r.err;
            joined = &l;
        }
    }
    ASSERT_TRUE(joined) << r.err;
    EXPECT_EQ((*joined)["tasks"], "qx-setup-page,qx-heartbeat,qx-store-care,qx-collect,qx-status");
}

// libcurl is for enrolment, the self-update and the connection source's
// public-address lookups, libsecret for the keystore modes: a daemon on the
// host source alone, already enrolled, has opened neither.
TEST_F(DaemonTest, AnEnrolledDaemonOnTheHostSourceHasNotMappedLibcurlOrLibsecret) {
    enrol_fixture();
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s));
    const std::string pid = std::to_string(daemon.pid());
    EXPECT_TRUE(test::library_mapped("libssl.so", pid));  // the maps were read
    for (const char* stem : {"libcurl.so", "libsecret-1.so", "libglib-2.0.so"})
        EXPECT_FALSE(test::library_mapped(stem, pid)) << stem;
    daemon.signal(SIGTERM);
    EXPECT_FALSE(daemon.wait(30s).timed_out);
}

// One daemon per data directory: a second one started on the same directory
// stops at once with an error naming it, while the first runs on and the
// one-shot commands keep working beside it; once the first has gone, a new
// daemon starts there again.
TEST_F(DaemonTest, ASecondDaemonOnTheSameDataDirectoryStopsAtStartUp) {
    enrol_fixture();
    test::Subprocess first(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(first.wait_for_stderr("\"Collector started\"", 20s));

    auto second = test::run_process(QX_COLLECTOR_EXE, options(), 20s);
    ASSERT_FALSE(second.timed_out) << "the second daemon was still running after 20 s:\n" << second.err;
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("Another qx-collector daemon (process " + std::to_string(first.pid()) +
                              ") is already running on the data directory " + data().string()),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("Collector started"), std::string::npos) << second.err;

    test::SpawnOptions status = options();
    status.args = {"status", "--config", (dir_ / "collector.toml").string()};
    auto s = test::run_process(QX_COLLECTOR_EXE, status, 20s);
    EXPECT_FALSE(s.timed_out);
    EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("c-test"), std::string::npos) << s.out;

    first.signal(SIGTERM);
    auto r = first.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    test::Subprocess third(QX_COLLECTOR_EXE, options());
    EXPECT_TRUE(third.wait_for_stderr("\"Collector started\"", 20s)) << "the lock outlived the first daemon";
}

// A holder of the data directory that has ended while its lock lives on (a
// descriptor it passed on) is named as no daemon: the kernel's table shows
// a process that is gone, and the daemon says another process holds the
// directory, never that a daemon is running there.
TEST_F(DaemonTest, AHolderThatHasEndedIsNamedAsNoDaemon) {
    const auto flock_tool = test::find_program("flock");
    const auto shell = test::find_program("sh");
    if (!flock_tool || !shell) GTEST_SKIP() << "flock or sh is not installed";
    enrol_fixture();
    test::SpawnOptions h;
    h.args = {"-c", "exec 9<\"$0\" && \"$1\" -n 9 && echo locked && exec sleep 600", data().string(),
              flock_tool->string()};
    h.cwd = dir_.path();
    test::Subprocess holder(*shell, h);
    ASSERT_TRUE(holder.wait_for_stdout("locked", 20s)) << holder.stderr_so_far();

    auto r = test::run_process(QX_COLLECTOR_EXE, options(), 20s);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Another process holds the data directory " + data().string() +
                         " (the system does not show which), perhaps a qx-collector daemon or reset. Let it "
                         "finish or stop it first, or give this one a data directory of its own (QX_DATA_DIR).\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("daemon (process"), std::string::npos) << r.err;
}

// One daemon per store, whatever its data directory: a second one, started
// on another data directory but the same db_path, stops at once naming the
// store, while the first runs on. The claim dies with its holder: after the
// first is killed (leaving its lock file behind), the second starts.
TEST_F(DaemonTest, ASecondDaemonOnTheSameStoreStopsAtStartUp) {
    const stdfs::path store = dir_ / "store" / "collector.db";
    put(dir_ / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    enrol_fixture();
    const stdfs::path other = dir_ / "other-data";
    write_identity(other);
    put(other / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");

    test::Subprocess first(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(first.wait_for_stderr("\"Collector started\"", 20s));
    ASSERT_TRUE(stdfs::exists(store));

    test::SpawnOptions o = options();
    o.env["QX_DATA_DIR"] = other.string();
    auto second = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    ASSERT_FALSE(second.timed_out) << "the second daemon was still running after 20 s:\n" << second.err;
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_EQ(second.err, "Error: Another qx-collector daemon (process " + std::to_string(first.pid()) +
                              ") is already running on the database " + store.string() +
                              ". Stop it first, or give this one a database of its own (db_path).\n");
    EXPECT_FALSE(stdfs::exists(other / "collector.db"));

    // The first one ran on.
    first.signal(SIGKILL);
    auto killed = first.wait(10s);
    EXPECT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.term_signal, SIGKILL) << "the first daemon had stopped: " << killed.err;
    EXPECT_TRUE(stdfs::exists(store.string() + "-lock")) << "a killed daemon leaves its lock file";

    test::Subprocess third(QX_COLLECTOR_EXE, o);
    EXPECT_TRUE(third.wait_for_stderr("\"Collector started\"", 20s)) << "the lock outlived the first daemon";
}

// Start-up puts right what a killed earlier run left, and says what it found.
TEST_F(DaemonTest, StartUpRemovesTheLeftoversOfAKilledRun) {
    enrol_fixture();
    const stdfs::path staged = data() / "certs/.ca.crt.enrol-0a1b2c3d";
    const stdfs::path download = data() / "qx-collector-update-1.0.pkg.Ab12Cd";
    put(staged, "part of a new trust bundle");
    put(download, "part of a package");
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    // Past start-up: the stop is watched for by then.
    ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 20s));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(stdfs::exists(staged));
    EXPECT_FALSE(stdfs::exists(download));
    EXPECT_TRUE(stdfs::exists(data() / "certs/ca.crt"));
    std::vector<std::string> found;
    for (const auto& l : json_lines(r.err)) {
        if (l["message"] == "Found a leftover of an interrupted identity replacement")
            found.push_back(l["path"].get<std::string>() + " " + l["action"].get<std::string>());
        if (l["message"] == "Removed a partial update download left by an earlier run")
            found.push_back(l["path"].get<std::string>() + " removed");
    }
    EXPECT_EQ(found, (std::vector<std::string>{staged.string() + " removed", download.string() + " removed"})) << r.err;
}

// A stop while enrolment waits to try the fleet server again ends the
// process at once, not when the pause is over: the attempt after the pause
// never comes, and nothing of an identity is left behind.
TEST_F(DaemonTest, AStopDuringEnrolmentsRetryPauseEndsItAtOnce) {
    env_["QX_SERVER"] = "https://127.0.0.1:" + std::to_string(test::free_tcp_port());
    env_["QX_TOKEN"] = "tok.secret";
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"Retrying enrolment\"", 20s));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(10s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    size_t attempts = 0;
    for (const auto& l : json_lines(r.err)) attempts += l["message"] == "Fleet server unreachable";
    EXPECT_EQ(attempts, 1u) << r.err;
    EXPECT_FALSE(stdfs::exists(data() / "enrolled.json"));
    EXPECT_FALSE(stdfs::exists(data() / "certs"));
}

TEST_F(DaemonTest, FleetStreamFailureBacksOff) {
    enrol_fixture();
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 20s));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    for (const auto& l : json_lines(r.err)) {
        if (l["message"] != "Stream connection failed — will retry") continue;
        EXPECT_EQ(l["target"], "qx_collector::stream");
        // The stream URL is a closed loopback port.
        EXPECT_EQ(l["refused"], true);
        const std::string error = l["error"].get<std::string>();
        EXPECT_EQ(error.rfind("Failed to connect to fleet server: ", 0), 0u) << error;
        EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
    }
}

// An identity whose certificate or key is empty, or whose certificate is
// that of another key, keeps the daemon running: each stream attempt fails
// with an error naming the file and is retried like one that cannot be
// read, no session reaches the fleet server, a stop ends the process
// cleanly, and `status` reports the damage (status 2).
TEST_F(DaemonTest, AnEmptyCertificateOrKeyIsRetriedNotFatal) {
    auto dek = decode_dek(test::kFixtureDekHex);
    ASSERT_TRUE(dek.ok());
    auto empty_key = seal_private_key("", *dek);
    ASSERT_TRUE(empty_key.ok());
    const std::string crt = (data() / "certs/collector.crt").string();
    const std::string key = (data() / "certs/collector.key.enc").string();
    // A valid certificate from the collector's own CA, for another key.
    const auto& pki = test::fixture_pki();
    const std::string other_crt =
        test::issue(pki.org_intermediate, {.common_name = "c-test", .usage = test::CertOptions::Usage::ClientAuth})
            .cert_pem +
        pki.org_intermediate.cert_pem;
    const std::string not_its_key = "Certificate " + crt +
                                    " does not belong to the collector key: the certificate's public key does not "
                                    "match the private key";
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::string error;         // the stream attempt's error
        std::string status_error;  // what `status` says
    };
    const Case cases[] = {
        {"empty collector.crt", crt, "",
         "read collector.crt: Failed to read " + crt + ": No certificates found in PEM",
         "status: check identity: Failed to read " + crt + ": No certificates found in PEM\n"},
        {"key sealed over an empty text", key, *empty_key,
         "decrypt collector key: Failed to read " + key + ": Failed to parse a private key from PEM",
         "status: check identity: decrypt collector key: Failed to read " + key +
             ": Failed to parse a private key from PEM\n"},
        {"collector.crt of another key", crt, other_crt, not_its_key, "status: check identity: " + not_its_key + "\n"},
    };
    test::FakeFleetServer server(test::fixture_pki());
    env_["QX_STREAM_URL"] = server.url();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        put(c.file, c.bytes);

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 20s)) << daemon.wait(10s).err;
        test::SpawnOptions status = options();
        status.args = {"status", "--config", (dir_ / "collector.toml").string()};
        auto s = test::run_process(QX_COLLECTOR_EXE, status, 20s);
        EXPECT_EQ(s.exit_code, 2) << s.out << s.err;
        EXPECT_NE(s.err.find(c.status_error), std::string::npos) << s.err;

        daemon.signal(SIGTERM);
        auto r = daemon.wait(10s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        size_t failures = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l["message"] != "Stream connection failed — will retry") continue;
            ++failures;
            EXPECT_EQ(l["error"], c.error);
        }
        EXPECT_GE(failures, 1u) << r.err;
    }
    EXPECT_EQ(server.sessions(), 0u);
}

// The notes start-up logs on its way, each under its own conditions: every
// expected line comes in this order with these fields; the unwanted lines never come.
TEST_F(DaemonTest, StartUpNotes) {
    struct Line {
        std::string message;
        std::string level;
        std::string target;
        json::Value fields;  // fields the line must carry, beyond message, level and target
    };
    const std::string d = data().string();
    const json::Value no_fields = json::Value::object();
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> arrange;
        std::vector<Line> lines;
        std::vector<std::string> absent;
    };
    const std::string found = "Found existing certificates, skipping enrolment";
    const Case cases[] = {
        {"a plain start",
         [](DaemonTest&) {},
         {{found, "INFO", "qx_collector", no_fields},
          {"Starting qx-collector", "INFO", "qx_collector",
           {{"collector_id", "c-test"}, {"poll_interval", 10}, {"stream_url", "https://127.0.0.1:1"},
            {"db_path", d + "/collector.db"}}},
          {"Starlink terminal address", "INFO", "qx_collector",
           {{"event", "collector.dish_addr"}, {"addr", "http://127.0.0.1:1"}}},
          {"Collector domains configured", "INFO", "qx_collector", {{"domains", R"(["host"])"}}}},
         {"Loaded a persisted location override"}},
        {"an unrecognised re-enrol request",
         [](DaemonTest& t) { t.env_["QX_REENROL"] = " yes "; },
         {{"QX_REENROL is \" yes \", a value it does not take — taken as no; it takes 1 or true for yes; 0 or false for "
           "no",
           "WARN", "qx_collector", {{"event", "config.fallback"}}},
          {found, "INFO", "qx_collector", no_fields}},
         {}},
        {"a token that has enrolled this collector already",
         [](DaemonTest& t) {
             t.enrol_fixture(R"({"collector_id":"c-test","poll_interval":0,"enrolled_via_token_id":"tok"})");
             t.env_["QX_REENROL"] = "1";
             t.env_["QX_SERVER"] = "https://127.0.0.1:1";
             t.env_["QX_TOKEN"] = "tok.secret";
         },
         {{"QX_REENROL set but this token has already enrolled (or is unusable) — starting normally", "INFO",
           "qx_collector", no_fields},
          {found, "INFO", "qx_collector", no_fields}},
         {}},
        {"a re-enrolment without a server",
         [](DaemonTest& t) {
             t.env_["QX_REENROL"] = "True";
             t.env_["QX_TOKEN"] = "new.secret";
         },
         {{"QX_REENROL set but QX_SERVER is missing — starting with the existing credentials", "WARN",
           "qx_collector", no_fields}},
         {found}},
        {"a configuration warning",
         [](DaemonTest& t) { t.env_["QX_LOCATION_PORT"] = "abc"; },
         {{"Invalid QX_LOCATION_PORT 'abc' — ignoring", "WARN", "qx_collector", {{"event", "config.fallback"}}},
          {found, "INFO", "qx_collector", no_fields}},
         {}},
        {"an unknown key in the file, before the variables' warnings",
         [](DaemonTest& t) {
             put(t.dir_ / "collector.toml", "poll_interval = 30\n");
             t.env_["QX_LOCATION_PORT"] = "abc";
         },
         {{"Unknown key `poll_interval` in " + (dir_ / "collector.toml").string() +
               " — ignored; did you mean `poll_interval_secs`?",
           "WARN", "qx_collector", {{"event", "config.fallback"}}},
          {"Invalid QX_LOCATION_PORT 'abc' — ignoring", "WARN", "qx_collector", {{"event", "config.fallback"}}},
          {"Starting qx-collector", "INFO", "qx_collector", {{"poll_interval", 10}}}},
         {}},
        {"an unknown variable, after the file's keys",
         [](DaemonTest& t) {
             put(t.dir_ / "collector.toml", "poll_interval = 30\n");
             t.env_["QX_POLL_INTERVAL_SECS"] = "5";
         },
         {{"Unknown key `poll_interval` in " + (dir_ / "collector.toml").string() +
               " — ignored; did you mean `poll_interval_secs`?",
           "WARN", "qx_collector", {{"event", "config.fallback"}}},
          {"Unknown variable `QX_POLL_INTERVAL_SECS` in the environment — ignored; did you mean `QX_POLL_INTERVAL`?",
           "WARN", "qx_collector", {{"event", "config.fallback"}}},
          {"Starting qx-collector", "INFO", "qx_collector", {{"poll_interval", 10}}}},
         {}},
        {"a location setting warning",
         [](DaemonTest& t) { t.env_["QX_LOCATION_SOURCE"] = " NMEA "; },
         {{"Collector domains configured", "INFO", "qx_collector", no_fields},
          {"unknown QX_LOCATION_SOURCE 'nmea' — falling back to the dish", "WARN", "qx_collector", no_fields},
          {"Collector started", "INFO", "qx_collector", {{"event", "collector.started"}}}},
         {}},
        {"a persisted location override",
         [](DaemonTest& t) { put(t.data() / "location.json", R"({"source":"off"})"); },
         {{"Collector domains configured", "INFO", "qx_collector", no_fields},
          {"Loaded a persisted location override", "INFO", "qx_collector::location",
           {{"event", "location.override_loaded"}}},
          {"Collector started", "INFO", "qx_collector", {{"event", "collector.started"}}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        for (const char* name : {"QX_SERVER", "QX_TOKEN", "QX_REENROL", "QX_LOCATION_PORT", "QX_LOCATION_SOURCE",
                                 "QX_POLL_INTERVAL_SECS"})
            env_.erase(name);
        put(dir_ / "collector.toml", "");
        enrol_fixture();
        c.arrange(*this);
        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        // The reconnect loop runs: start-up is over and the stop watcher armed.
        ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 20s));
        daemon.signal(SIGTERM);
        auto r = daemon.wait(10s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto lines = json_lines(r.err);
        size_t at = 0;
        for (const auto& want : c.lines) {
            SCOPED_TRACE(want.message);
            while (at < lines.size() && lines[at]["message"] != want.message) ++at;
            ASSERT_LT(at, lines.size()) << "missing or out of order\n" << r.err;
            const auto& got = lines[at++];
            EXPECT_EQ(got["level"], want.level);
            EXPECT_EQ(got["target"], want.target);
            for (const auto& [key, value] : want.fields.items()) EXPECT_EQ(got[key], value) << key;
            if (!want.fields.contains("event")) EXPECT_FALSE(got.contains("event"));
        }
        for (const auto& l : lines)
            for (const auto& unwanted : c.absent) EXPECT_NE(l["message"], unwanted);
    }
}

// A level typed as a word the filter does not know ("warning", "verbose")
// selects no target: it is refused with the filter note and "info" is in
// force, as "Logging initialised" says, so an error still reaches the
// console and collector.log. A word
// that names a target the program logs under selects it as before.
TEST_F(DaemonTest, AWordTheLogFilterDoesNotKnowNeverSilencesTheDaemon) {
    const std::string error = "Onboard status setting invalid — staying OFF";
    auto note = [](const std::string& word) {
        return "invalid QX_LOG filter '" + word + "' ('" + word +
               "' is neither a level (trace, debug, info, warn, error, off) nor a target this program logs under) "
               "— using 'info'";
    };
    struct Case {
        std::string filter;
        bool refused;  // the note, and "info" in force
    };
    const Case cases[] = {
        {"warning", true},
        {"verbose", true},
        {"warn", false},
        {"qx_collector::local_status", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        stdfs::remove_all(data());
        enrol_fixture();
        env_["QX_LOG"] = c.filter;
        env_["QX_LOCAL_STATUS"] = "loud";
        test::ProcessResult r;
        {
            test::Subprocess daemon(QX_COLLECTOR_EXE, options());
            EXPECT_TRUE(daemon.wait_for_stderr(error, 20s));
            daemon.signal(SIGTERM);
            r = daemon.wait(10s);
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto file = fs::read_file(data() / "logs/collector.log");
        ASSERT_TRUE(file.ok());
        for (const std::string* text : {&r.err, &*file}) {
            size_t notes = 0, errors = 0, started = 0;
            for (const auto& l : json_lines(*text)) {
                if (l["message"] == error) {
                    ++errors;
                    EXPECT_EQ(l["level"], "ERROR");
                    EXPECT_EQ(l["target"], "qx_collector::local_status");
                }
                if (l["message"] == note(c.filter)) {
                    ++notes;
                    EXPECT_EQ(l["level"], "WARN");
                    EXPECT_EQ(l["target"], "qx_core::logging");
                    EXPECT_EQ(l["event"], "log.config_fallback");
                }
                if (l["message"] == "Logging initialised") {
                    ++started;
                    EXPECT_EQ(l["filter"], "info");  // the filter in effect, not the word refused
                }
            }
            EXPECT_EQ(errors, 1u) << *text;
            EXPECT_EQ(notes, c.refused ? 1u : 0u) << *text;
            EXPECT_EQ(started, c.refused ? 1u : 0u) << *text;  // INFO of the logging set-up: only under "info"
        }
    }
}

// A directive whose target the program does not log under (a typo) is
// applied as written, and the start says so once, naming it and listing the
// program's targets, even when the filter then passes nothing else: the
// not-enrolled daemon ends with its error report and no other log line.
TEST_F(DaemonTest, ALogFilterTargetNothingLogsUnderIsNoted) {
    const std::string targets =
        "qx_collector, qx_collector::collect, qx_collector::enrol, qx_collector::lifecycle, "
        "qx_collector::local_status, qx_collector::location, qx_collector::location_reader, "
        "qx_collector::setup_page, qx_collector::status, qx_collector::stream, qx_collector::update, "
        "qx_collector::verifier, qx_collector::http, qx_core::dek, qx_core::logging, qx_core::summary_store, "
        "qx_source::connection, qx_source::failover, qx_source::ping, qx_source::starlink, grpc, protobuf";
    auto note = [&](const std::string& filter, const std::string& named) {
        return "QX_LOG filter '" + filter + "' names a target this program does not log under (" + named +
               ") — applied as written; the program logs under: " + targets;
    };
    struct Case {
        std::string filter;
        std::string note;  // empty: none
        bool started;      // "Logging initialised" passes
    };
    const Case cases[] = {
        {"qx_colector=debug", note("qx_colector=debug", "'qx_colector'"), false},
        {"info,qx_colector=debug", note("info,qx_colector=debug", "'qx_colector'"), true},
        {"qx_collector=debug,qx_core=info", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        stdfs::remove_all(data());
        env_["QX_LOG"] = c.filter;
        auto r = run();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("Error: No certificates found and no enrolment token provided."), std::string::npos)
            << r.err;
        auto file = fs::read_file(data() / "logs/collector.log");
        ASSERT_TRUE(file.ok());
        for (const std::string* text : {&r.err, &*file}) {
            size_t notes = 0, started = 0, others = 0;
            for (const auto& l : json_lines(*text)) {
                const std::string message = l["message"].get<std::string>();
                if (!c.note.empty() && message == c.note) {
                    ++notes;
                    EXPECT_EQ(l["level"], "WARN");
                    EXPECT_EQ(l["target"], "qx_core::logging");
                    EXPECT_EQ(l["event"], "log.config_fallback");
                } else if (message == "Logging initialised") {
                    ++started;
                } else {
                    ++others;
                }
            }
            EXPECT_EQ(notes, c.note.empty() ? 0u : 1u) << *text;
            EXPECT_EQ(started, c.started ? 1u : 0u) << *text;
            if (!c.started) EXPECT_EQ(others, 0u) << *text;
        }
    }
}

// A store found without its key: start-up stops before any key is made
// (by itself or by an enrolment), naming the store, where the key was looked
// for and what to do, and leaves the data directory as it was but for its
// log and the store's lock file.
TEST_F(DaemonTest, AStoreWithoutItsKeyStopsStartUpAndNoKeyIsMade) {
    const std::string key = (data() / "dek.key").string();
    const std::string unavailable = "No DEK found: " + key +
                                    " does not exist, and the OS keystore, where the key may be kept, is "
                                    "unavailable: Failed to open OS keystore entry: ";
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> arrange;
        std::string not_found;  // the line that names where the key was looked for, or its start
    };
    const Case cases[] = {
        {"enrolled, the key lost", [](DaemonTest& t) { t.enrol_fixture(); },
         "No DEK found: " + key + " does not exist"},
        {"not enrolled, with an enrolment token",
         [](DaemonTest& t) {
             t.env_["QX_SERVER"] = "https://127.0.0.1:1";
             t.env_["QX_TOKEN"] = "tok42.secret." + test::fixture_pki().transport_root.fingerprint();
         },
         "No DEK found: " + key + " does not exist"},
        {"the key kept in an unreachable keystore",
         [](DaemonTest& t) {
             t.enrol_fixture();
             t.env_["QX_DEK_KEYSTORE"] = "shred";
             t.env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/qx-test-bus";
         },
         unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        env_ = test::loopback_daemon_env(data());
        c.arrange(*this);
        ASSERT_TRUE(open_encrypted_store(data() / "collector.db", test::kFixtureDekHex).ok());
        stdfs::remove(data() / "dek.key");
        auto files = [&] {
            std::vector<std::string> names;
            for (const auto& e : stdfs::recursive_directory_iterator(data()))
                // The failed start is recorded for status in run-state.json.
                if (!e.path().string().starts_with((data() / "logs").string()) &&
                    e.path() != data() / "collector.db-lock" && e.path() != data() / "run-state.json")
                    names.push_back(e.path().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0));
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto before = files();

        auto r = run();
        EXPECT_EQ(r.exit_code, 1);
        auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string report = r.err.substr(at);
        const std::string head = "Error: The database " + (data() / "collector.db").string() +
                                 " is there, but not its key.\n" + c.not_found;
        const std::string tail =
            ".\nA new key would not open the database, so none was made. Restore the key\nfrom a backup, or "
            "start again with a new, empty database (the data in it\nis lost, and the collector enrols again):\n"
            "  QX_DATA_DIR=" +
            data().string() + " qx-collector reset --keep-data=false --config " + (dir_ / "collector.toml").string() +
            "\n";
        EXPECT_TRUE(report.starts_with(head)) << report;
        EXPECT_TRUE(report.ends_with(tail)) << report;
        if (c.not_found != unavailable) EXPECT_EQ(report, head + tail);
        EXPECT_EQ(report.find("Enrolment"), std::string::npos) << report;
        EXPECT_FALSE(stdfs::exists(data() / "dek.key"));
        EXPECT_EQ(files(), before);
    }
}

// An identity found without its key (certs/ restored from a backup, or
// dek.key moved aside with the store): start-up stops before any key is
// made, naming the sealed key, where the key was looked for and what to do;
// `status` says the same.
TEST_F(DaemonTest, AnIdentityWithoutItsKeyStopsStartUpAndNoKeyIsMade) {
    const stdfs::path key = data() / "dek.key";
    const stdfs::path sealed = data() / "certs/collector.key.enc";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the key and the store moved aside", [&] { stdfs::remove(key); }},
        {"only certs/ restored", [&] {
             const stdfs::path certs = dir_ / "certs-backup";
             stdfs::copy(data() / "certs", certs);
             stdfs::remove_all(data());
             stdfs::create_directories(data());
             stdfs::copy(certs, data() / "certs");
             put(data() / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        stdfs::remove_all(dir_ / "certs-backup");
        env_ = test::loopback_daemon_env(data());
        enrol_fixture();
        c.arrange();

        auto r = run();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string words =
            "This collector's identity is there (" + sealed.string() + "), but not the key it is sealed with (" +
            key.string() + ").\nNo DEK found: " + key.string() +
            " does not exist.\nA new key would not unseal it, so none was made. Restore dek.key from a backup\n"
            "(with the store it goes with, if any), or enrol again for a new identity:\n  QX_DATA_DIR=" +
            data().string() + " qx-collector enrol --force --server <url> --token <token> --config " +
            (dir_ / "collector.toml").string();
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at), "Error: " + words + "\n");
        EXPECT_FALSE(stdfs::exists(key));
        EXPECT_FALSE(stdfs::exists(data() / "collector.db"));

        auto o = options();
        o.args.insert(o.args.begin(), "status");
        auto status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        EXPECT_EQ(status.exit_code, 2) << status.err;
        EXPECT_EQ(status.err, "status: check identity: load DEK: " + words + "\n");
        EXPECT_FALSE(stdfs::exists(key));
    }
}

// A data directory with no store and no identity gets its key at the first
// start, from the enrolment, and the store is made under it.
TEST_F(DaemonTest, AFreshDataDirectoryGetsItsKey) {
    test::EnrolPeer peer(test::shared_pki());
    put(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    stdfs::create_directories(dir_ / "no-certs");
    env_["SSL_CERT_FILE"] = (dir_ / "roots.pem").string();
    env_["SSL_CERT_DIR"] = (dir_ / "no-certs").string();
    env_["QX_SERVER"] = peer.url();
    env_["QX_TOKEN"] = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 60s)) << daemon.stderr_so_far();
    daemon.signal(SIGTERM);
    EXPECT_FALSE(daemon.wait(30s).timed_out);
    auto key = fs::read_file(data() / "dek.key");
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    EXPECT_EQ(stdfs::status(data() / "dek.key").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_TRUE(open_encrypted_store(data() / "collector.db", *key).ok());
}

// The one-line form of an error report as main prints it ("Error: " and the
// trailing line feed removed): the message and its causes joined by ": ".
std::string compact_of_report(const std::string& report) {
    const std::string caused_by = "\n\nCaused by:\n    ";
    const size_t at = report.find(caused_by);
    if (at == std::string::npos) return report;
    std::string out = report.substr(0, at) + ": ";
    std::string_view causes = std::string_view(report).substr(at + caused_by.size());
    for (size_t nl; (nl = causes.find("\n    ")) != std::string_view::npos; causes.remove_prefix(nl + 5))
        out += std::string(causes.substr(0, nl)) + ": ";
    return out + std::string(causes);
}

// Each fatal branch of start-up: the error report on standard error, status
// 1; once logging has started, the same in collector.log, where the setup
// page's log view and the support bundle show it, as the last line.
TEST_F(DaemonTest, FatalStartUpFailures) {
    const std::string d = (dir_ / "data").string();
    // Waiting mode binds its port once, without retry.
    const test::TcpListener taken;
    const std::string taken_port = std::to_string(taken.port());
    // This process holds it, named when the system shows its descriptors to
    // the daemon (a test before may have hidden them), else "another program".
    std::string comm = test::read_text("/proc/self/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string named = "process " + std::to_string(::getpid()) + " (" + comm + ")";
    const std::string holder = "another program";
    auto settled = [&](std::string s) {
        if (auto at = s.find(named); at != std::string::npos) s.replace(at, named.size(), holder);
        return s;
    };
    // A name longer than any file system takes.
    const std::string too_long = (dir_ / std::string(300, 'x') / "data").string();
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> arrange;
        std::string err;  // the whole of standard error after the JSON log lines
        bool logged = true;  // false: the failure comes before logging can start
    };
    const Case cases[] = {
        {"configuration unreadable",
         [](DaemonTest& t) { stdfs::remove(t.dir_ / "collector.toml"); },
         "Error: Failed to read config from " + (dir_ / "collector.toml").string() + "\n\nCaused by:\n    " +
             os_error(ENOENT) + "\n", false},
        {"a file where a folder above the data directory belongs",
         [](DaemonTest& t) {
             put(t.dir_ / "file", "");
             t.env_["QX_DATA_DIR"] = (t.dir_ / "file/data").string();
         },
         "Error: Failed to create data directory: " + (dir_ / "file/data").string() + "\n\nCaused by:\n    " +
             (dir_ / "file").string() + " is a regular file, not a folder, so the data directory " +
             (dir_ / "file/data").string() +
             " cannot be made under it. Move it aside, or set data_dir (or QX_DATA_DIR) to a folder elsewhere\n",
         false},
        {"a file where the data directory belongs",
         [](DaemonTest& t) {
             put(t.dir_ / "file", "");
             t.env_["QX_DATA_DIR"] = (t.dir_ / "file").string();
         },
         "Error: Failed to create data directory: " + (dir_ / "file").string() + "\n\nCaused by:\n    " +
             (dir_ / "file").string() +
             " is a regular file, not a folder: the data directory cannot be there. Move it aside, or set data_dir "
             "(or QX_DATA_DIR) to a folder\n",
         false},
        {"data directory not creatable",
         [&](DaemonTest& t) { t.env_["QX_DATA_DIR"] = too_long; },
         "Error: Failed to create data directory: " + too_long + "\n\nCaused by:\n    " + os_error(ENAMETOOLONG) +
             "\n", false},
        {"data directory mode not settable",
         [](DaemonTest& t) { t.env_["QX_DATA_DIR"] = "/proc/self"; },
         // A folder holding other files: refused before its mode is touched.
         "Error: QX_DATA_DIR names the data directory /proc/self, a folder that holds /proc/self/" +
             stdfs::directory_iterator("/proc/self")->path().filename().string() +
             ", which is not this collector's. The daemon takes for its data directory only a new folder, an empty "
             "one or one that holds nothing but its own files: it stopped before changing or writing anything "
             "there. Check QX_DATA_DIR, or name a new folder\n",
         false},
        {"unknown source name",
         [](DaemonTest& t) {
             t.enrol_fixture();
             t.env_["QX_SOURCES"] = "host,Host";
         },
         "Error: Failed to build source registry\n\nCaused by:\n    Unknown QX_SOURCES entry 'Host' (known: host, "
         "starlink, connection, ping)\n"},
        {"unknown source name in the file",
         [](DaemonTest& t) {
             t.enrol_fixture();
             t.env_.erase("QX_SOURCES");
             put(t.dir_ / "collector.toml", "sources = [\"host\", \"hots\"]\n");
         },
         "Error: Failed to build source registry\n\nCaused by:\n    Unknown `sources` entry 'hots' in " +
             (dir_ / "collector.toml").string() + " (known: host, starlink, connection, ping)\n"},
        {"not enrolled, setup page off, no token",
         [](DaemonTest& t) { t.env_["QX_SERVER"] = "https://127.0.0.1:1"; },
         "Error: No certificates found and no enrolment token provided.\n\nTo enrol this collector, run:\n  "
         "qx-collector enrol --server <url> --token <token>\n\n(token from the fleet dashboard's Add telemetry "
         "collector)\n"},
        {"not enrolled, setup page on a taken port",
         [&](DaemonTest& t) { t.env_["QX_SETUP_PAGE"] = taken_port; },
         "Error: bind face at 127.0.0.1:" + taken_port + "\n\nCaused by:\n    Address already in use (os error 98)\n    " +
             holder + " listens on port " + taken_port +
             ": stop it, or move the setup page to a free port with QX_SETUP_PAGE or setup_page in " +
             (dir_ / "collector.toml").string() + " (a port number, as \"" + std::to_string(taken.port() + 1) +
             "\")\n"},
        {"first enrolment fails",
         [](DaemonTest& t) {
             t.env_["QX_SERVER"] = "http://127.0.0.1:1";
             t.env_["QX_TOKEN"] = "tok.secret";
         },
         "Error: Enrolment failed: the server address http://127.0.0.1:1 is not an https:// URL — refusing to send "
         "the token unencrypted\n"},
        // The CR is dropped with the other blanks, as `enrol` drops it.
        {"an address from a CRLF environment file",
         [](DaemonTest& t) {
             t.env_["QX_SERVER"] = "http://127.0.0.1:1\r";
             t.env_["QX_TOKEN"] = "tok.secret";
         },
         "Error: Enrolment failed: the server address http://127.0.0.1:1 is not an https:// URL — refusing to "
         "send the token unencrypted\n"},
        {"an address without its scheme",
         [](DaemonTest& t) {
             t.env_["QX_SERVER"] = "127.0.0.1:1";
             t.env_["QX_TOKEN"] = "tok.secret";
         },
         "Error: Enrolment failed: the server address 127.0.0.1:1 has no scheme — write https:// in front of it, as "
         "in https://127.0.0.1:1 — the token is sent over HTTPS only\n"},
        {"the address and the token swapped",
         [](DaemonTest& t) {
             t.env_["QX_SERVER"] = "tok7.S3CRET-swapped-2207.9f86d081";
             t.env_["QX_TOKEN"] = "https://127.0.0.1:1";
         },
         "Error: Enrolment failed: the server address tok7.*** holds an enrolment token (were the address "
         "and the token swapped, or pasted together?) — give only the fleet server's https:// address as the "
         "server; the token was not sent\n"},
        {"enrolled.json unreadable",
         [](DaemonTest& t) {
             t.enrol_fixture();
             stdfs::remove(t.data() / "enrolled.json");
             stdfs::create_directory(t.data() / "enrolled.json");
         },
         "Error: Failed to read " + d + "/enrolled.json\n\nCaused by:\n    a directory, not a regular file\n"},
        {"enrolled.json malformed",
         [](DaemonTest& t) { t.enrol_fixture(R"({"collector_id":"c"})"); },
         "Error: Failed to parse enrolled.json\n\nCaused by:\n    missing field `poll_interval`\n"},
        {"re-enrolment fails",
         [](DaemonTest& t) {
             t.enrol_fixture(R"({"collector_id":"c","poll_interval":0,"enrolled_via_token_id":"old"})");
             t.env_["QX_REENROL"] = " TRUE ";
             t.env_["QX_SERVER"] = "http://127.0.0.1:1";
             t.env_["QX_TOKEN"] = "new.secret";
         },
         "Error: QX_REENROL re-enrolment failed — the existing credentials were left untouched; mint a fresh token "
         "and retry\n\nCaused by:\n    Enrolment failed: the server address http://127.0.0.1:1 is not an https:// "
         "URL — refusing to send the token unencrypted\n"},
        {"identity without enrolled.json",
         [](DaemonTest& t) {
             t.enrol_fixture();
             stdfs::remove(t.data() / "enrolled.json");
         },
         "Error: Certificates exist but enrolled.json is missing from " + d +
             ".\nThe collector ID cannot be recovered. To re-enrol, remove\nthe certs directory and start again "
             "with a new token:\n  rm -rf " + d + "/certs\n"},
        {"key not obtainable",
         [](DaemonTest& t) {
             t.enrol_fixture();
             stdfs::remove(t.data() / "dek.key");
             stdfs::create_directory(t.data() / "dek.key");
         },
         "Error: Failed to load or generate DEK\n\nCaused by:\n    Failed to read DEK from " + d +
             "/dek.key\n    a directory, not a regular file\n"},
        {"key text malformed",
         [](DaemonTest& t) {
             t.enrol_fixture();
             put(t.data() / "dek.key", std::string(64, 'z'));
         },
         "Error: Failed to decode DEK\n\nCaused by:\n    DEK is not valid hex\n    invalid character 'z' at position "
         "0\n"},
        {"store not openable",
         [](DaemonTest& t) {
             t.enrol_fixture();
             put(t.data() / "collector.db", "not a database, whatever the key");
         },
         "Error: The database " + d + "/collector.db does not open with the key read from " + d +
             "/dek.key: that key is not the one it was made with, or the file is not this collector's store "
             "(another program's database). Restore the key that goes with this database, or move the database "
             "aside, with its -wal and -shm files, to start a new one\n\nCaused by:\n    Incorrect database "
             "encryption key\n"},
        {"raw tables cannot be registered",
         [](DaemonTest& t) {
             t.enrol_fixture();
             auto store = open_encrypted_store(t.data() / "collector.db", test::kFixtureDekHex);
             ASSERT_TRUE(store.ok());
             // A view where the schema versions are recorded refuses the record.
             ASSERT_TRUE(store->execute_batch("DROP TABLE source_schema; CREATE VIEW source_schema AS SELECT "
                                              "'host' AS domain_key, 1 AS schema_version")
                             .ok());
         },
         "Error: Failed to ensure local domain tables\n\nCaused by:\n    cannot modify source_schema because it "
         "is a view\n"},
        {"tier tables cannot be made",
         [](DaemonTest& t) {
             t.enrol_fixture();
             auto store = open_encrypted_store(t.data() / "collector.db", test::kFixtureDekHex);
             ASSERT_TRUE(store.ok());
             // An index of that name leaves no room for the hourly tier table.
             ASSERT_TRUE(
                 store->execute_batch("CREATE INDEX host_metrics_hourly ON host_metrics (timestamp)").ok());
         },
         "Error: Failed to ensure local summary tables\n\nCaused by:\n    there is already an index named "
         "host_metrics_hourly\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        env_.erase("QX_SERVER");
        env_.erase("QX_TOKEN");
        env_.erase("QX_REENROL");
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        put(dir_ / "collector.toml", "");
        c.arrange(*this);
        auto r = run();
        r.err = settled(r.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // The log lines before the failure are JSON; the report follows them.
        auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at), c.err);
        for (const auto& l : json_lines(r.err.substr(0, at))) EXPECT_NE(l["level"], "ERROR") << l.dump();

        auto log = fs::read_file(data() / "logs/collector.log");
        const std::vector<json::Value> lines = log.ok() ? json_lines(settled(*log)) : std::vector<json::Value>{};
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << (log.ok() ? *log : std::string());
            continue;
        }
        ASSERT_FALSE(lines.empty());
        const auto& last = lines.back();
        EXPECT_EQ(last["level"], "ERROR");
        EXPECT_EQ(last["target"], "qx_collector");
        EXPECT_EQ(last.value("event", std::string()), "collector.start_failed") << last.dump();
        const std::string report = c.err.substr(7, c.err.size() - 8);
        EXPECT_EQ(last["message"], "Start-up failed: " + compact_of_report(report));
    }
}

// One of QX_SERVER and QX_TOKEN with a value and the other not set at all:
// one WARN names the one missing, whether the start then fails in its usual
// words (no setup page) or the setup page waits; nothing is sent.
TEST_F(DaemonTest, OneEnrolmentSettingWithoutTheOtherIsNamed) {
    test::EnrolPeer peer(test::shared_pki());
    const struct {
        const char* name;
        const char* set;
        std::string value;
        std::string warning;
    } cases[] = {
        {"an address without a token", "QX_SERVER", peer.url(), "QX_SERVER is set but QX_TOKEN is not"},
        {"a token without an address", "QX_TOKEN", "tok1.secret", "QX_TOKEN is set but QX_SERVER is not"},
    };
    for (const auto& c : cases) {
        for (const bool page : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (page ? ", the setup page on" : ", the setup page off"));
            stdfs::remove_all(data());
            env_.erase("QX_SERVER");
            env_.erase("QX_TOKEN");
            env_[c.set] = c.value;
            env_["QX_SETUP_PAGE"] = page ? std::to_string(test::free_tcp_port()) : "0";
            std::string err;
            if (!page) {
                auto r = run();
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_NE(r.err.find("Error: No certificates found and no enrolment token provided."),
                          std::string::npos)
                    << r.err;
                err = r.err;
            } else {
                test::Subprocess daemon(QX_COLLECTOR_EXE, options());
                EXPECT_TRUE(daemon.wait_for_stderr("the setup page waits for an enrolment", 30s))
                    << daemon.stderr_so_far();
                daemon.signal(SIGTERM);
                err = daemon.wait(30s).err;
            }
            const std::string want = c.warning + " \u2014 not enrolling from the environment" +
                                     (page ? "; the setup page waits for an enrolment" : "");
            // The start's own warnings (the setup page says it serves in
            // its own).
            size_t warnings = 0;
            for (const auto& l : json_lines(err.substr(0, err.find("Error: ")))) {
                if (l["level"] != "WARN" || l["target"] != "qx_collector") continue;
                ++warnings;
                EXPECT_EQ(l["message"], want);
            }
            EXPECT_EQ(warnings, 1u) << err;
        }
    }
    EXPECT_TRUE(peer.requests().empty());
}

// QX_SERVER and QX_TOKEN are read as `enrol` reads its values: an empty one
// is named as such and nothing is sent, and the blanks and quotes a copy
// brings along are dropped before the values are checked and sent (the peer
// then refuses the token, which ends the start).
TEST_F(DaemonTest, EnrolmentSettingsAreReadAsEnrolReadsThem) {
    test::EnrolPeer peer(test::shared_pki());
    put(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    stdfs::create_directories(dir_ / "no-certs");
    const std::string token = "tok1.secret." + test::shared_pki().transport_root.fingerprint();
    const std::string url = peer.url();
    const std::string remedy_page =
        " — the daemon enrols at start with both. Set {0} to the value from the fleet dashboard's Add telemetry "
        "collector, or remove both to enrol through the setup page or with `qx-collector enrol`\n";
    const std::string nothing_to_enrol =
        ": there is nothing to enrol with.\n\nTo enrol this collector, set QX_SERVER and QX_TOKEN to the values from "
        "the fleet dashboard's Add telemetry collector, or run:\n  qx-collector enrol --server <url> --token "
        "<token>\n";
    struct Case {
        const char* name;
        std::string server, token;
        std::string err;  // standard error from "Error: " on
        bool sent;        // the token reached the peer, cleaned
    };
    const Case cases[] = {
        {"a token a script left empty", url, "",
         "Error: Enrolment not attempted: QX_TOKEN is set but empty, while QX_SERVER holds a value" +
             fmt::format(fmt::runtime(remedy_page), "QX_TOKEN"),
         false},
        {"an address a script left empty", "", token,
         "Error: Enrolment not attempted: QX_SERVER is set but empty, while QX_TOKEN holds a value" +
             fmt::format(fmt::runtime(remedy_page), "QX_SERVER"),
         false},
        {"a token of quotes alone", url, " \"\" ",
         "Error: Enrolment not attempted: QX_TOKEN is set but holds only blanks or quotes, while QX_SERVER holds a "
         "value" + fmt::format(fmt::runtime(remedy_page), "QX_TOKEN"),
         false},
        {"both empty", "", "", "Error: No certificates found, and QX_SERVER and QX_TOKEN are set but empty" +
                                   nothing_to_enrol,
         false},
        {"the address in quotes from a copy", "\"" + url + "\"", token,
         "Error: Enrolment failed: invalid or revoked token\n", true},
        {"the address in curly quotes, the token in quotes with a blank", "\u201C" + url + "\u201D", "'" + token + "' ",
         "Error: Enrolment failed: invalid or revoked token\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        peer.script({{.kind = test::EnrolPeer::Status, .status = 401}});
        const size_t before = peer.requests().size();
        env_["SSL_CERT_FILE"] = (dir_ / "roots.pem").string();
        env_["SSL_CERT_DIR"] = (dir_ / "no-certs").string();
        env_["QX_SETUP_PAGE"] = "0";
        env_["QX_SERVER"] = c.server;
        env_["QX_TOKEN"] = c.token;
        auto r = run();
        EXPECT_EQ(r.exit_code, 1);
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at), c.err);
        // No warning that the token pins no root: the token given is whole.
        EXPECT_EQ(r.err.find("does not pin"), std::string::npos) << r.err;
        const auto sent = peer.requests();
        ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            auto body = json::parse_strict(sent.back().body);
            ASSERT_TRUE(body.ok());
            EXPECT_EQ((*body)["token"], token);
        }
    }
    EXPECT_TRUE(peer.problems().empty());
}

// A store damaged where it lies (a folder in its place, a file cut short)
// is named by `status`, with what is wrong in words and what to do, and by
// the daemon at start where it is not damage that a new store mends (a
// folder; a file cut short is renewed: DamageFoundAtStartIsRenewed, and
// `status` says so, a report and no failure); a store under another key is
// still a wrong key.
TEST_F(DaemonTest, ADamagedStoreIsNamedWithWhatToDo) {
    const stdfs::path db = data() / "collector.db";
    const stdfs::path seed = dir_ / "seed.db";
    {
        // Rows enough for the store to reach well past 100 KiB; closed, so
        // that they are all in the file itself.
        auto store = open_encrypted_store(seed, test::kFixtureDekHex);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        ASSERT_TRUE(store
                        ->execute_batch(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                            "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                            "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                            "SELECT 'c-test', 1700000000000 + i * 1000, 'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, 0.2, "
                            "0.3, i FROM n")
                        .ok());
    }
    const auto seed_size = stdfs::file_size(seed);
    ASSERT_GT(seed_size, 2u * 100 * 1024);
    const auto cut_to = [&](uintmax_t bytes) {
        return [&, bytes] {
            stdfs::copy_file(seed, db);
            stdfs::resize_file(db, bytes);
        };
    };
    const std::string folder = db.string() + " is a folder, where the store's file should be: move the folder aside "
                                             "to start a new store, or put the store back there from a copy";
    const std::string damaged = "The store " + db.string() + " is damaged (database disk image is malformed); this "
                                "is NOT a wrong-key error: move it aside, with its -wal and -shm files beside it, to "
                                "start a new store, or restore it from a copy";
    // The key is not suspected of damage, and damage not of a wrong key:
    // the store and where its key came from are named instead.
    const std::string wrong_key =
        "The database " + db.string() + " does not open with the key read from " + (data() / "dek.key").string() +
        ": that key is not the one it was made with, or the file is not this collector's store (another "
        "program's database). Restore the key that goes with this database, or move the database "
        "aside, with its -wal and -shm files, to start a new one";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
        std::string context = "Failed to open database";
        bool renewed_by_daemon = false;
    };
    const Case cases[] = {
        {"a folder in its place", [&] { stdfs::create_directory(db); }, folder},
        {"cut to half", cut_to(seed_size / 2), damaged, "Failed to open database", true},
        {"cut to 100 KiB", cut_to(100 * 1024), damaged, "Failed to open database", true},
        {"cut to 4096 bytes", cut_to(4096), damaged, "Failed to open database", true},
        {"its first page damaged, the key opening the others",
         [&] {
             stdfs::copy_file(seed, db);
             test::damage_store_page(db, 1);
         },
         damaged, "Failed to open database", true},
        {"made under another key",
         [&] { ASSERT_TRUE(open_encrypted_store(db, std::string(64, 'e')).ok()); },
         "Incorrect database encryption key", wrong_key},
        {"another program's unencrypted database",
         [&] {
             sqlite3* plain = nullptr;
             ASSERT_EQ(sqlite3_open(db.c_str(), &plain), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(plain);
         },
         "Incorrect database encryption key", wrong_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        c.arrange();
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        auto o = options();
        o.args.insert(o.args.begin(), "status");
        auto status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        if (c.renewed_by_daemon) {
            EXPECT_EQ(status.exit_code, 0) << status.err;
            EXPECT_NE(status.out.find("\n  damaged       " + db.string() +
                                      " is damaged (database disk image is malformed); once the daemon is started "
                                      "and meets the damage, it moves it aside with its -wal and -shm, starts a new "
                                      "store in its place and carries into it what still reads of it\n"),
                      std::string::npos)
                << status.out;
            EXPECT_EQ(status.out.find("move it aside"), std::string::npos) << status.out;
            o.args.push_back("--json");
            auto json_status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
            EXPECT_EQ(json_status.exit_code, 0) << json_status.err;
            auto doc = json::parse_strict(json_status.out);
            ASSERT_TRUE(doc.ok()) << json_status.out;
            EXPECT_EQ((*doc)["store_care"]["step"], "move_and_carry") << json_status.out;
            continue;
        }
        EXPECT_EQ(status.exit_code, 2) << status.err;
        EXPECT_EQ(status.out, "");
        const std::string status_context = c.context == "Failed to open database" ? "" : c.context + ": ";
        EXPECT_EQ(status.err, "status: open local store: " + status_context + c.cause + "\n");
        // With --json, the same words in a JSON document.
        o.args.push_back("--json");
        auto json_status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        EXPECT_EQ(json_status.exit_code, 2) << json_status.err;
        EXPECT_EQ(json_status.err, status.err);
        auto doc = json::parse_strict(json_status.out);
        ASSERT_TRUE(doc.ok()) << json_status.out;
        EXPECT_EQ((*doc)["error"], "open local store: " + status_context + c.cause) << json_status.out;

        auto r = run();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at), "Error: " + c.context + "\n\nCaused by:\n    " + c.cause + "\n");
    }
}

// A store damaged inside, the file otherwise whole (8 bytes of 0xff in its
// third page, as a failing card leaves it), opens and is found at the
// first write: moved aside with its -wal and -shm beside the file it is
// (behind a link: beside the link's target, on the disk the link leads to),
// a new store started in its place that rows go into again, said once as
// an ERROR naming both paths, in status.json and by `status`; never the
// "out of memory" that a damaged connection answers afterwards.
TEST_F(DaemonTest, AStoreDamagedInsideIsMovedAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        bool behind_link;
    };
    const Case cases[] = {{"the store in the data directory", false}, {"the store behind a link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        stdfs::remove_all(dir_ / "disk");
        enrol_fixture();
        const stdfs::path db = data() / "collector.db";
        const stdfs::path file = c.behind_link ? dir_ / "disk" / "store.db" : db;
        stdfs::create_directories(file.parent_path());
        if (c.behind_link) stdfs::create_symlink(file, db);
        ASSERT_TRUE(open_encrypted_store(file, test::kFixtureDekHex).ok());
        ASSERT_GE(test::store_page_count(file), 3u);
        test::damage_store_page(file, 3);
        const std::string damaged_bytes = *fs::read_bounded_file(file, 1 << 24);
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        env_["QX_POLL_INTERVAL"] = "1";

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_damaged\"", 30s)) << daemon.stderr_so_far();
        // The new store takes the rows, the reading of the pass that met the
        // damage first (read beside the daemon).
        std::optional<TimeSpan> stored;
        for (int i = 0; i < 3000 && !stored; ++i) {
            if (auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex))
                if (auto span = raw_time_span(*store, "host", "c-test"); span && *span) stored = **span;
            if (!stored) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(stored);
        std::optional<StatusSnapshot> snap;
        for (int i = 0; i < 3000 && !(snap && snap->store_notice); ++i) {
            snap = read_status_snapshot(data());
            if (!(snap && snap->store_notice)) std::this_thread::sleep_for(10ms);
        }
        auto o = options();
        o.args.insert(o.args.begin(), "status");
        auto status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        // Moved aside beside the store's own file, never deleted.
        std::vector<stdfs::path> moved;
        for (const auto& e : stdfs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-"))
                moved.push_back(e.path());
        std::sort(moved.begin(), moved.end());
        ASSERT_FALSE(moved.empty());
        const stdfs::path aside = moved.front();
        EXPECT_EQ(*fs::read_bounded_file(aside, 1 << 24), damaged_bytes);
        // The first copy, numbered 1; sampled before the move (named to the
        // second), not at a later pass.
        EXPECT_TRUE(aside.filename().string().starts_with(file.filename().string() + ".damaged-1-")) << aside;
        std::tm moved_at{};
        const std::string stamp = aside.filename().string().substr(file.filename().string().size() + 11);
        ASSERT_NE(::strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &moved_at), nullptr) << stamp;
        EXPECT_LE(stored->oldest / 1000, static_cast<int64_t>(::timegm(&moved_at))) << stamp;
        for (const auto& m : moved)
            EXPECT_TRUE(m == aside || m.string() == aside.string() + "-wal" || m.string() == aside.string() + "-shm")
                << m;
        if (c.behind_link) {
            EXPECT_TRUE(stdfs::is_symlink(db));
            EXPECT_EQ(stdfs::read_symlink(db), file);
            EXPECT_TRUE(stdfs::is_regular_file(file));
        }

        // The cause is SQLite's word, with what the check that confirmed it
        // found when the check said it first.
        const std::string said = file.string() + " was damaged (database disk image is malformed";
        const std::string moved_words = " and moved aside to " + aside.string() + " at ";
        ASSERT_TRUE(snap && snap->store_notice) << r.err;
        EXPECT_TRUE(snap->store_notice->starts_with(said)) << *snap->store_notice;
        const size_t moved_at_words = snap->store_notice->find(moved_words);
        ASSERT_NE(moved_at_words, std::string::npos) << *snap->store_notice;
        const std::string notice = snap->store_notice->substr(0, moved_at_words + moved_words.size());
        EXPECT_TRUE(snap->store_notice->ends_with("; a new store was started")) << *snap->store_notice;
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_NE(status.out.find("  store         " + notice), std::string::npos) << status.out;

        size_t errors = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l["level"] != "ERROR") continue;
            ++errors;
            EXPECT_EQ(l["event"], "collector.store_damaged");
            EXPECT_EQ(l["path"], file.string());
            EXPECT_EQ(l["moved_to"], aside.string());
            EXPECT_TRUE(l["cause"].get<std::string>().starts_with("database disk image is malformed")) << l.dump();
        }
        EXPECT_EQ(errors, 1u) << r.err;
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
    }
}

// A store made as the daemon makes it: its tables, the host domain's and
// the summary tiers of every built-in domain (`with_tiers`); closed, so
// that everything is in the file itself.
void make_daemon_store(const stdfs::path& file, bool with_tiers, int host_rows = 0,
                       const std::function<void(StoreConnection&)>& more = {}) {
    auto store = open_encrypted_store(file, test::kFixtureDekHex);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    ASSERT_TRUE(ensure_registered(*store, *builtin_schema("host")).ok());
    if (with_tiers)
        for (std::string_view domain : kBuiltinDomainKeys)
            if (const SourceSchema* schema = builtin_schema(domain))
                for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
                    ASSERT_TRUE(ensure_rollup_table(*store, *schema, tier).ok());
    if (host_rows > 0)
        ASSERT_TRUE(store
                        ->execute_batch(fmt::format(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                            "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                            "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                            "SELECT 'c-test', 1700000000000 + i * 1000, 'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, "
                            "0.2, 0.3, i FROM n",
                            host_rows))
                        .ok());
    if (more) more(*store);
    ASSERT_TRUE(checkpoint_and_close(*store).ok());
}

void fill_free_list(StoreConnection& store) { ASSERT_TRUE(test::fill_free_list(store).ok()); }

// Whether the daemon's host rows reach the store at `db` within 30 s
// (read beside the daemon).
bool host_rows_stored(const stdfs::path& db) {
    return test::eventually(
        [&] {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            if (!store) return false;
            auto n = count_raw_rows(*store, "host", "c-test");
            return n && *n > 0;
        },
        30s);
}

// What a renewal of the damaged store `db` leaves, seen from the daemon's
// log `err` (the daemon stopped): the store moved aside with its bytes as
// they were, one ERROR naming both paths and the cause (`cause` begins
// it), the notice in status.json, and a new store that took the daemon's
// rows.
void expect_renewed(const stdfs::path& data_dir, const stdfs::path& db, const std::string& damaged_bytes,
                    const std::string& err, const std::string& cause) {
    std::vector<stdfs::path> moved;
    for (const auto& e : stdfs::directory_iterator(db.parent_path()))
        if (e.path().filename().string().starts_with(db.filename().string() + ".damaged-")) moved.push_back(e.path());
    std::sort(moved.begin(), moved.end());
    ASSERT_FALSE(moved.empty()) << err;
    const stdfs::path aside = moved.front();
    EXPECT_EQ(*fs::read_bounded_file(aside, 1 << 26), damaged_bytes);
    for (const auto& m : moved)
        EXPECT_TRUE(m == aside || m.string() == aside.string() + "-wal" || m.string() == aside.string() + "-shm")
            << m;

    size_t errors = 0;
    for (const auto& l : json_lines(err)) {
        if (l["level"] != "ERROR") continue;
        ++errors;
        EXPECT_EQ(l["event"], "collector.store_damaged") << l.dump();
        EXPECT_EQ(l["path"], db.string());
        EXPECT_EQ(l["moved_to"], aside.string());
        EXPECT_TRUE(l.value("cause", std::string()).starts_with(cause)) << l.dump();
    }
    EXPECT_EQ(errors, 1u) << err;

    const auto snap = read_status_snapshot(data_dir);
    ASSERT_TRUE(snap && snap->store_notice) << err;
    EXPECT_TRUE(snap->store_notice->starts_with(db.string() + " was damaged (" + cause)) << *snap->store_notice;
    EXPECT_NE(snap->store_notice->find(") and moved aside to " + aside.string() + " at "), std::string::npos)
        << *snap->store_notice;
    EXPECT_TRUE(snap->store_notice->ends_with("; a new store was started")) << *snap->store_notice;

    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    auto rows = count_raw_rows(*store, "host", "c-test");
    ASSERT_TRUE(rows.ok()) << rows.error().compact();
    EXPECT_GT(*rows, 0);
}

// Damage that start-up meets, opening the store, making its tables or
// reading them (a page of each kind it reads, as a failing card leaves
// it), is renewed as damage met while running, and the daemon starts:
// never the same refusal at every start. Damage SQLite does not call so
// (the free list, met where start-up makes a table) is found by the
// store's check.
TEST_F(DaemonTest, DamageFoundAtStartIsRenewed) {
    const stdfs::path db = data() / "collector.db";
    const std::string malformed = "database disk image is malformed";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
    };
    const auto page_of = [&](const char* name) {
        return [&, name] {
            make_daemon_store(db, true, 300);
            const auto page = test::store_root_page(db, test::kFixtureDekHex, name);
            ASSERT_TRUE(page) << name;
            test::damage_store_page(db, *page);
        };
    };
    const Case cases[] = {
        {"a file cut short",
         [&] {
             make_daemon_store(db, true, 6000);
             stdfs::resize_file(db, stdfs::file_size(db) / 2);
         },
         malformed},
        {"a page of the schema",
         [&] {
             make_daemon_store(db, true, 300);
             const auto page = test::find_schema_page(db, test::kFixtureDekHex);
             ASSERT_TRUE(page);
             test::damage_store_page(db, *page);
         },
         malformed},
        {"the page of the domains' table", page_of("source_schema"), malformed},
        {"the page of its index", page_of("sqlite_autoindex_source_schema_1"), malformed},
        {"its first page, which a wrong key fails too",
         [&] {
             make_daemon_store(db, true, 300);
             test::damage_store_page(db, 1);
         },
         malformed},
        {"the free list, where start-up makes tables",
         [&] {
             make_daemon_store(db, false, 300, fill_free_list);
             const auto trunk = test::find_free_list_trunk(db, test::kFixtureDekHex);
             ASSERT_TRUE(trunk);
             test::damage_store_page(db, *trunk);
         },
         malformed + "; its check found: Freelist: size is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        c.arrange();
        if (HasFatalFailure()) return;
        const std::string damaged_bytes = *fs::read_bounded_file(db, 1 << 26);
        host_source_every_second();

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        if (!daemon.wait_for_stderr("\"Collector started\"", 30s)) {
            ADD_FAILURE() << daemon.stderr_so_far();
            continue;
        }
        EXPECT_TRUE(host_rows_stored(db));  // in the new store
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("Start-up failed"), std::string::npos) << r.err;
        expect_renewed(data(), db, damaged_bytes, r.err, c.cause);
    }
}

// An index damaged in a stopped store (its first page no longer reads, as
// a failing card leaves it) is met at the first reading the daemon stores:
// the index is built again in the store, which stays in service with every
// row it held, said in one WARN; nothing is moved aside and no ERROR said.
TEST_F(DaemonTest, AnIndexDamagedInAStoppedStoreIsMendedInPlace) {
    const stdfs::path db = data() / "collector.db";
    enrol_fixture();
    make_daemon_store(db, true, 300);
    const auto page = test::store_root_page(db, test::kFixtureDekHex, "idx_metrics_ts");
    ASSERT_TRUE(page);
    test::damage_store_page(db, *page);
    host_source_every_second();

    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_mended\"", 30s)) << daemon.stderr_so_far();
    EXPECT_TRUE(test::eventually(
        [&] {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            if (!store) return false;
            auto n = count_raw_rows(*store, "host", "c-test");
            return n && *n > 300;
        },
        30s));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    for (const auto& e : stdfs::directory_iterator(data()))
        EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    auto seeded = store->prepare("SELECT count(*) FROM host_metrics INDEXED BY idx_metrics_ts "
                                 "WHERE timestamp BETWEEN 1700000001000 AND 1700000300000");
    ASSERT_TRUE(seeded.ok());
    auto row = seeded->step();
    ASSERT_TRUE(row.ok() && *row) << (row ? "" : row.error().compact());
    EXPECT_EQ(seeded->column_int(0), 300);
    auto found = check_store_pages(*store);
    ASSERT_TRUE(found.ok()) << found.error().compact();
    EXPECT_FALSE(*found) << (*found)->compact();

    size_t mended = 0;
    for (const auto& l : json_lines(r.err)) {
        EXPECT_NE(l["level"], "ERROR") << l.dump();
        if (l.value("event", std::string()) != "collector.store_mended") continue;
        ++mended;
        EXPECT_EQ(l["level"], "WARN");
        EXPECT_NE(l["message"].get<std::string>().find("idx_metrics_ts (of host_metrics) was damaged"),
                  std::string::npos)
            << l.dump();
    }
    EXPECT_EQ(mended, 1u) << r.err;
}

// A read of the store's file that fails once as the daemon starts (EIO,
// injected at its system call as a card that timed out gives it) is tried
// again beneath SQLite, which never hears of it: the store stays where it
// is with its rows and goes on taking them, and nothing is said.
// Skipped where strace cannot trace.
TEST_F(DaemonTest, AReadThatFailsOnceAtStartIsNotDamage) {
    const stdfs::path strace = "/usr/bin/strace";
    if (!stdfs::exists(strace)) GTEST_SKIP() << "strace is not installed";
    {
        test::SpawnOptions probe;
        probe.args = {"-qq", "-o", "/dev/null", "/bin/true"};
        if (test::run_process(strace, probe, 20s).exit_code != 0)
            GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    }
    const stdfs::path db = data() / "collector.db";
    // The first reads of the file: its first page as the key is applied,
    // and the pages of its schema after it.
    for (int nth : {1, 2, 3}) {
        SCOPED_TRACE(nth);
        stdfs::remove_all(data());
        enrol_fixture();
        make_daemon_store(db, true, 300);
        if (HasFatalFailure()) return;
        host_source_every_second();
        auto o = options();
        // The daemon's first thread, which opens the store, as `strace -p`
        // would reach it.
        o.args.insert(o.args.begin(), {"-qq", "-o", "/dev/null", "-e", "trace=pread64", "-e",
                                       fmt::format("inject=pread64:error=EIO:when={}", nth), "-P", db.string(),
                                       QX_COLLECTOR_EXE});
        test::Subprocess daemon(strace, o);
        if (!daemon.wait_for_stderr("\"Collector started\"", 30s)) {
            ADD_FAILURE() << daemon.stderr_so_far();
            continue;
        }
        EXPECT_TRUE(test::eventually(
            [&] {
                auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
                auto n = store ? count_raw_rows(*store, "host", "c-test") : Result<int64_t>(int64_t{0});
                return n && *n > 300;
            },
            30s));
        // strace passes the daemon's end on; the daemon is the one told to stop.
        const auto holder = lock_holder(store_lock_path(db));
        ASSERT_TRUE(holder);
        ::kill(holder->pid, SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("collector.store_damaged"), std::string::npos) << r.err;
        size_t passed = 0;
        for (const auto& l : json_lines(r.err))
            if (l.value("event", std::string()) == "collector.store_checked") {
                ++passed;
                EXPECT_EQ(l["level"], "WARN");
                EXPECT_EQ(l["message"],
                          "The store failed as it was opened, and opened when tried again: a read that failed for a "
                          "moment, as a failing card gives. It stays in service");
            }
        // Waited out beneath SQLite (core/store/brownout_vfs.hpp): SQLite
        // never hears of it, and there is nothing to say.
        EXPECT_EQ(passed, 0u) << r.err;
        for (const auto& e : stdfs::directory_iterator(data()))
            EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    }
}

// A damaged page of the free list opens and reads; the first page the
// daemon must take from it fails "SQL logic error", every use after it
// "out of memory", and SQLite never calls it damage. After a few such
// failures the store's check finds it, and it is renewed as other damage
// is: the collection goes on in a new store, the failures end.
TEST_F(DaemonTest, AFreeListDamagedWhileRunningIsFoundByTheStoresCheck) {
    const stdfs::path db = data() / "collector.db";
    enrol_fixture();
    make_daemon_store(db, true, 0, [](StoreConnection& store) {
        // Host rows until the next would want a page of its own: the
        // daemon's first row takes one from the free list.
        for (int64_t i = 0;; ++i) {
            auto pages = [&] {
                auto st = store.prepare("PRAGMA page_count");
                EXPECT_TRUE(st && *st->step());
                return st->column_int(0);
            };
            const int64_t before = pages();
            ASSERT_TRUE(store.execute_batch("SAVEPOINT probe").ok());
            ASSERT_TRUE(store
                            .execute_batch(fmt::format(
                                "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                                "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                                "VALUES ('c-test', {}, 'h', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
                                1700000000000 + i * 1000))
                            .ok());
            if (pages() > before) {
                ASSERT_TRUE(store.execute_batch("ROLLBACK TO probe; RELEASE probe").ok());
                break;
            }
            ASSERT_TRUE(store.execute_batch("RELEASE probe").ok());
        }
        fill_free_list(store);
    });
    const auto trunk = test::find_free_list_trunk(db, test::kFixtureDekHex);
    ASSERT_TRUE(trunk);
    test::damage_store_page(db, *trunk);
    const std::string damaged_bytes = *fs::read_bounded_file(db, 1 << 26);
    host_source_every_second();

    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_damaged\"", 60s)) << daemon.stderr_so_far();
    EXPECT_TRUE(host_rows_stored(db));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_renewed(data(), db, damaged_bytes, r.err, "database disk image is malformed; its check found: Freelist: ");

    // Met while running, after the start; the failures before the check,
    // none after the renewal.
    const auto lines = json_lines(r.err);
    size_t started = lines.size(), renewed = lines.size(), failed_before = 0, failed_after = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].value("event", std::string()) == "collector.started") started = std::min(started, i);
        if (lines[i].value("event", std::string()) == "collector.store_damaged") renewed = std::min(renewed, i);
        if (lines[i].value("message", std::string()) == "Failed to insert reading")
            ++(i < renewed ? failed_before : failed_after);
    }
    EXPECT_LT(started, renewed) << r.err;
    EXPECT_GE(failed_before, 1u) << r.err;
    EXPECT_EQ(failed_after, 0u) << r.err;
}

// A move aside of a damaged store cut short by the process's end (killed
// between its renames) is finished at the next start, before the store is
// opened: the store's -wal (and -shm) join its file under the copy's name,
// where the rows of its log read, a new store is started, and one ERROR
// names both, as status.json does. The copy is the one its record names,
// whatever another copy's name says (a later time, with the clock set back
// since); an earlier version's move, without a record, is found from the
// layout when no other copy could be the one.
TEST_F(DaemonTest, AStartFinishesAMoveAsideCutShort) {
    const struct {
        const char* name;
        bool wal_moved;
        bool recorded;
    } cases[] = {{"an earlier version's, cut after the file", false, false},
                 {"an earlier version's, cut after the -wal", true, false},
                 {"recorded, cut after the file, beside a copy named later", false, true},
                 {"recorded, cut after the -wal, beside a copy named later", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        const stdfs::path db = data() / "collector.db";
        const std::string copy =
            db.string() + (c.recorded ? ".damaged-1-20261216T093512Z" : ".damaged-20261216T093512Z");
        const std::string other = db.string() + ".damaged-20261217T093512Z";
        if (c.recorded) {
            put(other, "another store");
            ASSERT_TRUE(write_store_move_record({db, copy}).ok());
        }
        {
            auto conn = open_encrypted_store(db, test::kFixtureDekHex);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn->execute_batch("CREATE TABLE kept(x)").ok());
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(conn->execute("INSERT INTO kept VALUES (randomblob(100))").ok());
            // Left as a killed process leaves it: the rows in the log.
            sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        stdfs::rename(db, copy);
        if (c.wal_moved) stdfs::rename(db.string() + "-wal", copy + "-wal");
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        // Past start-up: the stop is watched for by then.
        ASSERT_TRUE(daemon.wait_for_stderr("\"Collection loop started\"", 30s)) << daemon.stderr_so_far();
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        EXPECT_TRUE(stdfs::is_regular_file(copy));
        EXPECT_TRUE(stdfs::is_regular_file(copy + "-shm"));
        EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
        if (c.recorded) {
            EXPECT_EQ(*fs::read_bounded_file(other, 1 << 10), "another store");
            EXPECT_FALSE(stdfs::exists(other + "-wal"));
            EXPECT_FALSE(stdfs::exists(other + "-shm"));
        }
        {
            auto moved = open_encrypted_store_read_only(copy, test::kFixtureDekHex);
            ASSERT_TRUE(moved.ok()) << moved.error().compact();
            auto count = moved->prepare("SELECT count(*) FROM kept");
            ASSERT_TRUE(count.ok()) << count.error().compact();
            auto row = count->step();
            ASSERT_TRUE(row.ok() && *row);
            EXPECT_EQ(count->column_int(0), 40);
        }
        {
            auto fresh = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            ASSERT_TRUE(fresh.ok()) << fresh.error().compact();
            EXPECT_FALSE(fresh->prepare("SELECT count(*) FROM kept").ok());
        }
        size_t errors = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l["level"] != "ERROR") continue;
            ++errors;
            EXPECT_EQ(l["event"], "collector.store_damaged");
            EXPECT_EQ(l["path"], db.string());
            EXPECT_EQ(l["moved_to"], copy);
        }
        EXPECT_EQ(errors, 1u) << r.err;
        auto snap = read_status_snapshot(data());
        ASSERT_TRUE(snap && snap->store_notice) << r.err;
        EXPECT_TRUE(snap->store_notice->starts_with(db.string() + " was damaged and moved aside to " + copy +
                                                    "; the move, cut short by the daemon's end, was finished at "))
            << *snap->store_notice;
        EXPECT_TRUE(snap->store_notice->ends_with(" and a new store was started")) << *snap->store_notice;
    }
}

// A record of a move that describes none (garbled, cut short, empty, all
// NUL, naming a path outside, the store itself or another store) beside a
// whole store at its name never stops the start: the record is set aside,
// named in a WARN, and the daemon starts on the store as it is, its rows
// (those in its -wal too) there.
TEST_F(DaemonTest, ARecordThatDescribesNoMoveIsSetAsideAndTheStartGoesOn) {
    const struct {
        const char* name;
        std::string record;
    } cases[] = {
        {"garbled", "{\"file\": \"collector.db\", \"moved_to\""},
        {"cut short", R"({"file":"collector.db","moved_to":"collector.db.dam)"},
        {"empty", ""},
        {"all NUL", std::string(64, '\0')},
        {"a path outside", R"({"file":"collector.db","moved_to":"../../outside.db"})"},
        {"the store itself", R"({"file":"collector.db","moved_to":"collector.db"})"},
        {"another store", R"({"file":"other.db","moved_to":"other.db.damaged-1-20261216T093512Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        const stdfs::path db = data() / "collector.db";
        {
            auto conn = open_encrypted_store(db, test::kFixtureDekHex);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn->execute_batch("CREATE TABLE kept(x)").ok());
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(conn->execute("INSERT INTO kept VALUES (randomblob(100))").ok());
            // Left as a killed process leaves it: the rows in the log.
            sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        put(store_move_record_path(db), c.record);
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("\"Collection loop started\"", 30s)) << daemon.stderr_so_far();
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
        const std::string aside = store_move_record_path(db).string() + ".set-aside";
        EXPECT_EQ(*fs::read_bounded_file(aside, 1 << 10), c.record);
        EXPECT_TRUE(damaged_copies(db).empty());
        {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            ASSERT_TRUE(store.ok()) << store.error().compact();
            auto count = store->prepare("SELECT count(*) FROM kept");
            ASSERT_TRUE(count.ok()) << count.error().compact();
            auto row = count->step();
            ASSERT_TRUE(row.ok() && *row);
            EXPECT_EQ(count->column_int(0), 40);
        }
        size_t set_aside = 0;
        for (const auto& l : json_lines(r.err)) {
            EXPECT_NE(l["level"], "ERROR") << l.dump();
            if (l["event"] != "collector.store_move_record_set_aside") continue;
            ++set_aside;
            EXPECT_EQ(l["level"], "WARN");
            EXPECT_EQ(l["path"], store_move_record_path(db).string());
            EXPECT_EQ(l["set_aside"], aside);
        }
        EXPECT_EQ(set_aside, 1u) << r.err;
    }
}

// The host rows of the store at `db` from before `until_ms` (read beside
// a daemon, or after it), -1 when it does not read.
int64_t host_rows_before(const stdfs::path& db, int64_t until_ms) {
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
    if (!store) return -1;
    auto st = store->prepare(fmt::format("SELECT count(*) FROM host_metrics WHERE timestamp < {}", until_ms));
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->column_int(0) : -1;
}

// A daemon killed (SIGKILL, as a board that resets) in the middle of the
// carry of a damaged store's rows into the new store, which it goes
// through in steps beside the collection: the next start goes on where
// the carry stopped and finishes it, every row that reads in the copy in
// the new store once, said in its line. So with the carry begun by a
// start that finished a move cut short.
TEST_F(DaemonTest, ACarryCutShortByAKillIsFinishedByTheNextStart) {
    constexpr int kRows = 300'000;
    const int64_t until_ms = 1'700'000'000'000 + int64_t{kRows + 1} * 1000;
    const stdfs::path db = data() / "collector.db";
    const struct {
        const char* name;
        bool cut_move;
    } cases[] = {{"a store damaged in a table, renewed at start", false},
                 {"a move cut short, finished at start", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        make_daemon_store(db, true, kRows);
        if (HasFatalFailure()) return;
        if (c.cut_move) {
            const std::string copy = db.string() + ".damaged-1-20261216T093512Z";
            ASSERT_TRUE(write_store_move_record({db, copy}).ok());
            stdfs::rename(db, copy);
        } else {
            // The domains' table, which every start reads: the host rows read whole.
            const auto page = test::store_root_page(db, test::kFixtureDekHex, "source_schema");
            ASSERT_TRUE(page);
            test::damage_store_page(db, *page);
        }
        host_source_every_second();
        {
            test::Subprocess first(QX_COLLECTOR_EXE, options());
            ASSERT_TRUE(first.wait_for_stderr("\"collector.store_carry_begun\"", 60s)) << first.stderr_so_far();
            // Some of the rows carried, not all.
            ASSERT_TRUE(test::eventually([&] { return host_rows_before(db, until_ms) > 0; }, 60s))
                << first.stderr_so_far();
            first.signal(SIGKILL);
            auto killed = first.wait(30s);
            EXPECT_EQ(killed.term_signal, SIGKILL) << killed.err;
            EXPECT_EQ(killed.err.find("the carry finished"), std::string::npos) << "the carry was not cut short";
        }
        {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
            ASSERT_TRUE(store.ok()) << store.error().compact();
            auto recorded = carry_record(*store);
            ASSERT_TRUE(recorded.ok() && *recorded);
        }
        const int64_t carried_before = host_rows_before(db, until_ms);
        EXPECT_GT(carried_before, 0);
        EXPECT_LT(carried_before, kRows);

        test::Subprocess next(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(next.wait_for_stderr("the carry finished at", 120s)) << next.stderr_so_far();
        next.signal(SIGTERM);
        auto r = next.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(host_rows_before(db, until_ms), kRows);
        size_t lines = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l.value("event", std::string()) == "collector.store_carry_begun")
                EXPECT_NE(l["message"].get<std::string>().find("goes on where it stopped"), std::string::npos)
                    << l.dump();
            if (l.value("event", std::string()) != "collector.store_carried") continue;
            ++lines;
            const std::string words = l["message"].get<std::string>();
            EXPECT_NE(words.find(fmt::format("host_metrics {}", kRows)), std::string::npos) << words;
            EXPECT_NE(words.find("the carry finished at"), std::string::npos) << words;
        }
        EXPECT_EQ(lines, 1u) << r.err;
        auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
        ASSERT_TRUE(store.ok());
        auto recorded = carry_record(*store);
        ASSERT_TRUE(recorded.ok());
        EXPECT_FALSE(*recorded);
    }
}

// A store found damaged on a nearly full disk, beside older copies that
// hold the space a new store needs: the copies beyond their bound are
// removed, each named, before the new store is started in the space they
// leave.
TEST_F(DaemonTest, ARenewalOnANearlyFullDiskRemovesOlderCopiesFirst) {
    const stdfs::path seed = dir_ / "seed";
    stdfs::remove_all(seed);
    stdfs::remove_all(data());
    enrol_fixture();
    env_["QX_DATA_DIR"] = data().string();
    env_["QX_SOURCES"] = "host";
    env_["QX_SETUP_PAGE"] = "0";
    env_["QX_POLL_INTERVAL"] = "1";
    // The store as a daemon leaves it, every table made.
    {
        test::Subprocess first(QX_COLLECTOR_EXE, options());
        // Past start-up: the stop is watched for by then.
        ASSERT_TRUE(first.wait_for_stderr("\"Collection loop started\"", 30s)) << first.stderr_so_far();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(30s).exit_code, 0);
    }
    const stdfs::path db = data() / "collector.db";
    test::damage_table_page(db, raw_table_name("host"), test::kFixtureDekHex);
    const uint64_t store_bytes = stdfs::file_size(db);
    const std::vector<stdfs::path> older = {data() / "collector.db.damaged-20261201T000000Z",
                                            data() / "collector.db.damaged-20261202T000000Z"};
    for (const auto& copy : older) put(copy, std::string(2 * store_bytes, 'x'));
    stdfs::rename(data(), seed);
    stdfs::create_directories(data());
    std::string why;
    // Less free than a new store takes.
    const auto full = test::full_disk_mount(data(), seed, 8 * store_bytes, why, store_bytes / 4);
    if (!full) GTEST_SKIP() << why;

    auto o = options();
    o.args.insert(o.args.begin(), QX_COLLECTOR_EXE);
    o.args.insert(o.args.begin(), full->begin() + 1, full->end());
    test::Subprocess daemon(full->front(), o);
    ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_damaged\"", 30s)) << daemon.stderr_so_far();
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> removed;
    size_t errors = 0;
    for (const auto& l : json_lines(r.err)) {
        if (l.value("event", std::string()) == "collector.store_copy_removed") {
            EXPECT_EQ(l["level"], "WARN");
            removed.push_back(l["path"].get<std::string>());
        }
        if (l["level"] != "ERROR") continue;
        ++errors;
        EXPECT_TRUE(l["message"].get<std::string>().starts_with("The store was damaged: it was moved aside"))
            << l["message"].get<std::string>();
    }
    EXPECT_EQ(removed, (std::vector<std::string>{older[0].string(), older[1].string()})) << r.err;
    EXPECT_EQ(errors, 1u) << r.err;
}

// A start on a file system with no space left says so, naming the store,
// the bytes free and the file system, whether the store is to be made or is
// there already; the key is not suspected.
TEST_F(DaemonTest, AFullDiskIsNamedAsSuch) {
    const struct {
        const char* name;
        bool store_there;
    } cases[] = {{"a new store", false}, {"a store made before", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path seed = dir_ / "seed";
        stdfs::remove_all(seed);
        stdfs::remove_all(data());
        stdfs::create_directories(data());
        write_identity(seed);
        put(seed / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
        if (c.store_there) ASSERT_TRUE(open_encrypted_store(seed / "collector.db", test::kFixtureDekHex).ok());
        std::string why;
        const auto full = test::full_disk_mount(data(), seed, 1 << 20, why);
        if (!full) GTEST_SKIP() << why;
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        auto r = test::run_mounted(*full, QX_COLLECTOR_EXE, options());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string full_words = "The disk holding " + (data() / "collector.db").string() +
                                       " is full: 0 bytes free on the file system at " + data().string() + " (";
        EXPECT_TRUE(r.err.substr(at).starts_with("Error: Failed to open database\n\nCaused by:\n    " + full_words))
            << r.err;
        EXPECT_EQ(r.err.find("wrong-key"), std::string::npos) << r.err;
    }
}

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
// folder of root's), is named with the setting or the link and where it
// leads, and left out of the chown that gives the data directory back.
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


// The times of the host rows in the store at `db`, in order (read beside
// the daemon); nothing when it does not read.
std::vector<int64_t> host_times(const stdfs::path& db) {
    std::vector<int64_t> out;
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
    if (!store) return out;
    auto st = store->prepare("SELECT timestamp FROM host_metrics ORDER BY timestamp");
    if (!st) return out;
    auto times = st->collect([](Statement& row) { return row.get_int(0); });
    return times ? std::move(*times) : out;
}

// The daemon with its data directory on the tests' failing file system: a
// card that fails everything for a while and then answers again is waited
// out (windows of reads or writes alone are the store's own tests:
// brownout_vfs_test.cpp and store_check_test.cpp). Nothing
// is moved aside, no row committed before it is lost, and readings are
// stored again within 15 s of the card answering.
class BrownoutDaemon : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        stdfs::create_directories(dir_ / "card");
        stdfs::create_directories(data());
        fs_ = std::make_unique<test::FaultFs>(dir_ / "card", data());
        if (auto why = fs_->start()) GTEST_SKIP() << *why;
    }

    void brownout(test::Fault fault, std::chrono::milliseconds window) {
        enrol_fixture();
        host_source_every_second();
        const stdfs::path db = data() / "collector.db";
        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(host_rows_stored(db)) << daemon.stderr_so_far();
        const std::vector<int64_t> committed = host_times(db);
        ASSERT_FALSE(committed.empty());

        fs_->fail(fault, window);
        ASSERT_TRUE(test::eventually([&] { return !fs_->failing(); }, window + 10s));
        const auto answered = std::chrono::steady_clock::now();
        // A reading the store did not hold when the card began failing:
        // one held while it failed, or one taken since (every 10 s).
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto times = host_times(db);
                return !times.empty() && times.back() > committed.back();
            },
            15s))
            << daemon.stderr_so_far();
        const auto storing_again = std::chrono::steady_clock::now() - answered;

        daemon.signal(SIGTERM);
        auto r = daemon.wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("collector.store_damaged"), std::string::npos) << r.err;
        EXPECT_TRUE(damaged_copies(db).empty()) << r.err;
        const std::vector<int64_t> after = host_times(db);
        for (int64_t t : committed) EXPECT_TRUE(std::ranges::binary_search(after, t)) << "lost the row of " << t;
        EXPECT_GT(fs_->failed(fault), 0u);
        std::cout << fmt::format("[ brownout ] {} ms window: {} operations failed; storing again {} ms after "
                                 "the card answered\n",
                                 window.count(), fs_->failed(fault),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(storing_again).count());
    }

    std::unique_ptr<test::FaultFs> fs_;
};

TEST_F(BrownoutDaemon, EverythingFailedForTenSeconds) { brownout(test::Fault::All, 10s); }



}  // namespace
}  // namespace qx::collector
