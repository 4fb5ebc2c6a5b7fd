// Ping output to (latency, loss), the plain number reader, the command line,
// the fake and the real ping, TCP connects, and the once-warning.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "source/network/ping_probe.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/network_captures.hpp"
#include "tests/support/subprocess.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace cap = test::captures;

// Each case feeds raw ping output to parse_ping_output and expects latency in ms, absent when no
// average is read, and loss in percent, 100 when no loss figure is read. For example "min/avg/max
// = 5 ms, Average = 7ms" has one piece after min/avg/max, so the Average form gives 7.0, and with
// no loss line the loss stays 100.
TEST(ParsePingOutput, Table) {
    struct Case {
        const char* name;
        std::string_view out;
        PingReading want;
    };
    // Four hundred nines overflow a double, so this average must read as no number rather than as
    // infinity.
    const std::string long_run = "rtt min/avg/max/mdev = 1/" + std::string(400, '9') + "/2/0 ms";
    // Loss is clamped into 0 to 100, so -5 gives 0 and 150 gives 100. A loss number with nothing
    // before it, a nan, an inf or one with an exponent counts as absent and leaves loss at 100. An
    // exponent in the average stops the read at the e, so 1e3 reads as 1.
    const Case cases[] = {
        {"Linux, all replies", cap::kPingAllReplies, {0.050, 0.0}},
        {"Linux, one lost", cap::kPingOneLost, {0.085, 33.3333}},
        {"Linux, errors and no replies", cap::kPingHostUnreachable, {std::nullopt, 100.0}},
        {"Linux ping6", cap::kPing6AllReplies, {0.080, 0.0}},
        {"macOS", "3 packets transmitted, 3 packets received, 0.0% packet loss\n"
                  "round-trip min/avg/max/stddev = 14.123/15.456/17.789/1.234 ms\n",
         {15.456, 0.0}},
        {"Windows", "    Packets: Sent = 4, Received = 4, Lost = 0 (0% loss),\n"
                    "    Minimum = 11ms, Maximum = 13ms, Average = 12ms\n",
         {12.0, 0.0}},
        {"empty", "", {std::nullopt, 100.0}},
        {"one piece after min/avg/max falls back to Average", "min/avg/max = 5 ms, Average = 7ms", {7.0, 100.0}},
        {"negative loss clamps to 0", "3 received, -5% packet loss", {std::nullopt, 0.0}},
        {"loss above 100 clamps", "x 150% packet loss", {std::nullopt, 100.0}},
        {"no separator before the loss", "50% packet loss", {std::nullopt, 100.0}},
        {"nan is no number", "rtt min/avg/max/mdev = nan/nan/nan/0 ms\n3 received, nan% packet loss",
         {std::nullopt, 100.0}},
        {"inf is no number", "rtt min/avg/max/mdev = 1/inf/2/0 ms\n3 received, inf% packet loss",
         {std::nullopt, 100.0}},
        {"exponents are no number", "rtt min/avg/max/mdev = 1/1e3/2/0 ms\n3 received, 1e1% packet loss",
         {1.0, 100.0}},
        {"a run too long to be finite", long_run, {std::nullopt, 100.0}},
    };
    // The case name goes into the failure message so a mismatch names its row.
    for (const auto& c : cases) EXPECT_EQ(parse_ping_output(c.out), c.want) << c.name;
}

// leading_number skips leading spaces and reads digits with at most one dot, so "  12.5ms" gives
// 12.5 and ".5" and "5." are accepted. A sign, a second dot, a lone dot, empty text or an
// overflowing run give no value at all.
TEST(LeadingNumber, Table) {
    struct Case {
        std::string text;
        std::optional<double> want;
    };
    const Case cases[] = {{"  12.5ms", 12.5}, {"7", 7.0},       {"1.2.3", std::nullopt}, {"", std::nullopt},
                          {"abc", std::nullopt}, {".5", 0.5},   {"5.", 5.0},            {".", std::nullopt},
                          {"-3", std::nullopt}, {std::string(400, '9'), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(leading_number(c.text), c.want) << c.text;
}

// IPv4 addresses and host names go to ping with three echoes and a 2 s reply wait. The IPv6 forms
// shown, a scoped one included, go to ping6 with no wait option. In both, "--" ends option parsing
// so the target is never read as a flag.
TEST(IcmpProbeCommand, AddressesGoAfterTheOptionsEnd) {
    EXPECT_EQ(icmp_probe_command("1.1.1.1"), (std::vector<std::string>{"ping", "-c", "3", "-W", "2", "--", "1.1.1.1"}));
    EXPECT_EQ(icmp_probe_command("host.example"),
              (std::vector<std::string>{"ping", "-c", "3", "-W", "2", "--", "host.example"}));
    EXPECT_EQ(icmp_probe_command("::1"), (std::vector<std::string>{"ping6", "-c", "3", "--", "::1"}));
    EXPECT_EQ(icmp_probe_command("fe80::1%eth0"), (std::vector<std::string>{"ping6", "-c", "3", "--", "fe80::1%eth0"}));
}

TEST(ProbeTarget, AnOptionLikeTargetReachesPingAfterTheOptionsEnd) {
    test::FakeCommands fakes;
    fakes.records_args("ping", cap::kPingAllReplies);
    // false and port 0 pick the ICMP path. A target of "-f" would be a ping flag, so it must reach
    // the fake ping after "--".
    auto r = probe_target(PingTarget{"-f", "-f", false, 0});
    // The fake ping records its arguments one per line.
    EXPECT_EQ(fakes.recorded_args("ping"), "-c\n3\n-W\n2\n--\n-f\n");
    EXPECT_EQ(r, (PingProbeResult{"-f", 0.050, 0.0}));
}

// (A failing ping without output warns; that is checked in a child below,
// since the warning's flag is process-wide.)
TEST(ProbeTarget, FakePingOutcomes) {
    struct Case {
        const char* name;
        std::string_view out;
        int code;
        PingProbeResult want;
    };
    const Case cases[] = {
        {"replies", cap::kPingOneLost, 0, {"10.99.0.1", 0.085, 33.3333}},
        {"failing but with a summary", cap::kPingHostUnreachable, 1, {"10.99.0.1", std::nullopt, 100.0}},
    };
    // One FakeCommands serves every case, and prints replaces the fake ping's output and exit code
    // before each probe.
    test::FakeCommands fakes;
    for (const auto& c : cases) {
        fakes.prints("ping", c.out, c.code);
        // A nonzero exit with a summary is still parsed, giving no latency and 100% loss.
        EXPECT_EQ(probe_target(PingTarget{"10.99.0.1", "x", false, 0}), c.want) << c.name;
    }
}

TEST(ProbeTarget, AHangingPingIsKilledAtTheLimit) {
    test::FakeCommands fakes;
    auto pid_file = fakes.dir() / "pid";
    // The script execs sleep, so the sleeping process keeps the script's pid and never prints. The
    // probe must end it at its own limit.
    fakes.script("ping", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
    auto start = std::chrono::steady_clock::now();
    auto r = probe_target(PingTarget{"10.99.0.1", "x", false, 0});
    auto took = std::chrono::steady_clock::now() - start;
    // A killed ping with no output reads as no latency and 100% loss.
    EXPECT_EQ(r, (PingProbeResult{"10.99.0.1", std::nullopt, 100.0}));
    // The 10 s limit, not the ping's 60 s; the rest is room for a loaded
    // machine.
    EXPECT_GE(took, 9900ms);
    EXPECT_LT(took, 30s);
}

// Three probes run with no ping on PATH, then one whose ping exits 2 with only standard error.
// These are two kinds of failure, yet exactly one warning line is expected, carrying the first
// failure's detail.
TEST(ProbeTarget, TheUnavailableWarningOnceForEveryKindOfFailure) {
    // run_logged runs the lambda in a child process and collects its exit code and log lines, so
    // the process-wide once-flag starts unset there. Returns 1 or 2 mark which probe wrongly gave
    // a latency.
    auto run = test::run_logged([] {
        test::FakeCommands fakes;
        ::setenv("PATH", fakes.dir().c_str(), 1);  // no ping at all
        for (int i = 0; i < 3; ++i)
            if (probe_target(PingTarget{"10.0.0.1", "x", false, 0}).latency_ms) return 1;
        fakes.prints("ping", "", 2, "ping: socket: Operation not permitted\n");
        if (probe_target(PingTarget{"10.0.0.1", "x", false, 0}).latency_ms) return 2;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto lines = run.with_message(
        "The platform ping cannot run — ICMP rungs will read as 100% loss. Install iputils-ping (and CAP_NET_RAW "
        "for unprivileged users), or set tcp:// probe targets in QX_PING_TARGETS.");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].value("event", ""), "ping.unavailable");
    EXPECT_EQ(lines[0].value("command", ""), "ping");
    // The detail is the missing program's error, not the later standard error, so the second
    // failure logged nothing.
    EXPECT_EQ(lines[0].value("detail", ""), "No such file or directory (os error 2)");
    EXPECT_EQ(lines[0].value("target", ""), "qx_source::ping");
}

// In its own child the flag is fresh, so a ping that exits 2 with no standard output warns once.
// Its standard error becomes the detail verbatim, trailing newline included.
TEST(ProbeTarget, AFailingPingWithoutOutputWarnsWithItsStandardError) {
    auto run = test::run_logged([] {
        test::FakeCommands fakes;
        fakes.prints("ping", "", 2, "ping: socket: Operation not permitted\n");
        return probe_target(PingTarget{"10.0.0.1", "x", false, 0}).latency_ms ? 1 : 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto lines = run.with_message(
        "The platform ping cannot run — ICMP rungs will read as 100% loss. Install iputils-ping (and CAP_NET_RAW "
        "for unprivileged users), or set tcp:// probe targets in QX_PING_TARGETS.");
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].value("detail", ""), "ping: socket: Operation not permitted\n");
}

TEST(ProbeTarget, TcpConnectsToAListenerAndNotToAClosedPort) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves port 0, so bind lets the kernel pick a free port, which
    // getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A listening socket completes the handshake without accept, so the probe's connect succeeds
    // even though the test never accepts.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);

    // true with a port picks a TCP connect. The connect time becomes the latency, and a success
    // gives 0% loss.
    auto open = probe_target(PingTarget{"127.0.0.1", "svc", true, port});
    EXPECT_EQ(open.address, "127.0.0.1");
    ASSERT_TRUE(open.latency_ms);
    EXPECT_GE(*open.latency_ms, 0.0);
    EXPECT_LT(*open.latency_ms, 1000.0);
    EXPECT_EQ(open.loss_pct, 0.0);
    ::close(listener);

    // Nothing listens on closed.port(), so the connect is refused and reads as no latency and 100%
    // loss.
    test::ClosedPort closed;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_target(PingTarget{"127.0.0.1", "svc", true, closed.port()}),
              (PingProbeResult{"127.0.0.1", std::nullopt, 100.0}));
    // Refused at once, not after the probe's 5 s limit (the rest is room
    // for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ProbeTarget, AStopEndsAHangingProbeAtOnce) {
    test::FakeCommands fakes;
    fakes.script("ping", "exec sleep 60");
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    // The jthread requests the stop 200 ms in and is joined when the test's scope ends.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    // The probe takes the token as its second argument and must end the sleeping ping once the
    // stop is requested.
    EXPECT_FALSE(probe_target(PingTarget{"10.0.0.1", "x", false, 0}, stop.get_token()).latency_ms);
    // The stop, not the probe's 10 s limit, ended it; the rest is room for
    // a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(ProbeTarget, RealPingToLoopback) {
    // The test is skipped, not failed, where find_program finds no ping.
    if (!test::find_program("ping")) GTEST_SKIP() << "iputils-ping is not installed";
    for (const char* addr : {"127.0.0.1", "::1"}) {
        auto r = probe_target(PingTarget{addr, addr, false, 0});
        if (std::string(addr) == "::1" && !r.latency_ms) {
            // Hosts without IPv6 on lo: the probe still reads as unreachable.
            EXPECT_EQ(r.loss_pct, 100.0);
            continue;
        }
        // IPv4 loopback must answer every echo in under 100 ms.
        ASSERT_TRUE(r.latency_ms) << addr;
        EXPECT_LT(*r.latency_ms, 100.0) << addr;
        EXPECT_EQ(r.loss_pct, 0.0) << addr;
    }
}

}  // namespace
}  // namespace qx
