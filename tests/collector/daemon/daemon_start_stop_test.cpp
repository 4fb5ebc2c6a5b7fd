// The daemon's run, as the built executable in a child process: it starts,
// writes its status and stops on a signal, joining its tasks; one daemon per
// data directory and store; its retries of enrolment and of the fleet stream.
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
        const std::string event = l.value("event", "");
        if (event == "collector.stopping") stopping = true;
        EXPECT_NE(event, "collector.tasks_late") << r.err;
        if (event == "collector.tasks_stopped") {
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

}  // namespace
}  // namespace qx::collector
