/*
 * Tests how FleetCommandDispatch handles each server command against a CollectorState kept in a
 * temporary directory. Answers go to a Replies recorder instead of a real outbound queue. The
 * fixture builds a fresh dispatcher for every run, while the state, handlers and recorded answers
 * carry across runs within a test. The fixture's destructor clears the ping-targets override
 * because the ladder tests read it outside any state. The last two tests drive the dispatcher
 * through a real stream session against the fake fleet server, covering decommission and
 * certificate renewal end to end.
 */
#include "collector/fleet/command_dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/keys/certs.hpp"
#include "source/dish/dish_address.hpp"
#include "source/network/ping_targets.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// Pins the wall clock so every lease in the cases below can be written as an exact offset from ms.
struct FixedWall final : WallClock {
    int64_t ms = 1'700'000'000'000;
    int64_t now_ms() const override { return ms; }
};

// Records every answer; `open` false plays a closed outbound queue.
struct Replies {
    std::vector<pb::CollectorMessage> got;
    bool open = true;
    // The returned SendFn captures this, so the Replies object must outlive every dispatch that
    // uses it; returning false is how a refused send is reported.
    SendFn fn() {
        return [this](pb::CollectorMessage m) {
            if (!open) return false;
            got.push_back(std::move(m));
            return true;
        };
    }
};

// Sets only the id; each caller then fills in one command kind before dispatching.
pb::ServerCommand command(std::string id) {
    pb::ServerCommand c;
    c.set_command_id(std::move(id));
    return c;
}

struct DispatchFixture : ::testing::Test {
    DispatchFixture() {
        state.data_dir = dir.path();
        handlers.wall = &wall;
    }
    // Clears the override so ping targets applied in one test cannot reach the next.
    ~DispatchFixture() override { set_ping_targets_override(""); }
    // Building the dispatcher per call means nothing held inside it survives between runs; only
    // state, handlers and replies persist.
    CommandDispatch::After run(const pb::ServerCommand& c) {
        FleetCommandDispatch d(state, handlers);
        return d.dispatch(c, replies.fn());
    }
    std::string outcome(size_t i = 0) const {
        return i < replies.got.size() ? replies.got[i].command_result().outcome() : "<none>";
    }

    test::TempDir dir;
    CollectorState state;
    FixedWall wall;
    CommandHandlers handlers;
    Replies replies;
};

TEST_F(DispatchFixture, LiveModeRaisesTheLeaseAndWakesOnlyWhenNoneRan) {
    struct Case {
        const char* name;
        int64_t until_before;  // relative to now
        uint32_t lease_secs;
        int64_t until_after;  // relative to now
        bool woken;
    };
    // A running lease only grows to now plus lease_secs, never shrinks: 90'000 left with a 60 s
    // lease stays 90'000. A lease ending exactly at now still counts as running, so it is not
    // woken. An ended lease with 0 s ends at now and still wakes.
    const std::vector<Case> cases{
        {"no lease, zero seconds", -1, 0, 0, true},
        {"no lease, a minute", -5000, 60, 60'000, true},
        {"running lease, longer", 10'000, 60, 60'000, false},
        {"running lease, shorter", 90'000, 60, 90'000, false},
        {"running lease, zero seconds", 10'000, 0, 10'000, false},
        {"lease ending now is still running", 0, 5, 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All offsets are relative to the fixed wall time; -1 and -5000 mean the lease has already
        // ended.
        state.live_until_ms.store(wall.ms + c.until_before);
        // A fresh Wakeup per case keeps one case's signal from satisfying the next.
        Wakeup w;
        state.live_wakeup.attach(&w);
        auto cmd = command("live");
        cmd.mutable_live_mode()->set_lease_secs(c.lease_secs);
        EXPECT_EQ(run(cmd), CommandDispatch::After::Continue);
        // Detached before checking, so the wait below only sees what the dispatch posted.
        state.live_wakeup.detach(&w);
        EXPECT_EQ(state.live_until_ms.load(), wall.ms + c.until_after);
        // A deadline at the steady clock's epoch is already past, so this reports at once whether
        // a wake-up was posted, without blocking.
        EXPECT_EQ(w.wait_until({}, SteadyClock::time_point{}), c.woken);
        EXPECT_FALSE(state.live_wakeup.try_take()) << "a wake-up never leaves a permit";
        EXPECT_TRUE(replies.got.empty()) << "LiveMode is never answered";
    }
}

TEST_F(DispatchFixture, SetPingTargetsWritesTheTrimmedTextOrRemovesTheFile) {
    const auto file = dir / "ping-targets.txt";
    struct Case {
        const char* spec;
        const char* outcome;
        std::optional<std::string> file;
    };
    // Cases run in order in one directory. Surrounding whitespace is trimmed before writing. An
    // all-blank spec removes the file that the case before wrote, yet still answers "applied". An
    // empty spec with no file present answers "applied (not persisted)".
    const std::vector<Case> cases{
        {"  only: 10.0.0.1, 10.0.0.2 \n", "applied", "only: 10.0.0.1, 10.0.0.2"},
        {"10.0.0.9", "applied", "10.0.0.9"},
        {"   ", "applied", std::nullopt},
        {"", "applied (not persisted)", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].spec);
        auto cmd = command("p" + std::to_string(i));
        cmd.mutable_set_ping_targets()->set_spec(cases[i].spec);
        run(cmd);
        // Answers accumulate across cases: each run adds exactly one, carrying the command's own
        // id.
        ASSERT_EQ(replies.got.size(), i + 1);
        EXPECT_EQ(replies.got[i].command_result().command_id(), "p" + std::to_string(i));
        EXPECT_EQ(outcome(i), cases[i].outcome);
        if (cases[i].file) {
            auto text = fs::read_file(file);
            ASSERT_TRUE(text.ok());
            EXPECT_EQ(*text, *cases[i].file);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
}

// The fleet's ping targets are put in place whole, by a rename: a file
// there before is replaced, not written in place (a reader holding it sees
// its old text, the name the new one), and a link at the name is replaced
// by the file, never written through.
TEST_F(DispatchFixture, SetPingTargetsReplacesTheFileWhole) {
    const auto file = dir / "ping-targets.txt";
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& c : {Case{"a file", false}, Case{"a link to another file", true}}) {
        SCOPED_TRACE(c.name);
        const auto other = dir / "elsewhere";
        // Clears what the previous iteration left, since create_symlink needs the name free.
        std::filesystem::remove(file);
        test::put_file(c.link ? other : file, "10.0.0.1");
        if (c.link) std::filesystem::create_symlink(other, file);
        // Held open before the replace, so it keeps pointing at the old file afterwards.
        const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        EXPECT_TRUE(apply_ping_targets(dir.path(), " only: 10.0.0.2 "));
        EXPECT_FALSE(std::filesystem::is_symlink(file));
        EXPECT_EQ(test::read_text(file), "only: 10.0.0.2");
        char buf[16] = {};
        EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 8);
        EXPECT_EQ(std::string(buf, 8), "10.0.0.1");
        ::close(held);
        // The link's target keeps its text, showing the write did not go through the link.
        if (c.link) EXPECT_EQ(test::read_text(other), "10.0.0.1");
    }
}

// An "only:" spec leaves just its listed address in the next ladder, in place of the default built
// from the given address.
TEST_F(DispatchFixture, SetPingTargetsReachesTheNextLadder) {
    auto cmd = command("p");
    cmd.mutable_set_ping_targets()->set_spec("only: 127.0.0.9");
    run(cmd);
    auto targets = ladder_ping_targets({}, "127.0.0.1");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].address, "127.0.0.9");
}

// A directory at the file's name makes persisting fail. The answer says so, but the in-memory
// override still takes effect.
TEST_F(DispatchFixture, SetPingTargetsThatCannotWriteKeepsTheOverride) {
    std::filesystem::create_directory(dir / "ping-targets.txt");
    auto cmd = command("p");
    cmd.mutable_set_ping_targets()->set_spec("only: 127.0.0.7");
    run(cmd);
    EXPECT_EQ(outcome(), "applied (not persisted)");
    auto targets = ladder_ping_targets({}, "127.0.0.1");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].address, "127.0.0.7");
}

TEST_F(DispatchFixture, SpeedTestAndRebootAnswerWithTheirOutcome) {
    std::string rebooted_at;
    // Stub handlers stand in for the real speed test and reboot, and their returned strings become
    // the outcomes verbatim.
    handlers.speed_test = [] { return std::string("down 100.0 Mbps, up 10.0 Mbps"); };
    handlers.reboot = [&](std::string_view address) {
        rebooted_at = address;
        return std::string("reboot accepted");
    };
    state.config.starlink_addr = "127.0.0.1:1";
    auto st = command("s");
    st.mutable_speed_test();
    run(st);
    auto rb = command("r");
    rb.mutable_reboot();
    run(rb);
    EXPECT_EQ(outcome(0), "down 100.0 Mbps, up 10.0 Mbps");
    EXPECT_EQ(outcome(1), "reboot accepted");
    // The reboot handler receives the configured dish address after resolve_dish_address, not the
    // raw config text.
    EXPECT_EQ(rebooted_at, resolve_dish_address(state.config.starlink_addr));
}

TEST_F(DispatchFixture, LocalStatusAppliesTheOnboardSettingAndAnswersItsOutcome) {
    auto on = command("l1");
    on.mutable_local_status()->set_enabled(true);
    on.mutable_local_status()->set_bind("127.0.0.1:0");
    on.mutable_local_status()->set_site_name("Camp");
    run(on);
    EXPECT_EQ(outcome(0), "applied");
    // Enabling the local status page persists its setting as local_status.json in the data
    // directory.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "local_status.json"));
    auto off = command("l2");
    off.mutable_local_status()->set_enabled(false);
    run(off);
    // Disabling answers with its own outcome text, distinct from the plain "applied".
    EXPECT_EQ(outcome(1), "applied \u2014 page off");
    ASSERT_EQ(replies.got.size(), 2u);
    EXPECT_EQ(replies.got[1].command_result().command_id(), "l2");
}

// A refused answer does not stop the command: the dispatch still returns Continue and the file is
// still written.
TEST_F(DispatchFixture, AClosedQueueDropsTheAnswerAndTheDispatchGoesOn) {
    replies.open = false;
    auto cmd = command("p");
    cmd.mutable_set_ping_targets()->set_spec("10.0.0.1");
    EXPECT_EQ(run(cmd), CommandDispatch::After::Continue);
    EXPECT_TRUE(std::filesystem::exists(dir / "ping-targets.txt"));
}

TEST_F(DispatchFixture, SetLocationRestartsTheReaderOnlyWhenItsSourceChanges) {
    // A short retry delay keeps the reader retrying quickly against the closed port.
    handlers.gps.retry_delay = 50ms;
    const LocationSource tcp = location::NmeaTcp{"127.0.0.1", 1};  // a closed port: the reader retries
    state.location.lock()->configured = tcp;
    const auto slot = state.location.lock()->fix_slot;
    // The reader is started directly, so its stop_flag identity shows afterwards whether the
    // dispatch replaced it.
    replace_gps_reader(state.gps_reader, tcp, slot, handlers.gps);
    const auto flag = state.gps_reader.lock()->value().stop_flag;
    // A planted fix lets the test see whether the slot was reset.
    slot->fix = ExternalFix{};

    auto same = command("l1");
    same.mutable_set_location()->set_config_json(write_location_source(tcp));
    run(same);
    EXPECT_EQ(outcome(0), "applied");
    ASSERT_TRUE(state.gps_reader.lock()->has_value());
    EXPECT_EQ(state.gps_reader.lock()->value().stop_flag, flag) << "same source: reader untouched";
    EXPECT_TRUE(slot->fix.has_value()) << "same source: slot untouched";

    auto dish = command("l2");
    dish.mutable_set_location()->set_config_json(write_location_source(location::Dish{}));
    run(dish);
    EXPECT_EQ(outcome(1), "applied");
    // Switching to the dish source leaves no reader and clears the fix slot.
    EXPECT_FALSE(state.gps_reader.lock()->has_value());
    EXPECT_FALSE(slot->fix.has_value());
    EXPECT_TRUE(flag->load()) << "the old reader was told to stop";
}

TEST_F(DispatchFixture, DecommissionTwiceAnswersTwiceAndWipesOnce) {
    // The wipe below removes only identity and enrollment files, and the rest must survive.
    for (auto name : {"certs/collector.crt", "certs/collector.key.enc", "certs/ca.crt", "certs/transport-root.crt",
                      "enrolled.json", "local_status.json", "device.id", "dek.key", "collector.db",
                      "certs/deny-list.json", "logs/collector.log"})
        test::put_file(dir / name, "x");
    std::promise<int> exited;
    std::atomic<int> exits{0};
    // The delay lets the test observe the files still in place after both answers were sent.
    handlers.decommission.delay = 300ms;
    handlers.decommission.exit = [&](int code) {
        // Only the first exit sets the promise, since a second set_value would throw; exits still
        // counts every call.
        if (exits.fetch_add(1) == 0) exited.set_value(code);
    };
    int tasks = 0;
    // Wraps the real start_decommission so the test can count how many wipes were started.
    handlers.start_decommission = [&](std::filesystem::path data_dir, DecommissionOptions options) {
        ++tasks;
        start_decommission(std::move(data_dir), std::move(options));
    };
    const auto started = std::chrono::steady_clock::now();
    auto cmd = command("d");
    cmd.mutable_decommission();
    run(cmd);
    run(cmd);
    ASSERT_EQ(replies.got.size(), 2u);
    EXPECT_EQ(tasks, 1) << "the second command started a second wipe";
    EXPECT_EQ(outcome(0), "decommissioning");
    EXPECT_EQ(outcome(1), "decommissioning");
    EXPECT_TRUE(std::filesystem::exists(dir / "certs/collector.crt")) << "the answer leaves before the wipe";
    auto f = exited.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // Exit comes no sooner than the configured delay after the first command.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(exits.load(), 1);
    for (auto gone : {"certs/collector.crt", "certs/collector.key.enc", "certs/ca.crt", "certs/transport-root.crt",
                      "enrolled.json", "local_status.json"})
        EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
    // Device id, data key, database, deny list and logs are kept through the wipe.
    for (auto kept : {"device.id", "dek.key", "collector.db", "certs/deny-list.json", "logs/collector.log"})
        EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
}

// Through a real session: the fake fleet server sends the commands and
// reads the answers.
TEST(DispatchOverTheStream, CommandsFromTheFleetServerAreAnswered) {
    const test::TestPki& pki = test::fixture_pki();
    test::TempDir dir;
    auto state = test::enrolled_state(dir.path());
    // Stops here if building the enrolled state already reported a failure.
    ASSERT_FALSE(::testing::Test::HasFailure());

    CommandHandlers handlers;
    std::promise<void> exited;
    handlers.decommission.delay = 200ms;
    // The exit hook only signals, so the process and the session keep running after the wipe.
    handlers.decommission.exit = [&](int) { exited.set_value(); };
    // The session hands each server command to this dispatcher through options.dispatch.
    FleetCommandDispatch dispatch(*state, handlers);
    Latch stop;
    StreamSessionOptions options;
    options.beat.stop = &stop;
    options.beat.period_secs = 5;
    options.dispatch = &dispatch;
    LinkStatus link;
    test::FakeFleetServer server(pki);
    // The session runs on another thread and captures locals by reference; the waits before this
    // test ends keep them alive until it finishes.
    auto session = std::async(std::launch::async, [&] {
        return run_stream_session(*state, server.url(), state->acked_cursor, state->summary_cursor, link, options);
    });
    // Commands are sent only after the collector's first message shows the session is up.
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    pb::ServerMessage m;
    *m.mutable_server_command() = command("t1");
    m.mutable_server_command()->mutable_set_ping_targets()->set_spec(" 127.0.0.5 ");
    server.send(m);
    *m.mutable_server_command() = command("d1");
    m.mutable_server_command()->mutable_decommission();
    server.send(m);
    // Resends the same decommission command under a new id to check a repeat is also answered.
    m.mutable_server_command()->set_command_id("d2");
    server.send(m);
    auto results = [](const std::vector<pb::CollectorMessage>& got) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& g : got)
            if (g.has_command_result()) out.emplace_back(g.command_result().command_id(), g.command_result().outcome());
        return out;
    };
    ASSERT_TRUE(server.wait_for([&](const auto& got) { return results(got).size() >= 3; }));
    using P = std::pair<std::string, std::string>;
    // Answers arrive in the order the commands were sent, and both decommissions are answered.
    EXPECT_EQ(results(server.received()),
              (std::vector<P>{{"t1", "applied"}, {"d1", "decommissioning"}, {"d2", "decommissioning"}}));
    ASSERT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.crt"));
    // Raising stop and closing the server ends the session, which the wait below confirms.
    stop.raise();
    server.close();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    // This test has no fixture, so it clears the override itself.
    set_ping_targets_override("");
}

TEST(DispatchOverTheStream, RenewalEndsTheSessionAndTheNextPresentsTheNewCertificate) {
    const test::TestPki& pki = test::fixture_pki();
    test::TempDir dir;
    auto state = test::enrolled_state(dir.path());
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Uses the default handlers; only renewal commands are sent here.
    FleetCommandDispatch dispatch(*state);
    Latch stop;
    StreamSessionOptions options;
    options.beat.stop = &stop;
    options.beat.period_secs = 5;
    options.dispatch = &dispatch;
    LinkStatus link;
    test::FakeFleetServer server(pki);
    // A factory, so the second session starts with the same state, options and server.
    auto start = [&] {
        return std::async(std::launch::async, [&] {
            return run_stream_session(*state, server.url(), state->acked_cursor, state->summary_cursor, link,
                                      options);
        });
    };
    auto session = start();
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    pb::ServerMessage m;
    *m.mutable_server_command() = command("r1");
    m.mutable_server_command()->mutable_renew();
    server.send(m);
    std::string csr;
    // Renewal first makes the collector send a CSR tagged with the renew command's id.
    ASSERT_TRUE(server.wait_for([&](const auto& got) {
        for (const auto& g : got)
            if (g.has_renewal_csr()) {
                EXPECT_EQ(g.renewal_csr().command_id(), "r1");
                csr = g.renewal_csr().csr_pem();
                return true;
            }
        return false;
    }));
    // A wrong chain first: no answer, the session goes on.
    *m.mutable_server_command() = command("c0");
    // The leaf alone, without the org intermediate, is the chain refused below.
    m.mutable_server_command()->mutable_renewed_cert()->set_cert_pem(pki.sign_collector_csr(csr));
    server.send(m);
    const std::string chain = pki.sign_collector_csr(csr) + pki.org_intermediate.cert_pem;
    *m.mutable_server_command() = command("c1");
    m.mutable_server_command()->mutable_renewed_cert()->set_cert_pem(chain);
    server.send(m);
    // Accepting the renewed certificate ends the session by itself, and it reports true.
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(session.get());
    // The refused chain got no answer; the accepted one's "renewed" reached
    // the server before the session ended.
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& g : server.received())
        if (g.has_command_result()) answers.emplace_back(g.command_result().command_id(), g.command_result().outcome());
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{{"c1", "renewed"}}));

    auto next = start();
    // A second hello shows the next session has connected.
    ASSERT_TRUE(server.wait_for([](const auto& got) {
        return std::count_if(got.begin(), got.end(), [](const auto& g) { return g.has_hello(); }) >= 2;
    }));
    const auto presented = server.client_certs();
    ASSERT_EQ(presented.size(), 2u);
    // The certificate presented on reconnect is exactly one certificate: the new leaf, the first
    // one in the accepted chain.
    EXPECT_EQ(pem_cert_fingerprints(presented[1]), std::vector<std::string>{pem_cert_fingerprints(chain)[0]});
    stop.raise();
    server.close();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace qx::collector
