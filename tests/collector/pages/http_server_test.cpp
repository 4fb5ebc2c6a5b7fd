// The pages' HTTP server on its own: the Accept-Encoding reading, the
// header deadline across a keep-alive connection's requests, the listener
// given back on stop, a content source never asked past its length, the
// deadline thread only while connections are open, and the quiet hook once
// the last connection has gone.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "collector/pages/http_server.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/raw_http.hpp"

namespace qx::collector::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, AcceptsGzipTable) {
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},         {"GZip", true},           {"x-gzip", true},      {"br, gzip", true},
        {" gzip ;q=1", true},   {"gzip;q=0.001", true},   {"*", true},           {"*;q=0.5", true},
        {"", false},            {"br", false},            {"gzip;q=0", false},   {"gzip; Q=0.0", false},
        {"*;q=0", false},       {"*, gzip;q=0", false},   {"gzip;q=0, *", false}, {"gzipx", false},
        {"identity", false},    {"gzip;q=bad", false},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(accepts_gzip(value), want) << "'" << value << "'";
    const std::string text(10000, 'a');
    auto packed = gzip_bytes(text);
    EXPECT_LT(packed.size(), 200u);
    EXPECT_EQ(test::gunzip(packed), text);
}

Site small_site(std::chrono::milliseconds deadline, std::atomic<uint64_t>* asked_past = nullptr) {
    Site site;
    site.limits.header_deadline = deadline;
    site.limits.threads = 1;
    site.routes.push_back(Route{"GET", "/a", [](const Request&, Response& res) { res.text(200, "a", "text/plain"); },
                                nullptr});
    site.routes.push_back(Route{
        "GET", "/stream",
        [asked_past](const Request&, Response& res) {
            res.source = ContentSource{
                100'000, [asked_past](uint64_t offset, char* out, size_t max) -> std::optional<size_t> {
                    if (asked_past && offset + max > 100'000) ++*asked_past;
                    std::memset(out, 's', max);
                    return max;
                }};
        },
        nullptr});
    return site;
}

TEST(HttpServer, HeaderDeadlineRestartsAfterEachAnswer) {
    constexpr auto kDeadline = 3s;
    auto server = Server::start("127.0.0.1", 0, small_site(kDeadline));
    ASSERT_TRUE(server) << server.error().compact();
    auto fd = test::tcp_connect_from("127.0.0.1", (*server)->port());
    ASSERT_TRUE(fd);
    // Requests answered one after another, each well within the deadline
    // (a loaded machine may stretch the 0.7 s between them), keep the
    // connection for longer than one deadline: the last is sent past it.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(test::send_all(fd.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string got = test::read_bytes(fd.get(), 1);
        ASSERT_EQ(got, "H") << "request " << i << " was not answered";
        test::read_until_closed(fd.get(), 100ms);
        std::this_thread::sleep_for(600ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - t0, kDeadline);
    // Then an idle connection ends at its deadline.
    EXPECT_TRUE(test::wait_peer_closed(fd.get(), 10s)) << "the idle connection stayed open";
}

TEST(HttpServer, StopGivesThePortBackAndSourcesStayWithinTheirLength) {
    std::atomic<uint64_t> asked_past{0};
    auto server = Server::start("127.0.0.1", 0, small_site(10s, &asked_past));
    ASSERT_TRUE(server);
    const uint16_t port = (*server)->port();
    const test::HttpAnswer a = test::http_exchange(
        port, "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=99990-200000\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(100'000, 's'));
    EXPECT_EQ(asked_past.load(), 0u);
    // A second server on a taken port fails; after a stop it binds.
    EXPECT_FALSE(Server::start("127.0.0.1", port, small_site(10s)));
    (*server)->stop();
    auto again = Server::start("127.0.0.1", port, small_site(10s));
    EXPECT_TRUE(again) << again.error().compact();
}

// One keep-alive request to small_site's /a, read through its one-byte body.
bool ask_small_site(int fd) {
    if (!test::send_all(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    std::string got;
    while (!got.ends_with("\r\n\r\na")) {
        const std::string byte = test::read_bytes(fd, 1);
        if (byte.empty()) return false;
        got += byte;
    }
    return true;
}

TEST(HttpServer, QuietHookRunsOnceTheLastConnectionClosesAfterRequests) {
    std::atomic<int> runs{0};
    Site site = small_site(10s);
    site.quiet = [&runs] { ++runs; };
    auto server = Server::start("127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    {
        // Requests on two connections: nothing runs while either is open.
        auto a = test::tcp_connect_from("127.0.0.1", port);
        auto b = test::tcp_connect_from("127.0.0.1", port);
        ASSERT_TRUE(a && b);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask_small_site(a.get())) << "request " << i << " on the first connection";
        ASSERT_TRUE(ask_small_site(b.get()));
        a.reset();
        ASSERT_TRUE(ask_small_site(b.get())) << "the second connection after the first closed";
        EXPECT_EQ(runs.load(), 0) << "the hook ran with a connection still open";
    }
    EXPECT_TRUE(test::eventually([&] { return runs.load() == 1; }))
        << "waited 10 s for the hook after the last connection closed; it ran " << runs.load() << " times";
    {
        // A connection that asks nothing brings no run; the next one that
        // asks does.
        auto idle = test::tcp_connect_from("127.0.0.1", port);
        ASSERT_TRUE(idle);
        idle.reset();
        auto c = test::tcp_connect_from("127.0.0.1", port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(ask_small_site(c.get()));
    }
    EXPECT_TRUE(test::eventually([&] { return runs.load() >= 2; }))
        << "waited 10 s for the hook after the next request's connection closed; it ran " << runs.load() << " times";
    // stop() returns with the deadline thread gone: every run is counted.
    (*server)->stop();
    EXPECT_EQ(runs.load(), 2) << "once per time the last connection closed after requests";
}

constexpr std::string_view kKeeperThread = "qx-http-keeper";

TEST(HttpServer, DeadlineThreadRunsOnlyWhileConnectionsAreOpen) {
    auto server = Server::start("127.0.0.1", 0, small_site(10s));
    ASSERT_TRUE(server) << server.error().compact();
    EXPECT_EQ(test::threads_named(kKeeperThread), 0u) << "a deadline thread with no connection open";
    {
        auto a = test::tcp_connect_from("127.0.0.1", (*server)->port());
        ASSERT_TRUE(a);
        EXPECT_TRUE(test::eventually([] { return test::threads_named(kKeeperThread) == 1; }))
            << "waited 10 s for the deadline thread of an open connection; saw "
            << test::threads_named(kKeeperThread);
        auto b = test::tcp_connect_from("127.0.0.1", (*server)->port());
        ASSERT_TRUE(b);
        ASSERT_TRUE(ask_small_site(b.get()));
        EXPECT_EQ(test::threads_named(kKeeperThread), 1u) << "one deadline thread for all connections";
    }
    EXPECT_TRUE(test::eventually([] { return test::threads_named(kKeeperThread) == 0; }))
        << "waited 10 s for the deadline thread to leave after the last connection closed; saw "
        << test::threads_named(kKeeperThread);

    // Started again for each later connection, it still keeps the header
    // deadline.
    auto quick = Server::start("127.0.0.1", 0, small_site(1500ms));
    ASSERT_TRUE(quick) << quick.error().compact();
    for (int round = 0; round < 2; ++round) {
        auto slow = test::tcp_connect_from("127.0.0.1", (*quick)->port());
        ASSERT_TRUE(slow);
        ASSERT_TRUE(test::send_all(slow.get(), "GET /a HTTP/1.1\r\n"));
        EXPECT_TRUE(test::wait_peer_closed(slow.get(), 10s))
            << "round " << round << ": a request without the end of its headers stayed open";
        EXPECT_TRUE(test::eventually([] { return test::threads_named(kKeeperThread) == 0; }))
            << "round " << round << ": the deadline thread stayed after its connection ended";
    }
}

}  // namespace
}  // namespace qx::collector::http
