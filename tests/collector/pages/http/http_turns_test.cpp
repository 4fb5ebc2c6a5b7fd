// The pages' HTTP server in a network namespace of its own, with real
// source addresses: requests take turns across addresses, so that an
// address holding many connections is answered beside one asking back to
// back; and clients that send a request, end their side and never read
// the answer leave no more sockets or unsent bytes with the kernel than
// the table bounds.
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
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/page_load.hpp"

namespace qx::collector::http {
namespace {

using namespace std::chrono_literals;
using TurnsClock = std::chrono::steady_clock;

constexpr int kTcpLastAck = 9;

// The server's ends of its connections (local port `port`), as the kernel
// of this namespace lists them.
std::vector<test::TcpSocket> server_ends(uint16_t port) {
    std::vector<test::TcpSocket> out;
    for (test::TcpSocket& s : test::tcp_sockets()) {
        const size_t colon = s.local.rfind(':');
        if (colon != std::string::npos && std::strtoul(s.local.c_str() + colon + 1, nullptr, 16) == port &&
            s.state != 10)
            out.push_back(std::move(s));
    }
    return out;
}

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
        twelve.push_back(test::tcp_connect(port, {.from = "127.0.5.2"}));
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

// In the namespace, on a loopback link at an Ethernet MTU: one address
// opens connections 16 at a time, each asking for an answer that the
// kernel takes whole but its small receive buffer does not, then ending its
// side, never reading; for
// `seconds`. Prints what the kernel holds of the server's ends; exit 0
// when it ran.
int half_closed_readers(int seconds) {
    if (!test::real_ip({"link", "set", "lo", "mtu", "1500"})) return 125;
    if (!test::raise_descriptor_limit(8192)) return 124;
    Site site;
    site.limits.threads = 2;
    site.limits.max_per_peer = 16;
    site.limits.answer_window = 1s;
    static const std::string big(48u << 10, 'b');
    site.routes.push_back(Route{"GET", "/big", [](const Request&, Response& res) { res.static_body = big; }, nullptr});
    auto server = Server::start("127.0.0.1", 0, site);
    if (!server) return 10;
    const uint16_t port = (*server)->port();
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A reader that ends its side and then reads has its whole answer.
    {
        auto reader = test::tcp_connect(port, {.from = "127.0.6.2"});
        if (!reader || !test::send_all(reader.get(), request) || ::shutdown(reader.get(), SHUT_WR) != 0) return 11;
        const auto a = test::read_one_answer(reader.get(), 10s);
        std::printf("reader_status=%d\nreader_bytes=%llu\n", a ? a->status : 0,
                    static_cast<unsigned long long>(a ? a->body_bytes : 0));
    }
    std::vector<fs::UniqueFd> opened;
    size_t most_last_ack = 0, most_orphans_unsent = 0;
    uint64_t most_unsent = 0;
    const auto end = TurnsClock::now() + std::chrono::seconds(seconds);
    while (TurnsClock::now() < end) {
        for (int i = 0; i < 16; ++i) {
            fs::UniqueFd conn = test::tcp_connect(port, {.from = "127.0.6.1", .receive_buffer = 4096});
            if (!conn) continue;
            ::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(conn.get(), SHUT_WR);
            opened.push_back(std::move(conn));
        }
        std::this_thread::sleep_for(50ms);
        size_t last_ack = 0, orphans_unsent = 0;
        uint64_t unsent = 0;
        for (const test::TcpSocket& s : server_ends(port)) {
            last_ack += s.state == kTcpLastAck ? 1 : 0;
            orphans_unsent += s.orphan && s.unsent > 0 ? 1 : 0;
            unsent += s.unsent;
        }
        most_last_ack = std::max(most_last_ack, last_ack);
        most_orphans_unsent = std::max(most_orphans_unsent, orphans_unsent);
        most_unsent = std::max(most_unsent, unsent);
    }
    std::printf("opened=%zu\nlast_ack_most=%zu\norphans_unsent_most=%zu\nunsent_most_kib=%llu\n", opened.size(),
                most_last_ack, most_orphans_unsent, static_cast<unsigned long long>(most_unsent >> 10));
    return 0;
}

TEST(HttpTurns, HalfClosedReadersLeaveTheKernelNoMoreThanTheTableHolds) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    const int seconds = static_cast<int>(test::count_from_env("QX_HALF_CLOSE_SECONDS", 3));
    const auto r = test::run_in_netns([&] { return half_closed_readers(seconds); });
    std::printf("%s", r.out.c_str());
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out << r.err;
    if (r.exit_code == 125) GTEST_SKIP() << "the namespace's loopback MTU could not be set";
    if (r.exit_code == 124) GTEST_SKIP() << "the descriptor limit is below 8192";
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto figure = [&](const char* name) {
        const size_t at = r.out.find(std::string(name) + "=");
        return at == std::string::npos ? -1LL : std::atoll(r.out.c_str() + at + std::string(name).size() + 1);
    };
    EXPECT_EQ(figure("reader_status"), 200);
    EXPECT_EQ(figure("reader_bytes"), 48 << 10) << "a reader that ended its side lost its answer";
    EXPECT_EQ(figure("orphans_unsent_most"), 0) << "closed ends left answers unsent to the kernel";
    // The peer's sixteen, and the probe's end as it closes.
    EXPECT_LE(figure("last_ack_most"), 17);
    // The sixteen's answers whole, at most.
    EXPECT_LT(figure("unsent_most_kib"), 17 * 48);
}

}  // namespace
}  // namespace qx::collector::http
