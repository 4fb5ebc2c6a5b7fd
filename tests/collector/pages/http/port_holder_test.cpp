// Who holds a local TCP port, as the system's process table shows it: read
// from a process table laid out by the test. And the built daemon started
// on a page port another process holds names that process, by its number
// and name: the setup page waiting for an enrolment (which then stops), the
// setup page beside an enrolled daemon and the onboard page (which go on
// without it).
#include "collector/pages/http/port_holder.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

namespace stdfs = std::filesystem;

// A line of the kernel's table of TCP sockets (net/tcp, net/tcp6): the
// local address with `port`, in `state` (0A listening), socket `inode`.
std::string tcp_row(const char* address, uint16_t port, const char* state, int inode) {
    return fmt::format("   0: {}:{:04X} 00000000:0000 {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                       "0000000000000000 100 0 0 10 0\n",
                       address, port, state, inode);
}

// A process `pid` of the table at `proc`, named `comm` (none when empty),
// its descriptors leading to `fds`.
void process(const stdfs::path& proc, int pid, const std::string& comm, const std::vector<std::string>& fds) {
    const stdfs::path dir = proc / std::to_string(pid);
    stdfs::create_directories(dir / "fd");
    if (!comm.empty()) test::put_file(dir / "comm", comm + "\n");
    for (size_t i = 0; i < fds.size(); ++i) stdfs::create_symlink(fds[i], dir / "fd" / std::to_string(i));
}

TEST(PortHolder, TheHolderIsTheProcessWithTheListeningSocket) {
    constexpr uint16_t kPort = 41716;
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    const std::string v4 = "0100007F", v6 = "00000000000000000000000001000000";
    const std::string listening = header + tcp_row(v4.c_str(), kPort, "0A", 5150);
    // A busy machine's table: the listener after some 150,000 sockets of
    // other ports (over 20 MB), the last line without its line feed.
    std::string busy = header;
    for (int i = 0; i < 150'000; ++i) busy += tcp_row(v4.c_str(), static_cast<uint16_t>(kPort + 1), "06", 7000 + i);
    busy += tcp_row(v4.c_str(), kPort, "0A", 5150);
    busy.pop_back();
    struct Case {
        const char* name;
        std::string tcp, tcp6;
        std::function<void(const stdfs::path& proc)> lay;
        std::optional<std::string> holder;
    };
    const Case cases[] = {
        {"a listener on IPv4", listening, header,
         [](const stdfs::path& p) {
             process(p, 7, "other", {"/dev/null", "socket:[999]"});
             process(p, 42, "holder", {"/dev/null", "socket:[5150]"});
         },
         "process 42 (holder)"},
        {"a listener after a table of tens of MB", busy, header,
         [](const stdfs::path& p) { process(p, 42, "holder", {"socket:[5150]"}); }, "process 42 (holder)"},
        {"a listener on IPv6", header, header + tcp_row(v6.c_str(), kPort, "0A", 5150),
         [](const stdfs::path& p) { process(p, 42, "holder", {"socket:[5150]"}); }, "process 42 (holder)"},
        {"a holder without a name", listening, header,
         [](const stdfs::path& p) { process(p, 42, "", {"socket:[5150]"}); }, "process 42"},
        {"a name shown visibly", listening, header,
         [](const stdfs::path& p) { process(p, 42, "ho\x1b[2Jlder", {"socket:[5150]"}); },
         "process 42 (" + text::shown_visibly("ho\x1b[2Jlder") + ")"},
        // Processes that ended while the table was read: the entry listed,
        // its descriptors gone, or a folder of them that cannot be read.
        {"processes ended meanwhile beside the holder", listening, header,
         [](const stdfs::path& p) {
             stdfs::create_directories(p / "3");
             test::put_file(p / "5" / "fd", "not a folder");
             process(p, 42, "holder", {"socket:[5150]"});
             process(p, 99, "after", {});
         },
         "process 42 (holder)"},
        {"entries of the table that are no process", listening, header,
         [](const stdfs::path& p) {
             process(p, 42, "holder", {"socket:[5150]"});
             stdfs::create_directories(p / "self" / "fd");
             stdfs::create_symlink("socket:[5150]", p / "self" / "fd" / "0");
         },
         "process 42 (holder)"},
        {"the port bound, not listening", header + tcp_row(v4.c_str(), kPort, "07", 5150), header,
         [](const stdfs::path& p) { process(p, 42, "holder", {"socket:[5150]"}); }, std::nullopt},
        {"another port listening", header + tcp_row(v4.c_str(), kPort + 1, "0A", 5150), header,
         [](const stdfs::path& p) { process(p, 42, "holder", {"socket:[5150]"}); }, std::nullopt},
        {"no process this one may see holds the socket", listening, header,
         [](const stdfs::path& p) { process(p, 42, "other", {"socket:[999]"}); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const stdfs::path proc = dir / "proc";
        test::put_file(proc / "net" / "tcp", c.tcp);
        test::put_file(proc / "net" / "tcp6", c.tcp6);
        c.lay(proc);
        EXPECT_EQ(http::tcp_listener(kPort, proc), c.holder);
    }
}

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
