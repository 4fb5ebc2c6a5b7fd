// The fleet stream inside the built daemon, against the fake fleet server on
// a loopback port. Every other address is loopback or a closed local port.
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/fleet/fleet_codec.hpp"
#include "core/json.hpp"
#include "core/store/summary_store.hpp"
#include "source/host/host.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Messages = std::vector<pb::CollectorMessage>;

std::optional<StatusSnapshot> wait_status(const stdfs::path& data, const std::function<bool(const StatusSnapshot&)>& ok,
                                          std::chrono::milliseconds timeout) {
    std::optional<StatusSnapshot> s;
    if (test::eventually([&] { return (s = read_status_snapshot(data)) && ok(*s); }, timeout)) return s;
    return std::nullopt;
}

TEST(FleetDaemon, StreamsBeatsTakesAcksReconnectsAndSaysGoodbye) {
    test::TempDir dir;
    const stdfs::path data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(dir / "collector.toml", "poll_interval_secs = 1\n");
    // Rows of the last half hour, and rows past the raw retention that the
    // fleet has never acknowledged.
    const int64_t now = system_wall_clock().now_ms();
    {
        auto store = open_encrypted_store(data / "collector.db", test::kFixtureDekHex);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        RawInsert insert(host_schema());
        for (int64_t k = 1; k <= 30; ++k)
            ASSERT_TRUE(insert.run(*store, "c-test", test::plain_row(host_schema(), now - k * 60'000)).ok());
        for (int64_t k = 0; k < 5; ++k)
            ASSERT_TRUE(insert.run(*store, "c-test", test::plain_row(host_schema(), now - 10 * 86'400'000LL + k)).ok());
    }

    test::FakeFleetServer::Options o;
    o.auto_ack = false;
    // The server speaks the instant the stream opens.
    pb::ServerMessage early;
    early.mutable_batch_ack()->set_accepted_cursor(1);
    o.on_open = {early};
    auto server = std::make_unique<test::FakeFleetServer>(test::fixture_pki(), o);
    const uint16_t port = server->port();

    test::SpawnOptions so;
    so.args = {"--config", (dir / "collector.toml").string()};
    so.cwd = dir.path();
    so.env = test::loopback_daemon_env(data);
    so.env["QX_STREAM_URL"] = server->url();
    so.env["QX_SUMMARY_INTERVAL"] = "5";
    so.env["QX_LOG"] = "info";
    test::Subprocess daemon(QX_COLLECTOR_EXE, so);

    // Hello first, then each tick a Heartbeat followed by a SummaryBeat; the
    // unacknowledged buckets ship again. Two ticks take 10 s; the wait
    // allows for a slow start-up of the daemon.
    ASSERT_TRUE(server->wait_for(
        [](const Messages& got) { return test::count_of(got, pb::CollectorMessage::kSummaryBeat) >= 2; }, 60s))
        << "waited for two SummaryBeats; received " << server->received().size() << " messages: "
        << test::count_of(server->received(), pb::CollectorMessage::kHello) << " Hello, "
        << test::count_of(server->received(), pb::CollectorMessage::kHeartbeat) << " Heartbeats, "
        << test::count_of(server->received(), pb::CollectorMessage::kSummaryBeat) << " SummaryBeats";
    auto got = server->received();
    ASSERT_TRUE(got.front().has_hello());
    EXPECT_EQ(got.front().hello().collector_id(), "c-test");
    std::vector<const pb::SummaryBeat*> beats;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!got[i].has_summary_beat()) continue;
        beats.push_back(&got[i].summary_beat());
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(got[i - 1].has_heartbeat()) << "a SummaryBeat follows its tick's Heartbeat";
    }
    ASSERT_GE(beats.size(), 2u);
    ASSERT_GT(beats[0]->buckets_size(), 0);
    EXPECT_EQ(beats[1]->buckets(0).bucket_start(), beats[0]->buckets(0).bucket_start());
    const int64_t cursor = beats[0]->cursor();

    // An acknowledgement reaches status.json at its next write (every 10 s);
    // the waits below allow for a slow machine.
    server->set_auto_ack(true);
    ASSERT_TRUE(wait_status(data, [&](const StatusSnapshot& s) { return s.summary_cursor >= cursor && s.connected; },
                            40s))
        << "no SummaryAck in status.json";

    // The acknowledged rows past the retention go at the next pass (the
    // store is checked after the run).

    // The server goes away; a new one on the same port gets a new session.
    server.reset();
    o.on_open.clear();
    o.port = port;
    o.auto_ack = true;
    ASSERT_TRUE(wait_status(data, [](const StatusSnapshot& s) { return !s.connected && s.reconnects >= 1; }, 40s));
    server = std::make_unique<test::FakeFleetServer>(test::fixture_pki(), o);
    ASSERT_TRUE(server->wait_for([](const Messages& m) { return !m.empty() && m.front().has_hello(); }, 30s));
    EXPECT_TRUE(wait_status(data, [](const StatusSnapshot& s) { return s.connected && s.reconnects == 1; }, 40s));
    // The new session's sender is running: its first tick has begun.
    ASSERT_TRUE(server->wait_for(
        [](const Messages& m) { return test::count_of(m, pb::CollectorMessage::kHeartbeat) >= 1; }, 60s))
        << "waited for the new session's first Heartbeat; received " << server->received().size() << " messages";

    // SIGTERM: one Goodbye reaches the server before the process ends.
    daemon.signal(SIGTERM);
    auto r = daemon.wait(10s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    // The Goodbye left before the exit; on a busy machine the server may
    // still be reading it when the process is gone.
    server->wait_for(
        [](const Messages& m) { return test::count_of(m, pb::CollectorMessage::kGoodbye) >= 1; }, 30s);
    EXPECT_EQ(test::count_of(server->received(), pb::CollectorMessage::kGoodbye), 1u)
        << "waited for the Goodbye after the exit; the daemon's console:\n" << r.err;

    // The console stays JSON: gRPC writes nothing of its own there.
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(json::parse_strict(line).ok()) << line;
}

// An enrolled collector in dir/data, sampling every second, that streams to
// `server`: the daemon's options.
test::SpawnOptions streaming_daemon(const test::TempDir& dir, const test::FakeFleetServer& server) {
    const stdfs::path data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(dir / "collector.toml", "poll_interval_secs = 1\n");
    test::SpawnOptions so;
    so.args = {"--config", (dir / "collector.toml").string()};
    so.cwd = dir.path();
    so.env = test::loopback_daemon_env(data);
    so.env["QX_STREAM_URL"] = server.url();
    return so;
}

// An identity written beside the running daemon (`enrol --force`): the
// daemon notices it within a turn of its status writer, stops as at a stop
// signal, saying why, and started again (as the service manager does) it
// greets the fleet as the new collector.
TEST(FleetDaemon, ANewIdentityWrittenBesideItRestartsItAsTheNewCollector) {
    test::TempDir dir;
    test::FakeFleetServer server(test::fixture_pki(), {});
    const test::SpawnOptions so = streaming_daemon(dir, server);
    const stdfs::path data = dir / "data";
    auto hellos_of = [&](const std::string& id) {
        size_t n = 0;
        for (const auto& m : server.received())
            if (m.has_hello() && m.hello().collector_id() == id) ++n;
        return n;
    };
    {
        test::Subprocess daemon(QX_COLLECTOR_EXE, so);
        ASSERT_TRUE(server.wait_until([&] { return hellos_of("c-test") == 1; }, 60s));
        // As an enrolment installs it: the files, then the record renamed into place.
        test::write_identity_fixture(data);
        test::put_file(data / "enrolled.json.new", R"({"collector_id":"c-new","poll_interval":0})");
        stdfs::rename(data / "enrolled.json.new", data / "enrolled.json");
        // A status writer's turn (10 s), then the stop's 800 ms.
        auto r = daemon.wait(40s);
        ASSERT_FALSE(r.timed_out) << "the daemon ran on with its old identity";
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.err.find("A new identity was written to the data directory (qx-collector enrol) - restarting "
                             "into service"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("c-new"), std::string::npos) << r.err;
    }
    test::Subprocess again(QX_COLLECTOR_EXE, so);
    EXPECT_TRUE(server.wait_until([&] { return hellos_of("c-new") == 1; }, 60s))
        << "no Hello from the new collector";
    again.signal(SIGTERM);
    EXPECT_FALSE(again.wait(10s).timed_out);
}

// The host rows in the store at `db`, read as `status` reads it, from the
// file and what of its write-ahead log is beside it; -1 when it cannot be read.
int64_t host_rows(const stdfs::path& db) {
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
    if (!store) return -1;
    auto count = store->prepare("SELECT count(*) FROM host_metrics");
    if (!count) return -1;
    auto row = count->step();
    if (!row || !*row) return -1;
    return count->column_int(0);
}

// A stop leaves the store whole in its file: a copy of collector.db alone
// holds every row the daemon had stored (its write-ahead log empty or
// gone), and status.json says the stream has ended.
TEST(FleetDaemon, AStopLeavesAWholeStoreAndTheStreamEnded) {
    test::TempDir dir;
    const stdfs::path data = dir / "data";
    test::FakeFleetServer server(test::fixture_pki());
    test::Subprocess daemon(QX_COLLECTOR_EXE, streaming_daemon(dir, server));

    ASSERT_TRUE(wait_status(data, [](const StatusSnapshot& s) { return s.connected; }, 40s)) << "never connected";
    // Rows the daemon stored, one a second.
    int64_t stored = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while ((stored = host_rows(data / "collector.db")) < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(stored, 3) << "the daemon stored no rows";

    daemon.signal(SIGTERM);
    auto r = daemon.wait(10s);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::error_code ec;
    const auto wal = stdfs::file_size(data / "collector.db-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << "a write-ahead log of " << wal << " bytes is left beside the store";
    stdfs::create_directories(dir / "copy");
    stdfs::copy_file(data / "collector.db", dir / "copy" / "collector.db");
    EXPECT_GE(host_rows(dir / "copy" / "collector.db"), stored) << "the store's file alone lacks rows";

    auto snapshot = read_status_snapshot(data);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->connected);
}

// The names of process `pid`'s threads, with how many carry each.
std::map<std::string, int> thread_names(pid_t pid) {
    std::map<std::string, int> names;
    const stdfs::path tasks = stdfs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) ++names[name];
    }
    return names;
}

// The daemon's threads by name, with how many carry each, once a Heartbeat
// has come over its stream: the stream is open and has been written to, so
// its channel, and with it gRPC's engine, exists. The daemon is then stopped
// and must end cleanly. `seen` gets the names as one line, for messages.
std::map<std::string, int> threads_with_an_open_stream(std::string& seen) {
    test::TempDir dir;
    test::FakeFleetServer server(test::fixture_pki());
    test::SpawnOptions so = streaming_daemon(dir, server);
    so.env["QX_SUMMARY_INTERVAL"] = "5";
    test::Subprocess daemon(QX_COLLECTOR_EXE, so);

    std::map<std::string, int> names;
    EXPECT_TRUE(server.wait_for(
        [](const Messages& got) { return test::count_of(got, pb::CollectorMessage::kHeartbeat) >= 1; }, 30s))
        << "waited 30 s for a Heartbeat over the stream";
    names = thread_names(daemon.pid());
    for (const auto& [name, n] : names) seen += name + " x" + std::to_string(n) + "; ";

    daemon.signal(SIGTERM);
    auto r = daemon.wait(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return names;
}

TEST(FleetDaemon, AnOpenStreamRunsNoPollingThreadPool) {
    std::string seen;
    const auto names = threads_with_an_open_stream(seen);
    // gRPC's callback API polls from a pool of its own (half the cores, at
    // least two), each thread waking every second or so at idle.
    EXPECT_EQ(names.count("nexting_thread"), 0u) << "threads: " << seen;
}

TEST(FleetDaemon, AnOpenStreamKeepsNoThreadPerCore) {
    std::string seen;
    auto names = threads_with_an_open_stream(seen);
    // gRPC's own engine keeps one thread per core of the machine (two at
    // least) and a timer thread that wakes every second; the process's own
    // engine keeps one thread, and only once it has a task.
    EXPECT_EQ(names.count("event_engine"), 0u) << "threads: " << seen;
    EXPECT_EQ(names.count("timer_manager"), 0u) << "threads: " << seen;
    EXPECT_LE(names["qx-grpc-engine"], 1) << "threads: " << seen;
}

}  // namespace
}  // namespace qx::collector
