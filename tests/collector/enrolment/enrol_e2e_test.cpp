// The built program against the HTTPS enrol peer: `qx-collector enrol`, the
// daemon's start-up enrolment and QX_REENROL, and the token's secrecy.
#include <csignal>
#include <sys/stat.h>
#include <map>

#include <gtest/gtest.h>

#include "collector/enrolment/identity.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;
using test::EnrolPeer;
using test::put_file;

// A distinctive secret segment: it must never show up anywhere but on the wire.
constexpr std::string_view kSecret = "SECRET-SEGMENT-9f8e7d";



// The messages of the JSON lines of a log text, in order.
std::vector<std::string> messages_of(const std::string& log) {
    // Splits on '\n' and keeps the message of each line that parses strictly as a JSON object;
    // other lines are skipped, and a last line without a newline is still read.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        if (auto v = json::parse_strict(std::string_view(log).substr(at, nl - at)); v && v->is_object())
            out.push_back(v->value("message", ""));
        // After the last line, at is one past the size, which ends the loop.
        at = nl + 1;
    }
    return out;
}

// Whether wanted occurs in all as a subsequence, in order but with anything between: {x, A, y, B}
// matches {A, B} but not {B, A}.
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    size_t i = 0;
    for (const auto& m : all)
        if (i < wanted.size() && m == wanted[i]) ++i;
    return i == wanted.size();
}

// Each test gets its own directory holding an empty config, a CA file with only the transport
// root, an empty certificate directory and HOME. SSL_CERT_FILE and SSL_CERT_DIR point there, and
// anything the program writes under HOME falls inside what expect_no_secret scans.
class EnrolProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(dir_ / "collector.toml", "");
        put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
        std::filesystem::create_directories(dir_ / "no-certs");
        env_ = test::loopback_daemon_env(data());
        env_["SSL_CERT_FILE"] = (dir_ / "roots.pem").string();
        env_["SSL_CERT_DIR"] = (dir_ / "no-certs").string();
        env_["HOME"] = dir_.path().string();
    }

    path data() const { return dir_ / "data"; }
    // Three dot-separated parts: the id, which enrolled.json records as enrolled_via_token_id; the
    // secret; and the transport root's fingerprint, against which the delivered root is checked.
    std::string token() const { return "tok42." + std::string(kSecret) + "." + test::shared_pki().transport_root.fingerprint(); }

    // Every run gets the fixture's --config after its own arguments, the temporary directory as
    // working directory, and the fixture environment.
    test::SpawnOptions options(std::vector<std::string> args) const {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.args.insert(o.args.end(), {"--config", (dir_ / "collector.toml").string()});
        o.cwd = dir_.path();
        o.env = env_;
        return o;
    }

    test::ProcessResult run_enrol(const std::string& server) {
        return test::run_process(QX_COLLECTOR_EXE,
                                 options({"enrol", "--server", server, "--token", token()}), 60s);
    }

    // Everything the token could have leaked into.
    void expect_no_secret(const test::ProcessResult& r, const std::string& what) {
        EXPECT_EQ(r.out.find(kSecret), std::string::npos) << what << "\n" << r.out;
        EXPECT_EQ(r.err.find(kSecret), std::string::npos) << what << "\n" << r.err;
        // Scans every file under the test directory, which also holds the data directory and HOME.
        for (const auto& [name, bytes] : test::files_under(dir_.path()))
            EXPECT_EQ(bytes.find(kSecret), std::string::npos) << what << ": " << name;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
};

// Enrols through the command and checks the stored identity. It then starts the daemon and runs
// diagnose, scanning each step's output and files for the secret.
TEST_F(EnrolProgramTest, EnrolThenStartEnrolled) {
    EnrolPeer peer(test::shared_pki());
    peer.expect_device_id_of(data());
    auto r = run_enrol(peer.url());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("✓ Enrolled as col-test-1 to " + peer.url()), std::string::npos) << r.out;
    EXPECT_TRUE(peer.problems().empty());
    expect_no_secret(r, "enrol");

    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);  // made by the command, as start-up makes it
    // Directories are 0700, and the sealed key file 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data() / "certs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data() / "certs/collector.key.enc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key is stored sealed with the DEK from dek.key; opening it and building TLS configs from
    // the certificate, key and CA bundle shows the three belong together.
    auto dek = decode_dek(*fs::read_file(data() / "dek.key"));
    ASSERT_TRUE(dek.ok());
    const std::string sealed = *fs::read_file(data() / "certs/collector.key.enc");
    auto key = open_sealed_private_key(sealed, *dek);
    ASSERT_TRUE(key.ok());
    // The sealed file is exactly 40 bytes longer than the opened key.
    EXPECT_EQ(sealed.size(), key->size() + 40);
    EXPECT_TRUE(build_tls_configs(*fs::read_file(data() / "certs/collector.crt"), key->view(),
                                  *fs::read_file(data() / "certs/ca.crt"))
                    .ok());
    // Exact layout of enrolled.json: the advertised stream endpoint and the token's id are kept,
    // its secret is not.
    EXPECT_EQ(*fs::read_file(data() / "enrolled.json"),
              "{\n  \"collector_id\": \"col-test-1\",\n  \"poll_interval\": 60,\n  \"stream_url\": "
              "\"https://127.0.0.1:1\",\n  \"enrolled_via_token_id\": \"tok42\",\n  \"server_url\": \"" +
                  peer.url() + "\"\n}");

    // The daemon starts with that identity.
    test::Subprocess daemon(QX_COLLECTOR_EXE, options({}));
    // Waiting for the stream failure shows the daemon got past start-up with the stored identity;
    // SIGTERM then stops it.
    EXPECT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 30s));
    daemon.signal(SIGTERM);
    auto d = daemon.wait(20s);
    auto msgs = messages_of(d.err);
    // The daemon must report the existing certificates instead of enrolling again.
    EXPECT_TRUE(in_order(msgs, {"Found existing certificates, skipping enrolment", "Collector started",
                                "Stream connection failed — will retry"}))
        << d.err;
    expect_no_secret(d, "daemon");

    // A support bundle carries no token either.
    auto bundle = test::run_process(QX_COLLECTOR_EXE, options({"diagnose", "--out", dir_.path().string()}), 30s);
    EXPECT_EQ(bundle.exit_code, 0) << bundle.err;
    expect_no_secret(bundle, "diagnose");
}

// With QX_SERVER and QX_TOKEN set and no identity, the daemon enrols on start-up; its log file's
// messages must appear in this order, other lines allowed between.
TEST_F(EnrolProgramTest, StartupEnrolment) {
    EnrolPeer peer(test::shared_pki());
    env_["QX_SERVER"] = peer.url();
    env_["QX_TOKEN"] = token();
    test::Subprocess daemon(QX_COLLECTOR_EXE, options({}));
    EXPECT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 30s));
    daemon.signal(SIGTERM);
    auto d = daemon.wait(20s);
    auto log = fs::read_file(data() / "logs/collector.log");
    ASSERT_TRUE(log.ok());
    EXPECT_TRUE(in_order(messages_of(*log),
                         {"Starting enrolment", "Transport root verified against the token's pinned fingerprint",
                          "Server advertised its stream endpoint", "Enrolment successful", "Collector started",
                          "Stream connection failed — will retry"}))
        << *log;
    EXPECT_TRUE(locate_identity_files(data()).has_value());
    expect_no_secret(d, "start-up enrolment");
}

// With an identity in place and QX_REENROL=1, a failed re-enrolment must end the run with a
// non-zero exit. Every file must stay as it was, apart from the three that any start writes.
TEST_F(EnrolProgramTest, FailingReenrolmentLeavesIdentity) {
    test::write_identity_fixture(data());
    put_file(data() / "enrolled.json",
             R"({"collector_id":"old","poll_interval":0,"enrolled_via_token_id":"tok-old"})");
    put_file(data() / "device.id", "0b7e51c6-1d2a-4f3b-8c4d-5e6f7a8b9c0d");
    // Every file's bytes under data, compared after each failing run.
    const auto before = test::files_under(data());
    EnrolPeer peer(test::shared_pki());
    env_["QX_SERVER"] = peer.url();
    env_["QX_TOKEN"] = token();
    env_["QX_REENROL"] = "1";
    struct Case {
        const char* name;
        EnrolPeer::Step step;
        const char* error;
    };
    const Case cases[] = {
        {"401", {.kind = EnrolPeer::Status, .status = 401}, "Enrolment failed: invalid or revoked token"},
        {"a certificate for another key", {.kind = EnrolPeer::ForeignCert},
         "does not fit the new key and CA bundle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer answers the next enrolment with this case's step only.
        peer.script({c.step});
        auto r = test::run_process(QX_COLLECTOR_EXE, options({}), 60s);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("QX_REENROL re-enrolment failed"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        auto after = test::files_under(data());
        // Files the start itself writes are left out of the comparison.
        after.erase("logs/collector.log");
        after.erase("collector.db-lock");  // the daemon's claim on its store, taken before enrolment
        after.erase("run-state.json");     // the failed start, recorded for status
        EXPECT_EQ(after, before);
        expect_no_secret(r, c.name);
    }
}

// Each failing enrolment must exit non-zero, name its cause and say existing credentials were left
// untouched. It must also write no certificate and leak no secret. The peer is shared, so each
// case sets its own response before running.
TEST_F(EnrolProgramTest, TokenStaysSecretOnFailures) {
    EnrolPeer peer(test::shared_pki());
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string server;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"http://", [] {}, "http://127.0.0.1:" + std::to_string(peer.port()), "is not an https:// URL"},
        {"400", [&] { peer.script({{.kind = EnrolPeer::Status, .status = 400, .body = "bad csr"}}); }, peer.url(),
         "bad request — bad csr"},
        {"401", [&] { peer.script({{.kind = EnrolPeer::Status, .status = 401}}); }, peer.url(),
         "invalid or revoked token"},
        {"410", [&] { peer.script({{.kind = EnrolPeer::Status, .status = 410}}); }, peer.url(),
         "token expired or exhausted"},
        {"cut body", [&] { peer.script({{.kind = EnrolPeer::CutBody}}); }, peer.url(),
         "Failed to parse enrolment response"},
        {"pin mismatch",
         [&] {
             peer.script({});
             peer.set_field("transport_root", test::shared_pki().org_root.cert_pem);
         },
         peer.url(), "does not match the fingerprint pinned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        auto r = run_enrol(c.server);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("existing credentials (if any) were left untouched"), std::string::npos) << r.err;
        expect_no_secret(r, c.name);
        EXPECT_FALSE(std::filesystem::exists(data() / "certs/collector.crt"));
    }
}

}  // namespace
}  // namespace qx::collector
