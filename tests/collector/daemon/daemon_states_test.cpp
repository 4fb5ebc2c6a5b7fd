// `status` beside the built daemon in each state the daemon can be in, both
// run as executables in child processes. Every address is loopback or a
// closed local port; each wait is for a condition (a log line, the lock
// held, a file written), never for a time.
#include <chrono>
#include <csignal>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/service/run_record.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Fixture shared by every test here: each test gets its own temporary directory, with the data
// directory and `collector.toml` at fixed paths inside it. `env_` is built in its initializer from
// `dir_`, so `dir_` must stay declared before `env_`; reordering the fields would build the
// environment from an unconstructed directory.
class DaemonStatesTest : public ::testing::Test {
public:
    stdfs::path data() const { return dir_ / "data"; }
    stdfs::path toml() const { return dir_ / "collector.toml"; }

    // Makes the data directory look enrolled, with the identity fixture and an `enrolled.json`
    // naming collector `c-test` with poll interval 0, so a daemon started on it goes straight to
    // running instead of enrolling or serving its setup page.
    void enrol_fixture() {
        test::write_identity_fixture(data());
        test::put_file(data() / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    }

    // Appends `--config <toml>` after the given arguments and copies `env_` as it is at the call,
    // so any edit to `env_` must come before this call to reach the child. Example:
    // `options({"status"})` gives the args `status --config <dir>/collector.toml`, with the
    // temporary directory as the working directory.
    test::SpawnOptions options(std::vector<std::string> args = {}) const {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.args.insert(o.args.end(), {"--config", toml().string()});
        o.cwd = dir_.path();
        o.env = env_;
        return o;
    }

    // A daemon is the executable with no subcommand, only `--config`; it runs until signalled, and
    // the returned handle is what the cases signal and wait on.
    std::unique_ptr<test::Subprocess> start_daemon() {
        return std::make_unique<test::Subprocess>(QX_COLLECTOR_EXE, options());
    }

    // An empty configuration file, so every `--config` names a file that exists; tests that need
    // settings overwrite it.
    void SetUp() override { test::put_file(toml(), ""); }

    // Owns the whole tree a test writes, from the data directory and config file to diagnose
    // bundles.
    test::TempDir dir_;
    // What a case keeps open beside its daemon (a peer and its connection).
    std::vector<std::shared_ptr<void>> held_;
    // Starts as the plain loopback environment for `data()`; the cases add daemon-only variables
    // to it, and the case loop resets it before each case.
    std::map<std::string, std::string> env_ = test::loopback_daemon_env(dir_ / "data");
};

// What `status` and `status --json` say of the daemon in each state: none
// has run, one starting (its data directory claimed, nothing else done
// yet), one waiting on its setup page, one enrolling, one running, one
// stopped long ago, and one whose every start fails. Neither form ever
// ends by a signal (a daemon holding the directory without a snapshot
// yet once crashed it), and each says what the daemon is doing, with its
// process where it runs.
TEST_F(DaemonStatesTest, StatusTellsEachStateOfTheDaemon) {
    // What a case's arrange step leaves for the checks: a process to keep alive and stop
    // afterwards, the pid the output must name, and the setup page port when one was chosen.
    struct Arranged {
        std::unique_ptr<test::Subprocess> process;  // kept running while status runs
        pid_t daemon_pid = 0;                       // the process status names, when one runs
        uint16_t port = 0;
    };
    // One row of the table: how to arrange the state, the exit code both `status` forms must
    // return, text that must and must not appear, and the expected JSON fields.
    struct Case {
        const char* name;
        std::function<Arranged(DaemonStatesTest&)> arrange;
        int exit_code;
        // Each with "{pid}" and "{port}" filled in.
        std::vector<std::string> says;
        std::vector<std::string> never_says;
        const char* phase;  // the JSON's daemon.phase; nullptr: null
        bool running;
        const char* ended = nullptr;  // the JSON's daemon.last_run.ended; nullptr: no last_run
    };
    // Read once and captured by the stale-snapshot case, so its "10m" age comes from a single
    // clock reading and not from one taken mid-case.
    const int64_t now_ms = system_wall_clock().now_ms();
    const Case cases[] = {
        {"no daemon has run",
         [](DaemonStatesTest& t) {
             // An existing but empty data directory: no run record, lock or snapshot, which
             // `status` must report as never run.
             stdfs::create_directories(t.data());
             return Arranged{};
         },
         1,
         {"Daemon        not running (no run of it is recorded in this data directory)\n",
          "NOT ENROLLED — set QX_SERVER + QX_TOKEN and start it\n",
          "(no snapshot — no daemon has run on this data directory)\n"},
         {"has not run since enrolment"},
         nullptr,
         false},
        {"starting: the data directory held, nothing written yet",
         [](DaemonStatesTest& t) {
             stdfs::create_directories(t.data());
             // If `flock` is not found, this returns with no process; the loop then fails the case
             // with a message because a running case has no process.
             const auto flock_tool = test::find_program("flock");
             if (!flock_tool) return Arranged{};
             test::SpawnOptions o;
             // `flock <dir> sleep 600` holds a lock on the data directory for ten minutes, long
             // enough for both `status` runs. It plays a daemon that has claimed its directory and
             // written nothing else yet.
             o.args = {t.data().string(), "sleep", "600"};
             o.cwd = t.dir_.path();
             Arranged a;
             a.process = std::make_unique<test::Subprocess>(*flock_tool, o);
             a.daemon_pid = a.process->pid();
             const stdfs::path dir = t.data();
             // Waits until the lock holder is the flock process before writing the record, so
             // `status` never sees a Starting record for a pid that does not hold the lock.
             EXPECT_TRUE(test::eventually(
                 [&] {
                     auto h = lock_holder(dir);
                     return h && h->pid == a.daemon_pid;
                 },
                 20s));
             // A Starting record for the flock pid with the current time, the one record a
             // just-started daemon would have; the JSON must then report phase "starting" and
             // running true.
             EXPECT_TRUE(write_run_record(dir, RunRecord{RunPhase::Starting, a.daemon_pid,
                                                         system_wall_clock().now_ms(), std::nullopt, std::nullopt}).ok());
             return a;
         },
         1,
         {"Daemon        running (process {pid}), starting (for ",
          "(no snapshot yet — the daemon writes one once it has started)\n"},
         {"has not run since enrolment"},
         "starting",
         true},
        {"waiting on its setup page",
         [](DaemonStatesTest& t) {
             Arranged a;
             // A free port for the setup page; it must go into `env_` before `start_daemon`,
             // because `options` copies the environment at spawn time.
             a.port = test::free_tcp_port();
             t.env_["QX_SETUP_PAGE"] = std::to_string(a.port);
             a.process = t.start_daemon();
             a.daemon_pid = a.process->pid();
             // The log line shows the page is being served, so the daemon is in its setup-page
             // state before `status` is run.
             EXPECT_TRUE(a.process->wait_for_stderr("serving the setup page and waiting", 20s))
                 << a.process->stderr_so_far();
             return a;
         },
         1,
         {"Daemon        running (process {pid}), not enrolled: serving its setup page at "
          "http://127.0.0.1:{port}/ and waiting for an enrolment",
          "NOT ENROLLED — enrol on the daemon's setup page, http://127.0.0.1:{port}/, or with\n"
          "                qx-collector enrol --server <url> --config ",
          "(no snapshot — the daemon waits on its setup page for an enrolment)\n"},
         {"set QX_SERVER + QX_TOKEN", "has not run since enrolment"},
         "setup_page",
         true},
        {"enrolling",
         [](DaemonStatesTest& t) {
             Arranged a;
             // A server that takes the connection and never answers.
             auto listener = std::make_shared<test::TcpListener>();
             t.env_["QX_SERVER"] = "https://127.0.0.1:" + std::to_string(listener->port());
             // A token whose last part is the fingerprint of the shared test transport root,
             // pointing the daemon at the silent listener.
             t.env_["QX_TOKEN"] = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
             a.process = t.start_daemon();
             a.daemon_pid = a.process->pid();
             // Waits up to 30s for the daemon's connection; wrapped in a shared pointer so it can
             // be kept in `held_` after the lambda returns.
             auto conn = std::make_shared<fs::UniqueFd>(listener->accept(30s));
             EXPECT_TRUE(*conn) << a.process->stderr_so_far();
             // Kept open with the daemon: the enrolment waits on it.
             t.held_ = {listener, conn};
             return a;
         },
         1,
         {"Daemon        running (process {pid}), enrolling with QX_SERVER and QX_TOKEN (for ",
          "NOT ENROLLED yet — the daemon is enrolling\n",
          "(no snapshot yet — the daemon writes one once it has started)\n"},
         {"has not run since enrolment"},
         "enrolling",
         true},
        {"enrolling, its attempts failing",
         [](DaemonStatesTest& t) {
             Arranged a;
             // A closed port: each attempt fails at once, and is retried.
             t.env_["QX_SERVER"] = "https://127.0.0.1:1";
             t.env_["QX_TOKEN"] = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
             a.process = t.start_daemon();
             a.daemon_pid = a.process->pid();
             const stdfs::path dir = t.data();
             // Waits for the run record to count at least one attempt, so `status` has a failure
             // to report on its "so far … failed" line.
             EXPECT_TRUE(test::eventually(
                 [&] {
                     auto run = read_run_record(dir);
                     return run && run->attempts.value_or(0) >= 1;
                 },
                 30s))
                 << a.process->stderr_so_far();
             return a;
         },
         1,
         {"Daemon        running (process {pid}), enrolling with QX_SERVER and QX_TOKEN (for ",
          "                so far ", " failed, the last: \"fleet server unreachable",
          "NOT ENROLLED yet — the daemon is enrolling\n"},
         {"has not run since enrolment", "set QX_SERVER + QX_TOKEN"},
         "enrolling",
         true},
        {"running",
         [](DaemonStatesTest& t) {
             // Enrolled data, so the daemon starts straight into running.
             t.enrol_fixture();
             Arranged a;
             a.process = t.start_daemon();
             a.daemon_pid = a.process->pid();
             // The started line alone is not enough: the snapshot file is also awaited, so
             // `status` has one to read and exits 0. No server answers, so its stream shows
             // disconnected.
             EXPECT_TRUE(a.process->wait_for_stderr("\"Collector started\"", 30s)) << a.process->stderr_so_far();
             const stdfs::path dir = t.data();
             EXPECT_TRUE(test::eventually([&] { return read_status_snapshot(dir).has_value(); }, 20s));
             return a;
         },
         0,
         {"Daemon        running (process {pid})\n", "  stream        disconnected (as of "},
         {"not running"},
         "running",
         true},
        {"stopped, its snapshot long stale",
         [now_ms](DaemonStatesTest& t) {
             // The daemon never runs in this case; the state is written directly.
             t.enrol_fixture();
             StatusSnapshot old;
             // 600,000 ms is ten minutes, which is the "10m" the expected stream line checks.
             old.snapshot_ms = now_ms - 600'000;
             test::put_file(t.data() / "status.json", serialize_status_snapshot(old));
             // The record of a run that ended without a failure.
             EXPECT_TRUE(write_run_record(t.data(), RunRecord{RunPhase::Running, 1, now_ms - 900'000,
                                                              std::nullopt, std::nullopt}).ok());
             return Arranged{};
         },
         0,
         {"Daemon        NOT RUNNING — its last run (process 1) ended without a stop (killed, or it crashed; its "
          "log may say why): it had been running since ",
          "  stream        none, no daemon runs; at its last snapshot, 10m ",
          "  last ack      none in its last run\n"},
         {"not running?", "(as of "},
         nullptr,
         false,
         "without_stop"},
        {"stopped by a signal while running",
         [](DaemonStatesTest& t) {
             t.enrol_fixture();
             Arranged a;
             // Kept in a local and not in `Arranged`: the handle goes out of scope once the daemon
             // has exited, so `a.process` stays empty and the loop sends no signal of its own.
             auto daemon = t.start_daemon();
             a.daemon_pid = daemon->pid();
             EXPECT_TRUE(daemon->wait_for_stderr("\"Collector started\"", 30s)) << daemon->stderr_so_far();
             const stdfs::path dir = t.data();
             EXPECT_TRUE(test::eventually([&] { return read_status_snapshot(dir).has_value(); }, 20s));
             // SIGTERM after the snapshot exists lets the daemon stop and record it, which the
             // JSON reports as last_run.ended "stopped".
             daemon->signal(SIGTERM);
             EXPECT_FALSE(daemon->wait(30s).timed_out);
             return a;
         },
         0,
         {"Daemon        not running — stopped at ", "; it had been running since ",
          "  stream        none, no daemon runs; at its last snapshot, "},
         {"(as of ", "without a stop"},
         nullptr,
         false,
         "stopped"},
        {"killed while running",
         [](DaemonStatesTest& t) {
             t.enrol_fixture();
             Arranged a;
             auto daemon = t.start_daemon();
             a.daemon_pid = daemon->pid();
             EXPECT_TRUE(daemon->wait_for_stderr("\"Collector started\"", 30s)) << daemon->stderr_so_far();
             const stdfs::path dir = t.data();
             EXPECT_TRUE(test::eventually([&] { return read_status_snapshot(dir).has_value(); }, 20s));
             // SIGKILL gives the daemon no chance to record its stop, so its record stays as a run
             // that ended "without_stop".
             daemon->signal(SIGKILL);
             EXPECT_FALSE(daemon->wait(30s).timed_out);
             return a;
         },
         0,
         {"Daemon        NOT RUNNING — its last run (process {pid}) ended without a stop (killed, or it crashed; "
          "its log may say why): it had been running since ",
          "  stream        none, no daemon runs; at its last snapshot, "},
         {"(as of ", "running (process"},
         nullptr,
         false,
         "without_stop"},
        {"killed while enrolling",
         [](DaemonStatesTest& t) {
             Arranged a;
             // The connection is accepted so the daemon is known to be enrolling when it is
             // killed; the record then shows an enrolling run that ended without a stop.
             test::TcpListener listener;
             t.env_["QX_SERVER"] = "https://127.0.0.1:" + std::to_string(listener.port());
             t.env_["QX_TOKEN"] = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
             auto daemon = t.start_daemon();
             a.daemon_pid = daemon->pid();
             auto conn = listener.accept(30s);
             EXPECT_TRUE(conn) << daemon->stderr_so_far();
             daemon->signal(SIGKILL);
             EXPECT_FALSE(daemon->wait(30s).timed_out);
             return a;
         },
         1,
         {"Daemon        NOT RUNNING — its last run (process {pid}) ended without a stop (killed, or it crashed; "
          "its log may say why): it had been enrolling with QX_SERVER and QX_TOKEN since ",
          "NOT ENROLLED — its last run ended while it was enrolling, before it had enrolled (see Daemon above)\n",
          "(no snapshot — its last run wrote none: see Daemon above)\n"},
         {"set QX_SERVER + QX_TOKEN", "has not run since enrolment"},
         nullptr,
         false,
         "without_stop"},
        {"stopped while waiting on its setup page",
         [](DaemonStatesTest& t) {
             Arranged a;
             // The same setup-page arrangement as above, but the daemon is then stopped, so the
             // free port appears only in the text of its last run.
             a.port = test::free_tcp_port();
             t.env_["QX_SETUP_PAGE"] = std::to_string(a.port);
             auto daemon = t.start_daemon();
             a.daemon_pid = daemon->pid();
             EXPECT_TRUE(daemon->wait_for_stderr("serving the setup page and waiting", 20s))
                 << daemon->stderr_so_far();
             // Stopped while serving the page, so the record's last phase is the setup page and
             // its end is "stopped".
             daemon->signal(SIGTERM);
             EXPECT_FALSE(daemon->wait(30s).timed_out);
             return a;
         },
         1,
         {"Daemon        not running — stopped at ",
          "; it had been serving its setup page at http://127.0.0.1:{port}/, waiting for an enrolment since "},
         {"without a stop", "has not run since enrolment"},
         nullptr,
         false,
         "stopped"},
        {"failing at every start",
         [](DaemonStatesTest& t) {
             t.enrol_fixture();
             auto o = t.options();
             // `dish` is not a known source, so the daemon fails building its source registry and
             // exits 1 on each start.
             o.env["QX_SOURCES"] = "host,dish";
             // Two starts, both failing, so the record shows a start that failed again rather than
             // a single failure.
             for (int start = 0; start < 2; ++start) {
                 auto r = test::run_process(QX_COLLECTOR_EXE, o, 30s);
                 EXPECT_EQ(r.exit_code, 1) << r.err;
             }
             return Arranged{};
         },
         0,
         {"Daemon        NOT RUNNING — its last start failed at ",
          "              the service wrote: \"Failed to build source registry: Unknown QX_SOURCES entry 'dish' "
          "(known: host, starlink, connection, ping)\"\n"},
         {"running (process", "Daemon        not running\n"},
         "start_failed",
         false,
         "start_failed"},
    };
    // Each case starts from a removed data directory and a fresh environment, because arrange
    // steps write into both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        env_ = test::loopback_daemon_env(data());
        Arranged a = c.arrange(*this);
        // A running case must leave a process to stop; of the cases, only the flock one can return
        // none, when flock is missing.
        if (c.running && !a.process) {
            ADD_FAILURE() << "flock is not installed";
            continue;
        }
        // Replaces every occurrence of `{pid}` and `{port}`. Example: with pid 4242 and port 0,
        // "process {pid}" becomes "process 4242", and a `{port}` left in the text would become
        // "0".
        auto fill = [&](std::string s) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"{pid}", std::to_string(a.daemon_pid)},
                                      {"{port}", std::to_string(a.port)}})
                for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
            return s;
        };
        // This shell's own settings: a plain one, none of the daemon's.
        test::SpawnOptions text_options = options({"status"});
        // Drops what an arrange step added to `env_` (QX_SERVER, QX_SETUP_PAGE, QX_SOURCES), so
        // `status` can learn those only from the daemon itself.
        text_options.env = test::loopback_daemon_env(data());
        auto text = test::run_process(QX_COLLECTOR_EXE, text_options, 30s);
        test::SpawnOptions json_options = options({"status", "--json"});
        // The JSON form runs with the same environment, so both forms describe the same state.
        json_options.env = text_options.env;
        auto as_json = test::run_process(QX_COLLECTOR_EXE, json_options, 30s);

        // A zero term signal means `status` exited on its own rather than crashing; this is
        // checked first, before the exit code.
        EXPECT_EQ(text.term_signal, 0) << text.err;
        EXPECT_EQ(text.exit_code, c.exit_code) << text.out << text.err;
        // Expected text is matched with placeholders filled, and unwanted text is matched as
        // written; none of the `never_says` entries holds a placeholder.
        for (const auto& s : c.says) EXPECT_NE(text.out.find(fill(s)), std::string::npos) << fill(s) << "\n" << text.out;
        for (const auto& s : c.never_says) EXPECT_EQ(text.out.find(s), std::string::npos) << s << "\n" << text.out;

        EXPECT_EQ(as_json.term_signal, 0) << as_json.err;
        EXPECT_EQ(as_json.exit_code, c.exit_code) << as_json.out << as_json.err;
        // Strict parsing, so any text printed around the JSON fails the case.
        auto doc = json::parse_strict(as_json.out);
        ASSERT_TRUE(doc) << as_json.out << as_json.err;
        // A non-object document or a missing `daemon` key skips the field checks for this case
        // after recording the failure.
        const json::Value* found = doc->is_object() ? json::find(*doc, "daemon") : nullptr;
        if (!found) {
            ADD_FAILURE() << "no daemon in " << as_json.out;
            continue;
        }
        const json::Value& d = *found;
        EXPECT_EQ(d["running"], c.running) << as_json.out;
        // `pid` is non-null only while a daemon runs; a stopped or killed case must show null even
        // though its record names a process.
        if (c.running) EXPECT_EQ(d["pid"], a.daemon_pid) << as_json.out;
        else EXPECT_TRUE(d["pid"].is_null()) << as_json.out;
        if (c.phase) EXPECT_EQ(d["phase"], c.phase) << as_json.out;
        else EXPECT_TRUE(d["phase"].is_null()) << as_json.out;
        // Checked only for a running setup-page daemon; the stopped setup-page case also has a
        // port but no longer serves it.
        if (a.port && c.running) EXPECT_EQ(d["setup_page"], "127.0.0.1:" + std::to_string(a.port)) << as_json.out;
        if (c.ended) EXPECT_EQ(d["last_run"]["ended"], c.ended) << as_json.out;
        else EXPECT_TRUE(d["last_run"].is_null()) << as_json.out;
        // Only the failing-start case carries the service's own error text, which both forms must
        // repeat.
        if (std::string_view(c.name) == "failing at every start")
            EXPECT_NE(d["start_failure"].get<std::string>().find("Unknown QX_SOURCES entry 'dish'"),
                      std::string::npos)
                << as_json.out;

        // Stops whatever the arrange step kept running (a daemon or the flock holder) before the
        // next case removes the data directory under it.
        if (a.process) {
            a.process->signal(SIGTERM);
            EXPECT_FALSE(a.process->wait(30s).timed_out);
        }
        // Cleared only after the daemon has exited, so the enrolling daemon never sees its held
        // connection close while it still runs.
        held_.clear();
    }
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// A variable of the daemon's environment that overrides a key of its
// configuration file is said at start, one line each, with its value, the
// key and the file: a drop-in that moves the data directory is seen.
TEST_F(DaemonStatesTest, EachVariableOverridingTheFileIsLoggedAtStart) {
    // The file names a data directory and an interval that the fixture environment's QX_DATA_DIR
    // and the QX_POLL_INTERVAL set below override, which makes two overrides to report.
    test::put_file(toml(), "data_dir = \"" + (dir_ / "elsewhere").string() + "\"\npoll_interval_secs = 60\n");
    env_["QX_POLL_INTERVAL"] = "10";
    // Fails at once, after the lines: not enrolled, the setup page off.
    auto r = test::run_process(QX_COLLECTOR_EXE, options(), 30s);
    // Not enrolled and with no setup page port, the daemon logs its overrides and exits 1 at once.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::vector<std::string> said;
    // Each match of the event name marks one log line; `++at` moves past it so the next search
    // finds the next line.
    for (size_t at = 0; (at = r.err.find("\"config.env_override\"", at)) != std::string::npos; ++at) {
        // If the match is on the first line, `rfind` returns npos and npos + 1 wraps to 0, the
        // start of stderr; a last line without a newline runs to the end.
        const size_t start = r.err.rfind('\n', at) + 1;
        auto line = json::parse_strict(std::string_view(r.err).substr(start, r.err.find('\n', at) - start));
        ASSERT_TRUE(line) << r.err;
        // Only the message text is compared, and each override line must be logged at INFO.
        said.push_back((*line)["message"].get<std::string>());
        EXPECT_EQ((*line)["level"], "INFO");
    }
    // Exactly these two lines, in this order: any other override logged, or either one missing,
    // fails the test.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "QX_DATA_DIR \"" + data().string() + "\" overrides data_dir in " + toml().string(),
                        "QX_POLL_INTERVAL \"10\" overrides poll_interval_secs in " + toml().string()}))
        << r.err;
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// The service's own settings, from its own environment: a daemon started
// with QX_SOURCES and QX_POLL_INTERVAL that the shell running status and
// diagnose lacks is shown with its values, marked as the service's, and its
// token never shown.
TEST_F(DaemonStatesTest, StatusAndDiagnoseShowTheServicesOwnSettings) {
    // The daemon alone gets a setup page, sources, an interval and a token; with no server set it
    // waits on its setup page.
    const uint16_t port = test::free_tcp_port();
    env_["QX_SETUP_PAGE"] = std::to_string(port);
    env_["QX_SOURCES"] = "host,ping";
    env_["QX_POLL_INTERVAL"] = "10";
    // "secret-part" is the text that must never appear in any output below.
    env_["QX_TOKEN"] = "tok9.secret-part";
    auto daemon = start_daemon();
    // Waits until the daemon is serving its page, so `status` and `diagnose` find a daemon holding
    // the directory.
    ASSERT_TRUE(daemon->wait_for_stderr("serving the setup page and waiting", 20s)) << daemon->stderr_so_far();
    const std::string pid = std::to_string(daemon->pid());

    // This shell's own settings: the host source, no interval, no token.
    const auto shell = test::loopback_daemon_env(data());
    test::SpawnOptions s = options({"status"});
    s.env = shell;
    auto status = test::run_process(QX_COLLECTOR_EXE, s, 30s);
    // Exit 1 because the data directory is still not enrolled.
    EXPECT_EQ(status.exit_code, 1) << status.err;
    // Each variable is listed under the daemon's pid; the token is shown only as set.
    for (const std::string& line :
         {std::string("Sources       host, ping (the service's: QX_SOURCES in its environment)\n"),
          "Service env   the daemon's own environment (process " + pid + "), which its settings come from\n",
          std::string("  QX_POLL_INTERVAL=10\n"), std::string("  QX_SOURCES=host,ping\n"),
          std::string("  QX_TOKEN (set, not shown)\n")})
        EXPECT_NE(status.out.find(line), std::string::npos) << line << status.out;
    EXPECT_EQ(status.out.find("secret-part"), std::string::npos) << status.out;

    test::SpawnOptions j = options({"status", "--json"});
    j.env = shell;
    auto as_json = test::run_process(QX_COLLECTOR_EXE, j, 30s);
    auto doc = json::parse_strict(as_json.out);
    ASSERT_TRUE(doc) << as_json.out << as_json.err;
    // The JSON gives the daemon's sources, marks them as coming from the service's variable, and
    // names the daemon's pid.
    EXPECT_EQ((*doc)["sources"], json::Value::array({"host", "ping"}));
    EXPECT_EQ((*doc)["sources_from"], "service_variable");
    EXPECT_EQ((*doc)["service_environment"]["pid"], daemon->pid());
    EXPECT_EQ(as_json.out.find("secret-part"), std::string::npos) << as_json.out;

    // The bundle is written into the test's root directory, next to the data directory and config
    // file.
    test::SpawnOptions d = options({"diagnose", "--out", dir_.path().string()});
    d.env = shell;
    auto diagnose = test::run_process(QX_COLLECTOR_EXE, d, 30s);
    ASSERT_EQ(diagnose.exit_code, 0) << diagnose.out << diagnose.err;
    std::string bundle;
    // Takes the file whose name starts with `qx-diagnose-`; if none is written, `bundle` stays
    // empty and every check below fails.
    for (const auto& e : stdfs::directory_iterator(dir_.path()))
        if (e.path().filename().string().starts_with("qx-diagnose-")) bundle = *fs::read_file(e.path());
    for (const std::string& line :
         {"settings: the service's, from the environment of the daemon holding " + data().string() + " (process " +
              pid + ")\n",
          std::string("poll_interval_secs: 10 (pinned locally)\n"),
          std::string("sources: host, ping (QX_SOURCES in the service's environment)\n"),
          std::string("env QX_POLL_INTERVAL: set\n"), std::string("env QX_TOKEN: set\n")})
        EXPECT_NE(bundle.find(line), std::string::npos) << line << bundle;
    // The bundle must not describe the shell's settings, only the service's.
    EXPECT_EQ(bundle.find("THIS SHELL'S"), std::string::npos) << bundle;
    EXPECT_EQ(bundle.find("secret-part"), std::string::npos) << bundle;

    daemon->signal(SIGTERM);
    EXPECT_FALSE(daemon->wait(30s).timed_out);
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// `enrol` says the running daemon picks the new identity up only where a
// daemon holds the data directory; with none, how to start one.
TEST_F(DaemonStatesTest, EnrolSaysWhatPicksTheIdentityUp) {
    // A local enrolment server signed by the shared test PKI.
    test::EnrolPeer peer(test::shared_pki());
    // The TLS library is pointed at a file holding only the test transport root and at an empty
    // certificate directory, so enrolment trusts that root alone.
    test::put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
    stdfs::create_directories(dir_ / "no-certs");
    // An existing data directory that no daemon holds, the case where `enrol` must say how to
    // start one.
    stdfs::create_directories(data());
    test::SpawnOptions o = options({"enrol", "--server", peer.url(), "--token",
                                    "tok1.s." + test::shared_pki().transport_root.fingerprint()});
    o.env["SSL_CERT_FILE"] = (dir_ / "roots.pem").string();
    o.env["SSL_CERT_DIR"] = (dir_ / "no-certs").string();
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 60s);
    // Enrolment must succeed before its closing advice is checked.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("No daemon runs on this data directory: it uses the new identity once it is started; the "
                         "service:\n  sudo systemctl start qx-collector\n"),
              std::string::npos)
        << r.out;
    // With no daemon, the advice for a running daemon must be absent.
    EXPECT_EQ(r.out.find("picks the new identity up"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// collector.toml broken while the daemon runs on the settings it started
// with: `status` names the error, then goes on with what can be read (the
// data directory from its own line, the running daemon, its store), and
// ends with status 2; `diagnose` writes its bundle with the error in it.
TEST_F(DaemonStatesTest, ABrokenConfigurationIsNamedAndReadPast) {
    // Enrolled, so the daemon reaches its started state.
    enrol_fixture();
    // The data directory comes from the file's own line: QX_DATA_DIR is erased so the daemon reads
    // it there.
    test::put_file(toml(), "data_dir = \"" + data().string() + "\"\n");
    env_.erase("QX_DATA_DIR");
    auto daemon = start_daemon();
    // Started before the file is broken, so the daemon runs on the settings it read at start.
    ASSERT_TRUE(daemon->wait_for_stderr("\"Collector started\"", 30s)) << daemon->stderr_so_far();
    const std::string pid = std::to_string(daemon->pid());
    // `= =` makes the file unparseable while its data_dir line is still readable on its own.
    test::put_file(toml(), "data_dir = \"" + data().string() + "\"\npoll_interval_secs = = 5\n");

    // The shell that runs them sets no QX_DATA_DIR: the data directory is the file's line.
    auto shell = test::loopback_daemon_env(data());
    // The shell also lacks QX_DATA_DIR, so `status` must take the data directory from that line of
    // the broken file.
    shell.erase("QX_DATA_DIR");
    test::SpawnOptions s = options({"status"});
    s.env = shell;
    auto status = test::run_process(QX_COLLECTOR_EXE, s, 30s);
    // Exit 2 marks the configuration error, with the rest of the report still printed.
    EXPECT_EQ(status.exit_code, 2) << status.out << status.err;
    for (const std::string& said :
         {std::string("              DOES NOT PARSE: Failed to parse config from " + toml().string()),
          "Data dir      " + data().string() + " (this shell's: data_dir in " + toml().string() + ")\n",
          "Daemon        running (process " + pid + ")", std::string("  state         enrolled\n")})
        EXPECT_NE(status.out.find(said), std::string::npos) << said << "\n" << status.out;
    // The parse error goes to stderr as well, prefixed with the subcommand.
    EXPECT_NE(status.err.find("status: Failed to parse config from " + toml().string()), std::string::npos)
        << status.err;

    test::SpawnOptions j = options({"status", "--json"});
    j.env = shell;
    auto as_json = test::run_process(QX_COLLECTOR_EXE, j, 30s);
    // The JSON form also exits 2 and still reports the running daemon's pid beside the error.
    EXPECT_EQ(as_json.exit_code, 2) << as_json.err;
    auto doc = json::parse_strict(as_json.out);
    ASSERT_TRUE(doc) << as_json.out;
    EXPECT_NE((*doc)["config_error"].get<std::string>().find("Failed to parse config from"), std::string::npos);
    EXPECT_EQ((*doc)["daemon"]["pid"], daemon->pid());

    // A directory of its own, so the only entry read below is the bundle.
    const stdfs::path out = dir_ / "bundles";
    stdfs::create_directories(out);
    test::SpawnOptions d = options({"diagnose", "--out", out.string()});
    d.env = shell;
    auto diagnose = test::run_process(QX_COLLECTOR_EXE, d, 30s);
    ASSERT_EQ(diagnose.exit_code, 0) << diagnose.out << diagnose.err;
    std::string bundle;
    for (const auto& e : stdfs::directory_iterator(out)) bundle = *fs::read_file(e.path());
    // The bundle records the parse error and the data directory read past it.
    EXPECT_NE(bundle.find("config_error: Failed to parse config from " + toml().string()), std::string::npos) << bundle;
    EXPECT_NE(bundle.find("data_dir: " + data().string() + "\n"), std::string::npos) << bundle;

    // Stop the daemon so the temporary directory can be removed after the test.
    daemon->signal(SIGTERM);
    EXPECT_FALSE(daemon->wait(30s).timed_out);
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// A daemon that runs where `status` does not read: on another data
// directory (the service's drop-in moving it, the file read naming
// another), or on the one read, deleted under it. `status` names it and its
// process, and does not take the folder for one never enrolled.
TEST_F(DaemonStatesTest, ADaemonOnAnotherOrADeletedDataDirectoryIsNamed) {
    // The daemon runs with QX_DATA_DIR set to `daemon_dir`, while `status` always reads `data()`.
    struct Case {
        const char* name;
        stdfs::path daemon_dir;  // the daemon's QX_DATA_DIR
        bool delete_it;
        std::vector<std::string> says;  // "{pid}" and "{dir}" filled in
        std::vector<std::string> never_says;
    };
    const Case cases[] = {
        {"another data directory", dir_ / "elsewhere", false,
         {"Elsewhere     a qx-collector daemon (process {pid}) runs on another data directory, {dir}, not the one "
          "read here"},
         {"running (process {pid})"}},
        {"the data directory deleted under it", data(), true,
         {"Daemon        running (process {pid}) on this data directory, which was DELETED under it",
          "  state         GONE with the data directory"},
         {"NOT ENROLLED", "Elsewhere     a qx-collector daemon (process {pid})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directories are removed and `data()` recreated, so `status` finds an existing
        // directory and no state left by the previous case.
        stdfs::remove_all(data());
        stdfs::remove_all(dir_ / "elsewhere");
        stdfs::create_directories(data());
        env_ = test::loopback_daemon_env(c.daemon_dir);
        // A setup page on a free port keeps the unenrolled daemon running, not exiting.
        env_["QX_SETUP_PAGE"] = std::to_string(test::free_tcp_port());
        auto daemon = start_daemon();
        ASSERT_TRUE(daemon->wait_for_stderr("serving the setup page and waiting", 20s)) << daemon->stderr_so_far();
        // Removed only once the daemon is up and holding it, so the daemon runs on a directory
        // that no longer exists.
        if (c.delete_it) stdfs::remove_all(data());
        test::SpawnOptions s = options({"status"});
        // `status` reads `data()`, which in the first case is not the daemon's directory.
        s.env = test::loopback_daemon_env(data());
        auto status = test::run_process(QX_COLLECTOR_EXE, s, 30s);
        auto fill = [&](std::string t) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"{pid}", std::to_string(daemon->pid())},
                                      {"{dir}", c.daemon_dir.string()}})
                for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), value);
            return t;
        };
        for (const auto& said : c.says) EXPECT_NE(status.out.find(fill(said)), std::string::npos) << fill(said) << "\n" << status.out;
        // Here unwanted text is filled in too, since it names the daemon's pid.
        for (const auto& never : c.never_says) EXPECT_EQ(status.out.find(fill(never)), std::string::npos) << fill(never) << "\n" << status.out;
        // Each case stops its daemon before the next one removes and recreates the directories.
        daemon->signal(SIGTERM);
        EXPECT_FALSE(daemon->wait(30s).timed_out);
    }
}

}  // namespace
}  // namespace qx::collector
