// The pages' HTTP server on its own: the Accept-Encoding reading, the
// header deadline across a keep-alive connection's requests, the listener
// given back on stop, and a content source never asked past its length.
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
    auto server = Server::start("127.0.0.1", 0, small_site(1500ms));
    ASSERT_TRUE(server) << server.error().compact();
    auto fd = test::tcp_connect_from("127.0.0.1", (*server)->port());
    ASSERT_TRUE(fd);
    // Requests answered one after another, each within the deadline, keep
    // the connection for longer than one deadline.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(test::send_all(fd.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string got = test::read_bytes(fd.get(), 1);
        ASSERT_EQ(got, "H") << "request " << i << " was not answered";
        test::read_until_closed(fd.get(), 100ms);
        std::this_thread::sleep_for(600ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 2s);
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

}  // namespace
}  // namespace qx::collector::http
