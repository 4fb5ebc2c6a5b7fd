// The built daemon started on a page port another process holds names that
// process, by its number and name: the setup page waiting for an enrolment
// (which then stops), the setup page beside an enrolled daemon and the
// onboard page (which go on without it).
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// This process shown to other processes of its user for as long as it
// lives: one that keeps itself from them (as the daemon does) hides the
// descriptors that tell what it listens on.
class ShownToOthers {
public:
    ShownToOthers() : was_(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) { (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }
    ~ShownToOthers() { (void)::prctl(PR_SET_DUMPABLE, was_ == 1 ? 1 : 0, 0, 0, 0); }
    ShownToOthers(const ShownToOthers&) = delete;
    ShownToOthers& operator=(const ShownToOthers&) = delete;

private:
    int was_;
};

// "process <pid> (<name>)", as the holder is named.
std::string this_process() {
    std::string comm;
    if (std::FILE* f = std::fopen("/proc/self/comm", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) comm = buf;
        std::fclose(f);
    }
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return fmt::format("process {} ({})", ::getpid(), text::shown_visibly(comm));
}

TEST(PortHolder, TheDaemonNamesTheProcessHoldingItsPagePort) {
    const ShownToOthers shown;
    const test::TcpListener taken;
    const std::string port = std::to_string(taken.port());
    const std::string holder = this_process();
    struct Case {
        const char* name;
        bool enrolled;
        std::map<std::string, std::string> env;
        // The daemon ends, saying `said` on its standard error; else it goes
        // on, and logs `said` with the holder in the line's held_by field.
        bool ends;
        std::string said;
    };
    const Case cases[] = {
        {"the setup page waiting for an enrolment", false, {{"QX_SETUP_PAGE", port}}, true,
         holder + " listens on port " + port + ": stop it, or move the setup page to a free port"},
        {"the setup page beside an enrolled daemon", true, {{"QX_SETUP_PAGE", port}}, false,
         "\"message\":\"Face page could not bind - retrying until it can\""},
        {"the onboard page", true, {{"QX_LOCAL_STATUS", "127.0.0.1:" + port}}, false,
         "\"message\":\"Onboard status page could not bind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::filesystem::path data = dir / "data";
        test::put_file(dir / "collector.toml", "poll_interval_secs = 10\n");
        if (c.enrolled) {
            test::write_identity_fixture(data);
            test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
        }
        test::SpawnOptions o;
        o.args = {"--config", (dir / "collector.toml").string()};
        o.cwd = dir.path();
        o.env = test::loopback_daemon_env(data);
        o.env["HOME"] = dir.path().string();
        for (const auto& [name, value] : c.env) o.env[name] = value;
        if (c.ends) {
            const test::ProcessResult r = test::run_process(QX_COLLECTOR_EXE, o, 30s);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            continue;
        }
        test::Subprocess daemon(QX_COLLECTOR_EXE, o);
        ASSERT_TRUE(daemon.wait_for_stderr(c.said, 30s)) << daemon.stderr_so_far();
        // The whole line is out once the holder's field is.
        EXPECT_TRUE(daemon.wait_for_stderr("\"held_by\":\"" + holder + "\"", 10s)) << daemon.stderr_so_far();
        daemon.signal(SIGTERM);
        EXPECT_FALSE(daemon.wait(20s).timed_out);
    }
}

}  // namespace
}  // namespace qx::collector
