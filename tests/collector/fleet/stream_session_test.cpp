#include "collector/fleet/stream_session.hpp"

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/fleet/reconnect.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/enrolment/deny_list_store.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/store/summary_store.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "source/dish/starlink_schema.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::FakeFleetServer;
using test::TestPki;


constexpr std::string_view kDekHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct SessionFixture : ::testing::Test {
    SessionFixture() {
        auto dek = decode_dek(kDekHex);
        EXPECT_TRUE(dek.ok());
        state->dek = *dek;
        state->data_dir = dir.path();
        state->collector_id = "collector-1";
        write_identity();
        options.beat.stop = &stop;
        options.beat.period_secs = 5;
    }
    void write_identity() {
        std::filesystem::remove_all(dir / "certs");
        auto sealed = seal_private_key(test::shared_pki().collector.key_pem, state->dek);
        EXPECT_TRUE(sealed.ok());
        test::put_file(dir / "certs/collector.crt", test::shared_pki().collector_chain_pem());
        test::put_file(dir / "certs/collector.key.enc", *sealed);
        test::put_file(dir / "certs/transport-root.crt", test::shared_pki().transport_root.cert_pem);
    }
    void deny(std::vector<std::string> fingerprints) {
        CumulativeDenyList list;
        list.version = 1;
        std::sort(fingerprints.begin(), fingerprints.end());
        list.revoked_fingerprints = std::move(fingerprints);
        ASSERT_TRUE(persist_deny_list(dir / "certs", list));
    }
    Status run(const std::string& url) {
        return run_stream_session(*state, url, state->acked_cursor, state->summary_cursor, link, options);
    }
    // Runs a session in the background; the server ends it.
    std::future<Status> start(const std::string& url) {
        return std::async(std::launch::async, [this, url] { return run(url); });
    }

    test::TempDir dir;
    std::shared_ptr<CollectorState> state = std::make_shared<CollectorState>();
    LinkStatus link;
    Latch stop;
    StreamSessionOptions options;
};

FakeFleetServer::Options presenting(std::string chain, std::string key) {
    FakeFleetServer::Options o;
    o.chain_pem = std::move(chain);
    o.key_pem = std::move(key);
    return o;
}

// ---- The handshake matrix ----

TEST_F(SessionFixture, HandshakeMatrix) {
    const auto& p = test::shared_pki();
    struct Case {
        const char* name;
        std::string chain, key;
        std::vector<std::string> denied;
        std::string pinned;      // transport-root.crt; the transport root when empty
        std::string want_error;  // empty: accepted
    };
    const std::string revoked_fp = p.revoked_intermediate.fingerprint();
    std::vector<Case> cases = {
        {"good chain", p.server_chain_pem(), p.server.key_pem, {}, "", ""},
        {"revoked intermediate", p.revoked_server_chain_pem(), p.revoked_server.key_pem, {revoked_fp}, "",
         "server chain presents a revoked (deny-listed) intermediate: " + revoked_fp},
        {"revoked intermediate, empty deny list", p.revoked_server_chain_pem(), p.revoked_server.key_pem, {}, "", ""},
        {"expired", p.server_chain_pem(p.expired_server), p.expired_server.key_pem, {}, "", "certificate has expired"},
        {"wrong name", p.server_chain_pem(p.wrong_name_server), p.wrong_name_server.key_pem, {}, "",
         "IP address mismatch"},
        {"unknown root", p.unknown_server_chain_pem(), p.unknown_server.key_pem, {}, "",
         "unable to get local issuer certificate"},
        {"deny-listed leaf only", p.server_chain_pem(), p.server.key_pem, {p.server.fingerprint()}, "", ""},
        {"deny-listed root sent as intermediate", p.chain_with_root_pem(), p.server.key_pem,
         {p.transport_root.fingerprint()}, "",
         "server chain presents a revoked (deny-listed) intermediate: " + p.transport_root.fingerprint()},
        {"expired and revoked", test::pem_bundle({&p.expired_revoked_server, &p.revoked_intermediate}),
         p.expired_revoked_server.key_pem, {revoked_fp}, "", "certificate has expired"},
        {"only the intermediate pinned", p.server_chain_pem(), p.server.key_pem, {}, p.server_intermediate.cert_pem, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deny(c.denied);
        test::put_file(dir / "certs/transport-root.crt", c.pinned.empty() ? p.transport_root.cert_pem : c.pinned);
        FakeFleetServer server(p, presenting(c.chain, c.key));
        link.connected = false;
        if (c.want_error.empty()) {
            auto session = start(server.url());
            ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
            server.close();
            ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
            Status st = session.get();
            EXPECT_TRUE(st) << st.error().compact();
            EXPECT_TRUE(link.connected);
        } else {
            Status st = run(server.url());
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), "Failed to connect to fleet server");
            EXPECT_NE(st.error().compact().find(c.want_error), std::string::npos) << st.error().compact();
            EXPECT_FALSE(link.connected);
            EXPECT_EQ(server.sessions(), 0u);
        }
    }
}

// A machine clock before the certificates' start (a site computer without
// a clock battery) or after their end fails the server's check here, and
// puts collector.crt outside its validity too: the failure says both, with
// the clock it read and the hint that the clock may be what is wrong.
TEST_F(SessionFixture, AClockOutsideTheCertificatesValidityCarriesTheClockHint) {
    const auto& p = test::shared_pki();
    auto facts = cert_facts_from_pem(p.collector.cert_pem);
    ASSERT_TRUE(facts.ok());
    const std::string hint = "(a wrong system clock fails this check too)";
    struct Case {
        const char* name;
        int64_t wall_ms;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a clock in 2000", 946'684'800'000,
         {"invalid peer certificate: certificate is not yet valid by this machine's clock, 2000-01-01 00:00 UTC " +
              hint,
          "collector.crt is not valid before " + format_utc_minute(facts->not_before * 1000) +
              " by this machine's clock, 2000-01-01 00:00 UTC " + hint}},
        {"a clock in 2100", 4'102'444'800'000,
         {"invalid peer certificate: certificate has expired by this machine's clock, 2100-01-01 00:00 UTC " + hint,
          "collector.crt expired at " + format_utc_minute(facts->not_after * 1000) +
              " by this machine's clock, 2100-01-01 00:00 UTC " + hint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock wrong(c.wall_ms);
        options.wall = &wrong;
        FakeFleetServer server(p);
        Status st = run(server.url());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "Failed to connect to fleet server");
        for (const auto& w : c.want) EXPECT_NE(st.error().compact().find(w), std::string::npos) << st.error().compact();
        EXPECT_FALSE(link.connected);
        EXPECT_EQ(server.sessions(), 0u);
    }
}

TEST_F(SessionFixture, AClosedPortIsARefusedConnection) {
    Status st = run("https://127.0.0.1:1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to connect to fleet server");
    EXPECT_NE(st.error().compact().find("Connection refused"), std::string::npos) << st.error().compact();
}

// ---- Opening failures ----

TEST_F(SessionFixture, OpeningFailures) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string url;
        std::vector<std::string> want_chain;  // the leading messages
    };
    const std::string url = "https://127.0.0.1:1";
    std::vector<Case> cases = {
        {"no collector.crt (nor key)",
         [&] {
             std::filesystem::remove(dir / "certs/collector.crt");
             std::filesystem::remove(dir / "certs/collector.key.enc");
         },
         url, {"read collector.crt"}},
        {"no transport root", [&] { std::filesystem::remove(dir / "certs/transport-root.crt"); }, url,
         {"read transport-root.crt"}},
        {"no key", [&] { std::filesystem::remove(dir / "certs/collector.key.enc"); }, url, {"read collector key"}},
        {"a key sealed under another DEK",
         [&] {
             auto other = decode_dek(std::string(64, 'f'));
             test::put_file(dir / "certs/collector.key.enc", *seal_private_key(test::shared_pki().collector.key_pem, *other));
         },
         url, {"decrypt collector key"}},
        {"a transport root with a key block only",
         [&] { test::put_file(dir / "certs/transport-root.crt", test::shared_pki().server.key_pem); }, url,
         {"build the deny-list-aware server verifier", "no certificate found in the pinned transport root PEM"}},
        {"a transport root that is not PEM",
         [&] { test::put_file(dir / "certs/transport-root.crt", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"); },
         url, {"build the deny-list-aware server verifier"}},
        {"collector.crt is a directory",
         [&] {
             std::filesystem::remove(dir / "certs/collector.crt");
             std::filesystem::create_directory(dir / "certs/collector.crt");
         },
         url,
         {"read collector.crt", "Failed to read " + (dir / "certs/collector.crt").string(),
          "a directory, not a regular file"}},
        {"transport-root.crt past its cap",
         [&] { test::put_file(dir / "certs/transport-root.crt", std::string(kCertFileMaxBytes + 1, '\n')); }, url,
         {"read transport-root.crt", "Failed to read " + (dir / "certs/transport-root.crt").string(),
          fmt::format("larger than {} bytes", kCertFileMaxBytes)}},
        {"collector.key.enc past its cap",
         [&] { test::put_file(dir / "certs/collector.key.enc", std::string(kSealedKeyMaxBytes + 1, 'k')); }, url,
         {"read collector key", "Failed to read " + (dir / "certs/collector.key.enc").string(),
          fmt::format("larger than {} bytes", kSealedKeyMaxBytes)}},
        {"plain http", [] {}, "http://127.0.0.1:1", {"Invalid stream URL", "the scheme must be https"}},
        {"no host", [] {}, "https://:443", {"Invalid stream URL", "empty host"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_identity();
        c.setup();
        Status st = run(c.url);
        ASSERT_FALSE(st);
        const auto& chain = st.error().chain();
        ASSERT_GE(chain.size(), c.want_chain.size()) << st.error().compact();
        for (size_t i = 0; i < c.want_chain.size(); ++i) EXPECT_EQ(chain[i], c.want_chain[i]) << st.error().compact();
        EXPECT_FALSE(link.connected);
    }
}

// An identity file that holds no usable credential (empty, blank, not PEM,
// a section that decodes to nothing usable), or a collector.crt that is the
// certificate of another key, ends the session with an error naming the
// file, before gRPC is given it: an empty certificate chain or key would
// abort the process inside gRPC, a certificate of another key would fail
// only inside the handshake. A transport root without a usable certificate
// is refused by the verifier's build, which also comes before gRPC.
TEST_F(SessionFixture, DamagedIdentityFilesAreRefusedBeforeTls) {
    const auto& pki = test::shared_pki();
    const std::string junk_cert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
    const std::string junk_key = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
    const std::pair<const char*, std::string> damages[] = {
        {"empty", ""}, {"whitespace only", " \n\t\n"}, {"garbage", "this is not PEM at all\n"}};
    const auto read_error = [&](const char* context, const char* file, std::string reason) {
        return std::vector<std::string>{context, "Failed to read " + (dir / "certs" / file).string(),
                                        std::move(reason)};
    };
    const std::vector<std::string> no_root_cert = {"build the deny-list-aware server verifier",
                                                   "no certificate found in the pinned transport root PEM"};
    const std::vector<std::string> another_key = {
        "Certificate " + (dir / "certs/collector.crt").string() + " does not belong to the collector key",
        "the certificate's public key does not match the private key"};
    struct Case {
        std::string name;
        std::string file;               // in certs/
        std::string text;               // the file's text; for the key, the text that is sealed
        std::vector<std::string> want;  // the error's leading messages
    };
    std::vector<Case> cases;
    for (const auto& [damage, text] : damages) {
        cases.push_back({std::string("collector.crt ") + damage, "collector.crt", text,
                         read_error("read collector.crt", "collector.crt", "No certificates found in PEM")});
        cases.push_back({std::string("transport-root.crt ") + damage, "transport-root.crt", text, no_root_cert});
        cases.push_back({std::string("unsealed key ") + damage, "collector.key.enc", text,
                         read_error("decrypt collector key", "collector.key.enc",
                                    "Failed to parse a private key from PEM")});
    }
    cases.push_back({"collector.crt with a section that is no certificate", "collector.crt", junk_cert,
                     read_error("read collector.crt", "collector.crt", "Failed to parse certificate DER")});
    cases.push_back({"transport-root.crt with a section that is no certificate", "transport-root.crt", junk_cert,
                     {"build the deny-list-aware server verifier"}});
    cases.push_back({"transport-root.crt holding a key block only", "transport-root.crt", pki.transport_root.key_pem,
                     no_root_cert});
    cases.push_back({"unsealed key with a section that is no key", "collector.key.enc", junk_key,
                     read_error("decrypt collector key", "collector.key.enc", "Failed to parse a private key from PEM")});
    cases.push_back({"collector.crt holding the key instead", "collector.crt", pki.collector.key_pem,
                     read_error("read collector.crt", "collector.crt", "No certificates found in PEM")});
    // Valid certificates, each of another key than the sealed one.
    const test::Credential sibling =
        test::issue(pki.org_intermediate, {.common_name = "collector-test", .usage = test::CertOptions::Usage::ClientAuth});
    cases.push_back({"collector.crt of another collector key", "collector.crt",
                     sibling.cert_pem + pki.org_intermediate.cert_pem, another_key});
    cases.push_back({"collector.crt of a key of another kind", "collector.crt", pki.server_chain_pem(), another_key});

    FakeFleetServer server(pki);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_identity();
        const auto file = dir / "certs" / c.file;
        if (c.file == "collector.key.enc") {
            auto sealed = seal_private_key(c.text, state->dek);
            ASSERT_TRUE(sealed.ok());
            test::put_file(file, *sealed);
        } else {
            test::put_file(file, c.text);
        }
        Status st = run(server.url());
        ASSERT_FALSE(st);
        const auto& chain = st.error().chain();
        ASSERT_GE(chain.size(), c.want.size()) << st.error().compact();
        EXPECT_EQ(std::vector(chain.begin(), chain.begin() + c.want.size()), c.want) << st.error().compact();
        if (c.name == "transport-root.crt with a section that is no certificate")
            EXPECT_TRUE(chain.size() > 1 && chain[1].starts_with("add pinned transport root: ")) << st.error().compact();
        EXPECT_FALSE(link.connected);
    }
    EXPECT_EQ(server.sessions(), 0u);
}

TEST(StreamUrl, Parses) {
    struct Case {
        std::string url;
        std::optional<std::string> target;
    };
    std::vector<Case> cases = {
        {"https://fleet.example:8443", "fleet.example:8443"},
        {"https://fleet.example", "fleet.example:443"},
        {"HTTPS://fleet.example/", "fleet.example:443"},
        {"https://[::1]:9", "[::1]:9"},
        {"http://fleet.example", std::nullopt},
        {"grpc://fleet.example", std::nullopt},
        {"https://fleet.example:0", std::nullopt},
        {"https://fleet.example:99999", std::nullopt},
        {"https://fleet.example:", std::nullopt},
        {"https://fleet.example/path", std::nullopt},
        {"https://user@fleet.example", std::nullopt},
        {"https://[::1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_stream_url(c.url);
        EXPECT_EQ(r.ok(), c.target.has_value()) << c.url;
        if (r && c.target) EXPECT_EQ(r->target(), *c.target) << c.url;
    }
}

TEST(StreamGzip, Setting) {
    EXPECT_TRUE(stream_gzip_enabled(std::nullopt));
    EXPECT_FALSE(stream_gzip_enabled(" 0 "));
    EXPECT_FALSE(stream_gzip_enabled("0"));
    for (const char* on : {"00", "false", "", "1"}) EXPECT_TRUE(stream_gzip_enabled(std::string(on))) << on;
}

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(ReceiveBody, InflatesWithinTheLimit) {
    EXPECT_EQ(*receive_body(gzip("hello")), "hello");
    EXPECT_EQ(*receive_body("\x1a\x02\x08\x01"), "\x1a\x02\x08\x01");
    const std::string bomb = gzip(std::string(32 * 1024 * 1024, '\0'));
    EXPECT_LT(bomb.size(), 300'000u);
    auto r = receive_body(bomb);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("larger than max"), std::string::npos);
    EXPECT_TRUE(receive_body(gzip(std::string(4 * 1024 * 1024, 'a'))).ok());
    EXPECT_FALSE(receive_body(gzip(std::string(4 * 1024 * 1024 + 1, 'a'))).ok());
    EXPECT_FALSE(receive_body(gzip("hello").substr(0, 12)).ok());
    EXPECT_FALSE(receive_body(std::string(4 * 1024 * 1024 + 1, 'a')).ok());
}

// ---- The open session ----

pb::ServerMessage summary_ack(int64_t cursor) {
    pb::ServerMessage m;
    m.mutable_summary_ack()->set_accepted_cursor(cursor);
    return m;
}

TEST_F(SessionFixture, HelloFirstEvenWhenTheServerSpeaksAtOnce) {
    FakeFleetServer::Options o;
    o.on_open = {summary_ack(600'000)};
    FakeFleetServer server(test::shared_pki(), o);
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    const auto first = server.received().front();
    ASSERT_TRUE(first.has_hello());
    EXPECT_EQ(first.hello().collector_id(), "collector-1");
    EXPECT_EQ(first.hello().version(), "0.0.1-beta.16");
    EXPECT_FALSE(first.hello().hostname().empty());
    EXPECT_TRUE(test::eventually([&] { return state->summary_cursor->load() == 600'000; }));
    EXPECT_EQ(state->summary_cursor->load(), 600'000);
    EXPECT_EQ(state->acks.load(), 1u);
    EXPECT_GT(link.last_ack_ms.load(), 0);
    EXPECT_TRUE(link.connected);
    EXPECT_TRUE(read_status_snapshot(dir.path()).has_value());
    EXPECT_GT(link.last_summary_ack_ms.load(), 0);
    // A lower ack keeps the cursor, still counts and stamps.
    link.last_ack_ms = 0;
    link.last_summary_ack_ms = 0;
    server.send(summary_ack(300'000));
    EXPECT_TRUE(test::eventually([&] { return state->acks.load() == 2u; }));
    EXPECT_GT(link.last_summary_ack_ms.load(), 0);
    // A live batch's ack stamps the link, not the summaries' time.
    link.last_summary_ack_ms = 0;
    pb::ServerMessage batch;
    batch.mutable_batch_ack()->set_accepted_cursor(42);
    server.send(batch);
    EXPECT_TRUE(test::eventually([&] { return state->acked_cursor->load() == 42; }));
    EXPECT_EQ(state->summary_cursor->load(), 600'000);
    EXPECT_EQ(state->acks.load(), 2u);
    EXPECT_GT(link.last_ack_ms.load(), 0);
    EXPECT_EQ(link.last_summary_ack_ms.load(), 0);
    // The client certificate is the collector's.
    ASSERT_EQ(server.client_certs().size(), 1u);
    EXPECT_EQ(server.client_certs()[0], test::shared_pki().collector.cert_pem);
    server.close();
    EXPECT_TRUE(session.get());
}

TEST_F(SessionFixture, ServerClosingAtOnceIsASuccessAfterTheOpening) {
    FakeFleetServer::Options o;
    o.close_at_open = grpc::Status::OK;
    FakeFleetServer server(test::shared_pki(), o);
    Status st = run(server.url());
    EXPECT_TRUE(st) << st.error().compact();
    EXPECT_TRUE(link.connected);
    EXPECT_TRUE(read_status_snapshot(dir.path()).has_value());
}

// A status alone, without headers before it (trailers-only), is a call the
// server never opened, whatever the status; an OK one says so in words.
TEST_F(SessionFixture, ACallEndedBeforeItsHeadersFailsToOpen) {
    struct Case {
        const char* name;
        grpc::Status status;
        std::vector<std::string> want_chain;
    };
    std::vector<Case> cases = {
        {"refused", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away"),
         {"Failed to open stream", "status: 7, message: \"go away\""}},
        {"OK", grpc::Status::OK,
         {"Failed to open stream", "the fleet server ended the stream before opening it, with status 0 (OK)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFleetServer::Options o;
        o.headers_at_once = false;
        o.close_at_open = c.status;
        FakeFleetServer server(test::shared_pki(), o);
        link.connected = false;
        Status st = run(server.url());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().chain(), c.want_chain) << st.error().compact();
        EXPECT_EQ(st.error().code(), static_cast<int>(c.status.error_code()));
        EXPECT_FALSE(link.connected);
        EXPECT_EQ(server.sessions(), 1u);
        EXPECT_FALSE(read_status_snapshot(dir.path()).has_value());
    }
}

TEST_F(SessionFixture, AServerStatusEndsTheSessionWithThatError) {
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    server.close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
    Status st = session.get();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().compact().find("maintenance"), std::string::npos);
    EXPECT_TRUE(link.connected);
}

TEST_F(SessionFixture, UndecodableMessagesFailTheStreamAsInternal) {
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    server.send_raw(std::string("\x12\x02\x08\x01", 4));
    Status st = session.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), 13);
    EXPECT_NE(st.error().compact().find(
                  "failed to decode Protobuf message: ServerCommand.command_id: ServerMessage.kind: "),
              std::string::npos)
        << st.error().compact();
}

TEST_F(SessionFixture, GzipFromTheServerIsAccepted) {
    FakeFleetServer::Options o;
    o.gzip = true;
    o.on_open = {summary_ack(900'000)};
    FakeFleetServer server(test::shared_pki(), o);
    auto session = start(server.url());
    EXPECT_TRUE(test::eventually([&] { return state->summary_cursor->load() == 900'000; }));
    EXPECT_EQ(state->summary_cursor->load(), 900'000);
    server.close();
    EXPECT_TRUE(session.get());
}

TEST_F(SessionFixture, AnInflatingBombIsRefusedUnderTheLimit) {
    FakeFleetServer::Options o;
    o.gzip = true;
    FakeFleetServer server(test::shared_pki(), o);
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    // An unknown field of 200 MB, which gzip makes small.
    std::string huge = "\x22";
    const size_t n = 200 * 1024 * 1024;
    huge += static_cast<char>(0x80 | (n & 0x7f));
    huge += static_cast<char>(0x80 | ((n >> 7) & 0x7f));
    huge += static_cast<char>(0x80 | ((n >> 14) & 0x7f));
    huge += static_cast<char>((n >> 21) & 0x7f);
    huge.append(n, '\0');
    server.send_raw(std::move(huge));
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    Status st = session.get();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().compact().find("larger than max"), std::string::npos) << st.error().compact();
}

struct EndingDispatch final : CommandDispatch {
    After dispatch(const pb::ServerCommand& c, const SendFn& reply) override {
        pb::CollectorMessage m;
        m.mutable_command_result()->set_command_id(c.command_id());
        m.mutable_command_result()->set_outcome("ok");
        reply(std::move(m));
        return c.has_renewed_cert() ? After::EndSession : After::Continue;
    }
};

TEST_F(SessionFixture, CommandsGoToTheDispatchWhichMayEndTheSession) {
    EndingDispatch dispatch;
    options.dispatch = &dispatch;
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    pb::ServerMessage none;
    none.mutable_server_command()->set_command_id("no-command");
    server.send(none);
    pb::ServerMessage cmd;
    cmd.mutable_server_command()->set_command_id("c1");
    cmd.mutable_server_command()->mutable_live_mode()->set_lease_secs(5);
    server.send(cmd);
    ASSERT_TRUE(server.wait_for([](const auto& got) { return got.size() >= 2; }));
    EXPECT_EQ(server.received()[1].command_result().command_id(), "c1");
    cmd.mutable_server_command()->set_command_id("c2");
    cmd.mutable_server_command()->mutable_renewed_cert()->set_cert_pem("x");
    server.send(cmd);
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(session.get());
}

// Ends the session on RenewedCert after queuing `answers` results of
// `size` bytes each, as the dispatch does with its "renewed".
struct QueuingEndDispatch final : CommandDispatch {
    int answers = 3;
    size_t size = 8;
    After dispatch(const pb::ServerCommand& c, const SendFn& reply) override {
        for (int i = 0; i < answers; ++i) {
            pb::CollectorMessage m;
            m.mutable_command_result()->set_command_id(c.command_id() + "-" + std::to_string(i));
            m.mutable_command_result()->set_outcome(std::string(size, 'x'));
            reply(std::move(m));
        }
        return After::EndSession;
    }
};

pb::ServerMessage renewed_cert_command(std::string id) {
    pb::ServerMessage cmd;
    cmd.mutable_server_command()->set_command_id(std::move(id));
    cmd.mutable_server_command()->mutable_renewed_cert()->set_cert_pem("x");
    return cmd;
}

// The summaries of rows a carry brought into the store, behind the cursor
// the fleet acknowledged, reach the fleet: in a beat whose cursor is the
// acknowledged one (the fleet's cursor never goes back), taken off what
// waits once the fleet has acknowledged that beat.
TEST_F(SessionFixture, SummariesOfCarriedRowsReachTheFleet) {
    auto conn = open_encrypted_store(dir / "collector.db", kDekHex);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    const SourceSchema* host = builtin_schema("host");
    ASSERT_TRUE(host);
    ASSERT_TRUE(ensure_registered(*conn, *host).ok());
    const int64_t now = system_wall_clock().now_ms();
    constexpr int64_t kBucket = 300'000;
    const int64_t acked = (now - 3'600'000) / kBucket * kBucket;    // acknowledged up to an hour ago
    const int64_t carried_from = (now - 86'400'000) / kBucket * kBucket;  // a day back
    const auto rows = [&](int64_t from, int n) {
        return conn->execute_batch(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, mem_total, mem_used, "
            "disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
            "SELECT 'collector-1', {} + i * 60000, 'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, 0.2, 0.3, i FROM n",
            n - 1, from));
    };
    ASSERT_TRUE(rows(acked - 30 * 60'000, 40).ok());   // shipped before, and the newest
    ASSERT_TRUE(rows(carried_from, 30).ok());          // carried: half an hour, a day back
    *state->store.lock() = std::move(*conn);
    state->schemas = {host};
    state->summary_cursor->store(acked);
    note_carried((*state->carried_unshipped.lock())["host"], carried_from, carried_from + 29 * 60'000);

    FakeFleetServer server(test::shared_pki());
    options.beat.period_secs = 1;
    auto session = start(server.url());
    std::set<int64_t> carried_starts;
    for (int64_t t = carried_from; t < carried_from + 30 * 60'000; t += kBucket) carried_starts.insert(t);
    EXPECT_TRUE(server.wait_for(
        [&](const auto& got) {
            std::set<int64_t> seen;
            for (const auto& m : got)
                if (m.has_summary_beat())
                    for (const auto& b : m.summary_beat().buckets())
                        if (b.domain() == "host" && carried_starts.contains(b.bucket_start())) seen.insert(b.bucket_start());
            return seen == carried_starts;
        },
        60s));
    EXPECT_TRUE(test::eventually([&] { return state->carried_unshipped.lock()->empty(); }, 60s));
    for (const auto& m : server.received())
        if (m.has_summary_beat()) EXPECT_GE(m.summary_beat().cursor(), acked);
    EXPECT_GE(state->summary_cursor->load(), acked);
    stop.raise();
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty() && got.back().has_goodbye(); }, 20s));
    server.close();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
}

TEST_F(SessionFixture, ACleanEndSendsWhatIsQueuedThenHalfCloses) {
    QueuingEndDispatch dispatch;
    options.dispatch = &dispatch;
    options.drain_wait = 60s;
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    const auto sent = std::chrono::steady_clock::now();
    server.send(renewed_cert_command("r"));
    ASSERT_EQ(session.wait_for(45s), std::future_status::ready) << "the clean end waited for the drain's deadline";
    EXPECT_TRUE(session.get());
    // The server ended the call on the half-close, long before the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
    // Everything queued was read by the server before the session returned.
    std::vector<std::string> ids;
    for (const auto& m : server.received())
        if (m.has_command_result()) ids.push_back(m.command_result().command_id());
    EXPECT_EQ(ids, (std::vector<std::string>{"r-0", "r-1", "r-2"}));
    EXPECT_TRUE(server.wait_until([&] { return server.ended_sessions() == 1; }));
}

TEST_F(SessionFixture, APeerThatStopsReadingCannotHoldACleanEnd) {
    // More than the stream's flow-control window: the writer is stuck in a
    // write when the deadline comes.
    QueuingEndDispatch dispatch;
    dispatch.answers = 16;
    dispatch.size = 512 * 1024;
    options.dispatch = &dispatch;
    options.drain_wait = 500ms;
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    server.stop_reading();
    const auto sent = std::chrono::steady_clock::now();
    server.send(renewed_cert_command("r"));
    ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(session.get());
    // The drain's 500 ms, not the 30 s an answer may wait for room in the
    // queue; the rest is room for a loaded machine.
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 20s);
    EXPECT_LT(server.received().size(), 1u + dispatch.answers);
}

// Answers every command with `answers` results of 1 MiB each, text that
// gzip cannot shrink much; carries on.
struct FloodingDispatch final : CommandDispatch {
    int answers = 400;
    int sent = 0, refused = 0;
    After dispatch(const pb::ServerCommand& c, const SendFn& reply) override {
        std::string text(1024 * 1024, ' ');
        uint32_t x = 12345;
        for (char& ch : text) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>('!' + (x >> 16) % 94);
        }
        for (int i = 0; i < answers; ++i) {
            pb::CollectorMessage m;
            m.mutable_command_result()->set_command_id(c.command_id() + "-" + std::to_string(i));
            m.mutable_command_result()->set_outcome(text);
            (reply(std::move(m)) ? sent : refused)++;
        }
        return After::Continue;
    }
};

TEST_F(SessionFixture, AnAnswerWithNoRoomInTheQueueEndsTheSession) {
    // The server stops reading: the call's flow control stops the writer,
    // the queue's slots fill, and the next answer waits for room.
    FloodingDispatch dispatch;
    options.dispatch = &dispatch;
    options.reply_wait = 1s;
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    server.stop_reading();
    pb::ServerMessage cmd;
    cmd.mutable_server_command()->set_command_id("flood");
    cmd.mutable_server_command()->mutable_live_mode()->set_lease_secs(5);
    const auto sent = std::chrono::steady_clock::now();
    server.send(cmd);
    // Well within ctest's limit for the test, so that this says why.
    if (session.wait_for(60s) != std::future_status::ready) {
        // The receive loop cannot be joined while it waits: say so and end here.
        std::fprintf(stderr, "FAILED: the session still waits for room in the outbound queue 60 s after the "
                             "command came (answers queued so far: %d)\n", dispatch.sent);
        std::fflush(stderr);
        std::_Exit(1);
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    Status st = session.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to send to fleet server") << st.error().compact();
    EXPECT_NE(st.error().compact().find("no room in the outbound queue within 1000 ms"), std::string::npos)
        << st.error().compact();
    EXPECT_EQ(st.error().kind(), ErrorKind::Timeout);
    // One answer waited out the bound; those after it were not waited for.
    EXPECT_GE(dispatch.sent, static_cast<int>(kOutboundCapacity));
    EXPECT_GE(dispatch.refused, 1);
    EXPECT_EQ(dispatch.sent + dispatch.refused, dispatch.answers);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 60s) << "the answers after the first refused one waited the bound too";
    EXPECT_TRUE(link.connected);
}

TEST_F(SessionFixture, AStopSendsOneGoodbyeAndTheEndCancelsTheSender) {
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    stop.raise();
    ASSERT_TRUE(server.wait_for([](const auto& got) { return got.size() >= 2 && got.back().has_goodbye(); }));
    EXPECT_EQ(server.received().back().goodbye().reason(), "operator-stop");
    server.close();
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(session.get());
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

TEST_F(SessionFixture, TheReconnectLoopSeesARefusedConnectionAndRetriesInOneSecond) {
    ReconnectDeps deps;
    deps.run_session = [&] { return run("https://127.0.0.1:1"); };
    std::vector<std::chrono::seconds> delays;
    deps.sleep = [&](std::chrono::seconds d) {
        delays.push_back(d);
        return false;
    };
    run_reconnect_loop(link, state->store_notice, dir.path(), state->acked_cursor, state->summary_cursor, deps);
    EXPECT_EQ(delays, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
    auto snap = read_status_snapshot(dir.path());
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->connected);
}

// Keep-alive pings go on an idle stream (every 30 s in service, every
// second here); the server accepts them and the session stays up past the
// third.
TEST_F(SessionFixture, AnIdleSessionOutlivesThreeKeepAlivePings) {
    options.beat.period_secs = 300;
    options.keepalive_time = 1s;
    FakeFleetServer server(test::shared_pki());
    auto session = start(server.url());
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty(); }));
    EXPECT_EQ(session.wait_for(3500ms), std::future_status::timeout) << "the idle session ended";
    pb::ServerMessage ack;
    ack.mutable_summary_ack()->set_accepted_cursor(300'000);
    server.send(ack);
    EXPECT_TRUE(test::eventually([&] { return state->summary_cursor->load() == 300'000; }));
    EXPECT_EQ(state->summary_cursor->load(), 300'000);
    server.close();
    EXPECT_TRUE(session.get());
    EXPECT_EQ(server.sessions(), 1u);
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// A long outage of a dish configured alone: a thousand 5-minute buckets of
// the 61-column schema, which together encode to more than a gRPC server
// takes in one message by default.
TEST_F(SessionFixture, ABacklogOfWideBucketsShipsInBeatsTheServerTakes) {
    const SourceSchema& dish = starlink_schema();
    constexpr int kBuckets = 1000;
    constexpr int kRowsPerBucket = 60;
    const int64_t first = (system_wall_clock().now_ms() / 300'000 - kBuckets - 2) * 300'000;
    {
        auto conn = open_encrypted_store(dir / "collector.db", kDekHex);
        ASSERT_TRUE(conn) << conn.error().compact();
        ASSERT_TRUE(ensure_registered(*conn, dish));
        RawInsert insert(dish);
        std::mt19937_64 rng(3);
        std::lognormal_distribution<double> spread(3.0, 0.8);
        ASSERT_TRUE(conn->execute_batch("BEGIN"));
        for (int b = 0; b < kBuckets; ++b) {
            for (int k = 0; k < kRowsPerBucket; ++k) {
                Row row{dish.domain_key, {}, first + b * 300'000LL + k * 5'000LL};
                for (const auto& c : dish.columns) {
                    if (c.value_type == ValueType::Real) row.values.push_back(CellValue::Real(spread(rng)));
                    else if (c.value_type == ValueType::Int) row.values.push_back(CellValue::Int(rng() % 1000));
                    else row.values.push_back(CellValue::Text("online"));
                }
                ASSERT_TRUE(insert.run(*conn, state->collector_id, row));
            }
        }
        ASSERT_TRUE(conn->execute_batch("COMMIT"));
        *state->store.lock() = std::move(*conn);
    }
    state->schemas = {&dish};
    // Without a size cap the beat would be refused.
    const auto uncapped = build_summary_beat(*state, state->store, 0, system_wall_clock().now_ms(), 0, SIZE_MAX);
    ASSERT_TRUE(std::holds_alternative<pb::SummaryBeat>(uncapped));
    ASSERT_EQ(std::get<pb::SummaryBeat>(uncapped).buckets_size(), kBuckets);
    ASSERT_GT(std::get<pb::SummaryBeat>(uncapped).ByteSizeLong(), size_t{4} << 20);

    FakeFleetServer::Options o;
    o.max_receive_bytes = 4 << 20;  // gRPC's default
    FakeFleetServer server(test::shared_pki(), o);
    options.beat.period_secs = 1;
    auto session = start(server.url());
    const int64_t last = first + (kBuckets - 1) * 300'000LL;
    const bool all_acked = server.wait_until(
        [&] { return state->summary_cursor->load() >= last || server.ended_sessions() > 0; }, 480s);
    int64_t acked = state->summary_cursor->load();
    size_t beats = 0;
    std::set<int64_t> shipped;
    for (const auto& m : server.received()) {
        if (!m.has_summary_beat()) continue;
        ++beats;
        for (const auto& b : m.summary_beat().buckets()) shipped.insert(b.bucket_start());
    }
    ASSERT_TRUE(all_acked) << "waited for the acknowledgement of " << last << ", saw " << acked;
    EXPECT_EQ(acked, last) << "the session ended " << server.ended_sessions() << " time(s)";
    EXPECT_EQ(server.ended_sessions(), 0u) << "a beat was refused";
    EXPECT_EQ(server.sessions(), 1u);
    EXPECT_GE(beats, 3u);
    ASSERT_EQ(shipped.size(), size_t{kBuckets});
    EXPECT_EQ(*shipped.begin(), first);
    EXPECT_EQ(*shipped.rbegin(), last);
    stop.raise();
    ASSERT_TRUE(server.wait_for([](const auto& got) { return !got.empty() && got.back().has_goodbye(); }, 20s));
    server.close();
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace qx::collector
