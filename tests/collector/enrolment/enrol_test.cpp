#include "collector/enrolment/enrol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "collector/enrolment/deny_list_store.hpp"
#include "collector/enrolment/enrol_token.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "core/url.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/collector/enrolment/logged_events.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/enrol_peer_process.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using test::events_of;

using namespace std::chrono_literals;
using std::filesystem::path;
using test::EnrolPeer;
// A test that forks a logged child (run_logged) while the peer serves runs the
// peer in a process of its own (EnrolPeerProcess).
using test::put_file;
using test::mode_of;

class EnrolCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(dir_ / "no-certs");
        seams_.sleep = [this](std::stop_token stop, std::chrono::seconds s) {
            if (stop.stop_requested()) return false;
            waits_.push_back(static_cast<uint64_t>(s.count()));
            if (on_wait_) on_wait_(waits_.size());
            return true;
        };
        seams_.draw = [](uint64_t, uint64_t hi) { return hi; };
        seams_.attempt_limit = 3s;
    }

    path data() const { return dir_ / "data"; }

    Result<EnrolledConfig> enrol(const std::string& server, const std::string& token = "tok1.secret",
                                 const std::optional<std::string>& name = std::nullopt) {
        return enrol_collector_with(name, server, token, data(), seams_);
    }

    test::TempDir dir_;
    test::EnvGuard env_{{"SSL_CERT_FILE", (dir_ / "roots.pem").c_str()},
                        {"SSL_CERT_DIR", (dir_ / "no-certs").c_str()},
                        {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                        {"ALL_PROXY", nullptr}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr},
                        {"QX_DEK_KEYSTORE", nullptr}, {"QX_DEVICE_NAME", nullptr}};
    EnrolSeams seams_;
    std::vector<uint64_t> waits_;
    std::function<void(size_t)> on_wait_;
};

TEST_F(EnrolCollectorTest, EnrolsAndWritesTheIdentity) {
    EnrolPeer peer(test::shared_pki());
    peer.expect_device_id_of(data());
    ::umask(022);
    // The sealed key is never readable by others, not even while staged.
    std::map<std::string, mode_t> staged_modes;
    seams_.rename_file = [&](const char* from, const char* to) {
        staged_modes[path(to).filename().string()] = mode_of(from);
        return ::rename(from, to);
    };
    auto r = enrol(peer.url() + "//", "tok1.secret");
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->collector_id, "col-test-1");
    EXPECT_TRUE(peer.problems().empty()) << peer.problems()[0];
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(waits_.empty());

    EXPECT_EQ(*fs::read_file(data() / "enrolled.json"),
              "{\n  \"collector_id\": \"col-test-1\",\n  \"poll_interval\": 60,\n  \"stream_url\": "
              "\"https://127.0.0.1:1\",\n  \"enrolled_via_token_id\": \"tok1\",\n  \"server_url\": \"" +
                  peer.url() + "\"\n}");
    EXPECT_EQ(mode_of(data() / "certs"), 0700u);
    EXPECT_EQ(mode_of(data() / "certs/collector.key.enc"), 0600u);
    EXPECT_EQ(mode_of(data() / "certs/collector.crt"), 0644u);
    EXPECT_EQ(staged_modes, (std::map<std::string, mode_t>{{"collector.crt", 0644},
                                                           {"collector.key.enc", 0600},
                                                           {"ca.crt", 0644},
                                                           {"transport-root.crt", 0644},
                                                           {"enrolled.json", 0644}}));
    EXPECT_EQ(*fs::read_file(data() / "certs/ca.crt"), test::shared_pki().org_root.cert_pem);
    EXPECT_EQ(*fs::read_file(data() / "certs/transport-root.crt"), test::shared_pki().transport_root.cert_pem);

    // The sealed key opens under the DEK to the key of collector.crt.
    auto dek = decode_dek(*fs::read_file(data() / "dek.key"));
    ASSERT_TRUE(dek.ok());
    const std::string sealed = *fs::read_file(data() / "certs/collector.key.enc");
    auto key = open_sealed_private_key(sealed, *dek);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(sealed.size(), key->size() + 40);
    EXPECT_EQ(key->size(), 241u);  // 138 DER bytes as PEM
    const std::string crt = *fs::read_file(data() / "certs/collector.crt");
    EXPECT_TRUE(build_tls_configs(crt, key->view(), test::shared_pki().org_root.cert_pem).ok());

    // The request: the device identity, the CSR with the host name as CN.
    auto req = *json::parse_strict(peer.requests()[0].body);
    EXPECT_EQ(req["token"], "tok1.secret");
    EXPECT_EQ(req["device_id"], std::string(text::trim(*fs::read_file(data() / "device.id"))));
    EXPECT_EQ(req["arch"], "x86_64");
    EXPECT_EQ(req["version"], "0.0.1-beta.16");
    EXPECT_EQ(req["hostname"], hostname_or_unknown());
    EXPECT_FALSE(req.contains("display_name"));

    // No staged or backup file is left behind.
    for (const auto& [name, bytes] : test::files_under(data())) EXPECT_EQ(name.find(".enrol-"), std::string::npos) << name;
    for (const auto& [name, bytes] : test::files_under(data())) EXPECT_EQ(name.find(".old-"), std::string::npos) << name;
}

TEST_F(EnrolCollectorTest, DisplayNames) {
    struct Case {
        std::optional<std::string> given;
        const char* env;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {" Pump house ", "Env name", "Pump house"},
        {"   ", "Env name", std::nullopt},
        {std::nullopt, "  Env name \t", "Env name"},
        {std::nullopt, "   ", std::nullopt},
        {std::nullopt, nullptr, std::nullopt},
    };
    EnrolPeer peer(test::shared_pki());
    for (const Case& c : cases) {
        test::EnvGuard env("QX_DEVICE_NAME", c.env);
        ASSERT_TRUE(enrol(peer.url(), "tok1", c.given).ok());
        auto req = *json::parse_strict(peer.requests().back().body);
        if (c.sent) EXPECT_EQ(req.value("display_name", ""), *c.sent);
        else EXPECT_FALSE(req.contains("display_name")) << req.dump();
    }
    EXPECT_TRUE(peer.problems().empty());
}

// The request loop: each case with the attempts the peer saw and the waits
// between them (the jitter drawn at its top: d/2 + d/2, so 4 s after the first).
TEST_F(EnrolCollectorTest, RequestLoop) {
    using S = EnrolPeer::Step;
    struct Case {
        const char* name;
        std::vector<S> steps;
        std::string error;  // the outermost message; empty: enrolled
        size_t attempts;
        std::vector<uint64_t> waits;
        std::chrono::milliseconds limit = 3s;
        std::function<void(EnrolPeer&)> setup = nullptr;
    };
    const std::string cause_free_parse = "Failed to parse enrolment response";
    const std::vector<Case> cases = {
        {"answer at once", {}, "", 1, {}},
        {"429 then the answer", {{.kind = EnrolPeer::Status, .status = 429}}, "", 2, {4}},
        {"500, 502, 503, 504, 418 then the answer",
         {{.kind = EnrolPeer::Status, .status = 500}, {.kind = EnrolPeer::Status, .status = 502},
          {.kind = EnrolPeer::Status, .status = 503}, {.kind = EnrolPeer::Status, .status = 504},
          {.kind = EnrolPeer::Status, .status = 418}},
         "", 6, {4, 10, 30, 60, 300}},
        {"503 six times", std::vector<S>(6, {.kind = EnrolPeer::Status, .status = 503}),
         "Enrolment failed after 6 attempts (HTTP 503 Service Unavailable)", 6, {4, 10, 30, 60, 300}},
        {"a code without a phrase", std::vector<S>(6, {.kind = EnrolPeer::Status, .status = 599}),
         "Enrolment failed after 6 attempts (HTTP 599)", 6, {4, 10, 30, 60, 300}},
        {"400 with an empty body", {{.kind = EnrolPeer::Status, .status = 400}}, "Enrolment failed: bad request — ",
         1, {}},
        {"400 with a reason", {{.kind = EnrolPeer::Status, .status = 400, .body = "csr: not PEM"}},
         "Enrolment failed: bad request — csr: not PEM", 1, {}},
        {"401", {{.kind = EnrolPeer::Status, .status = 401, .body = "no"}}, "Enrolment failed: invalid or revoked token",
         1, {}},
        {"410", {{.kind = EnrolPeer::Status, .status = 410}}, "Enrolment failed: token expired or exhausted", 1, {}},
        {"a hang ended by the limit, then the answer", {{.kind = EnrolPeer::Hang}}, "", 2, {4}, 500ms},
        {"2xx cut mid-body", {{.kind = EnrolPeer::CutBody}}, cause_free_parse, 1, {}},
        {"2xx body stalls past the limit", {{.kind = EnrolPeer::StallBody}}, cause_free_parse, 1, {}, 700ms},
        {"2xx body over the cap", {{.kind = EnrolPeer::Oversized}}, cause_free_parse, 1, {}},
        {"ca_cert missing", {}, cause_free_parse, 1, {}, 3s, [](EnrolPeer& p) { p.remove_field("ca_cert"); }},
        {"poll_interval null", {}, cause_free_parse, 1, {}, 3s,
         [](EnrolPeer& p) { p.set_field("poll_interval", nullptr); }},
        {"transport_root null", {}, cause_free_parse, 1, {}, 3s,
         [](EnrolPeer& p) { p.set_field("transport_root", nullptr); }},
        {"stream_url null", {}, "", 1, {}, 3s, [](EnrolPeer& p) { p.set_field("stream_url", nullptr); }},
        {"stream_url absent, an extra key", {}, "", 1, {}, 3s,
         [](EnrolPeer& p) {
             p.remove_field("stream_url");
             p.set_field("fleet_motd", "hello");
         }},
        {"a certificate for another key", {{.kind = EnrolPeer::ForeignCert}},
         "Enrolment aborted: the certificate from {} does not fit the new key and CA bundle", 1, {}},
        {"a transport anchor without a certificate", {}, "Enrolment aborted: the transport anchor received from {} holds no certificate",
         1, {}, 3s, [](EnrolPeer& p) { p.set_field("transport_root", "not a certificate"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir run;
        EnrolPeer peer(test::shared_pki());
        peer.script(c.steps);
        if (c.setup) c.setup(peer);
        waits_.clear();
        seams_.attempt_limit = c.limit;
        auto r = enrol_collector_with(std::nullopt, peer.url(), "tok1", run.path(), seams_);
        peer.release();
        EXPECT_EQ(peer.requests().size(), c.attempts);
        EXPECT_EQ(waits_, c.waits);
        EXPECT_TRUE(peer.problems().empty());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().compact();
            EXPECT_TRUE(locate_identity_files(run.path()).has_value());
            continue;
        }
        ASSERT_FALSE(r.ok());
        std::string want = c.error;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, peer.url());
        EXPECT_EQ(r.error().message(), want) << r.error().compact();
        // The request loop's own messages stand alone.
        if (want.starts_with("Enrolment failed")) EXPECT_EQ(r.error().chain().size(), 1u);
        // Nothing of an identity is written; device.id alone may be.
        EXPECT_FALSE(std::filesystem::exists(run / "certs"));
        EXPECT_FALSE(std::filesystem::exists(run / "enrolled.json"));
    }
}

TEST_F(EnrolCollectorTest, StreamUrlNullIsWrittenAsNull) {
    test::EnrolPeerProcess peer(test::shared_pki());
    peer.set_field("stream_url", nullptr);
    auto run = test::run_logged([&] { return enrol(peer.url()).ok() ? 0 : 1; });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(fs::read_file(data() / "enrolled.json")->find("\"stream_url\": null"), std::string::npos);
    EXPECT_EQ(run.with_message("Server advertised no stream endpoint — the stream defaults to QX_STREAM_URL / "
                               "https://localhost:9443")
                  .size(),
              1u);
}

TEST_F(EnrolCollectorTest, Unreachable) {
    struct Case {
        const char* name;
        std::function<uint64_t(uint64_t, uint64_t)> draw;
        std::vector<uint64_t> waits;
    };
    const std::vector<uint64_t> top = {4, 10, 30, 60, 300, 300, 300, 300, 300, 300};
    const std::vector<uint64_t> bottom = {2, 5, 15, 30, 150, 150, 150, 150, 150, 150};
    const std::vector<Case> cases = {
        {"the longest waits", [](uint64_t, uint64_t hi) { return hi; }, top},
        {"the shortest waits", [](uint64_t lo, uint64_t) { return lo; }, bottom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waits_.clear();
        seams_.draw = c.draw;
        auto r = enrol("https://127.0.0.1:" + std::to_string(test::free_tcp_port()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Enrolment failed: fleet server unreachable after 11 attempts");
        // The last attempt's cause under it.
        ASSERT_EQ(r.error().chain().size(), 2u) << r.error().compact();
        EXPECT_NE(r.error().chain()[1].find("Couldn't connect to server"), std::string::npos) << r.error().compact();
        EXPECT_EQ(waits_, c.waits);
        EXPECT_FALSE(std::filesystem::exists(data() / "certs"));
    }
}

// Each failed attempt that is retried reaches the caller at once, with its
// cause and the wait before the next; the final error carries the last cause.
TEST_F(EnrolCollectorTest, EachRetriedAttemptIsReportedWithItsCause) {
    using S = EnrolPeer::Step;
    struct Case {
        const char* name;
        std::string trusted;  // the PEM in SSL_CERT_FILE
        std::vector<S> steps;
        std::string cause_start;   // of every attempt reported
        std::string cause_holds;   // in every attempt reported
        std::string error;         // the final message
        std::string error_cause;   // in the message beneath it; empty: none
        size_t attempts;
    };
    const std::string remedy =
        "if the fleet has a CA of its own, set SSL_CERT_FILE to that CA's certificate file (for the service, as "
        "Environment=SSL_CERT_FILE=<file> in a drop-in, systemctl edit qx-collector, the file outside /tmp and "
        "/root, which the service does not see; a wrong system clock fails this check too)";
    const std::vector<Case> cases = {
        {"a certificate this machine does not trust", test::shared_pki().org_root.cert_pem, {},
         "the fleet server's certificate could not be verified: SSL certificate problem: ", remedy,
         "Enrolment failed after 11 attempts: the fleet server's certificate could not be verified", remedy, 11},
        {"a retryable status", test::shared_pki().transport_root.cert_pem,
         std::vector<S>(6, {.kind = EnrolPeer::Status, .status = 503}),
         "the fleet server answered HTTP 503 Service Unavailable", "", 
         "Enrolment failed after 6 attempts (HTTP 503 Service Unavailable)", "", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir run;
        put_file(run / "trusted.pem", c.trusted);
        test::EnvGuard trust("SSL_CERT_FILE", (run / "trusted.pem").c_str());
        EnrolPeer peer(test::shared_pki());
        peer.script(c.steps);
        waits_.clear();
        std::vector<EnrolRetry> reported;
        EnrolControl control;
        control.on_retry = [&](const EnrolRetry& r) {
            // Told before the wait, not after it.
            EXPECT_EQ(waits_.size(), reported.size());
            reported.push_back(r);
        };
        auto r = enrol_collector_with(std::nullopt, peer.url(), "tok1", run.path(), seams_, control);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error) << r.error().compact();
        if (c.error_cause.empty()) {
            EXPECT_EQ(r.error().chain().size(), 1u) << r.error().compact();
        } else {
            ASSERT_EQ(r.error().chain().size(), 2u) << r.error().compact();
            EXPECT_NE(r.error().chain()[1].find(c.error_cause), std::string::npos) << r.error().compact();
        }
        ASSERT_EQ(reported.size(), c.attempts - 1);
        for (size_t i = 0; i < reported.size(); ++i) {
            EXPECT_EQ(reported[i].attempt, i + 1);
            EXPECT_EQ(static_cast<uint64_t>(reported[i].wait.count()), waits_[i]);
            EXPECT_TRUE(reported[i].cause.starts_with(c.cause_start)) << reported[i].cause;
            EXPECT_NE(reported[i].cause.find(c.cause_holds), std::string::npos) << reported[i].cause;
        }
    }
}

// A certificate that is not valid yet can only mean a clock behind its
// start: each attempt and the final error say so first, with this
// machine's date and the certificate's start.
TEST_F(EnrolCollectorTest, ACertificateNotYetValidNamesTheClockFirst) {
    const test::TestPki& pki = test::shared_pki();
    const int64_t starts = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count() + 2 * 86400;
    const test::Credential early = test::issue(
        pki.server_intermediate, {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"},
                                  .usage = test::CertOptions::Usage::ServerAuth, .not_before = starts});
    EnrolPeer peer(pki, 0, &early);
    std::vector<EnrolRetry> reported;
    EnrolControl control;
    control.on_retry = [&](const EnrolRetry& r) { reported.push_back(r); };
    const int64_t before_ms = system_wall_clock().now_ms();
    auto r = enrol_collector_with(std::nullopt, peer.url(), "tok1", data(), seams_, control);
    const int64_t after_ms = system_wall_clock().now_ms();
    // The minute read may be either end's, should it turn meanwhile.
    const auto one_of = [&](const std::string& text, const std::string& before_clock, const std::string& after) {
        for (int64_t ms : {before_ms, after_ms})
            if (text == before_clock + format_utc_minute(ms) + ", and the fleet server's certificate is valid only from " +
                            format_utc_minute(starts * 1000) + after)
                return true;
        return false;
    };
    const std::string set_clock = "set the clock right (timedatectl set-ntp true, or date -s)";
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(one_of(r.error().message(), "Enrolment failed after 11 attempts: this machine's clock is behind: it reads ",
                       " — " + set_clock + ", then enrol again"))
        << r.error().compact();
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[1], "SSL certificate problem: certificate is not yet valid");
    ASSERT_EQ(reported.size(), 10u);
    for (const EnrolRetry& each : reported)
        EXPECT_TRUE(one_of(each.cause, "this machine's clock is behind: it reads ",
                           " (SSL certificate problem: certificate is not yet valid) — " + set_clock))
            << each.cause;
    EXPECT_TRUE(peer.requests().empty());
}

// An address that cannot parse as a URL never works: the enrolment ends at
// once, without an attempt, and says a password's special characters must be
// percent-encoded, the password hidden.
TEST_F(EnrolCollectorTest, AnAddressThatDoesNotParseEndsAtOnce) {
    struct Case {
        std::string server;
        std::string shown;
        bool password_hint;
    };
    const Case cases[] = {
        {"https://fleet:S3c#r3t@127.0.0.1:1", "https://fleet:***@127.0.0.1:1", true},
        {"https://fleet:S3c/r3t@127.0.0.1:1/", "https://fleet:***@127.0.0.1:1/", true},
        {"https://fleet:S3c?r3t@127.0.0.1:1", "https://fleet:***@127.0.0.1:1", true},
        {"https://127.0.0.1:99999", "https://127.0.0.1:99999", false},
        {"https://exa mple.invalid:99999/", "https://exa mple.invalid:99999/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        waits_.clear();
        auto r = enrol(c.server);
        ASSERT_FALSE(r.ok());
        const std::string& m = r.error().message();
        EXPECT_TRUE(m.starts_with("Enrolment failed: the server address " + c.shown + " is not a valid URL (")) << m;
        EXPECT_EQ(m.find("r3t"), std::string::npos) << m;
        EXPECT_EQ(m.find("must be percent-encoded: # as %23, / as %2F, ? as %3F") != std::string::npos,
                  c.password_hint)
            << m;
        EXPECT_TRUE(waits_.empty());
        EXPECT_TRUE(std::filesystem::is_empty(data()));  // not even device.id
    }
}

// The caller may cut the schedule short: no wait ends past the limit, and
// the enrolment fails as after its last attempt, with that attempt's cause.
TEST_F(EnrolCollectorTest, ATimeLimitCutsTheScheduleShort) {
    // Steady time moves with the waits alone: the attempts take none.
    const auto start = std::chrono::steady_clock::now();
    seams_.now = [&] {
        uint64_t waited = 0;
        for (uint64_t w : waits_) waited += w;
        return start + std::chrono::seconds(waited);
    };
    struct Case {
        const char* name;
        std::chrono::seconds limit;
        std::vector<EnrolPeer::Step> steps;
        bool reachable;
        std::vector<uint64_t> waits;
        std::string error;
    };
    const std::vector<Case> cases = {
        // 4 + 10 + 30 = 44 s; the next wait (60 s) would end past 80 s.
        {"unreachable", 80s, {}, false, {4, 10, 30}, "Enrolment failed: fleet server unreachable after 4 attempts"},
        {"a limit shorter than the first wait", 3s, {}, false, {}, 
         "Enrolment failed: fleet server unreachable after 1 attempt"},
        {"503", 80s, std::vector<EnrolPeer::Step>(6, {.kind = EnrolPeer::Status, .status = 503}), true, {4, 10, 30},
         "Enrolment failed after 4 attempts (HTTP 503 Service Unavailable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A peer only where one answers.
        std::optional<EnrolPeer> peer;
        if (c.reachable) {
            peer.emplace(test::shared_pki());
            peer->script(c.steps);
        }
        waits_.clear();
        EnrolControl control;
        control.time_limit = c.limit;
        const std::string server = c.reachable ? peer->url() : "https://127.0.0.1:" + std::to_string(test::free_tcp_port());
        auto r = enrol_collector_with(std::nullopt, server, "tok1", data(), seams_, control);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error) << r.error().compact();
        EXPECT_EQ(waits_, c.waits);
        if (!c.reachable) EXPECT_NE(r.error().compact().find("Couldn't connect to server"), std::string::npos);
    }
}

// The caller abandons the enrolment at a wait (a stop, or its own test asked
// once a second) or during an attempt whose request has not gone out;
// nothing is installed.
TEST_F(EnrolCollectorTest, AbandonedAtAWaitOrARequest) {
    using S = EnrolPeer::Step;
    struct Case {
        const char* name;
        std::vector<S> steps;
        // Sets the control up; the stop source is the control's.
        std::function<void(EnrolControl&, std::stop_source&, EnrolPeer&)> setup;
        std::vector<uint64_t> waits;
        // The address is a listener that never answers the TLS handshake.
        bool silent_listener = false;
    };
    const std::vector<Case> cases = {
        {"stopped as it is told of a failed attempt", {{.kind = EnrolPeer::Status, .status = 503}},
         [](EnrolControl& c, std::stop_source& stop, EnrolPeer&) {
             c.on_retry = [&stop](const EnrolRetry&) { stop.request_stop(); };
         },
         {}},
        // A wait of 4 s is asked about each second: abandoned after its second.
        {"abandoned in the middle of a wait", {{.kind = EnrolPeer::Status, .status = 503}},
         [this](EnrolControl& c, std::stop_source&, EnrolPeer&) {
             c.abandon = [this] { return waits_.size() >= 2; };
         },
         {1, 1}},
        // The handshake never completes: the request never goes out.
        {"abandoned before its request went out", {},
         [](EnrolControl& c, std::stop_source&, EnrolPeer&) { c.abandon = [] { return true; }; },
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir run;
        EnrolPeer peer(test::shared_pki());
        test::TcpListener silent;
        peer.script(c.steps);
        waits_.clear();
        seams_.attempt_limit = 120s;
        std::stop_source stop;
        EnrolControl control;
        control.stop = stop.get_token();
        c.setup(control, stop, peer);
        const std::string server =
            c.silent_listener ? "https://127.0.0.1:" + std::to_string(silent.port()) : peer.url();
        const auto began = std::chrono::steady_clock::now();
        auto r = enrol_collector_with(std::nullopt, server, "tok1", run.path(), seams_, control);
        const auto took = std::chrono::steady_clock::now() - began;
        peer.release();
        EXPECT_LT(took, 15s);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(enrol_abandoned(r.error())) << r.error().compact();
        EXPECT_EQ(r.error().compact(), kEnrolAbandoned);
        EXPECT_EQ(peer.requests().size(), c.silent_listener ? 0u : 1u);
        EXPECT_EQ(waits_, c.waits);
        EXPECT_FALSE(std::filesystem::exists(run / "certs"));
    }
}

// Once a request has gone out, the server may have acted on it (a token
// good once is spent): its answer stands however the caller abandons the
// enrolment meanwhile. The abandon comes while the peer holds the request,
// and the peer answers after it.
TEST_F(EnrolCollectorTest, TheAnswerToARequestSentIsKept) {
    struct Case {
        const char* name;
        EnrolPeer::Step step;
        // Abandoned by the stop rather than the caller's own test.
        bool by_stop;
        // The error, or none for a success.
        std::optional<std::string> error;
        std::vector<uint64_t> waits;
    };
    const Case cases[] = {
        {"a success arriving slowly is installed", {.kind = EnrolPeer::SlowAnswer}, false, std::nullopt, {}},
        {"a success arriving slowly after a stop is installed", {.kind = EnrolPeer::SlowAnswer}, true, std::nullopt,
         {}},
        {"a refusal is the enrolment's error", {.kind = EnrolPeer::Hang, .status = 410, .body = "token expired"},
         false, "Enrolment failed: token expired or exhausted", {}},
        // The held request is answered 503: the enrolment ends at the wait
        // after it, the first second of which is asked about.
        {"an answer to retry ends it at its wait", {.kind = EnrolPeer::Hang}, false, std::string(kEnrolAbandoned),
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir run;
        EnrolPeer peer(test::shared_pki());
        peer.script({c.step});
        waits_.clear();
        seams_.attempt_limit = 120s;
        std::stop_source stop;
        std::atomic<bool> abandon{false};
        EnrolControl control;
        control.stop = stop.get_token();
        control.abandon = [&abandon] { return abandon.load(); };
        std::atomic<bool> abandoned_while_held{false};
        std::jthread caller([&] {
            if (test::eventually([&] { return !peer.requests().empty(); }, 60s)) {
                if (c.by_stop) stop.request_stop();
                else abandon = true;
                abandoned_while_held = true;
            }
            peer.release();
        });
        auto r = enrol_collector_with(std::nullopt, peer.url(), "tok1.secret", run.path(), seams_, control);
        caller.join();
        EXPECT_TRUE(abandoned_while_held.load());
        EXPECT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(waits_, c.waits);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().compact(), *c.error);
            EXPECT_FALSE(std::filesystem::exists(run / "enrolled.json"));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().compact();
            EXPECT_EQ(r->collector_id, "col-test-1");
            EXPECT_TRUE(locate_identity_files(run.path()).has_value());
        }
    }
}

// Unreachable and 503 mixed on one counter: the peer comes and goes on a fixed port.
TEST_F(EnrolCollectorTest, UnreachableAnd503Mixed) {
    struct Case {
        const char* name;
        size_t peer_from_wait, peer_until_wait;  // the peer listens after these waits
        std::string error;
        size_t waits;
    };
    const Case cases[] = {
        {"five unreachable, then 503", 5, 99, "Enrolment failed after 6 attempts (HTTP 503 Service Unavailable)", 5},
        {"503 at attempt 5, then unreachable", 4, 5, "Enrolment failed: fleet server unreachable after 11 attempts",
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = test::free_tcp_port();
        std::unique_ptr<EnrolPeer> peer;
        size_t served = 0;
        on_wait_ = [&](size_t n) {
            if (n == c.peer_from_wait) {
                peer = std::make_unique<EnrolPeer>(test::shared_pki(), port);
                peer->script(std::vector<EnrolPeer::Step>(10, {.kind = EnrolPeer::Status, .status = 503}));
            }
            if (n == c.peer_until_wait && peer) {
                served += peer->requests().size();
                peer.reset();
            }
        };
        waits_.clear();
        auto r = enrol("https://127.0.0.1:" + std::to_string(port));
        if (peer) served += peer->requests().size();
        on_wait_ = nullptr;
        peer.reset();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(waits_.size(), c.waits);
        EXPECT_EQ(served, 1u);  // the one 503
    }
}

TEST_F(EnrolCollectorTest, HttpsOnly) {
    EnrolPeer peer(test::shared_pki());
    const std::string plain = "http://127.0.0.1:" + std::to_string(peer.port());
    const std::string bare = "127.0.0.1:" + std::to_string(peer.port());
    const auto not_https = [](const std::string& shown) {
        return "Enrolment failed: the server address " + shown +
               " is not an https:// URL — refusing to send the token unencrypted";
    };
    const auto no_scheme = [](const std::string& shown) {
        return "Enrolment failed: the server address " + shown + " has no scheme — write https:// in front of it, "
               "as in https://" + shown + " — the token is sent over HTTPS only";
    };
    const auto token_there = [](const std::string& shown) {
        return "Enrolment failed: the server address " + shown +
               " holds an enrolment token (were the address and the token swapped, or pasted together?) — "
               "give only the fleet server's https:// address as the server; the token was not sent";
    };
    const std::pair<std::string, std::string> cases[] = {
        {plain, not_https(plain)},
        {"ftp://x", not_https("ftp://x")},
        {"", not_https("")},
        {bare, no_scheme(bare)},
        {"fleet.example.net/enrol", no_scheme("fleet.example.net/enrol")},
        {"localhost:8443", no_scheme("localhost:8443")},
        {"user:S3cret@" + bare, no_scheme("user:***@" + bare)},
        // Control characters as a CRLF file or a paste leaves them, shown.
        {"http://127.0.0.1:1\r", not_https("http://127.0.0.1:1\\r")},
        {bare + "\r\n", no_scheme(bare + "\\r\\n")},
        // A token where the address belongs, alone or glued to an address.
        {"tok1.S3cret.9f86d081.4", token_there("tok1.***")},
        {"https://127.0.0.1:1tok1.S3cret", token_there("https://127.0.0.1:1tok1.***")},
        {"http://127.0.0.1:1 tok1.S3cret", token_there("http://127.0.0.1:1 tok1.***")},
    };
    for (const auto& [server, told] : cases) {
        auto r = enrol(server);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{told});
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(std::filesystem::is_empty(data()));  // not even device.id
    // Any letter case of the scheme is https.
    auto r = enrol("HTTPS://127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_TRUE(r.ok()) << r.error().compact();
}

// A "/", "?" or "#" in the password ends the address early, so that a URL
// reader would dial a host and port made of the user information: refused
// before anything is sent or made, quoting the address redacted and no
// part of the password.
TEST_F(EnrolCollectorTest, UserInformationCutShortIsRefused) {
    EnrolPeer peer(test::shared_pki());
    const std::string at = "@127.0.0.1:" + std::to_string(peer.port());
    const std::pair<std::string, const char*> cases[] = {
        {"https://user:2024#S3cr" + at, "2024#S3cr"},
        {"https://user:S3c/r3t" + at, "S3c"},
        {"https://user:S3c?r3t" + at + "/", "S3c"},
        {"https://TO#KEN" + at, "TO"},
    };
    for (const auto& [server, secret] : cases) {
        SCOPED_TRACE(server);
        auto r = enrol(server);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(),
                  std::vector<std::string>{
                      "Enrolment failed: the server address " + url::redacted_url(server) +
                      " is not a valid URL (its user information holds a \"/\", \"?\" or \"#\" as it is, which "
                      "ends it early) — special characters in a user name or password must be percent-encoded: # as "
                      "%23, / as %2F, ? as %3F, @ as %40, : as %3A, % as %25"});
        EXPECT_EQ(r.error().compact().find(secret), std::string::npos);
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(std::filesystem::is_empty(data()));
    // The same password percent-encoded goes through.
    auto r = enrol("https://user:2024%23S3cr" + at);
    EXPECT_TRUE(r.ok()) << r.error().compact();
}

TEST_F(EnrolCollectorTest, BadRequestQuoteIsBounded) {
    std::string body = "bad \xff\xfe csr " + std::string(5000, 'z');
    EnrolPeer peer(test::shared_pki());
    peer.script({{.kind = EnrolPeer::Status, .status = 400, .body = body}});
    auto r = enrol(peer.url());
    ASSERT_FALSE(r.ok());
    const std::string prefix = "Enrolment failed: bad request — ";
    const std::string& m = r.error().message();
    ASSERT_TRUE(m.starts_with(prefix));
    std::string quoted = m.substr(prefix.size());
    EXPECT_LE(quoted.size(), 4096u);
    EXPECT_TRUE(quoted.starts_with("bad \xEF\xBF\xBD\xEF\xBF\xBD csr zzz"));
    EXPECT_TRUE(text::valid_utf8(quoted));

    EXPECT_EQ(quoted_body("a\xE2\x82\xAC" "b", 3), "a");  // never half a character
    EXPECT_EQ(quoted_body("a\xE2\x82\xAC" "b", 4), "a\xE2\x82\xAC");
    EXPECT_EQ(quoted_body("\xE2\x82", 10), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(EnrolResponseReading, Strict) {
    const std::string base =
        R"("collector_id":"c","signed_cert":"S","ca_cert":"C","poll_interval":5)";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{" + base + "}", true},
        {"{" + base + R"(,"stream_url":null,"extra":[1])" + "}", true},
        {"{" + base + R"(,"transport_root":"T","root_signed_deny_list":"D","stream_url":"u")" + "}", true},
        {"{" + base + R"(,"collector_id":"again")" + "}", false},
        {"{" + base + R"(,"transport_root":null)" + "}", false},
        {"{" + base + R"(,"root_signed_deny_list":null)" + "}", false},
        {R"({"collector_id":"c","signed_cert":"S","poll_interval":5})", false},
        {R"({"collector_id":null,"signed_cert":"S","ca_cert":"C","poll_interval":5})", false},
        {R"({"collector_id":"c","signed_cert":"S","ca_cert":"C","poll_interval":-5})", false},
        {R"({"collector_id":"c","signed_cert":"S","ca_cert":"C","poll_interval":"5"})", false},
        {"{" + base + R"(,"stream_url":7)" + "}", false},
        {"{" + base + "} x", false},
        {"[]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto r = parse_enrol_response(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
    auto full = parse_enrol_response(
        "{" + base + R"(,"transport_root":"T","root_signed_deny_list":"D","stream_url":"u")" + "}");
    EXPECT_EQ(full->transport_root, "T");
    EXPECT_EQ(full->root_signed_deny_list, "D");
    EXPECT_EQ(full->stream_url, "u");
    EXPECT_EQ(full->poll_interval, 5u);
    EXPECT_FALSE(parse_enrol_response("{" + base + "}")->stream_url.has_value());
    EXPECT_NE(parse_enrol_response("[]").error().compact().find("struct EnrolResponse"), std::string::npos);
}

TEST(EnrolStatusText, ReasonPhrases) {
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(413), "413 Content Too Large");
    EXPECT_EQ(status_with_reason(422), "422 Unprocessable Content");
    EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
    EXPECT_EQ(status_with_reason(418), "418");
    EXPECT_EQ(status_with_reason(299), "299");
}

// ---- token and pin --------------------------------------------------------------

TEST(EnrolToken, Split) {
    struct Case {
        std::string token;
        std::optional<std::string> fingerprint;
        std::optional<uint64_t> floor;
    };
    const Case cases[] = {
        {"plain", std::nullopt, std::nullopt},
        {"id.x", std::nullopt, std::nullopt},
        {"id.x..7", std::nullopt, 7},
        {"id.x.ABC.12", "ABC", 12},
        {"id.x. ab .+12", " ab ", 12},
        {"id.x.f. 12 ", "f", 12},
        {"id.x.f.-12", "f", std::nullopt},
        {"id.x.f.12a", "f", std::nullopt},
        {"id.x.f.+", "f", std::nullopt},
        {"id.x.f.", "f", std::nullopt},
        {"id.x.f.18446744073709551615.more.parts", "f", 18446744073709551615u},
        {"id.x.f.18446744073709551616", "f", std::nullopt},
    };
    for (const Case& c : cases) {
        TokenPins p = split_enrolment_token(c.token);
        EXPECT_EQ(p.fingerprint, c.fingerprint) << c.token;
        EXPECT_EQ(p.floor, c.floor) << c.token;
    }
    EXPECT_EQ(token_id("plain"), "plain");
    EXPECT_EQ(token_id(".x.y"), "");
}

TEST(EnrolToken, TransportRootCheck) {
    const auto& k = test::shared_pki();
    const std::string root = k.transport_root.cert_pem;
    const std::string root_fp = k.transport_root.fingerprint();
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const auto stranger = test::self_signed({.common_name = "stranger root", .ca = true, .key = test::KeyKind::P384});
    const std::string srv = "https://fleet.example";
    const std::string mismatch_head = "Enrolment aborted: the transport root received from https://fleet.example does "
                                      "not match the fingerprint pinned in the enrolment token";
    struct Case {
        const char* name;
        std::optional<std::string> pin;
        std::string transport_root;
        std::string want_anchor;  // empty: an error starting with `error`
        std::string error = "";
    };
    const std::vector<Case> cases = {
        {"no pin, any root", std::nullopt, stranger.cert_pem, stranger.cert_pem},
        {"no pin, no root: the CA bundle", std::nullopt, " \n", "CA"},
        {"pin matches", root_fp, root, root},
        {"pin in upper case with spaces", " " + upper(root_fp) + "\t", root, root},
        {"root after its intermediate", root_fp, k.server_intermediate.cert_pem + root,
         k.server_intermediate.cert_pem + root},
        {"root twice", root_fp, root + root, root + root},
        {"pin, no root", root_fp, "  ", "",
         "Enrolment aborted: the server at https://fleet.example returned no transport root, but the token pins one. "
         "Rebuild the fleet server to the P1 transport-chain version."},
        {"pin names nothing received", root_fp, stranger.cert_pem, "",
         mismatch_head + " (pinned " + root_fp + " [64 bytes]; received [" + stranger.fingerprint() + "] [bundle " +
             std::to_string(stranger.cert_pem.size()) + " bytes]). This can mean the token was minted under a root "
             "that has since been replaced — or that the enrolment channel is being intercepted. Verify the server "
             "and mint a fresh token."},
        {"pin, undecodable root", root_fp, "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n", "",
         mismatch_head + " (pinned " + root_fp + " [64 bytes]; received [] [bundle 57 bytes])"},
        {"pin names an intermediate", k.server_intermediate.fingerprint(), root + k.server_intermediate.cert_pem, "",
         "Enrolment aborted: the transport root received from https://fleet.example does not end in the pinned root "
         "(certificate #1). Verify the server and mint a fresh token."},
        {"a foreign root beside the pinned one", root_fp, root + stranger.cert_pem, "",
         "Enrolment aborted: the transport root received from https://fleet.example does not end in the pinned root "
         "(certificate #1). Verify the server and mint a fresh token."},
        {"a leaf beside the pinned root", root_fp, root + k.server.cert_pem, "", ""},
    };
    for (const Case& c : cases) {
        auto r = check_transport_root(c.pin, srv, c.transport_root, "CA");
        if (!c.want_anchor.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().compact();
            EXPECT_EQ(*r, c.want_anchor) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().chain().size(), 1u) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
    }
    // The server leaf is no CA: its position is named.
    auto leaf = check_transport_root(root_fp, srv, root + k.server.cert_pem, "CA");
    ASSERT_FALSE(leaf.ok());
    EXPECT_NE(leaf.error().message().find("(certificate #1)"), std::string::npos);
}

TEST(EnrolToken, FloorOnlyRises) {
    test::TempDir dir;
    ASSERT_TRUE(persist_deny_list(dir.path(), {.version = 1, .floor = 9}).ok());
    const auto before = *fs::read_file(dir / "deny-list.json");
    auto run = test::run_logged([&] {
        (void)pin_deny_list_floor(dir.path(), 5);
        return 0;
    });
    EXPECT_TRUE(events_of(run).empty()) << run.err;
    EXPECT_EQ(*fs::read_file(dir / "deny-list.json"), before);
    run = test::run_logged([&] {
        (void)pin_deny_list_floor(dir.path(), 12);
        return 0;
    });
    auto pinned = run.with_message("Pinned the deny-list version floor from the enrolment token");
    ASSERT_EQ(pinned.size(), 1u) << run.err;
    EXPECT_EQ(pinned[0].value("floor", 0), 12);
    EXPECT_EQ(load_deny_list(dir.path()).floor, 12u);
    EXPECT_EQ(load_deny_list(dir.path()).version, 1u);
    EXPECT_EQ(*fs::read_file(dir / "deny-list-floor"), "12");

    // A directory that cannot take the files: logged, not fatal.
    run = test::run_logged([&] { return pin_deny_list_floor(dir / "missing", 3).ok() ? 1 : 0; });
    EXPECT_EQ(run.exit_code, 0) << "the failure is returned too";
    EXPECT_EQ(run.with_message("Failed to persist the enrolment-pinned deny-list floor").size(), 1u) << run.err;
}

// ---- the pins and the deny list inside an enrolment ---------------------------

TEST_F(EnrolCollectorTest, PinsAndDenyListAtEnrolment) {
    test::EnrolPeerProcess peer(test::shared_pki());
    const std::string fp = test::shared_pki().transport_root.fingerprint();
    const std::string revoked = test::shared_pki().revoked_intermediate.fingerprint();
    peer.set_field("root_signed_deny_list", test::shared_pki().signed_deny_list({.version = 8, .fingerprints = {revoked}}));

    // The token's floor (9) is pinned first: the delivered version 8 is refused, the enrolment goes on.
    auto run = test::run_logged([&] { return enrol(peer.url(), "t1.s." + fp + ".9").ok() ? 0 : 1; });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(load_deny_list(data() / "certs").floor, 9u);
    EXPECT_TRUE(load_deny_list(data() / "certs").revoked_fingerprints.empty());
    auto rejected = run.with_message("Rejected the deny-list delivered at enrolment (verified against the pinned root)");
    ASSERT_EQ(rejected.size(), 1u) << run.err;
    EXPECT_NE(rejected[0].value("error", "").find("below the enrolment-pinned floor 9"), std::string::npos);
    EXPECT_EQ(run.with_message("Transport root verified against the token's pinned fingerprint").size(), 1u);

    // A later token with a lower floor leaves 9; the list at version 9 is installed.
    peer.set_field("root_signed_deny_list", test::shared_pki().signed_deny_list({.version = 9, .fingerprints = {revoked}}));
    run = test::run_logged([&] { return enrol(peer.url(), "t2.s." + fp + ".3").ok() ? 0 : 1; });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.with_message("Installed the root-signed deny-list delivered at enrolment").size(), 1u) << run.err;
    auto list = load_deny_list(data() / "certs");
    EXPECT_EQ(list.floor, 9u);
    EXPECT_EQ(list.revoked_fingerprints, std::vector<std::string>{revoked});
    EXPECT_TRUE(peer.problems().empty());
}

// A pinned fingerprint that is no whole SHA-256 fingerprint comes from a
// token not copied whole (a character lost or added, an invisible one
// pasted along): it is refused before anything is sent, so the server does
// not spend the token, and nothing is written. A whole one that names no
// certificate received is told the mismatch; the check of the received
// root, given a pin not whole, says that first.
TEST_F(EnrolCollectorTest, APinNotCopiedWholeSaysSoFirst) {
    EnrolPeer peer(test::shared_pki());
    const std::string fp = test::shared_pki().transport_root.fingerprint();
    const std::string not_whole = "The enrolment token was not copied whole: the fingerprint it pins is not 64 "
                                  "hexadecimal characters. Copy the whole token again from the fleet dashboard. ";
    const std::string mismatch = "Enrolment aborted: the transport root received from " + peer.url() +
                                 " does not match the fingerprint pinned in the enrolment token (pinned ";
    struct Case {
        const char* name;
        std::string pin;
        bool whole;
    };
    const Case cases[] = {
        {"a character lost", fp.substr(0, 63), false},
        {"a character added", fp + "0", false},
        {"a zero-width space inside", fp.substr(0, 20) + "\u200B" + fp.substr(20), false},
        {"not hexadecimal", std::string(63, 'e') + "g", false},
        {"whole, of another root", std::string(64, 'e'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sent_before = peer.requests().size();
        auto r = enrol(peer.url(), "tok1.secret." + c.pin);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain().size(), 1u);
        const std::string told_mismatch =
            mismatch + c.pin + " [" + std::to_string(c.pin.size()) + " bytes]; received [" + fp + "] [bundle " +
            std::to_string(test::shared_pki().transport_root.cert_pem.size()) +
            " bytes]). This can mean the token was minted under a root that has since been replaced — or that the "
            "enrolment channel is being intercepted. Verify the server and mint a fresh token.";
        if (c.whole) {
            EXPECT_EQ(r.error().message(), told_mismatch);
            EXPECT_EQ(peer.requests().size(), sent_before + 1);
        } else {
            EXPECT_EQ(r.error().message(),
                      not_whole + "Nothing was sent to the fleet server, so the token is still good.");
            EXPECT_EQ(peer.requests().size(), sent_before);
            EXPECT_FALSE(std::filesystem::exists(data() / "device.id"));
            auto checked = check_transport_root(split_enrolment_token("tok1.secret." + c.pin).fingerprint,
                                                peer.url(), test::shared_pki().transport_root.cert_pem, "");
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message(), not_whole + told_mismatch);
        }
        EXPECT_FALSE(std::filesystem::exists(data() / "enrolled.json"));
    }
    // A token that pins nothing is sent as before.
    const size_t sent_before = peer.requests().size();
    EXPECT_TRUE(enrol(peer.url(), "tok1.secret").ok());
    EXPECT_EQ(peer.requests().size(), sent_before + 1);
}

// Each warning of an enrolment reaches its caller, in order, besides the log.
TEST_F(EnrolCollectorTest, EachWarningReachesTheCaller) {
    const std::string fp = test::shared_pki().transport_root.fingerprint();
    const std::string rejected = "Rejected the deny-list delivered at enrolment (verified against the pinned root): ";
    struct Case {
        const char* name;
        std::string token;
        std::function<void(EnrolPeer&)> answer;
        std::vector<std::string> warnings;  // each the start of one
    };
    const Case cases[] = {
        {"pinned", "tok1.s." + fp, nullptr, {}},
        {"no pin", "tok1.s", nullptr, {std::string(kTrustOnFirstUseWarning)}},
        {"no pin, no transport root", "tok1.s.",
         [](EnrolPeer& p) { p.remove_field("transport_root"); },
         {std::string(kTrustOnFirstUseWarning), std::string(kNoTransportRootWarning)}},
        {"pinned, a deny list that is none", "tok1.s." + fp,
         [](EnrolPeer& p) { p.set_field("root_signed_deny_list", "not a deny list"); }, {rejected}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnrolPeer peer(test::shared_pki());
        if (c.answer) c.answer(peer);
        std::vector<std::string> told;
        EnrolControl control;
        control.on_warning = [&](const std::string& w) { told.push_back(w); };
        auto r = enrol_collector_with(std::nullopt, peer.url(), c.token, data(), seams_, control);
        ASSERT_TRUE(r.ok()) << r.error().compact();
        ASSERT_EQ(told.size(), c.warnings.size()) << (told.empty() ? "" : told[0]);
        for (size_t i = 0; i < told.size(); ++i) EXPECT_TRUE(told[i].starts_with(c.warnings[i])) << told[i];
    }
}

TEST_F(EnrolCollectorTest, EventsInOrder) {
    test::EnrolPeerProcess peer(test::shared_pki());
    peer.script({{.kind = EnrolPeer::Status, .status = 503}});
    auto run = test::run_logged([&] { return enrol(peer.url(), "tok9").ok() ? 0 : 1; });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> messages;
    for (const auto& l : run.lines)
        if (l.value("target", "") == "qx_collector::enrol") messages.push_back(l.value("message", ""));
    const std::vector<std::string> want = {
        "Enrolment token does not pin a transport-root fingerprint — the received transport root will be trusted on "
        "first use. Mint tokens against a running fleet server to pin it.",
        "Starting enrolment",
        "Enrolment request failed",
        "Retrying enrolment",
        "Server advertised its stream endpoint",
        "Enrolment successful",
    };
    EXPECT_EQ(messages, want) << run.err;
    EXPECT_EQ(run.with_message("Enrolment request failed")[0].value("status", 0), 503);
    EXPECT_EQ(run.with_message("Retrying enrolment")[0].value("retry_in_secs", 0), 4);
    EXPECT_EQ(run.with_message("Retrying enrolment")[0].value("attempt", 0), 1);
    EXPECT_EQ(run.with_message("Enrolment successful")[0].value("collector_id", ""), "col-test-1");
    EXPECT_EQ(run.err.find("tok9"), std::string::npos);
}

// ---- a failed re-enrolment leaves the old identity whole -----------------------

TEST_F(EnrolCollectorTest, FailedReenrolmentLeavesIdentityWhole) {
    test::write_identity_fixture(data());
    put_file(data() / "enrolled.json", R"({"collector_id":"old","poll_interval":0})");
    put_file(data() / "device.id", "3f1c0d6e-8a4b-4c1e-9b7a-2d5e6f708192");
    ASSERT_TRUE(persist_deny_list(data() / "certs", {.version = 2, .floor = 2}).ok());
    const auto before = test::files_under(data());

    const std::string pin = test::shared_pki().transport_root.fingerprint();
    struct Case {
        const char* name;
        std::vector<EnrolPeer::Step> steps;
        std::string token;
        std::function<int(const char*, const char*)> rename_file;
    };
    int renames = 0;
    const std::vector<Case> cases = {
        {"401", {{.kind = EnrolPeer::Status, .status = 401}}, "t.s", nullptr},
        {"a certificate for another key", {{.kind = EnrolPeer::ForeignCert}}, "t.s", nullptr},
        {"pin mismatch", {}, "t.s." + std::string(64, 'e'), nullptr},
        {"the third rename fails", {}, "t.s",
         [&](const char* from, const char* to) {
             if (++renames == 3) {
                 errno = EIO;
                 return -1;
             }
             return ::rename(from, to);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnrolPeer peer(test::shared_pki());
        peer.script(c.steps);
        seams_.rename_file = c.rename_file ? c.rename_file : std::function<int(const char*, const char*)>(::rename);
        renames = 0;
        auto r = enrol(peer.url(), c.token);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(test::files_under(data()), before) << r.error().compact();
    }
    EXPECT_EQ(renames, 3);
}

// Two enrolments of one data directory never interleave their swaps.
TEST_F(EnrolCollectorTest, CertsLockSerialisesEnrolments) {
    EnrolPeer peer(test::shared_pki());
    std::filesystem::create_directories(data() / "certs");
    fs::UniqueFd held(::open((data() / "certs").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The lock's waits run on a clock that stands still until the test
    // moves it: the enrolment cannot give up while it is held.
    ManualClock clock;
    seams_.lock_clock = &clock;
    std::atomic<bool> done{false};
    Result<EnrolledConfig> r = Error("not run");
    std::thread t([&] {
        r = enrol(peer.url());
        done = true;
    });
    // The enrolment asks the server, then waits for the lock: its pause
    // between tries has begun (not an ASSERT: the thread must be joined).
    EXPECT_TRUE(test::eventually([&] { return clock.waits_begun() > 0; }, 30s));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(data() / "enrolled.json"));
    held.reset();
    // Each move ends the pause in progress; the next try finds the lock free.
    EXPECT_TRUE(test::eventually([&] {
        clock.advance(50ms);
        return done.load();
    }));
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_TRUE(std::filesystem::exists(data() / "enrolled.json"));
}

// A lock of certs/ that is never let go fails the enrolment after the bound,
// with the old identity left as it was.
TEST_F(EnrolCollectorTest, CertsLockGivesUpAfterItsBound) {
    EnrolPeer peer(test::shared_pki());
    test::write_identity_fixture(data());
    put_file(data() / "enrolled.json", R"({"collector_id":"old","poll_interval":0})");
    put_file(data() / "device.id", "3f1c0d6e-8a4b-4c1e-9b7a-2d5e6f708192");
    const auto before = test::files_under(data());
    fs::UniqueFd held(::open((data() / "certs").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    seams_.lock_wait = 1s;
    Latch done;
    Result<EnrolledConfig> r = Error("not run");
    std::chrono::steady_clock::duration took{};
    std::thread t([&] {
        const auto start = std::chrono::steady_clock::now();
        r = enrol(peer.url());
        took = std::chrono::steady_clock::now() - start;
        done.raise();
    });
    const bool ended = done.wait_for(std::stop_token{}, 30s);
    held.reset();  // lets a stuck enrolment go on, so that the thread can be joined
    t.join();
    ASSERT_TRUE(ended) << "the enrolment still waited for the lock of certs/ after 30 s";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to lock " + (data() / "certs").string()) << r.error().compact();
    EXPECT_NE(r.error().compact().find("held it for more than 1000 ms"), std::string::npos) << r.error().compact();
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_GE(took, 1s);
    EXPECT_EQ(test::files_under(data()), before);
}

// The token's secret part reaches neither the log nor an error, whatever fails.
TEST_F(EnrolCollectorTest, TokenNeverLoggedNorInErrors) {
    const std::string secret = "SECRET-SEGMENT-4c3b2a";
    test::EnrolPeerProcess peer(test::shared_pki());
    struct Case {
        const char* name;
        std::string server;
        std::vector<EnrolPeer::Step> steps;
    };
    const std::vector<Case> cases = {
        {"unreachable", "https://127.0.0.1:" + std::to_string(test::free_tcp_port()), {}},
        {"retried statuses", peer.url(), std::vector<EnrolPeer::Step>(6, {.kind = EnrolPeer::Status, .status = 502})},
        {"400", peer.url(), {{.kind = EnrolPeer::Status, .status = 400, .body = "nope"}}},
        {"success", peer.url(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.script(c.steps);
        std::string error;
        auto run = test::run_logged([&] {
            auto r = enrol(c.server, "tid." + secret + "..");
            if (!r) std::fprintf(stderr, "%s\n", r.error().report().c_str());
            return 0;
        });
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
        EXPECT_FALSE(events_of(run).empty());
        for (const auto& [name, bytes] : test::files_under(data())) EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace qx::collector
