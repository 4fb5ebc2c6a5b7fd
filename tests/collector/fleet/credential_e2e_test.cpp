// The credential life cycle over a live stream: the fake fleet server sends
// the commands to the real session and dispatch (renewal, trust anchors and
// the deny list), and to the built daemon (decommission). Every address is
// loopback.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "collector/enrolment/deny_list_store.hpp"
#include "collector/fleet/command_dispatch.hpp"
#include "core/fs.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test::CertOptions;
using test::Credential;
using test::FakeFleetServer;
using test::TestPki;
using Messages = std::vector<pb::CollectorMessage>;
using Answers = std::vector<std::pair<std::string, std::string>>;



using test::mode_of;

// Collects the (command_id, outcome) pair of each command_result in the order received, so a test
// can check which commands were answered and that refused ones were not.
Answers answers(const Messages& got) {
    Answers out;
    for (const auto& g : got)
        if (g.has_command_result()) out.emplace_back(g.command_result().command_id(), g.command_result().outcome());
    return out;
}

// Counts hello messages. The collector sends one per session it opens, so a count of 2 means a
// second session has started.
size_t hellos(const Messages& got) {
    return static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const auto& g) { return g.has_hello(); }));
}

using test::eventually;

// Builds a ServerMessage that carries only a command id. Callers then set the command body, and
// can reuse the message by changing the id, as the renewal and decommission tests do.
pb::ServerMessage command_message(std::string id) {
    pb::ServerMessage m;
    m.mutable_server_command()->set_command_id(std::move(id));
    return m;
}

// Wraps a PEM chain in a renewed_cert command. The chain text is passed on unchanged, so each bad
// chain reaches the dispatch exactly as it was built.
pb::ServerMessage renewed_cert(std::string id, std::string chain) {
    auto m = command_message(std::move(id));
    m.mutable_server_command()->mutable_renewed_cert()->set_cert_pem(std::move(chain));
    return m;
}

// An enrolled collector's files and a session with the real dispatch.
struct LiveFixture : ::testing::Test {
    // Sets up the state of an enrolled collector: the fixture DEK, the data dir and the identity
    // files. It then snapshots the sealed key so expect_identity_untouched can compare bytes
    // later. The options point at this fixture's stop latch and dispatch, so the fixture must
    // outlive every session it starts.
    LiveFixture() {
        auto dek = decode_dek(test::kFixtureDekHex);
        EXPECT_TRUE(dek.ok());
        state->dek = *dek;
        state->data_dir = dir.path();
        state->collector_id = "collector-1";
        test::write_identity_fixture(dir.path());
        sealed_before = test::read_text(dir / "certs/collector.key.enc");
        options.beat.stop = &stop;
        options.beat.period_secs = 5;
        options.dispatch = &dispatch;
    }
    // Runs the session on its own thread so the test can drive the fake server meanwhile. The URL
    // is copied into the lambda, while state, cursors, link and options are reached through this
    // and shared with the fixture.
    std::future<Status> start(const FakeFleetServer& server) {
        return std::async(std::launch::async, [this, url = server.url()] {
            return run_stream_session(*state, url, state->acked_cursor, state->summary_cursor, link, options);
        });
    }
    // Runs the session on the calling thread. It is used where the session should fail while
    // connecting, so it returns without the server having to close it.
    Status run(const FakeFleetServer& server) {
        return run_stream_session(*state, server.url(), state->acked_cursor, state->summary_cursor, link, options);
    }
    // A session that opens; the server then ends it.
    void expect_session_opens(FakeFleetServer& server) {
        auto session = start(server);
        // Waiting for both a counted session and a received message shows the stream is up before
        // the close. An OK status then means a session that opened and ended cleanly.
        ASSERT_TRUE(server.wait_until([&] { return server.sessions() >= 1 && !server.received().empty(); }));
        server.close();
        ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
        Status st = session.get();
        EXPECT_TRUE(st) << st.error().compact();
    }
    // Checks that the chain and the sealed key are byte-for-byte as enrolled. It also checks that
    // certs holds exactly the four enrolment files, so a refused renewal left no staging file
    // behind.
    void expect_identity_untouched() const {
        EXPECT_EQ(test::read_text(dir / "certs/collector.crt"), test::shared_pki().collector_chain_pem());
        EXPECT_EQ(test::read_text(dir / "certs/collector.key.enc"), sealed_before);
        EXPECT_EQ(qx::test::names_in(dir / "certs"),
                  (std::vector<std::string>{"ca.crt", "collector.crt", "collector.key.enc", "transport-root.crt"}));
    }

    test::TempDir dir;
    std::shared_ptr<CollectorState> state = std::make_shared<CollectorState>();
    // Declared after state because members are built in declaration order and the dispatch binds
    // to *state.
    FleetCommandDispatch dispatch{*state};
    Latch stop;
    StreamSessionOptions options;
    LinkStatus link;
    std::string sealed_before;
};

// ---- Renewal ----

TEST_F(LiveFixture, RenewalRefusesEachBadChainThenTakesTheRightOneWithoutANewRenew) {
    const auto& p = test::shared_pki();
    // Builds intermediates that are each wrong in one way: no path length constraint, a path
    // length of 1, and a CA under a root the collector does not trust.
    const Credential no_path_len = test::issue(p.org_root, {.common_name = "No Path Length", .ca = true});
    const Credential path_len_1 = test::issue(p.org_root, {.common_name = "Path Length 1", .ca = true, .path_len = 1});
    const Credential other_root = test::self_signed({.common_name = "Other Root", .ca = true});
    const Credential other_inter =
        test::issue(other_root, {.common_name = "Other Intermediate", .ca = true, .path_len = 0});

    test::LogCapture log;
    FakeFleetServer server(p);
    auto session = start(server);
    // Waits for the first message so the session is up before any command is sent.
    ASSERT_TRUE(server.wait_for([](const Messages& got) { return !got.empty(); }));

    // Two Renew commands: the second key replaces the first.
    auto csr_of = [&](const std::string& id) {
        std::string csr;
        // Rescans all received messages on each poll and keeps the last CSR with that command id,
        // returning once one has arrived.
        EXPECT_TRUE(server.wait_for([&](const Messages& got) {
            for (const auto& g : got)
                if (g.has_renewal_csr() && g.renewal_csr().command_id() == id) csr = g.renewal_csr().csr_pem();
            return !csr.empty();
        }));
        return csr;
    };
    auto renew = command_message("r1");
    renew.mutable_server_command()->mutable_renew();
    server.send(renew);
    // Waiting for r1's CSR before sending r2 fixes the order. r2's key is then the staged one, and
    // r1's CSR becomes the stale "older" case below.
    const std::string older = csr_of("r1");
    renew.mutable_server_command()->set_command_id("r2");
    server.send(renew);
    const std::string csr = csr_of("r2");
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(csr.empty());

    const CertOptions client{.common_name = "collector-test", .usage = CertOptions::Usage::ClientAuth};
    // Signs a leaf for the CSR under the given intermediate and appends that intermediate, giving
    // the same two-part shape as the accepted chain.
    auto under = [&](const Credential& inter, CertOptions o, const std::string& for_csr) {
        return test::issue_for_csr(inter, for_csr, o) + inter.cert_pem;
    };
    struct Case {
        const char* name;
        std::string chain;
    };
    // Each case differs from the accepted chain in one respect: the leaf alone, a CA leaf, no
    // extended key usage, only anyExtendedKeyUsage, an intermediate without a path length or with
    // too large a one, a foreign root, or a leaf for the replaced CSR.
    const std::vector<Case> cases{
        {"one certificate", p.sign_collector_csr(csr)},
        {"leaf CA", under(p.org_intermediate,
                          {.common_name = "c", .ca = true, .usage = CertOptions::Usage::ClientAuth}, csr)},
        {"no EKU", under(p.org_intermediate, {.common_name = "c"}, csr)},
        {"anyExtendedKeyUsage only",
         under(p.org_intermediate, {.common_name = "c", .usage = CertOptions::Usage::AnyOnly}, csr)},
        {"path length missing", under(no_path_len, client, csr)},
        {"path length 1", under(path_len_1, client, csr)},
        {"other root", under(other_inter, client, csr)},
        {"the older CSR", p.sign_collector_csr(older) + p.org_intermediate.cert_pem},
    };
    const std::string rejected = "Rejecting renewal certificate \u2014 keeping the current identity";
    const std::string ignored = "Received renewal cert but no staging key exists \u2014 ignoring";
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.send(renewed_cert(c.name, c.chain));
        ++n;
        // Each refusal must log exactly one rejection, so the count equals the number of cases
        // sent so far. Waiting for it also makes the identity check run after the dispatch handled
        // the chain.
        ASSERT_TRUE(eventually([&] { return log.with_message(rejected).size() == n; }));
        expect_identity_untouched();
    }
    // Had a refusal dropped the staged key, the next chain would have logged the no-staging-key
    // message instead of a rejection.
    EXPECT_TRUE(log.with_message(ignored).empty()) << "every refusal put the staged key back";
    // wait_for(0s) only polls, and a timeout means the session has not ended.
    EXPECT_EQ(session.wait_for(0s), std::future_status::timeout) << "refusals leave the session running";

    const std::string chain = p.sign_collector_csr(csr) + p.org_intermediate.cert_pem;
    server.send(renewed_cert("good", chain));
    // The accepted renewal ends the session by itself, without the server closing it, and with an
    // OK status.
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    Status st = session.get();
    EXPECT_TRUE(st) << st.error().compact();
    EXPECT_EQ(answers(server.received()), (Answers{{"good", "renewed"}})) << "refusals get no answer";

    EXPECT_EQ(test::read_text(dir / "certs/collector.crt"), chain);
    // The new sealed key must be readable and writable by its owner only.
    EXPECT_EQ(mode_of(dir / "certs/collector.key.enc"), 0600u);
    EXPECT_EQ(qx::test::names_in(dir / "certs"),
              (std::vector<std::string>{"ca.crt", "collector.crt", "collector.key.enc", "transport-root.crt"}))
        << "no staging files";
    // The key is unsealed with the same DEK, and TLS configs are built from the chain, the key and
    // the org root. This proves the stored key matches the new leaf.
    auto key = open_sealed_private_key(test::read_text(dir / "certs/collector.key.enc"), state->dek);
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(build_tls_configs(chain, key->view(), p.org_root.cert_pem).ok());

    // The next session presents the new certificate.
    auto next = start(server);
    ASSERT_TRUE(server.wait_for([](const Messages& got) { return hellos(got) >= 2; }));
    const auto presented = server.client_certs();
    ASSERT_EQ(presented.size(), 2u);
    // Only the leaf is compared: it must equal the first fingerprint of the stored chain.
    EXPECT_EQ(pem_cert_fingerprints(presented[1]), std::vector<std::string>{pem_cert_fingerprints(chain)[0]});
    server.close();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(next.get());
}

// ---- Trust anchors and the deny list ----

TEST_F(LiveFixture, ACaBundleRollsTheTransportRootAndItsDenyListCutsOffARevokedChain) {
    const auto& p = test::shared_pki();
    // A new transport root, cross-signed by the current one, with a server
    // chain under it.
    const Credential root2 =
        test::issue(p.transport_root, {.common_name = "Transport Root 2", .ca = true, .key = test::KeyKind::P384});
    const Credential inter2 = test::issue(
        root2, {.common_name = "Server Intermediate 2", .ca = true, .key = test::KeyKind::P384, .path_len = 0});
    const Credential server2 = test::issue(inter2, {.common_name = "localhost",
                                                    .dns_names = {"localhost"},
                                                    .ip_addresses = {"127.0.0.1"},
                                                    .usage = CertOptions::Usage::ServerAuth});
    // Sets up two servers used both before and after the bundle: one serves the root2 chain, the
    // other the chain through the revoked intermediate.
    FakeFleetServer::Options under_root2;
    under_root2.chain_pem = test::pem_bundle({&server2, &inter2});
    under_root2.key_pem = server2.key_pem;
    FakeFleetServer::Options revoked;
    revoked.chain_pem = p.revoked_server_chain_pem();
    revoked.key_pem = p.revoked_server.key_pem;

    // Before: the new root's chain is unknown, the revoked chain still passes.
    {
        FakeFleetServer server(p, under_root2);
        // run is synchronous here because verification fails before any stream opens.
        Status st = run(server);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().compact().find("unable to get local issuer certificate"), std::string::npos)
            << st.error().compact();
    }
    {
        FakeFleetServer server(p, revoked);
        expect_session_opens(server);
    }

    // The bundle over a live session: the trust bundle as it is, the
    // transport root with the new one beside it, the signed deny list.
    const std::string anchors = p.transport_root.cert_pem + root2.cert_pem;
    {
        FakeFleetServer server(p);
        auto session = start(server);
        ASSERT_TRUE(server.wait_for([](const Messages& got) { return !got.empty(); }));
        auto m = command_message("b1");
        auto* bundle = m.mutable_server_command()->mutable_ca_bundle();
        bundle->set_trust_bundle_pem(p.org_root.cert_pem);
        bundle->set_transport_root_pem(anchors);
        bundle->set_root_signed_deny_list(
            p.signed_deny_list({.version = 2, .fingerprints = {p.revoked_intermediate.fingerprint()}}));
        server.send(m);
        // The two files can appear at different moments, so the wait lasts until both the new
        // anchors and the deny list file are on disk.
        ASSERT_TRUE(eventually([&] {
            return test::read_text(dir / "certs/transport-root.crt") == anchors &&
                   stdfs::exists(dir / "certs" / kDenyListFile);
        }));
        // The trust anchors are stored world-readable, unlike the 0600 sealed key.
        EXPECT_EQ(mode_of(dir / "certs/transport-root.crt"), 0644u);
        // ca.crt holds the trust bundle that was sent, here the org root.
        EXPECT_EQ(test::read_text(dir / "certs/ca.crt"), p.org_root.cert_pem);
        server.close();
        ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(session.get());
        EXPECT_TRUE(answers(server.received()).empty()) << "CaBundle is not answered";
    }

    // After: the next sessions trust the new root and refuse the revoked chain.
    {
        FakeFleetServer server(p, under_root2);
        expect_session_opens(server);
    }
    {
        FakeFleetServer server(p, revoked);
        // Now the collector checks the server chain against the deny list, and the error names the
        // revoked fingerprint.
        Status st = run(server);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().compact().find("server chain presents a revoked (deny-listed) intermediate: " +
                                            p.revoked_intermediate.fingerprint()),
                  std::string::npos)
            << st.error().compact();
        // The server records no session, because the chain was refused before a stream opened.
        EXPECT_EQ(server.sessions(), 0u);
    }
}

// ---- Decommission in the daemon ----

TEST(CredentialDaemon, DecommissionTwiceAnswersTwiceWipesOnceAndExitsAboutThreeSecondsLater) {
    // Runs the built collector binary as a child process on a data dir laid out as enrolled, so
    // the wipe and the exit are seen from outside.
    test::TempDir dir;
    const stdfs::path data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(data / "device.id", "0b6f3c1e-7a52-4d8e-9f10-2c3d4e5f6a7b\n");
    test::put_file(dir / "collector.toml", "poll_interval_secs = 1\n");
    // A deny list is saved up front so the test can check that decommission keeps it and its floor
    // file.
    CumulativeDenyList deny;
    deny.version = 1;
    deny.revoked_fingerprints = {test::shared_pki().revoked_intermediate.fingerprint()};
    ASSERT_TRUE(persist_deny_list(data / "certs", deny));

    FakeFleetServer server(test::shared_pki());
    test::SpawnOptions so;
    so.args = {"--config", (dir / "collector.toml").string()};
    so.cwd = dir.path();
    // QX_STREAM_URL points the daemon at this fake server, and QX_LOG=info makes the wipe line
    // appear in stderr and in the log files.
    so.env = test::loopback_daemon_env(data);
    so.env["QX_STREAM_URL"] = server.url();
    so.env["QX_LOG"] = "info";
    test::Subprocess daemon(QX_COLLECTOR_EXE, so);
    // A first hello within 30 s shows the daemon connected; the long wait allows for process
    // start-up.
    ASSERT_TRUE(server.wait_for([](const Messages& got) { return hellos(got) >= 1; }, 30s));

    auto m = command_message("d1");
    m.mutable_server_command()->mutable_decommission();
    // Timing starts just before the first command, so took runs from the decommission request to
    // the process exit.
    const auto sent = std::chrono::steady_clock::now();
    server.send(m);
    m.mutable_server_command()->set_command_id("d2");
    server.send(m);
    // Both commands are answered, in order, even though only one wipe follows.
    ASSERT_TRUE(server.wait_for([](const Messages& got) { return answers(got).size() >= 2; }, 10s));
    EXPECT_EQ(answers(server.received()), (Answers{{"d1", "decommissioning"}, {"d2", "decommissioning"}}));
    // The certificate still exists once both answers have arrived, which shows the answers go out
    // before the wipe.
    EXPECT_TRUE(stdfs::exists(data / "certs/collector.crt")) << "the answers leave before the wipe";

    auto r = daemon.wait(60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The decommission's 3 s, then the wipe and the exit, with room for a
    // loaded machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 30s);

    const std::string wiped = "local certificates and enrolment state wiped; exiting";
    size_t lines = 0;
    // Counts the wipe lines in stderr, resuming the search one character past each match. Exactly
    // one shows the second decommission did not wipe again.
    for (size_t at = r.err.find(wiped); at != std::string::npos; at = r.err.find(wiped, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << r.err;
    // The identity, trust and enrolment files are removed. The device id, DEK, database, deny list
    // and deny-list floor are kept.
    for (auto gone : {"certs/collector.crt", "certs/collector.key.enc", "certs/ca.crt", "certs/transport-root.crt",
                      "enrolled.json"})
        EXPECT_FALSE(stdfs::exists(data / gone)) << gone;
    for (auto kept : {"device.id", "dek.key", "collector.db"}) EXPECT_TRUE(stdfs::exists(data / kept)) << kept;
    EXPECT_TRUE(stdfs::exists(data / "certs" / kDenyListFile));
    EXPECT_TRUE(stdfs::exists(data / "certs" / kDenyListFloorFile));
    // The log files stay, and the last line reached them before the exit.
    std::string logged;
    // Reads every file under logs, so the check does not depend on the log file's name.
    for (const auto& e : stdfs::directory_iterator(data / "logs")) logged += test::read_text(e.path());
    EXPECT_NE(logged.find(wiped), std::string::npos);
}

}  // namespace
}  // namespace qx::collector
