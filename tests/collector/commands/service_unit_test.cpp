// The commands beside a daemon run as the installed unit runs it: as the
// service user (the scratch user `nobody`), holding CAP_NET_RAW as an
// ambient capability, on a data directory and a configuration of that
// user's. Root's `status` and `diagnose`, the service user's and the setup
// page's own bundle all tell the service's settings alike, or say why they
// cannot. Skips where this machine cannot run it so (not root, no setpriv,
// no user nobody, the capability not granted here).
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/fs.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The ambient capability of /proc/<pid>/status: whether CAP_NET_RAW is among it.
bool holds_ambient_net_raw(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("CapAmb:")) return (std::stoull(line.substr(7), nullptr, 16) >> 13) & 1;
    return false;
}

class ServiceUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root runs a daemon as the service user";
        if (!test::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
        struct passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody to run the service as";
        uid_ = pw->pw_uid;
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        owners_dir(etc(), 0755);
        owners_dir(data(), 0700);
        write_config("data_dir = \"" + data().string() + "\"\n");
    }

    stdfs::path etc() const { return dir_ / "etc"; }
    stdfs::path data() const { return dir_ / "qx-collector"; }
    stdfs::path config() const { return etc() / "collector.toml"; }

    void owners_dir(const stdfs::path& p, mode_t mode) const {
        stdfs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), uid_, uid_), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    void write_config(const std::string& text) const {
        stdfs::remove(config());
        test::put_file(config(), text);
        ASSERT_EQ(::chown(config().c_str(), uid_, uid_), 0);
        ASSERT_EQ(::chmod(config().c_str(), 0644), 0);
    }

    // A shell's environment: none of the service's settings.
    std::map<std::string, std::string> shell_env() const { return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}; }

    // The daemon as the unit starts it: the service user, CAP_NET_RAW
    // ambient, the drop-in's QX_ variables.
    std::unique_ptr<test::Subprocess> start_service(std::map<std::string, std::string> drop_in) const {
        test::SpawnOptions o;
        o.args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_), "--clear-groups",
                  "--inh-caps", "+net_raw", "--ambient-caps", "+net_raw", "--", QX_COLLECTOR_EXE, "--config",
                  config().string()};
        o.cwd = dir_.path();
        o.env = shell_env();
        o.env.insert({{"QX_SOURCES", "host"},
                      {"QX_LOCAL_STATUS", "0"},
                      {"QX_STREAM_URL", "https://127.0.0.1:1"},
                      {"QX_LOG_FORMAT", "json"}});
        for (auto& [k, v] : drop_in) o.env[k] = v;
        return std::make_unique<test::Subprocess>(*test::find_program("setpriv"), o);
    }

    // A command run by root (as_root) or by the service user, from a shell.
    test::ProcessResult command(std::vector<std::string> args, bool as_root) const {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.args.insert(o.args.end(), {"--config", config().string()});
        o.cwd = dir_.path();
        o.env = shell_env();
        if (as_root) return test::run_process(QX_COLLECTOR_EXE, o, 60s);
        std::string why;
        auto as = test::as_user(uid_, QX_COLLECTOR_EXE, o, why);
        EXPECT_TRUE(as) << why;
        return test::run_process(as->exe, as->options, 60s);
    }

    test::TempDir dir_;
    uid_t uid_ = 0;
};

// The service polls every 5 s by its drop-in; the shell sets nothing. Root
// reads the service's own settings in `status` and `diagnose`, as the setup
// page's bundle gives them; the service user, whom the kernel refuses the
// environment of a process holding a capability, is told why and sent to
// sudo, and root is never sent to run anything as the service user.
TEST_F(ServiceUnitTest, TheServicesSettingsAreReadUnderItsAmbientCapability) {
    const uint16_t port = test::free_tcp_port();
    auto daemon = start_service({{"QX_POLL_INTERVAL", "5"}, {"QX_SETUP_PAGE", std::to_string(port)}});
    ASSERT_TRUE(daemon->wait_for_stderr("serving the setup page and waiting", 30s)) << daemon->stderr_so_far();
    if (!holds_ambient_net_raw(daemon->pid())) GTEST_SKIP() << "CAP_NET_RAW cannot be made ambient here";

    httplib::Client http("127.0.0.1", port);
    auto page_bundle = http.Get("/bundle");
    ASSERT_TRUE(page_bundle);
    EXPECT_NE(page_bundle->body.find("poll_interval_secs: 5"), std::string::npos) << page_bundle->body;

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool as_root;
        std::vector<std::string> says;
        std::vector<std::string> never_says;
    };
    const std::string out_dir = (dir_ / "bundles").string();
    stdfs::create_directories(out_dir);
    ASSERT_EQ(::chmod(out_dir.c_str(), 0777), 0);
    const Case cases[] = {
        {"root's status", {"status"}, true,
         {"Service env   the daemon's own environment (process ", "  QX_POLL_INTERVAL=5\n"},
         {"unreadable", "service's user"}},
        {"root's diagnose", {"diagnose", "--out", out_dir}, true,
         {"settings: the service's, from the environment of the daemon holding", "poll_interval_secs: 5"},
         {"THIS SHELL'S"}},
        {"the service user's status", {"status"}, false,
         {"Service env   unreadable (", "the daemon holds CAP_NET_RAW (the service's AmbientCapabilities=), which this "
          "command lacks", "Re-run with sudo."},
         {"service's user", "QX_POLL_INTERVAL=5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : stdfs::directory_iterator(out_dir)) stdfs::remove(e.path());
        auto r = command(c.args, c.as_root);
        std::string said = r.out + r.err;
        for (const auto& e : stdfs::directory_iterator(out_dir)) said += *fs::read_file(e.path());
        for (const std::string& s : c.says) EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
        for (const std::string& s : c.never_says) EXPECT_EQ(said.find(s), std::string::npos) << s << "\n" << said;
    }

    daemon->signal(SIGTERM);
    EXPECT_FALSE(daemon->wait(30s).timed_out);
}

}  // namespace
}  // namespace qx::collector
