// The built daemon started on a page port another process holds names that
// process, by its number and name: the setup page waiting for an enrolment
// (which then stops), the setup page beside an enrolled daemon and the
// onboard page (which go on without it).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// What a daemon started in `dir` with `extra` in its environment is given:
// its own data directory, enrolled when asked, every peer on loopback.
test::SpawnOptions daemon_options(const test::TempDir& dir, bool enrolled,
                                  const std::map<std::string, std::string>& extra) {
    const std::filesystem::path data = dir / "data";
    test::put_file(dir / "collector.toml", "poll_interval_secs = 10\n");
    if (enrolled) {
        test::write_identity_fixture(data);
        test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    }
    test::SpawnOptions o;
    o.args = {"--config", (dir / "collector.toml").string()};
    o.cwd = dir.path();
    o.env = test::loopback_daemon_env(data);
    o.env["HOME"] = dir.path().string();
    for (const auto& [name, value] : extra) o.env[name] = value;
    return o;
}

// The holder is another process of the system, as a service beside a trial
// is: a daemon serving its onboard page on the port. (The test's own process
// is no fair holder: what earlier tests did to it may hide its descriptors.)
TEST(PortHolder, TheDaemonNamesTheProcessHoldingItsPagePort) {
    // A daemon keeps its descriptors from every process that may not trace it.
    if (::geteuid() != 0) GTEST_SKIP() << "only root may look into another daemon's descriptors";
    const test::TempDir holder_dir;
    const std::string port = std::to_string(test::free_tcp_port());
    test::Subprocess holding(QX_COLLECTOR_EXE,
                             daemon_options(holder_dir, true, {{"QX_LOCAL_STATUS", "127.0.0.1:" + port}}));
    ASSERT_TRUE(holding.wait_for_stderr("Onboard status page serving", 30s)) << holding.stderr_so_far();
    const std::string holder = fmt::format("process {} ({})", holding.pid(),
                                           text::trim(*fs::read_file(fmt::format("/proc/{}/comm", holding.pid()))));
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
        const test::TempDir dir;
        const test::SpawnOptions o = daemon_options(dir, c.enrolled, c.env);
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
    holding.signal(SIGTERM);
    EXPECT_FALSE(holding.wait(20s).timed_out);
}

}  // namespace
}  // namespace qx::collector
