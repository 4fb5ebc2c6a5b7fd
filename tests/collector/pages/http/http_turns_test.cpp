// The pages' HTTP server in a network namespace of its own, with real
// source addresses: requests take turns across addresses, so that an
// address holding many connections is answered beside one asking back to
// back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/pages/http/http_server.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/page_load.hpp"

namespace qx::collector::http {
namespace {

using namespace std::chrono_literals;
using TurnsClock = std::chrono::steady_clock;

// In the namespace: one address asks /partial back to back on six
// connections while another, holding twelve, asks it on each of them once
// a second. Prints the twelve's answers' figures; exit 0 when it ran.
int turns_beside_a_busy_address() {
    Site site;
    site.limits.threads = 2;
    site.limits.max_per_peer = 16;
    site.limits.header_deadline = 3s;
    // A render's time, long beside a loopback round trip: the busy address
    // always has a request waiting.
    site.routes.push_back(Route{"GET", "/partial",
                                [](const Request&, Response& res) {
                                    std::this_thread::sleep_for(5ms);
                                    res.text(200, "partial", "text/plain");
                                },
                                nullptr});
    auto server = Server::start("127.0.0.1", 0, site);
    if (!server) return 10;
    const uint16_t port = (*server)->port();
    const std::string request = "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    test::BackToBackRequests busy("127.0.0.1", port, {"127.0.5.1"}, 6, request);
    if (!test::eventually([&] { return busy.answered() >= 50; })) return 11;
    std::vector<fs::UniqueFd> twelve;
    for (int i = 0; i < 12; ++i) {
        twelve.push_back(test::tcp_connect_between("127.0.5.2", "127.0.0.1", port));
        if (!twelve.back()) return 12;
    }
    std::vector<uint32_t> times;
    size_t refused = 0, lost = 0;
    for (int round = 0; round < 4; ++round) {
        const auto asked = TurnsClock::now();
        for (auto& fd : twelve)
            if (!test::send_all(fd.get(), request)) return 13;
        // Each answer as it comes, on any of the twelve.
        std::vector<std::string> got(twelve.size());
        std::vector<bool> done(twelve.size(), false);
        size_t left = twelve.size();
        while (left > 0 && TurnsClock::now() - asked < 8s) {
            std::vector<pollfd> fds;
            for (auto& fd : twelve) fds.push_back(pollfd{fd.get(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 100);
            for (size_t i = 0; i < twelve.size(); ++i) {
                if (done[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(twelve[i].get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got[i].append(buf, static_cast<size_t>(n));
                const test::AnswerRun run = test::split_answers(got[i]);
                if (n <= 0 || (!run.answers.empty() && !run.cut)) {
                    done[i] = true;
                    --left;
                    if (run.answers.empty() || run.cut) {
                        ++lost;
                        return 14;  // the connection is gone: no later round
                    }
                    if (run.answers.front().status != 200) ++refused;
                    times.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(TurnsClock::now() - asked).count()));
                }
            }
        }
        if (left > 0) return 15;
        if (refused > 0) break;  // a 503 closes its connection
        std::this_thread::sleep_until(asked + 1s);
    }
    std::printf("twelve_n=%zu\ntwelve_refused=%zu\ntwelve_lost=%zu\ntwelve_p50_ms=%u\ntwelve_p99_ms=%u\n"
                "busy_answered=%llu\n",
                times.size(), refused, lost, test::percentile(times, 50), test::percentile(times, 99),
                static_cast<unsigned long long>(busy.answered()));
    return 0;
}

TEST(HttpTurns, AnAddressHoldingManyConnectionsHasItsTurnBesideOneAskingBackToBack) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    const auto r = test::run_in_netns([] { return turns_beside_a_busy_address(); });
    std::printf("%s", r.out.c_str());
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out << r.err;
    ASSERT_NE(r.exit_code, 125) << r.err;
    // 15: a request of the twelve not answered within 8 s.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("twelve_refused=0\n"), std::string::npos) << "requests of the twelve refused 503";
    const size_t at = r.out.find("twelve_p50_ms=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::atoi(r.out.c_str() + at + 14), 1000) << "the twelve's median answer";
}

}  // namespace
}  // namespace qx::collector::http
