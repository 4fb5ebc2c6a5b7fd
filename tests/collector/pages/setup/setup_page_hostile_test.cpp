// The setup page against clients that do not play fair: ranges past the end
// of its answers, oversized request lines and headers, broken body framing,
// a form body past its limit sent chunked, and headers sent a byte at a
// time; its HTML gzipped for clients that take it.
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/pages/http/http_server.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::HttpAnswer;

// The router over an empty data directory, served on 127.0.0.1.
struct ServedSetup {
    test::TempDir dir;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;

    ServedSetup() {
        std::filesystem::create_directories(dir / "logs");
        SetupPageState st{dir.path(), Config{}};
        st.seams.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        st.seams.enrol = [](auto&&...) -> Result<EnrolledConfig> { return Error("no fleet here"); };
        st.seams.exit_after_setup = [] {};
        auto s = http::Server::start("127.0.0.1", 0, setup_page_router(st));
        if (s) {
            server = std::move(*s);
            port = server->port();
        }
    }
};

// The status of the answer to `request` and whether the server then closed.
std::pair<int, bool> answer_and_close(uint16_t port, const std::string& request) {
    auto fd = test::tcp_connect(port, {.from = "127.0.0.1"});
    if (!fd) return {0, false};
    test::send_all(fd.get(), request);
    const HttpAnswer a = test::parse_answer(test::read_until_closed(fd.get(), 15s));
    char c;
    const bool closed = ::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
    return {a.status, closed};
}

TEST(SetupPageHostile, RangesNeverReachPastTheEnd) {
    ServedSetup s;
    ASSERT_TRUE(s.server);
    for (const char* path : {"/", "/api/status", "/logs"}) {
        const HttpAnswer whole = http_exchange(s.port, test::get_request(path));
        ASSERT_EQ(whole.status, 200) << path;
        const size_t n = whole.body.size();
        for (const std::string& range :
             {fmt::format("bytes={}-{}", n - 10, n + 100), fmt::format("bytes={}-{}", n + 10, n + 20),
              fmt::format("bytes=0-1,{}-", n + 5), std::string("bytes=-99999999"),
              std::string("bytes=0-18446744073709551615")}) {
            EXPECT_EQ(test::range_answer_fault(whole.body, http_exchange(s.port, test::get_request(path, "Range: " + range + "\r\n"))),
                      "")
                << path << " " << range;
        }
    }
}

TEST(SetupPageHostile, BoundsAndFramingAreRefusedWithAClose) {
    ServedSetup s;
    ASSERT_TRUE(s.server);
    const http::Limits lim = setup_page_http_limits();
    const std::string form = "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    std::string many;
    for (size_t i = 0; i <= lim.max_headers; ++i) many += fmt::format("X-H{}: v\r\n", i);
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"request line", "GET /?" + std::string(lim.max_request_line, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         414},
        {"header count", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many + "\r\n", 431},
        {"header size", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(lim.max_header_bytes, 'v') +
                            "\r\n\r\n",
         431},
        {"both framings", form + "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n\r\n"
                                 "10\r\nserver=a&token=b\r\n0\r\n\r\n",
         400},
        {"chunk size not hex", form + "Transfer-Encoding: chunked\r\n\r\nzz\r\nserver=a\r\n0\r\n\r\n", 400},
        {"chunk without its line end", form + "Transfer-Encoding: chunked\r\n\r\n8\r\nserver=aXY0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const auto [status, closed] = answer_and_close(s.port, c.request);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
    }
}

TEST(SetupPageHostile, ChunkedFormPastItsLimitIsRefusedWhileItArrives) {
    ServedSetup s;
    ASSERT_TRUE(s.server);
    auto fd = test::tcp_connect(s.port, {.from = "127.0.0.1"});
    ASSERT_TRUE(fd);
    test::send_all(fd.get(), "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
    // Three chunks of 1 MiB pass the 2 MiB limit; the body never ends.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'p') + "\r\n";
    for (int i = 0; i < 3; ++i)
        if (!test::send_all(fd.get(), chunk)) break;
    const HttpAnswer a = test::parse_answer(test::read_until_closed(fd.get(), 15s));
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(SetupPageHostile, SlowHeadersEndAtTheDeadline) {
    ServedSetup s;
    ASSERT_TRUE(s.server);
    const http::Limits lim = setup_page_http_limits();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<fs::UniqueFd> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(test::tcp_connect(s.port, {.from = "127.0.0.1"}));
        ASSERT_TRUE(slow.back());
        test::send_all(slow.back().get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    EXPECT_EQ(http_exchange(s.port, test::get_request("/api/status")).status, 200);
    size_t open = slow.size();
    ASSERT_TRUE(test::eventually(
        [&] {
            std::this_thread::sleep_for(500ms);
            open = 0;
            for (auto& fd : slow) {
                char c;
                const ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
                const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                                  ::send(fd.get(), "a", 1, MSG_NOSIGNAL) != 1;
                open += gone ? 0 : 1;
            }
            return open == 0;
        },
        lim.header_deadline + 20s))
        << open << " slow connections still open";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, lim.header_deadline - 1s);
}

TEST(SetupPageHostile, HtmlIsGzippedWhenAccepted) {
    ServedSetup s;
    ASSERT_TRUE(s.server);
    const HttpAnswer plain = http_exchange(s.port, test::get_request("/"));
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    const HttpAnswer packed = http_exchange(s.port, test::get_request("/", "Accept-Encoding: gzip, deflate, br\r\n"));
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(test::gunzip(packed.body), plain.body);
    // JSON stays as it is.
    const HttpAnswer json = http_exchange(s.port, test::get_request("/api/status", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(json.header("Content-Encoding"), "");
}

}  // namespace
}  // namespace qx::collector
