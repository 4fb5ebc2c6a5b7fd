// The built daemon with the setup page: waiting mode enrols through the page
// and exits; restarted, it serves the page beside the enrolled daemon; a
// taken port ends waiting mode.
#include <cctype>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "collector/location/location.hpp"
#include "collector/pages/http/html.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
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

    // A browser of the setup page, patient with an enrolment.
    httplib::Client page_client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60s);
        return c;
    }

    // What the daemon started with `o` serves on the setup page's views, by
    // path; what it prints until it stops joins "console".
    void show_served(const test::SpawnOptions& o, std::map<std::string, std::string>& shown_by) const {
        httplib::Client http("127.0.0.1", port_);
        http.set_read_timeout(60s);
        std::filesystem::remove(data() / "status.json");
        test::Subprocess daemon(QX_COLLECTOR_EXE, o);
        ASSERT_TRUE(daemon.wait_for_stderr("Face page serving (localhost only)", 30s));
        for (const char* p : {"/", "/api/status", "/logs", "/bundle"}) {
            auto g = http.Get(p);
            ASSERT_TRUE(g) << p;
            shown_by[p] = g->body;
        }
        // Stopped once it takes a stop as a stop: its first status snapshot
        // is written after the stop watcher is armed.
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(data() / "status.json"); }, 20s));
        daemon.signal(SIGTERM);
        auto done = daemon.wait(20s);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        shown_by["console"] += done.out + done.err;
    }

    // What the commands that run without the daemon show, by where: the
    // support bundle written into `out_dir`, status in both forms and
    // collector.log; what they print joins "console".
    void show_offline(const path& out_dir, std::map<std::string, std::string>& shown_by) const {
        test::SpawnOptions cmd = options();
        cmd.args = {"diagnose", "--out", out_dir.string()};
        auto diagnosed = test::run_process(QX_COLLECTOR_EXE, cmd, 30s);
        ASSERT_EQ(diagnosed.exit_code, 0) << diagnosed.err;
        shown_by["console"] += diagnosed.out + diagnosed.err;
        for (const auto& e : std::filesystem::directory_iterator(out_dir))
            shown_by["diagnose"] += *fs::read_file(e.path());
        for (const char* flag : {"", "--json"}) {
            cmd.args = {"status"};
            if (*flag) cmd.args.push_back(flag);
            auto status = test::run_process(QX_COLLECTOR_EXE, cmd, 30s);
            shown_by[std::string("status ") + flag] = status.out + status.err;
        }
        auto log = fs::read_file(data() / "logs/collector.log");
        ASSERT_TRUE(log.ok());
        shown_by["collector.log"] = *log;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
    uint16_t port_ = 0;
};

TEST_F(SetupPageDaemonTest, EnrolThroughThePageThenCompanion) {
    test::EnrolPeer peer(test::shared_pki());
    std::filesystem::create_directories(data());
    // The daemon's own folder already (0700).
    std::filesystem::permissions(data(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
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

// A submission that fails says why in collector.log too, where /logs and the
// support bundle find it, not only on the page; one that enrols shows the
// enrolment's warnings on the page.
TEST_F(SetupPageDaemonTest, FailuresAreLoggedAndWarningsShown) {
    test::EnrolPeer peer(test::shared_pki());
    test::Subprocess waiting(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
    httplib::Client c = page_client();
    const std::string pinned = "tok7.s." + test::shared_pki().transport_root.fingerprint();
    struct Case {
        const char* name;
        test::EnrolPeer::Step step;
        std::string token;
        std::string cause;
    };
    const Case cases[] = {
        {"token refused", {.kind = test::EnrolPeer::Status, .status = 401}, pinned,
         "Enrolment failed: invalid or revoked token"},
        {"token used", {.kind = test::EnrolPeer::Status, .status = 410}, pinned,
         "Enrolment failed: token expired or exhausted"},
        {"transport root mismatch", {}, "tok7.s." + std::string(64, 'e'),
         "Enrolment aborted: the transport root received from " + peer.url() +
             " does not match the fingerprint pinned in the enrolment token"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        peer.script({k.step});
        auto r = c.Post("/enrol", "server=" + peer.url() + "&token=" + k.token, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<div class=\"err\">" + k.cause), std::string::npos) << r->body;
        EXPECT_TRUE(test::eventually(
            [&] {
                auto log = fs::read_file(data() / "logs/collector.log");
                if (!log) return false;
                for (std::string_view line : text::split_lines(*log))
                    if (line.find("Enrolment through the setup page failed") != std::string_view::npos &&
                        line.find(k.cause) != std::string_view::npos)
                        return true;
                return false;
            },
            20s))
            << *fs::read_file(data() / "logs/collector.log");
    }

    // A token cut short pins nothing: enrolled, and told so.
    peer.script({});
    auto r = c.Post("/enrol", "server=" + peer.url() + "&token=tok7.try-it-out", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("<div class=\"sub warn\">Warning: Enrolment token does not pin a transport-root "
                           "fingerprint — the received transport root will be trusted on first use. Mint tokens "
                           "against a running fleet server to pin it.</div>"),
              std::string::npos)
        << r->body;
    EXPECT_EQ(waiting.wait(20s).exit_code, 0);
    EXPECT_TRUE(peer.problems().empty());
}

// The page's enrolment and `enrol` never run at once: while a submission
// waits for the fleet, `enrol` is refused, naming the daemon, and sends
// nothing; the submission then enrols.
TEST_F(SetupPageDaemonTest, ThePageAndTheEnrolCommandTakeTurns) {
    test::EnrolPeer peer(test::shared_pki());
    peer.script({{.kind = test::EnrolPeer::Hang}});  // the first request waits for the test
    test::Subprocess waiting(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
    const std::string token = "tok7.s." + test::shared_pki().transport_root.fingerprint();
    auto submitted = std::async(std::launch::async, [&] {
        httplib::Client c = page_client();
        auto r = c.Post("/enrol", "server=" + peer.url() + "&token=" + token, "application/x-www-form-urlencoded");
        return r ? r->body : std::string("no answer");
    });
    ASSERT_TRUE(test::eventually([&] { return peer.requests().size() == 1; }, 30s));

    test::SpawnOptions o = options();
    o.args = {"enrol", "--server", peer.url(), "--token", token, "--config", (dir_ / "collector.toml").string()};
    auto refused = test::run_process(QX_COLLECTOR_EXE, o, 60s);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with(fmt::format("Error: The setup page of the qx-collector daemon (process {}) "
                                                    "is enrolling this collector (data directory {})",
                                                    waiting.pid(), data().string())))
        << refused.err;
    EXPECT_EQ(peer.requests().size(), 1u);

    peer.release();  // its answer (503) is retried
    EXPECT_NE(submitted.get().find("<h1>Enrolled ✓</h1>"), std::string::npos);
    EXPECT_EQ(waiting.wait(20s).exit_code, 0);
    EXPECT_EQ(peer.requests().size(), 2u);
}

// `enrol` run beside a daemon that waits on its setup page: within seconds
// of the identity landing, the daemon ends with status 0 to be started
// again, and says why; started again, it runs enrolled.
TEST_F(SetupPageDaemonTest, AnIdentityFromTheEnrolCommandEndsTheWait) {
    test::EnrolPeer peer(test::shared_pki());
    test::Subprocess waiting(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));

    test::SpawnOptions o = options();
    o.args = {"enrol", "--server", peer.url(), "--token", "tok7.seg." + test::shared_pki().transport_root.fingerprint(),
              "--config", (dir_ / "collector.toml").string()};
    auto enrolled = test::run_process(QX_COLLECTOR_EXE, o, 60s);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    EXPECT_NE(enrolled.out.find("The running service picks the new identity up within seconds."), std::string::npos);
    const auto landed = std::chrono::steady_clock::now();

    auto done = waiting.wait(30s);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_LT(std::chrono::steady_clock::now() - landed, 15s);
    const std::string said =
        "An identity was written to the data directory (qx-collector enrol) - restarting into service";
    EXPECT_NE(done.err.find(said), std::string::npos) << done.err;
    EXPECT_NE(fs::read_file(data() / "logs/collector.log")->find(said), std::string::npos);

    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    EXPECT_TRUE(daemon.wait_for_stderr("Collector started", 30s));
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(data() / "status.json"); }, 20s));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20s).exit_code, 0);
}

// Fixed coordinates given through the page are stored, but neither the log
// nor the support bundle holds them.
TEST_F(SetupPageDaemonTest, FixedCoordinatesReachNoLogNorBundle) {
    test::EnrolPeer peer(test::shared_pki());
    test::Subprocess waiting(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
    httplib::Client c = page_client();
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

std::string basic_auth_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string form_encoded_value(std::string_view text) {
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_') out += static_cast<char>(ch);
        else out += fmt::format("%{:02X}", ch);
    }
    return out;
}

// An enrolment token pasted where another value belongs (the boxes of the
// setup page swapped, the address and the token pasted into one, a name, the
// daemon's variables swapped, a flag of `enrol`) is quoted by nothing: the
// console, collector.log, the page's answer and views, `status` and either
// support bundle show its id at most, never its secret.
TEST_F(SetupPageDaemonTest, ATokenPastedIntoAnyFieldReachesNoOutput) {
    constexpr std::string_view kPastedSecret = "S3CRET-pasted-7741";
    const std::string pasted = "tok3." + std::string(kPastedSecret) + ".9f86d081884c7d65";
    test::EnrolPeer peer(test::shared_pki());
    const std::string good_token = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
    const std::string toml = (dir_ / "collector.toml").string();
    struct Case {
        const char* how;
        std::string form;                   // posted to the waiting daemon's page when not empty
        std::map<std::string, std::string> env;  // else the daemon starts with these
        std::vector<std::string> enrol;     // else `enrol` runs with these arguments
        bool refused;                       // the value is refused, quoting it; else enrolled
    };
    const std::string address = form_encoded_value(peer.url());
    const Case cases[] = {
        {"page: boxes swapped", "server=" + pasted + "&token=" + address, {}, {}, true},
        {"page: address and token in one",
         "server=" + address + form_encoded_value(pasted) + "&token=", {}, {}, true},
        {"page: name", "server=" + address + "&token=" + good_token + "&name=" + pasted, {}, {}, false},
        {"QX_SERVER and QX_TOKEN swapped", "", {{"QX_SERVER", pasted}, {"QX_TOKEN", peer.url()}}, {}, true},
        {"enrol --server", "", {}, {"--server", pasted, "--token", peer.url()}, true},
        {"enrol --starlink-addr", "", {},
         {"--server", peer.url(), "--token", good_token, "--starlink-addr", pasted}, false},
        {"enrol --name", "", {}, {"--server", peer.url(), "--token", good_token, "--name", pasted}, false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove_all(data());
        test::put_file(dir_ / "collector.toml", "poll_interval_secs = 10\n");
        const path out_dir = dir_ / fmt::format("bundles-{}", run++);
        std::filesystem::create_directories(out_dir);
        // A line as an older build wrote it, the token whole.
        test::put_file(data() / "logs/collector.log.1",
                       R"({"timestamp":"2026-01-01T00:00:00.000Z","level":"ERROR","target":"qx_collector",)"
                       R"("message":"Start-up failed: Enrolment failed: the server address )" + pasted +
                           R"( is not an https:// URL"})" "\n");
        std::map<std::string, std::string> shown_by;
        std::string& console = shown_by["console"];
        httplib::Client http = page_client();
        test::SpawnOptions o = options();
        if (!c.form.empty()) {
            test::Subprocess waiting(QX_COLLECTOR_EXE, o);
            ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
            auto r = http.Post("/enrol", c.form, "application/x-www-form-urlencoded");
            ASSERT_TRUE(r);
            shown_by["answer"] = r->body;
            if (c.refused) {
                EXPECT_NE(r->body.find("tok3.***"), std::string::npos) << r->body;
                // Stopped once the refusal is in collector.log.
                EXPECT_TRUE(test::eventually(
                    [&] {
                        auto log = fs::read_file(data() / "logs/collector.log");
                        return log && log->find("Enrolment through the setup page failed") != std::string::npos;
                    },
                    20s));
                waiting.signal(SIGTERM);
            }
            auto done = waiting.wait(20s);
            EXPECT_FALSE(done.timed_out);
            console += done.out + done.err;
        } else if (!c.env.empty()) {
            test::SpawnOptions d = o;
            d.env["QX_SETUP_PAGE"] = "0";
            for (const auto& [name, value] : c.env) d.env[name] = value;
            auto started = test::run_process(QX_COLLECTOR_EXE, d, 30s);
            EXPECT_EQ(started.exit_code, 1) << started.err;
            EXPECT_NE(started.err.find("Error: Enrolment failed: the server address tok3.***"), std::string::npos)
                << started.err;
            console += started.out + started.err;
        } else {
            test::SpawnOptions e = o;
            e.args = {"enrol", "--config", toml};
            e.args.insert(e.args.end(), c.enrol.begin(), c.enrol.end());
            auto enrolled = test::run_process(QX_COLLECTOR_EXE, e, 60s);
            EXPECT_EQ(enrolled.exit_code, c.refused ? 1 : 0) << enrolled.out << enrolled.err;
            if (c.refused) EXPECT_NE(enrolled.err.find("tok3.***"), std::string::npos) << enrolled.err;
            console += enrolled.out + enrolled.err;
        }
        const bool is_enrolled = std::filesystem::exists(data() / "enrolled.json");
        EXPECT_EQ(is_enrolled, !c.refused);
        if (is_enrolled) {
            show_served(o, shown_by);
        } else {
            // The views of the page that waits for an enrolment.
            test::Subprocess waiting(QX_COLLECTOR_EXE, o);
            ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
            for (const char* p : {"/logs", "/bundle"}) {
                auto g = http.Get(p);
                ASSERT_TRUE(g) << p;
                shown_by[p] = g->body;
            }
            // The refusal is logged by the daemon (`enrol` logs to the console).
            if (c.enrol.empty()) EXPECT_NE(shown_by["/logs"].find("tok3.***"), std::string::npos) << shown_by["/logs"];
            waiting.signal(SIGTERM);
            auto done = waiting.wait(20s);
            EXPECT_FALSE(done.timed_out);
            console += done.out + done.err;
        }
        if (HasFatalFailure()) return;
        show_offline(out_dir, shown_by);
        if (HasFatalFailure()) return;
        for (const auto& [where, text] : shown_by) EXPECT_EQ(text.find(kPastedSecret), std::string::npos) << where << ": " << text;
    }
}

// A password in the fleet address (and in the stream address the fleet
// answers with) is stored and sent as given, but shown nowhere: not on the
// console, in collector.log, on the setup page's views or in either support
// bundle, where an older build's log line quoting it is redacted too.
TEST_F(SetupPageDaemonTest, APasswordInTheFleetAddressReachesNoOutput) {
    constexpr std::string_view kPassword = "PASSWORD-fleet-3141";
    constexpr std::string_view kStreamPassword = "PASSWORD-stream-2718";
    constexpr std::string_view kOlderPassword = "Secret-older-1618";
    struct Case {
        const char* how;
        bool through_page;
    };
    int run = 0;
    for (const Case& c : {Case{"QX_SERVER at start", false}, Case{"the setup page's form", true}}) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove_all(data());
        const path out_dir = dir_ / fmt::format("bundles-{}", run++);
        std::filesystem::create_directories(out_dir);
        test::EnrolPeer peer(test::shared_pki());
        peer.set_field("stream_url", fmt::format("https://streamer:{}@127.0.0.1:1", kStreamPassword));
        const std::string server = fmt::format("https://fleetuser:{}@127.0.0.1:{}", kPassword, peer.port());
        const std::string shown = fmt::format("https://fleetuser:***@127.0.0.1:{}", peer.port());
        const std::string linked = fmt::format("https://127.0.0.1:{}", peer.port());
        const std::string token = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
        // Lines as an older build wrote them, the address whole; a password
        // may hold any character user information can (an apostrophe too).
        test::put_file(data() / "logs/collector.log.1",
                       R"({"timestamp":"2026-01-01T00:00:00.000Z","level":"INFO","target":"qx_collector::enrol",)"
                       R"("server":")" + server + R"(","message":"Starting enrolment"})" "\n"
                       R"({"timestamp":"2026-01-01T00:00:01.000Z","level":"INFO","target":"qx_collector::enrol",)"
                       R"("server":"https://u:it's-)" + std::string(kOlderPassword) +
                           R"(@127.0.0.1:1","message":"Starting enrolment"})" "\n");

        std::string console;
        httplib::Client http("127.0.0.1", port_);
        http.set_read_timeout(60s);
        test::SpawnOptions o = options();
        if (c.through_page) {
            test::Subprocess waiting(QX_COLLECTOR_EXE, o);
            ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
            auto r = http.Post("/enrol", "server=" + form_encoded_value(server) + "&token=" + token,
                               "application/x-www-form-urlencoded");
            ASSERT_TRUE(r);
            EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos) << r->body;
            auto done = waiting.wait(20s);
            EXPECT_EQ(done.exit_code, 0) << done.err;
            console += done.out + done.err;
        } else {
            o.env["QX_SERVER"] = server;
            o.env["QX_TOKEN"] = token;
        }
        std::map<std::string, std::string> shown_by;
        show_served(o, shown_by);
        if (HasFatalFailure()) return;
        shown_by["console"] += console;
        show_offline(out_dir, shown_by);
        if (HasFatalFailure()) return;
        const std::string& log = shown_by["collector.log"];

        // Stored and sent as given.
        auto enrolled = nlohmann::json::parse(*fs::read_file(data() / "enrolled.json"));
        EXPECT_EQ(enrolled["server_url"], server);
        EXPECT_EQ(enrolled["stream_url"], fmt::format("https://streamer:{}@127.0.0.1:1", kStreamPassword));
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0].authorization,
                  "Basic " + basic_auth_base64(fmt::format("fleetuser:{}", kPassword)));
        EXPECT_TRUE(peer.problems().empty());

        // Shown with the password redacted.
        // Linked without the user information, never with "***" as a password.
        EXPECT_NE(shown_by["/"].find("<a href=\"" + linked + "\">" + shown + "</a>"), std::string::npos)
            << shown_by["/"];
        EXPECT_EQ(shown_by["/"].find("href=\"https://fleetuser"), std::string::npos) << shown_by["/"];
        EXPECT_NE(shown_by["/api/status"].find("\"server_url\":\"" + shown + "\""), std::string::npos)
            << shown_by["/api/status"];
        EXPECT_NE(log.find("\"server\":\"" + shown + "\",\"hostname\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"stream_url\":\"https://streamer:***@127.0.0.1:1\""), std::string::npos) << log;
        EXPECT_NE(shown_by["diagnose"].find("stream_url: https://streamer:***@127.0.0.1:1\n"), std::string::npos);
        // The older line, in both bundles and the log view (which escapes quotes).
        const std::string older = "\"server\":\"" + shown + "\",\"message\"";
        std::string older_escaped;
        for (char ch : older) older_escaped += ch == '"' ? std::string("&#34;") : std::string(1, ch);
        EXPECT_NE(shown_by["diagnose"].find(older), std::string::npos) << shown_by["diagnose"];
        EXPECT_NE(shown_by["/bundle"].find(older), std::string::npos) << shown_by["/bundle"];
        EXPECT_NE(shown_by["/logs"].find(older_escaped), std::string::npos) << shown_by["/logs"];
        const std::string apostrophe = R"("server":"https://u:***@127.0.0.1:1","message")";
        EXPECT_NE(shown_by["diagnose"].find(apostrophe), std::string::npos) << shown_by["diagnose"];
        EXPECT_NE(shown_by["/bundle"].find(apostrophe), std::string::npos) << shown_by["/bundle"];
        EXPECT_NE(shown_by["/logs"].find("&#34;server&#34;:&#34;https://u:***@127.0.0.1:1&#34;"), std::string::npos)
            << shown_by["/logs"];
        for (const auto& [where, text] : shown_by) {
            EXPECT_EQ(text.find(kPassword), std::string::npos) << where << ": " << text;
            EXPECT_EQ(text.find(kStreamPassword), std::string::npos) << where << ": " << text;
            EXPECT_EQ(text.find(kOlderPassword), std::string::npos) << where << ": " << text;
        }
    }
}

// A password may hold "/", "?" or "#" as it is, which ends a URL's authority
// before its "@" ("fleetuser:S3c#r3t@host" reads as host "fleetuser", port
// "S3c": nothing is sent). Given through the setup page's form (refused as
// http://, and as https:// for an address that does not parse) or QX_SERVER
// (which ends start-up), or answered by the fleet as the stream address, it
// is shown nowhere, in neither part: not in the
// page's answer, on the console, in collector.log, on the page's views, in
// `status` or either support bundle.
TEST_F(SetupPageDaemonTest, APasswordHoldingADelimiterReachesNoOutput) {
    struct Shape {
        const char* name;
        const char* delimiter;
    };
    for (const Shape& s : {Shape{"hash", "#"}, Shape{"slash", "/"}, Shape{"query", "?"}}) {
        SCOPED_TRACE(s.name);
        std::filesystem::remove_all(data());
        const path out_dir = dir_ / fmt::format("bundles-{}", s.name);
        std::filesystem::create_directories(out_dir);
        // Each part of each password, as the old reading would show it.
        std::vector<std::string> parts;
        for (const char* whose : {"fleet", "stream"})
            for (const char* half : {"S3c", "r3t"}) parts.push_back(fmt::format("{}-{}-{}", half, s.name, whose));
        const std::string address = fmt::format("fleetuser:{}{}{}@127.0.0.1:1", parts[0], s.delimiter, parts[1]);
        const std::string server = "https://" + address;
        const std::string shown = "https://fleetuser:***@127.0.0.1:1";
        test::EnrolPeer peer(test::shared_pki());
        peer.set_field("stream_url",
                       fmt::format("https://streamer:{}{}{}@127.0.0.1:1", parts[2], s.delimiter, parts[3]));
        const std::string token = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
        const auto log_count = [&](std::string_view needle) {
            auto log = fs::read_file(data() / "logs/collector.log");
            size_t n = 0;
            if (log.ok())
                for (size_t at = log->find(needle); at != std::string::npos; at = log->find(needle, at + 1)) ++n;
            return n;
        };

        std::map<std::string, std::string> shown_by;
        httplib::Client http("127.0.0.1", port_);
        http.set_read_timeout(60s);
        {
            test::Subprocess waiting(QX_COLLECTOR_EXE, options());
            ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
            auto refused = http.Post("/enrol", "server=" + form_encoded_value("http://" + address) + "&token=" + token,
                                     "application/x-www-form-urlencoded");
            ASSERT_TRUE(refused);
            EXPECT_NE(refused->body.find("the server address http://fleetuser:***@127.0.0.1:1 is not an https:// URL"),
                      std::string::npos)
                << refused->body;
            shown_by["the page's refusal"] = refused->body;
            // As https://, an address that does not parse: answered at once,
            // nothing sent.
            auto malformed = http.Post("/enrol", "server=" + form_encoded_value(server) + "&token=" + token,
                                       "application/x-www-form-urlencoded");
            ASSERT_TRUE(malformed);
            EXPECT_NE(malformed->body.find("the server address " + shown + " is not a valid URL ("), std::string::npos)
                << malformed->body;
            shown_by["the page's answer"] = malformed->body;
            waiting.signal(SIGTERM);
            auto done = waiting.wait(20s);
            shown_by["console"] += done.out + done.err;
        }
        {
            test::SpawnOptions o = options();
            o.env["QX_SERVER"] = server;
            o.env["QX_TOKEN"] = token;
            test::Subprocess daemon(QX_COLLECTOR_EXE, o);
            auto done = daemon.wait(30s);
            EXPECT_EQ(done.exit_code, 1) << done.err;
            EXPECT_NE(done.err.find("the server address " + shown + " is not a valid URL ("), std::string::npos)
                << done.err;
            shown_by["console"] += done.out + done.err;
        }
        EXPECT_EQ(log_count("Fleet server unreachable"), 0u);

        // Enrolled at an ordinary address, answered a stream address whose
        // password holds the delimiter.
        {
            test::SpawnOptions o = options();
            o.env["QX_SERVER"] = peer.url();
            o.env["QX_TOKEN"] = token;
            show_served(o, shown_by);
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(peer.requests().size(), 1u);
        show_offline(out_dir, shown_by);
        if (HasFatalFailure()) return;
        const std::string& log = shown_by["collector.log"];

        // The lines are there, redacted, on every surface.
        const std::string stream_shown = "https://streamer:***@127.0.0.1:1";
        EXPECT_NE(log.find("\"stream_url\":\"" + stream_shown + "\""), std::string::npos) << log;
        EXPECT_NE(shown_by["status "].find(stream_shown), std::string::npos) << shown_by["status "];
        EXPECT_NE(shown_by["diagnose"].find("stream_url: " + stream_shown + "\n"), std::string::npos);
        for (const auto& [where, text] : shown_by)
            for (const std::string& part : parts)
                EXPECT_EQ(text.find(part), std::string::npos) << where << " shows " << part << ": " << text;
    }
}

// With enrolled.json kept and identity files lost, `status` says NOT
// ENROLLED and the daemon waits for an enrolment through the page: the page
// offers the form naming what is missing, and an enrolment through it
// works. Restarted, the daemon runs enrolled beside the status view, which
// counts the store at a db_path outside the data directory.
TEST_F(SetupPageDaemonTest, LostIdentityFilesOfferTheFormAndEnrolmentWorks) {
    const path store = dir_ / "store" / "site.db";
    std::filesystem::create_directories(store.parent_path());
    test::put_file(dir_ / "collector.toml", "poll_interval_secs = 10\ndb_path = \"" + store.string() + "\"\n");
    const path certs = data() / "certs";
    struct Case {
        const char* name;
        std::vector<const char*> lost;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"ca.crt", {"ca.crt"}, (certs / "ca.crt").string() + " is missing"},
        {"collector.key.enc and collector.crt",
         {"collector.key.enc", "collector.crt"},
         (certs / "collector.crt").string() + ", " + (certs / "collector.key.enc").string() + " are missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::remove_all(store.parent_path());
        std::filesystem::create_directories(store.parent_path());
        test::write_identity_fixture(data());
        test::put_file(data() / "enrolled.json",
                       R"({"collector_id":"c-old","poll_interval":0,"server_url":"https://127.0.0.1:1"})");
        for (const char* f : c.lost) std::filesystem::remove(certs / f);

        test::SpawnOptions cmd = options();
        cmd.args = {"status", "--config", (dir_ / "collector.toml").string()};
        auto status = test::run_process(QX_COLLECTOR_EXE, cmd, 30s);
        EXPECT_EQ(status.exit_code, 1) << status.out << status.err;
        EXPECT_NE(status.out.find("NOT ENROLLED — " + c.named), std::string::npos) << status.out;

        test::EnrolPeer peer(test::shared_pki());
        test::Subprocess waiting(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
        httplib::Client http("127.0.0.1", port_);
        http.set_read_timeout(60s);
        auto r = http.Get("/");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<h1>Set up this collector</h1>"), std::string::npos) << r->body;
        EXPECT_NE(r->body.find("<div class=\"err\">" +
                               html_escape("This collector is not enrolled: " + c.named +
                                           ". Enrol it again with a token from your fleet dashboard.") +
                               "</div>"),
                  std::string::npos)
            << r->body;
        EXPECT_EQ(r->body.find("enrolled and managed by its fleet"), std::string::npos);

        const std::string token = "tok7.seg." + test::shared_pki().transport_root.fingerprint();
        r = http.Post("/enrol", "server=" + peer.url() + "&token=" + token, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<h1>Enrolled ✓</h1>"), std::string::npos) << r->body;
        auto done = waiting.wait(20s);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_TRUE(peer.problems().empty());
        for (const char* f : {"collector.crt", "collector.key.enc", "ca.crt", "transport-root.crt"})
            EXPECT_TRUE(std::filesystem::exists(certs / f)) << f;

        // Restarted: enrolled, with the status view beside it.
        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("Face page serving (localhost only)", 30s));
        r = http.Get("/");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<span>Collector</span><span>col-test-1</span>"), std::string::npos) << r->body;
        // The store lies outside the data directory, and is not empty.
        EXPECT_TRUE(std::filesystem::exists(store));
        EXPECT_NE(r->body.find("<span>Telemetry store</span><span>"), std::string::npos) << r->body;
        EXPECT_EQ(r->body.find("<span>Telemetry store</span><span>0 B</span>"), std::string::npos) << r->body;
        r = http.Post("/enrol", "server=x&token=y", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find("<h1>Already enrolled</h1>"), std::string::npos);
        daemon.signal(SIGTERM);
        auto d = daemon.wait(20s);
        EXPECT_EQ(d.exit_code, 0) << d.err;
    }
}

// Why waiting mode could not start is in collector.log too, where the
// support bundle finds it.
TEST_F(SetupPageDaemonTest, WaitingModeOnTakenPort) {
    test::TcpListener held(port_);
    auto r = test::run_process(QX_COLLECTOR_EXE, options(), 30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string why = "bind face at 127.0.0.1:" + std::to_string(port_);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    auto log = fs::read_file(data() / "logs/collector.log");
    ASSERT_TRUE(log.ok());
    EXPECT_NE(log->find("\"message\":\"Start-up failed: " + why + ": "), std::string::npos) << *log;
}

// The setup page offers the onboard page only while it is served: the daemon
// waiting for an enrolment serves none; an enrolled one offers it where its
// page answers, and not when the page could not bind.
TEST_F(SetupPageDaemonTest, TheOnboardPageIsOfferedOnlyWhileServed) {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(60s);
    auto api_status = [&] {
        auto g = http.Get("/api/status");
        return g ? nlohmann::json::parse(g->body, nullptr, false) : nlohmann::json();
    };
    // Unset: an enrolled daemon would serve the page on 127.0.0.1:9210.
    env_.erase("QX_LOCAL_STATUS");
    {
        test::Subprocess waiting(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(waiting.wait_for_stderr("Not enrolled - serving the setup page and waiting", 30s));
        const auto j = api_status();
        EXPECT_EQ(j["enrolled"], false) << j;
        EXPECT_EQ(j["onboard_available"], false) << j;
        EXPECT_TRUE(j["onboard_url"].is_null()) << j;
        waiting.signal(SIGTERM);
        waiting.wait(20s);
    }

    test::write_identity_fixture(data());
    test::put_file(data() / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    const test::TcpListener taken;
    struct Case {
        const char* name;
        uint16_t port;
        const char* wait_for;  // the onboard page's start, as logged
        bool served;
    };
    const uint16_t free_port = test::free_tcp_port();
    for (const Case& c : {Case{"served", free_port, "Onboard status page serving", true},
                          Case{"port taken", taken.port(), "Onboard status page could not bind", false}}) {
        SCOPED_TRACE(c.name);
        test::SpawnOptions o = options();
        o.env["QX_LOCAL_STATUS"] = fmt::format("127.0.0.1:{}", c.port);
        test::Subprocess daemon(QX_COLLECTOR_EXE, o);
        ASSERT_TRUE(daemon.wait_for_stderr(c.wait_for, 30s));
        nlohmann::json j;
        // The page is offered once its start is published, right after the line.
        EXPECT_TRUE(test::eventually(
            [&] {
                j = api_status();
                return j["onboard_available"] == c.served;
            },
            20s))
            << j;
        if (c.served) EXPECT_EQ(j["onboard_url"], fmt::format("http://127.0.0.1:{}/", c.port)) << j;
        else EXPECT_TRUE(j["onboard_url"].is_null()) << j;
        daemon.signal(SIGTERM);
        auto done = daemon.wait(20s);
        EXPECT_FALSE(done.timed_out);
    }
}

}  // namespace
}  // namespace qx::collector
