// The contract of the qx-onboard-peer program that the browser tests use.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/subprocess.hpp"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

// The port of the one line "http://<ip>:<port>\n", or 0.
int port_of(const std::string& out, const std::string& ip) {
    std::smatch m;
    if (!std::regex_match(out, m, std::regex("http://" + std::regex_replace(ip, std::regex(R"(\.)"), R"(\.)") +
                                             R"(:(\d+)\n)")))
        return 0;
    return std::stoi(m[1]);
}

TEST(OnboardPeer, ServesTheSeededPageAndStopsOnSignal) {
    SpawnOptions options;
    options.args = {"--verdict=backup", "--hostile"};
    options.stdin_terminal = true;
    Subprocess peer(QX_ONBOARD_PEER_EXE, options);
    // Reading the port only after the first newline means the whole address line has been printed.
    ASSERT_TRUE(peer.wait_for_stdout("\n", 60s));
    const int port = port_of(peer.stdout_so_far(), "127.0.0.2");
    ASSERT_GT(port, 0) << peer.stdout_so_far();

    httplib::Client cli("127.0.0.2", port);
    auto r = cli.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // With --verdict=backup the page carries that verdict. The reach URL uses the port the peer
    // actually bound.
    EXPECT_NE(r->body.find("data-verdict=\"backup\""), std::string::npos);
    EXPECT_NE(r->body.find("<code class=\"reach-url\">http://192.168.1.20:" + std::to_string(port) + "</code>"),
              std::string::npos);
    // With --hostile, every markup character of the site name must come out as a numeric entity.
    // The next check makes sure no raw script tag survives anywhere in the body.
    EXPECT_NE(r->body.find("<b>&#60;img src=x onerror=alert(1)&#62;&#60;script&#62;alert(2)&#60;/script&#62;&#34;&#39;"
                           "&#38;</b>"),
              std::string::npos);
    EXPECT_EQ(r->body.find("<script>alert"), std::string::npos);
    r = cli.Get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);

    peer.signal(SIGTERM);
    ProcessResult done = peer.wait(10s);
    EXPECT_EQ(done.term_signal, 0);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    // After SIGTERM the peer exits with status 0 rather than by the signal, and its stdout is
    // still just the one address line.
    EXPECT_EQ(port_of(done.out, "127.0.0.2"), port) << done.out;
}

TEST(OnboardPeer, EndsAtTheEndOfInputAndTakesItsOptions) {
    SpawnOptions options;
    options.args = {"--bind=127.0.0.1", "--site-name=Camp A", "--verdict=no_recent"};
    // With empty stdin the peer stops on its own at end of input, so run_process can wait for it.
    options.stdin_data = "";
    ProcessResult done = run_process(QX_ONBOARD_PEER_EXE, options, 60s);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_GT(port_of(done.out, "127.0.0.1"), 0) << done.out;

    options.args = {"--verdict=sideways"};
    done = run_process(QX_ONBOARD_PEER_EXE, options, 20s);
    // An unknown verdict fails with exit code 2 before any address is printed.
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_EQ(done.out, "");
}

}  // namespace
}  // namespace qx::test
