// What the daemon's start-up logs, and where it stops, as the built executable
// in a child process: its notes, the log filter's words, the store's key, the
// fatal failures and the enrolment settings.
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

// The notes start-up logs on its way, each under its own conditions: every
// expected line comes in this order with these fields; the unwanted lines never come.
TEST_F(DaemonTest, StartUpNotes) {
    // One expected log line: the loop below finds it by message, in order after the previous
    // match, then checks its level, its target and each wanted field.
    struct Line {
        std::string message;
        std::string level;
        std::string target;
        // An empty object still checks something: a line whose wanted fields hold no "event" must
        // carry no "event" at all (see the check after the field loop).
        json::Value fields;  // fields the line must carry, beyond message, level and target
    };
    // The data directory as text, so the expected db_path can be built as d + "/collector.db" and
    // compared with the daemon's own field.
    const std::string d = data().string();
    // Shared by the lines that carry no extra fields; because it has no "event" key, every line
    // given it must come without an event field.
    const json::Value no_fields = json::Value::object();
    // A start-up scenario: arrange changes the fixture's environment or files after the common
    // reset, lines must appear in this order, and each message in absent must not appear on any
    // line.
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> arrange;
        std::vector<Line> lines;
        std::vector<std::string> absent;
    };
    // Logged on each start that finds the fixture identity, so several cases expect it or list it
    // among the unwanted lines.
    const std::string found = "Found existing certificates, skipping enrolment";
    // Each case starts from the same base (a fresh data directory, an empty collector.toml, the
    // fixture identity and the listed variables erased), so only its arrange makes it differ.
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
             // The recorded token id equals the part of QX_TOKEN before its dot, which is the case
             // the expected note names; the start then goes on with the existing identity.
             t.enrol_fixture(R"({"collector_id":"c-test","poll_interval":0,"enrolled_via_token_id":"tok"})");
             // "1" is one of the yes values the unrecognised-value warning lists, so no fallback
             // warning is expected here.
             t.env_["QX_REENROL"] = "1";
             // A closed loopback port: nothing is listening there, so no enrolment can reach a
             // server.
             t.env_["QX_SERVER"] = "https://127.0.0.1:1";
             t.env_["QX_TOKEN"] = "tok.secret";
         },
         {{"QX_REENROL set but this token has already enrolled (or is unusable) — starting normally", "INFO",
           "qx_collector", no_fields},
          {found, "INFO", "qx_collector", no_fields}},
         {}},
        {"a re-enrolment without a server",
         [](DaemonTest& t) {
             // Mixed case "True" is taken as yes, unlike " yes " in the earlier case: the expected
             // line is about the missing server, not an unrecognised value.
             t.env_["QX_REENROL"] = "True";
             // With no QX_SERVER the expected WARN comes and the "Found existing certificates"
             // note is listed as absent.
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
             // The file uses the misspelt key; the expected warning suggests the right one, and
             // the start still shows poll_interval 10, so the value 30 never takes effect.
             put(t.dir_ / "collector.toml", "poll_interval = 30\n");
             // A variable warning added here must be logged after the file's warning, which the
             // ordered match enforces.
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
             // The same misspelt file key as the previous case, now paired with an unknown
             // variable rather than a bad one.
             put(t.dir_ / "collector.toml", "poll_interval = 30\n");
             // An unknown QX_ variable is warned about after the file's keys; poll_interval stays
             // 10, so the 5 is not read either.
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
    // The cases run one after another in the same fixture, so anything one leaves behind must be
    // reset at the top of each pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the data directory drops files a case wrote there, such as location.json or an
        // enrolled.json with a token id.
        stdfs::remove_all(data());
        // env_ keeps its values across passes; each variable any arrange sets is erased here so it
        // cannot leak into the next case.
        for (const char* name : {"QX_SERVER", "QX_TOKEN", "QX_REENROL", "QX_LOCATION_PORT", "QX_LOCATION_SOURCE",
                                 "QX_POLL_INTERVAL_SECS"})
            env_.erase(name);
        // Overwrites the collector.toml the unknown-key cases wrote with an empty one.
        put(dir_ / "collector.toml", "");
        // The default identity; the re-enrol case calls enrol_fixture again in its arrange with
        // its own enrolled.json content.
        enrol_fixture();
        c.arrange(*this);
        // The built executable runs as a child with the fixture's environment and arguments; its
        // standard error is read for the JSON log lines.
        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        // The reconnect loop runs: start-up is over and the stop watcher armed.
        ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 20s));
        // SIGTERM after the reconnect loop has started must give a clean stop, so exit code 0 is
        // expected.
        daemon.signal(SIGTERM);
        auto r = daemon.wait(10s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto lines = json_lines(r.err);
        // A cursor into lines: each wanted message is searched from just after the previous match.
        // For example, with logged [A, found, B] and wanted [found, A], found matches at 1, then A
        // is searched from 2 and is not there.
        size_t at = 0;
        for (const auto& want : c.lines) {
            SCOPED_TRACE(want.message);
            while (at < lines.size() && lines[at]["message"] != want.message) ++at;
            // An ASSERT failure returns from the whole test body, so the remaining cases do not
            // run after one missing line.
            ASSERT_LT(at, lines.size()) << "missing or out of order\n" << r.err;
            const auto& got = lines[at++];
            EXPECT_EQ(got["level"], want.level);
            EXPECT_EQ(got["target"], want.target);
            // Each wanted field is compared as a JSON value, so poll_interval must be the number
            // 10, not the text "10".
            for (const auto& [key, value] : want.fields.items()) EXPECT_EQ(got[key], value) << key;
            // Expecting no event field keeps plain notes apart from event-bearing ones such as
            // config.fallback.
            if (!want.fields.contains("event")) EXPECT_FALSE(got.contains("event"));
        }
        // Unwanted messages are checked on every line of the run, not only the lines after the
        // last match.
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
    // Logged at ERROR under qx_collector::local_status when QX_LOCAL_STATUS holds a value it does
    // not take, so each filter case can check that an error still gets through.
    const std::string error = "Onboard status setting invalid — staying OFF";
    // For example, note("warning") gives "invalid QX_LOG filter 'warning' ('warning' is neither a
    // level ... nor a target this program logs under) — using 'info'".
    auto note = [](const std::string& word) {
        return "invalid QX_LOG filter '" + word + "' ('" + word +
               "' is neither a level (trace, debug, info, warn, error, off) nor a target this program logs under) "
               "— using 'info'";
    };
    // A filter word and whether the daemon refuses it: a refused word brings the WARN note and
    // runs under "info".
    struct Case {
        std::string filter;
        bool refused;  // the note, and "info" in force
    };
    // "warn" is a level and "qx_collector::local_status" a target the program logs under, so
    // neither is refused; the other two are neither.
    const Case cases[] = {
        {"warning", true},
        {"verbose", true},
        {"warn", false},
        {"qx_collector::local_status", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // Fresh data and the fixture identity each pass, so collector.log holds only this run's
        // lines.
        stdfs::remove_all(data());
        enrol_fixture();
        env_["QX_LOG"] = c.filter;
        // An invalid status setting; it yields the one ERROR line every case counts.
        env_["QX_LOCAL_STATUS"] = "loud";
        // Declared outside the block so the result survives the Subprocess, whose lifetime ends at
        // the closing brace, before collector.log is read.
        test::ProcessResult r;
        {
            test::Subprocess daemon(QX_COLLECTOR_EXE, options());
            // EXPECT rather than ASSERT: if the line never comes, the daemon is still stopped and
            // its output checked.
            EXPECT_TRUE(daemon.wait_for_stderr(error, 20s));
            daemon.signal(SIGTERM);
            r = daemon.wait(10s);
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto file = fs::read_file(data() / "logs/collector.log");
        ASSERT_TRUE(file.ok());
        // Standard error and collector.log must agree, line for line, on the error, the note and
        // the start-up line.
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
                    // The filter field shows the filter in effect, so under a refused word it
                    // reads "info".
                    EXPECT_EQ(l["filter"], "info");  // the filter in effect, not the word refused
                }
            }
            // Exactly one error in each place: "warn" passes ERROR, the target filter passes its
            // own target, and refused words fall back to "info".
            EXPECT_EQ(errors, 1u) << *text;
            // The refusal note appears once per place, and only for a refused word.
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
    // The full list the note ends with, in the order the daemon prints it; any change to the
    // program's targets changes this text.
    const std::string targets =
        "qx_collector, qx_collector::collect, qx_collector::enrol, qx_collector::lifecycle, "
        "qx_collector::local_status, qx_collector::location, qx_collector::location_reader, "
        "qx_collector::setup_page, qx_collector::status, qx_collector::stream, qx_collector::update, "
        "qx_collector::verifier, qx_collector::http, qx_core::dek, qx_core::logging, qx_core::summary_store, "
        "qx_source::connection, qx_source::failover, qx_source::ping, qx_source::starlink, grpc, protobuf";
    // For example, note("qx_colector=debug", "'qx_colector'") names the filter as written, then
    // the unknown name in quotes, then this list.
    auto note = [&](const std::string& filter, const std::string& named) {
        return "QX_LOG filter '" + filter + "' names a target this program does not log under (" + named +
               ") — applied as written; the program logs under: " + targets;
    };
    // A filter, the note it should bring (or none), and whether "Logging initialised" should pass
    // that filter.
    struct Case {
        std::string filter;
        std::string note;  // empty: none
        bool started;      // "Logging initialised" passes
    };
    // With only the misspelt directive nothing else passes; adding "info" lets the INFO start-up
    // line through; the last filter brings no note, though qx_core stands in the list only as the
    // start of qx_core::dek and others.
    const Case cases[] = {
        {"qx_colector=debug", note("qx_colector=debug", "'qx_colector'"), false},
        {"info,qx_colector=debug", note("info,qx_colector=debug", "'qx_colector'"), true},
        {"qx_collector=debug,qx_core=info", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        stdfs::remove_all(data());
        // No identity is set up, so each start ends with the not-enrolled report and exit code 1:
        // a short run that still writes its logs.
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
                // The note is counted only in cases that expect one; otherwise a matching message
                // would fall into others.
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
            // When "Logging initialised" is filtered out, nothing but the note may remain, not
            // even the start-up failure line under qx_collector.
            if (!c.started) EXPECT_EQ(others, 0u) << *text;
        }
    }
}

// A store found without its key: start-up stops before any key is made
// (by itself or by an enrolment), naming the store, where the key was looked
// for and what to do, and leaves the data directory as it was but for its
// log and the store's lock file.
TEST_F(DaemonTest, AStoreWithoutItsKeyStopsStartUpAndNoKeyIsMade) {
    // The key file the daemon looks for first, named in each expected report.
    const std::string key = (data() / "dek.key").string();
    // Only the start of the not-found line: the keystore's own error text follows, so this case is
    // checked with starts_with and ends_with rather than whole equality.
    const std::string unavailable = "No DEK found: " + key +
                                    " does not exist, and the OS keystore, where the key may be kept, is "
                                    "unavailable: Failed to open OS keystore entry: ";
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> arrange;
        std::string not_found;  // the line that names where the key was looked for, or its start
    };
    // Three routes to the same stop: an enrolled start, a start that would enrol, and a key kept
    // in a keystore that cannot be opened.
    const Case cases[] = {
        {"enrolled, the key lost", [](DaemonTest& t) { t.enrol_fixture(); },
         "No DEK found: " + key + " does not exist"},
        {"not enrolled, with an enrolment token",
         [](DaemonTest& t) {
             // Not enrolled but with a server and a token: the report must still not mention
             // Enrolment, so the stop comes before any enrolment is tried.
             t.env_["QX_SERVER"] = "https://127.0.0.1:1";
             // The token ends with the fixture transport root's fingerprint, the form the other
             // enrolment tests use.
             t.env_["QX_TOKEN"] = "tok42.secret." + test::fixture_pki().transport_root.fingerprint();
         },
         "No DEK found: " + key + " does not exist"},
        {"the key kept in an unreachable keystore",
         [](DaemonTest& t) {
             t.enrol_fixture();
             // Keeps the key in the keystore; the session bus address names a path that does not
             // exist, so the keystore entry cannot be opened.
             t.env_["QX_DEK_KEYSTORE"] = "shred";
             t.env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/qx-test-bus";
         },
         unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        // env_ is rebuilt each pass so the keystore variables of the last case cannot carry into a
        // later one.
        env_ = test::loopback_daemon_env(data());
        c.arrange(*this);
        // A store made with the fixture key, whose key file is removed next: the store now exists
        // without its key.
        ASSERT_TRUE(open_encrypted_store(data() / "collector.db", test::kFixtureDekHex).ok());
        stdfs::remove(data() / "dek.key");
        // A sorted snapshot of paths and sizes; the log folder, the store's lock and
        // run-state.json are left out, as the failed start may write them.
        auto files = [&] {
            std::vector<std::string> names;
            for (const auto& e : stdfs::recursive_directory_iterator(data()))
                // The failed start is recorded for status in run-state.json.
                if (!e.path().string().starts_with((data() / "logs").string()) &&
                    e.path() != data() / "collector.db-lock" && e.path() != data() / "run-state.json")
                    names.push_back(e.path().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0));
            // Sorted so the order the directory iterator gives does not matter in the comparison.
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto before = files();

        auto r = run();
        EXPECT_EQ(r.exit_code, 1);
        auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string report = r.err.substr(at);
        // The report's first two lines: the store with its path, then where the key was looked
        // for.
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
        // Without keystore text in the middle, the report must be exactly head plus tail.
        if (c.not_found != unavailable) EXPECT_EQ(report, head + tail);
        EXPECT_EQ(report.find("Enrolment"), std::string::npos) << report;
        // The stop comes before any key is written: no new dek.key is made.
        EXPECT_FALSE(stdfs::exists(data() / "dek.key"));
        // The data directory is unchanged but for the excluded log, lock and run-state entries.
        EXPECT_EQ(files(), before);
    }
}

// An identity found without its key (certs/ restored from a backup, or
// dek.key moved aside with the store): start-up stops before any key is
// made, naming the sealed key, where the key was looked for and what to do;
// `status` says the same.
TEST_F(DaemonTest, AnIdentityWithoutItsKeyStopsStartUpAndNoKeyIsMade) {
    // The key path named twice in the expected words: as the missing key and in the not-found
    // line.
    const stdfs::path key = data() / "dek.key";
    const stdfs::path sealed = data() / "certs/collector.key.enc";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the key and the store moved aside", [&] { stdfs::remove(key); }},
        {"only certs/ restored", [&] {
             // The backup lies under dir_, outside data(), so it survives the data directory being
             // removed.
             const stdfs::path certs = dir_ / "certs-backup";
             stdfs::copy(data() / "certs", certs);
             stdfs::remove_all(data());
             stdfs::create_directories(data());
             stdfs::copy(certs, data() / "certs");
             // A minimal enrolled.json so start-up gets past its check for certificates without
             // enrolled.json and reaches the key.
             put(data() / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        // The backup from the previous pass is removed, or copying certs there again would find it
        // in place.
        stdfs::remove_all(dir_ / "certs-backup");
        env_ = test::loopback_daemon_env(data());
        enrol_fixture();
        c.arrange();

        auto r = run();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        // One text shared by the daemon's report and the status command's error, so both must say
        // the same.
        const std::string words =
            "This collector's identity is there (" + sealed.string() + "), but not the key it is sealed with (" +
            key.string() + ").\nNo DEK found: " + key.string() +
            " does not exist.\nA new key would not unseal it, so none was made. Restore dek.key from a backup\n"
            "(with the store it goes with, if any), or enrol again for a new identity:\n  QX_DATA_DIR=" +
            data().string() + " qx-collector enrol --force --server <url> --config " +
            (dir_ / "collector.toml").string();
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // The whole report from "Error: " on must be these words and one line feed.
        EXPECT_EQ(r.err.substr(at), "Error: " + words + "\n");
        EXPECT_FALSE(stdfs::exists(key));
        EXPECT_FALSE(stdfs::exists(data() / "collector.db"));

        // "status" is put in front of the fixture's arguments, so the subcommand comes first.
        auto o = options();
        o.args.insert(o.args.begin(), "status");
        auto status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        // status fails with exit code 2, and its error chains "status: check identity: load DEK: "
        // in front of the same words.
        EXPECT_EQ(status.exit_code, 2) << status.err;
        EXPECT_EQ(status.err, "status: check identity: load DEK: " + words + "\n");
        // Checking status makes no key either.
        EXPECT_FALSE(stdfs::exists(key));
    }
}

// A data directory with no store and no identity gets its key at the first
// start, from the enrolment, and the store is made under it.
TEST_F(DaemonTest, AFreshDataDirectoryGetsItsKey) {
    // A local enrolment peer signed with the shared test PKI, answering the daemon's first
    // enrolment.
    test::EnrolPeer peer(test::shared_pki());
    // The daemon trusts only the transport root: SSL_CERT_FILE points at it and SSL_CERT_DIR at an
    // empty folder.
    put(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    stdfs::create_directories(dir_ / "no-certs");
    env_["SSL_CERT_FILE"] = (dir_ / "roots.pem").string();
    env_["SSL_CERT_DIR"] = (dir_ / "no-certs").string();
    env_["QX_SERVER"] = peer.url();
    // The token carries the transport root's fingerprint as its last part.
    env_["QX_TOKEN"] = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    // The quotes match the JSON message field, so a mention inside another message does not count.
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 60s)) << daemon.stderr_so_far();
    daemon.signal(SIGTERM);
    // The daemon must stop within the wait after SIGTERM; a timeout fails here.
    EXPECT_FALSE(daemon.wait(30s).timed_out);
    auto key = fs::read_file(data() / "dek.key");
    ASSERT_TRUE(key.ok());
    // 64 characters from a lower-case hex alphabet: 32 bytes written as hex.
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    // Only the owner may read and write the key (mode 0600); the mask keeps only permission bits.
    EXPECT_EQ(stdfs::status(data() / "dek.key").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    // The store made at that first start opens with the key read from the file, so both came from
    // the same key.
    EXPECT_TRUE(open_encrypted_store(data() / "collector.db", *key).ok());
}

// The one-line form of an error report as main prints it ("Error: " and the
// trailing line feed removed): the message and its causes joined by ": ".
std::string compact_of_report(const std::string& report) {
    // main's report puts its causes after this marker, each on a line indented by four spaces.
    const std::string caused_by = "\n\nCaused by:\n    ";
    const size_t at = report.find(caused_by);
    // A report with no causes is already in its one-line form.
    if (at == std::string::npos) return report;
    std::string out = report.substr(0, at) + ": ";
    std::string_view causes = std::string_view(report).substr(at + caused_by.size());
    // Each cause ends at a line feed and four spaces; remove_prefix(nl + 5) drops both. For
    // example, "A\n\nCaused by:\n    B\n    C" becomes "A: B: C".
    for (size_t nl; (nl = causes.find("\n    ")) != std::string_view::npos; causes.remove_prefix(nl + 5))
        out += std::string(causes.substr(0, nl)) + ": ";
    // The last cause has no separator after it, so it is added whole.
    return out + std::string(causes);
}

// Each fatal branch of start-up: the error report on standard error, status
// 1; once logging has started, the same in collector.log, where the setup
// page's log view and the support bundle show it, as the last line.
TEST_F(DaemonTest, FatalStartUpFailures) {
    // The data directory as text, for expected reports that name files inside it.
    const std::string d = (dir_ / "data").string();
    // Waiting mode binds its port once, without retry.
    const test::TcpListener taken;
    // The taken port as text, spliced into the setup page's bind error.
    const std::string taken_port = std::to_string(taken.port());
    // This process holds it, named when the system shows its descriptors to
    // the daemon (a test before may have hidden them), else "another program".
    std::string comm = test::read_text("/proc/self/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string named = "process " + std::to_string(::getpid()) + " (" + comm + ")";
    const std::string holder = "another program";
    // Replaces the first "process <pid> (<name>)" with "another program", so one expected text
    // fits whether the daemon could name the holder or not.
    auto settled = [&](std::string s) {
        if (auto at = s.find(named); at != std::string::npos) s.replace(at, named.size(), holder);
        return s;
    };
    // A name longer than any file system takes.
    const std::string too_long = (dir_ / std::string(300, 'x') / "data").string();
    struct Case {
        const char* name;
        std::function<void(DaemonTest&)> arrange;
        // The expected text covers everything from "Error: " to the end of standard error.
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
             // An empty regular file where a folder above the data directory must be made.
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
             // The same file now named as the data directory itself, which gets a different
             // message.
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
             // Entries are matched with their case: "host" is taken and "Host" refused, and the
             // message lists the known names.
             t.env_["QX_SOURCES"] = "host,Host";
         },
         "Error: Failed to build source registry\n\nCaused by:\n    Unknown QX_SOURCES entry 'Host' (known: host, "
         "starlink, connection, ping)\n"},
        {"unknown source name in the file",
         [](DaemonTest& t) {
             t.enrol_fixture();
             // With QX_SOURCES erased, the file's sources list is the one read, and its unknown
             // entry is named with the file's path.
             t.env_.erase("QX_SOURCES");
             put(t.dir_ / "collector.toml", "sources = [\"host\", \"hots\"]\n");
         },
         "Error: Failed to build source registry\n\nCaused by:\n    Unknown `sources` entry 'hots' in " +
             (dir_ / "collector.toml").string() + " (known: host, starlink, connection, ping)\n"},
        {"not enrolled, setup page off, no token",
         [](DaemonTest& t) { t.env_["QX_SERVER"] = "https://127.0.0.1:1"; },
         "Error: No certificates found and no enrolment token provided.\n\nTo enrol this collector, run:\n  "
         "qx-collector enrol --server <url>\n\n(it asks for the token, from the fleet dashboard's Add telemetry "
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
             // A token-shaped value as the server: the expected text shows only its part before
             // the first dot, followed by "***".
             t.env_["QX_SERVER"] = "tok7.S3CRET-swapped-2207.9f86d081";
             t.env_["QX_TOKEN"] = "https://127.0.0.1:1";
         },
         "Error: Enrolment failed: the server address tok7.*** holds an enrolment token (were the address "
         "and the token swapped, or pasted together?) — give only the fleet server's https:// address as the "
         "server; the token was not sent\n"},
        {"enrolled.json unreadable",
         [](DaemonTest& t) {
             t.enrol_fixture();
             // enrolled.json is replaced by a folder of the same name, so reading it fails with "a
             // directory, not a regular file".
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
             // Blanks and upper case are accepted here: " TRUE " counts as yes, so the
             // re-enrolment is tried and then fails.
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
             // Certificates remain without enrolled.json; the report says the collector ID cannot
             // be recovered and shows the rm command.
             stdfs::remove(t.data() / "enrolled.json");
         },
         "Error: Certificates exist but enrolled.json is missing from " + d +
             ".\nThe collector ID cannot be recovered. To re-enrol, remove\nthe certs directory and start again "
             "with a new token:\n  rm -rf " + d + "/certs\n"},
        {"key not obtainable",
         [](DaemonTest& t) {
             t.enrol_fixture();
             stdfs::remove(t.data() / "dek.key");
             // dek.key becomes a folder, so reading the key fails.
             stdfs::create_directory(t.data() / "dek.key");
         },
         "Error: Failed to load or generate DEK\n\nCaused by:\n    Failed to read DEK from " + d +
             "/dek.key\n    a directory, not a regular file\n"},
        {"key text malformed",
         [](DaemonTest& t) {
             t.enrol_fixture();
             // The right length but not hex; the error names the first bad character, at position
             // 0.
             put(t.data() / "dek.key", std::string(64, 'z'));
         },
         "Error: Failed to decode DEK\n\nCaused by:\n    DEK is not valid hex\n    invalid character 'z' at position "
         "0\n"},
        {"store not openable",
         [](DaemonTest& t) {
             t.enrol_fixture();
             // A file that is not a database fails to open with the fixture key.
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
    // Each case starts from the same base: no enrolment variables, the data directory reset, only
    // the host source and the setup page off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        env_.erase("QX_SERVER");
        env_.erase("QX_TOKEN");
        env_.erase("QX_REENROL");
        // Set back each pass because some cases point QX_DATA_DIR elsewhere.
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        put(dir_ / "collector.toml", "");
        c.arrange(*this);
        auto r = run();
        // Settled before comparing, as the expected texts use "another program".
        r.err = settled(r.err);
        EXPECT_EQ(r.exit_code, 1);
        // Nothing goes to standard output on a failed start.
        EXPECT_EQ(r.out, "");
        // The log lines before the failure are JSON; the report follows them.
        auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at), c.err);
        // The JSON lines on standard error before the report carry no ERROR level.
        for (const auto& l : json_lines(r.err.substr(0, at))) EXPECT_NE(l["level"], "ERROR") << l.dump();

        auto log = fs::read_file(data() / "logs/collector.log");
        // A missing log file counts as no lines, which is what the cases that fail before logging
        // expect.
        const std::vector<json::Value> lines = log.ok() ? json_lines(settled(*log)) : std::vector<json::Value>{};
        if (!c.logged) {
            // For failures before logging starts, collector.log must hold no lines at all.
            EXPECT_TRUE(lines.empty()) << (log.ok() ? *log : std::string());
            continue;
        }
        // Once logging has started, the failure must be the log file's last line.
        ASSERT_FALSE(lines.empty());
        const auto& last = lines.back();
        EXPECT_EQ(last["level"], "ERROR");
        EXPECT_EQ(last["target"], "qx_collector");
        EXPECT_EQ(last.value("event", std::string()), "collector.start_failed") << last.dump();
        // Drops "Error: " (7 characters) and the final line feed; for example "Error: X\n" becomes
        // "X".
        const std::string report = c.err.substr(7, c.err.size() - 8);
        // The log line holds the one-line form: "Start-up failed: " followed by the message and
        // its causes joined by ": ".
        EXPECT_EQ(last["message"], "Start-up failed: " + compact_of_report(report));
    }
}

// One of QX_SERVER and QX_TOKEN with a value and the other not set at all:
// one WARN names the one missing, whether the start then fails in its usual
// words (no setup page) or the setup page waits; nothing is sent.
TEST_F(DaemonTest, OneEnrolmentSettingWithoutTheOtherIsNamed) {
    // The peer is there so a request would be recorded; the test ends by checking that it received
    // none.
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
        // Each half-setting runs twice: with the setup page off, where the start fails, and on,
        // where it waits.
        for (const bool page : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (page ? ", the setup page on" : ", the setup page off"));
            stdfs::remove_all(data());
            env_.erase("QX_SERVER");
            env_.erase("QX_TOKEN");
            env_[c.set] = c.value;
            // A free port when the page is on; "0" turns it off.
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
                // With the page on the daemon does not exit, so it is stopped once its waiting
                // line appears.
                EXPECT_TRUE(daemon.wait_for_stderr("the setup page waits for an enrolment", 30s))
                    << daemon.stderr_so_far();
                daemon.signal(SIGTERM);
                err = daemon.wait(30s).err;
            }
            // The same warning in both modes; the setup page mode adds that the page waits.
            const std::string want = c.warning + " \u2014 not enrolling from the environment" +
                                     (page ? "; the setup page waits for an enrolment" : "");
            // The start's own warnings (the setup page says it serves in
            // its own).
            size_t warnings = 0;
            // Only lines before the report are counted; with the page on there is no report, so
            // find gives npos and substr keeps everything.
            for (const auto& l : json_lines(err.substr(0, err.find("Error: ")))) {
                // Warnings from other targets, such as the setup page's, are not counted.
                if (l["level"] != "WARN" || l["target"] != "qx_collector") continue;
                ++warnings;
                EXPECT_EQ(l["message"], want);
            }
            EXPECT_EQ(warnings, 1u) << err;
        }
    }
    // No request reached the peer in any of the four runs.
    EXPECT_TRUE(peer.requests().empty());
}

// QX_SERVER and QX_TOKEN are read as `enrol` reads its values: an empty one
// is named as such and nothing is sent, and the blanks and quotes a copy
// brings along are dropped before the values are checked and sent (the peer
// then refuses the token, which ends the start).
TEST_F(DaemonTest, EnrolmentSettingsAreReadAsEnrolReadsThem) {
    // One peer for all cases; each pass scripts it again and counts only the requests sent since.
    test::EnrolPeer peer(test::shared_pki());
    put(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    stdfs::create_directories(dir_ / "no-certs");
    const std::string token = "tok1.secret." + test::shared_pki().transport_root.fingerprint();
    const std::string url = peer.url();
    // {0} is filled with the variable to set; fmt::runtime is needed because the format string is
    // not a compile-time constant.
    const std::string remedy_page =
        " — the daemon enrols at start with both. Set {0} to the value from the fleet dashboard's Add telemetry "
        "collector, or remove both to enrol through the setup page or with `qx-collector enrol`\n";
    // The text for both variables empty: no certificates, and nothing to enrol with.
    const std::string nothing_to_enrol =
        ": there is nothing to enrol with.\n\nTo enrol this collector, set QX_SERVER and QX_TOKEN to the values from "
        "the fleet dashboard's Add telemetry collector, or run:\n  qx-collector enrol --server <url>      (it "
        "asks for the token)\n";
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
        // Every request in this pass gets a 401.
        peer.script({{.kind = test::EnrolPeer::Status, .status = 401}});
        // The count before this pass, as the peer keeps requests from earlier cases.
        const size_t before = peer.requests().size();
        // Trust settings are set each pass, so the daemon trusts only the test's transport root.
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
        // One request in cases that send, none in the others.
        ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            auto body = json::parse_strict(sent.back().body);
            ASSERT_TRUE(body.ok());
            // The token that arrived is the clean one, without quotes or blanks.
            EXPECT_EQ((*body)["token"], token);
        }
    }
    // The peer noted no problems with any request it received.
    EXPECT_TRUE(peer.problems().empty());
}

}  // namespace
}  // namespace qx::collector
