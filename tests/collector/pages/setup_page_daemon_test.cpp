// The built daemon with the setup page: waiting mode enrols through the page
// and exits; restarted, it serves the page beside the enrolled daemon; a
// taken port ends waiting mode.
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/location/location.hpp"
#include "core/fs.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using std::filesystem::path;

constexpr std::string_view kSecret = "SECRET-SEGMENT-page-5150";


class SetupPageDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::put_file(dir_ / "collector.toml", "poll_interval_secs = 10\n");
        test::put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
        std::filesystem::create_directories(dir_ / "no-certs");
        env_ = test::loopback_daemon_env(data());
        env_["SSL_CERT_FILE"] = (dir_ / "roots.pem").string();
        env_["SSL_CERT_DIR"] = (dir_ / "no-certs").string();
        env_["HOME"] = dir_.path().string();
        port_ = test::free_tcp_port();
        env_["QX_SETUP_PAGE"] = std::to_string(port_);
    }
    path data() const { return dir_ / "data"; }
    test::SpawnOptions options() const {
        test::SpawnOptions o;
        o.args = {"--config", (dir_ / "collector.toml").string()};
        o.cwd = dir_.path();
        o.env = env_;
        return o;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
    uint16_t port_ = 0;
};

TEST_F(SetupPageDaemonTest, EnrolThroughThePageThenCompanion) {
    test::EnrolPeer peer(test::shared_pki());
    std::filesystem::create_directories(data());
    test::put_file(data() / "dek.key.planted", "");
    test::Subprocess waiting(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));

    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60s);
    const std::string token = "tok7." + std::string(kSecret) + "." + test::shared_pki().transport_root.fingerprint();
    // A failed attempt first: the token must not leak through it either.
    peer.script({{.kind = test::EnrolPeer::Status, .status = 400, .body = "<script>x</script> " + token}});
    auto r = c.Post("/enrol", "server=" + peer.url() + "&token=" + token, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("&#60;script&#62;x&#60;/script&#62;"), std::string::npos) << r->body;

    const auto sent = std::chrono::steady_clock::now();
    r = c.Post("/enrol",
               "server=" + peer.url() + "&token=" + token +
                   "&starlink_addr=192.168.100.1&loc=fixed&lat=+51.5+&lon=-0.1",
               "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos) << r->body;
    auto done = waiting.wait(20s);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_GE(took, 450ms);
    EXPECT_TRUE(peer.problems().empty());

    EXPECT_NE(fs::read_file(dir_ / "collector.toml")->find("starlink_addr = \"http://192.168.100.1:9200\""),
              std::string::npos);
    EXPECT_EQ(load_location_override(data()), LocationSource(location::Fixed{51.5, -0.1}));

    // Restarted, enrolled, with the companion page.
    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("Face page serving (localhost only)", 30s));
    r = c.Post("/enrol", "server=x&token=y", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>Already enrolled</h1>"), std::string::npos);
    r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<span>Collector</span><span>col-test-1</span>"), std::string::npos) << r->body;
    std::string shown;
    for (const char* p : {"/logs", "/bundle"}) {
        auto g = c.Get(p);
        ASSERT_TRUE(g);
        shown += g->body;
    }
    daemon.signal(SIGTERM);
    auto d = daemon.wait(20s);

    auto log = fs::read_file(data() / "logs/collector.log");
    ASSERT_TRUE(log.ok());
    EXPECT_NE(log->find("Enrolled via the setup page - restarting into service"), std::string::npos);
    const std::string dek = *fs::read_file(data() / "dek.key");
    for (const std::string* text : {&*log, &shown, &done.err, &d.err}) {
        EXPECT_EQ(text->find(kSecret), std::string::npos);
        EXPECT_EQ(text->find(dek), std::string::npos);
    }
}

// Fixed coordinates given through the page are stored, but neither the log
// nor the support bundle holds them.
TEST_F(SetupPageDaemonTest, FixedCoordinatesReachNoLogNorBundle) {
    test::EnrolPeer peer(test::shared_pki());
    test::Subprocess waiting(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60s);
    const std::string token = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
    auto r = c.Post("/enrol", "server=" + peer.url() + "&token=" + token + "&loc=fixed&lat=47.61234&lon=-122.34567",
                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos) << r->body;
    auto enrolled = waiting.wait(20s);
    EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err;
    EXPECT_EQ(load_location_override(data()), LocationSource(location::Fixed{47.61234, -122.34567}));

    test::SpawnOptions o = options();
    o.args = {"diagnose", "--out", dir_.path().string()};
    auto diagnosed = test::run_process(QX_COLLECTOR_EXE, o, 30s);
    ASSERT_EQ(diagnosed.exit_code, 0) << diagnosed.err;
    std::string bundle;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        if (e.path().filename().string().starts_with("qx-diagnose-")) bundle = *fs::read_file(e.path());
    auto log = fs::read_file(data() / "logs/collector.log");
    ASSERT_TRUE(log.ok());
    // The line is there, with the kind of source only.
    const std::string line = R"("src":"fixed","message":"Setup-time location persisted")";
    EXPECT_NE(log->find(line), std::string::npos) << *log;
    EXPECT_NE(bundle.find(line), std::string::npos) << bundle;
    for (const std::string* text : {&bundle, &*log, &enrolled.err, &diagnosed.out, &diagnosed.err})
        for (std::string_view digits : {"47.6123", "122.3456"})
            EXPECT_EQ(text->find(digits), std::string::npos) << digits << " in " << *text;
}

TEST_F(SetupPageDaemonTest, WaitingModeOnTakenPort) {
    test::TcpListener held(port_);
    auto r = test::run_process(QX_COLLECTOR_EXE, options(), 30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("bind face at 127.0.0.1:" + std::to_string(port_)), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qx::collector
