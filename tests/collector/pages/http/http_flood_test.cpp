// The pages' HTTP server against peers that fill its connection table with
// connections that send nothing, or headers a byte a second, and reopen
// each one as soon as it is closed: a request from another peer is still
// answered within 2 s every time, one peer still holds no more than its
// share, a peer with few connections keeps them while another fills the
// table, a browser's waiting request and its next connection are not the
// ones to give way to a peer holding more, and the listen queue holds the
// connections that come straight back. Real sockets from many 127.x
// addresses.
//
// The flood runs for a few seconds here; QX_FLOOD_SECONDS (say 40) makes
// it a long run by hand, with QX_FLOOD_PEERS peers (20 or 60) printed with
// the probes' figures.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/pages/http/http_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/page_load.hpp"
#include "tests/support/raw_http.hpp"

namespace qx::collector::http {
namespace {

using namespace std::chrono_literals;
using FloodClock = std::chrono::steady_clock;

// The onboard page's bounds, on a site with one cheap route.
Site flood_site() {
    Site site;
    site.limits.threads = 2;
    site.limits.max_connections = 256;
    site.limits.max_per_peer = 16;
    site.routes.push_back(Route{"GET", "/partial",
                                [](const Request&, Response& res) { res.text(200, "partial", "text/plain"); },
                                nullptr});
    return site;
}

// The time a GET /partial from `source` took to be answered 200 in full;
// none when it was not within `limit`.
std::optional<std::chrono::milliseconds> flood_probe(const std::string& source, uint16_t port,
                                                     std::chrono::milliseconds limit) {
    const auto t0 = FloodClock::now();
    const auto end = t0 + limit;
    const int fd = test::tcp_connect(port, {.from = source, .wait = false}).release();
    if (fd < 0) return std::nullopt;
    auto left_ms = [&] {
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - FloodClock::now()).count()));
    };
    pollfd p{fd, POLLOUT, 0};
    bool ok = ::poll(&p, 1, left_ms()) == 1 && !(p.revents & (POLLERR | POLLHUP));
    std::string got;
    if (ok) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ok = test::send_all(fd, "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    while (ok) {
        p = pollfd{fd, POLLIN, 0};
        if (::poll(&p, 1, left_ms()) != 1) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(FloodClock::now() - t0);
    const test::HttpAnswer a = test::parse_answer(got);
    if (a.status != 200 || a.body != "partial" || took > limit) return std::nullopt;
    return took;
}

TEST(HttpFlood, AnotherPeerIsAnsweredWhileIdleOrSlowConnectionsFillTheTable) {
    const char* seconds_env = std::getenv("QX_FLOOD_SECONDS");
    const char* peers_env = std::getenv("QX_FLOOD_PEERS");
    const auto run_for = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 3);
    // A quarter past the table, and three times its size: more connections
    // waiting to come back than a short listen queue holds.
    std::vector<int> peer_counts{20, 60};
    if (peers_env) peer_counts = {std::atoi(peers_env)};
    // The flood, the server's ends of it, and the test's own.
    if (!test::raise_descriptor_limit(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
    const Site site = flood_site();
    const int each = static_cast<int>(site.limits.max_per_peer);
    struct Shape {
        const char* name;
        std::vector<std::string> requests;
        test::FloodPace pace;
    };
    const std::vector<Shape> shapes = {
        // Connects and sends nothing.
        {"silent", {}, test::FloodPace::whole},
        // Sends a request's headers a byte a second, never ending them.
        {"a byte a second",
         {"GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 's')},
         test::FloodPace::byte_a_second},
    };
    for (const int peers : peer_counts)
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(fmt::format("{} from {} peers", shape.name, peers));
        ASSERT_GT(peers * each, static_cast<int>(site.limits.max_connections)) << "the flood does not fill the table";
        auto server = Server::start("127.0.0.1", 0, site);
        ASSERT_TRUE(server) << server.error().compact();
        const uint16_t port = (*server)->port();
        test::ConnectionFlood flood("127.0.0.1", port, test::peer_addresses("127.0.2.", peers), each, shape.requests,
                                    shape.pace);
        // Every connection up once, or at least a full table of them (a
        // server that takes no more leaves the rest in its listen queue,
        // and past that queue they do not come up).
        test::eventually([&] { return flood.established() == flood.size(); }, 20s);
        const size_t established = flood.established();
        EXPECT_GE(established, site.limits.max_connections) << "the flood did not fill the table";
        // A probe every 0.5 s, each answered within 2 s.
        size_t asked = 0, answered = 0;
        std::chrono::milliseconds slowest{0};
        const auto start = FloodClock::now();
        for (auto at = start; at < start + run_for; at += 500ms) {
            std::this_thread::sleep_until(at);
            ++asked;
            const auto took = flood_probe("127.0.0.250", port, 2s);
            if (took) {
                ++answered;
                slowest = std::max(slowest, *took);
            }
        }
        std::printf("%s flood of %zu connections from %d peers (%zu came up): %zu of %zu probes answered within "
                    "2 s, the slowest in %lld ms; %zu flood connections reopened (%zu ended by the server, %zu failed "
                    "to connect)\n",
                    shape.name, flood.size(), peers, established, answered, asked,
                    static_cast<long long>(slowest.count()), flood.ended() + flood.failed_to_connect(), flood.ended(),
                    flood.failed_to_connect());
        EXPECT_EQ(answered, asked) << "probes answered within 2 s";
    }
}

TEST(HttpFlood, OnePeerHoldsNoMoreThanItsShare) {
    if (!test::raise_descriptor_limit(2048)) GTEST_SKIP() << "the descriptor limit is below 2048";
    const Site site = flood_site();
    auto server = Server::start("127.0.0.1", 0, site);
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    // One address opens past its share, then past the whole table: the
    // server keeps its share of them open and ends the rest.
    for (const size_t opened : {size_t{40}, size_t{site.limits.max_connections} + 40}) {
        SCOPED_TRACE(fmt::format("{} connections", opened));
        std::vector<fs::UniqueFd> conns;
        for (size_t i = 0; i < opened; ++i) conns.push_back(test::tcp_connect(port, {.from = "127.0.0.9"}));
        size_t open = 0;
        const bool settled = test::eventually(
            [&] {
                open = 0;
                for (auto& c : conns) {
                    if (!c) continue;
                    char b;
                    const ssize_t n = ::recv(c.get(), &b, 1, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c.reset();
                    else ++open;
                }
                return open == site.limits.max_per_peer;
            },
            5s);
        EXPECT_TRUE(settled) << open << " connections from one address stayed open";
        EXPECT_TRUE(flood_probe("127.0.0.250", port, 2s)) << "another peer was not answered within 2 s";
    }
}

TEST(HttpFlood, APeerWithFewConnectionsKeepsThemWhileAnotherFillsTheTable) {
    Site site = flood_site();
    site.limits.max_connections = 4;
    site.limits.max_per_peer = 4;
    auto server = Server::start("127.0.0.1", 0, site);
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    // A browser's spare connection, opened first and silent so far, then a
    // peer that fills the table and opens one more: one of that peer's own
    // connections makes room, not the other peer's only one.
    auto spare = test::tcp_connect(port, {.from = "127.0.0.60"});
    ASSERT_TRUE(spare);
    std::this_thread::sleep_for(50ms);  // the spare is the oldest by a clear margin
    std::vector<fs::UniqueFd> crowd;
    for (size_t i = 0; i <= site.limits.max_connections; ++i) crowd.push_back(test::tcp_connect(port, {.from = "127.0.0.61"}));
    size_t ended = 0;
    EXPECT_TRUE(test::eventually([&] {
        ended = 0;
        for (auto& c : crowd) {
            char b;
            const ssize_t n = ::recv(c.get(), &b, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++ended;
        }
        return ended >= 2;
    }, 5s)) << ended << " of the crowding peer's connections ended";
    EXPECT_EQ(ended, 2u) << "the table holds four: two of the crowding peer's five make room";
    ASSERT_TRUE(test::send_all(spare.get(), "GET /partial HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const test::HttpAnswer a = test::parse_answer(test::read_until_closed(spare.get(), 5s));
    EXPECT_EQ(a.status, 200) << "the spare connection was ended to make room";
}

// Clients behind one address past its bound (a guest network, a forward)
// are answered that the page is busy, with when to ask again, not ended
// unsaid; the refusal is logged once however many come.
TEST(HttpFlood, ConnectionsPastAnAddresssBoundAreAnsweredBusy) {
    test::LogCapture log;
    Site site = flood_site();
    site.limits.max_per_peer = 2;
    site.log_target = "qx_collector::onboard";
    auto server = Server::start("127.0.0.1", 0, site);
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    std::vector<fs::UniqueFd> held;
    for (unsigned i = 0; i < site.limits.max_per_peer; ++i) held.push_back(test::tcp_connect(port, {.from = "127.0.0.70"}));
    // Accepted in the order they came: the two above hold the address's bound.
    for (int past = 0; past < 3; ++past) {
        auto fd = test::tcp_connect(port, {.from = "127.0.0.70"});
        ASSERT_TRUE(fd);
        const test::HttpAnswer a = test::parse_answer(test::read_until_closed(fd.get(), 5s));
        EXPECT_EQ(a.status, 503) << a.head;
        EXPECT_EQ(a.header("Retry-After"), "5") << a.head;
    }
    // Another address is answered as ever.
    EXPECT_TRUE(flood_probe("127.0.0.71", port, 5s));
    EXPECT_EQ(log.with_message("HTTP request refused").size(), 1u);
}

// Whether the server has ended `fd` (a close or a reset), without waiting.
bool ended_by_server(int fd) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether the server in this process has read all that came on its end of
// the connection whose client end is `client`.
bool server_read_all(int client) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            peer.sin_family != AF_INET || peer.sin_port != mine.sin_port ||
            peer.sin_addr.s_addr != mine.sin_addr.s_addr)
            continue;
        int unread = 0;
        return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    }
    return false;
}

// `n` keep-alive connections from `source`, each answered once.
std::vector<fs::UniqueFd> served_connections(const char* source, uint16_t port, int n) {
    std::vector<fs::UniqueFd> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(test::tcp_connect(port, {.from = source}));
        const bool asked = out.back() && test::send_all(out.back().get(), "GET /partial HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto a = asked ? test::read_one_answer(out.back().get(), 5s) : std::nullopt;
        EXPECT_TRUE(a && a->status == 200) << source << " connection " << i << " not served";
    }
    return out;
}

TEST(HttpFlood, ABrowsersRequestWaitingForItsTurnOutlastsABusierPeersIdleConnections) {
    Site site = flood_site();
    site.limits.max_connections = 9;
    site.limits.answer_memory = 64 << 10;
    // An answer without end, for a download nobody reads.
    site.routes.push_back(Route{"GET", "/endless",
                                [](const Request&, Response& res) {
                                    res.source = ContentSource{
                                        64u << 20, [](uint64_t, char* out, size_t max) -> std::optional<size_t> {
                                            std::memset(out, 'x', max);
                                            return max;
                                        }};
                                },
                                nullptr});
    auto server = Server::start("127.0.0.1", 0, site);
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    // A peer holding more connections than a browser opens, all between
    // requests.
    auto busier = served_connections("127.0.0.70", port, 7);
    // A browser's download it does not read holds answers past half their
    // bound, so that its next request waits for its turn.
    auto download = test::tcp_connect(port, {.from = "127.0.0.71"});
    ASSERT_TRUE(test::send_all(download.get(), "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    int pending = 0;
    ASSERT_TRUE(test::eventually([&] { return ::ioctl(download.get(), FIONREAD, &pending) == 0 && pending > 0; }));
    auto page = test::tcp_connect(port, {.from = "127.0.0.71"});
    ASSERT_TRUE(test::send_all(page.get(), "GET /partial HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::eventually([&] { return server_read_all(page.get()); })) << "the request was not read";
    // The table is full: a new peer's connection makes room.
    auto newcomer = test::tcp_connect(port, {.from = "127.0.0.72"});
    ASSERT_TRUE(newcomer);
    size_t busier_ended = 0;
    EXPECT_TRUE(test::eventually([&] {
        busier_ended = 0;
        for (auto& c : busier) busier_ended += ended_by_server(c.get()) ? 1 : 0;
        return busier_ended > 0 || ended_by_server(page.get());
    })) << "no connection made room";
    EXPECT_FALSE(ended_by_server(page.get())) << "the browser's waiting request was ended, not an idle connection";
    EXPECT_EQ(busier_ended, 1u);
    // The download gone, the waiting request has its turn.
    download.reset();
    const auto a = test::read_one_answer(page.get(), 5s);
    EXPECT_TRUE(a && a->status == 200) << "the waiting request was not answered";
}

TEST(HttpFlood, ABrowsersNextConnectionTakesTheRoomOfABusierPeersUnfinishedHead) {
    Site site = flood_site();
    site.limits.max_connections = 12;
    auto server = Server::start("127.0.0.1", 0, site);
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    // A peer holding seven connections, each with a head it never ends,
    // then a browser's five, each served once: the table is full.
    std::vector<fs::UniqueFd> heads;
    for (int i = 0; i < 7; ++i) {
        heads.push_back(test::tcp_connect(port, {.from = "127.0.0.73"}));
        ASSERT_TRUE(heads.back() && test::send_all(heads.back().get(), "GET /partial HTTP/1.1\r\nHost: x\r\n"));
    }
    auto browser = served_connections("127.0.0.74", port, 5);
    // Its sixth: a connection a browser opens, served in place of one of
    // the unfinished heads, though that peer holds fewer than twice as many.
    auto sixth = test::tcp_connect(port, {.from = "127.0.0.74"});
    ASSERT_TRUE(sixth && test::send_all(sixth.get(), "GET /partial HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto a = test::read_one_answer(sixth.get(), 5s);
    EXPECT_TRUE(a && a->status == 200) << "the browser's sixth connection was refused";
    for (auto& c : browser) EXPECT_FALSE(ended_by_server(c.get()));
    size_t heads_ended = 0;
    EXPECT_TRUE(test::eventually([&] {
        heads_ended = 0;
        for (auto& c : heads) heads_ended += ended_by_server(c.get()) ? 1 : 0;
        return heads_ended > 0;
    }));
    EXPECT_EQ(heads_ended, 1u);
}

TEST(HttpFlood, TheListenQueueHoldsConnectionsThatComeStraightBack) {
    std::ifstream cap("/proc/sys/net/core/somaxconn");
    int somaxconn = 0;
    if (!(cap >> somaxconn) || somaxconn < 1024) GTEST_SKIP() << "the kernel caps listen queues at " << somaxconn;
    auto server = Server::start("127.0.0.1", 0, flood_site());
    ASSERT_TRUE(server) << server.error().compact();
    // The server's listening socket, among this process's descriptors: the
    // kernel reports its queue's length as the unacknowledged count.
    std::optional<uint32_t> queue;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != (*server)->port())
            continue;
        tcp_info info{};
        socklen_t info_len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0) queue = info.tcpi_sacked;
    }
    ASSERT_TRUE(queue) << "no listening socket on the server's port";
    // Far more than the connections that can wait to come back when many
    // peers each keep their share open: 60 peers' worth past the table.
    EXPECT_GE(*queue, 1024u);
}

}  // namespace
}  // namespace qx::collector::http
