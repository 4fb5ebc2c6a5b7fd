#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/state/state.hpp"
#include "collector/pages/onboard/onboard_index.hpp"
#include "collector/pages/onboard/onboard_server.hpp"
#include "collector/pages/onboard/onboard_speed.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/onboard_seed.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr uint64_t kMiB = 1'048'576;

// The onboard server on 127.0.0.1 over a seeded store.
using Served = test::ServedOnboard;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Reads an answer's head (through the empty line) from a raw socket.
std::string read_head(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
        if (recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return head;
}

TEST(OnboardProbe, PingTable) {
    Served s;
    ASSERT_TRUE(s.server);
    auto cli = s.client();
    for (std::string path : {"/api/ping", "/api/ping?t=123", "/api/ping?mb=x&mb=y"}) {
        auto r = cli.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 204) << path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << path;
        EXPECT_EQ(r->body, "") << path;
    }
}

TEST(OnboardSpeed, DownloadSizes) {
    Served s;
    ASSERT_TRUE(s.server);
    auto cli = s.client();
    const auto payload = speed_test_payload();
    ASSERT_EQ(payload->size(), 262'144u);
    EXPECT_EQ(payload.get(), speed_test_payload().get());
    struct Case {
        std::string query;
        uint64_t mib;
    };
    const Case cases[] = {{"", 16},         {"?other=1", 16}, {"?mb=0", 1},           {"?mb=64", 64},
                          {"?mb=65", 64},   {"?mb=1000000", 64}, {"?mb=%2B5", 5},     {"?mb=+5", 5},  {"?mb=5&x=y", 5},
                          {"?mb=18446744073709551615", 64}};
    for (const auto& c : cases) {
        auto r = cli.Get("/api/speedtest/down" + c.query);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, 200) << c.query;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream") << c.query;
        EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u) << c.query;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << c.query;
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.mib * kMiB)) << c.query;
        ASSERT_EQ(r->body.size(), c.mib * kMiB) << c.query;
        // Every 256 KiB chunk is the payload.
        for (size_t at = 0; at < r->body.size(); at += payload->size())
            ASSERT_EQ(std::memcmp(r->body.data() + at, payload->data(), payload->size()), 0) << c.query << " " << at;
    }
}

TEST(OnboardSpeed, QueryErrors) {
    Served s;
    ASSERT_TRUE(s.server);
    auto cli = s.client();
    struct Case {
        std::string query;
        std::string why;
    };
    const Case cases[] = {
        {"?mb=", "mb: cannot parse integer from empty string"},
        {"?mb", "mb: cannot parse integer from empty string"},
        {"?mb=-1", "mb: invalid digit found in string"},
        {"?mb=1.5", "mb: invalid digit found in string"},
        {"?mb=abc", "mb: invalid digit found in string"},
        {"?mb=%2B", "mb: invalid digit found in string"},
        {"?mb=18446744073709551616", "mb: number too large to fit in target type"},
        {"?mb=1&mb=2", "duplicate field `mb`"},
    };
    for (const auto& c : cases) {
        auto r = cli.Get("/api/speedtest/down" + c.query);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, 400) << c.query;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.query;
        EXPECT_TRUE(r->body == "Failed to deserialize query string: " + c.why) << c.query << ": " << r->body.substr(0, 80);
    }
}

// A body of `n` bytes written in 64 KiB pieces, never held whole.
httplib::Result post_streamed(httplib::Client& cli, uint64_t n, const httplib::Headers& headers = {}) {
    static const std::string piece(65536, 'x');
    return cli.Post(
        "/api/speedtest/up", headers, static_cast<size_t>(n),
        [](size_t offset, size_t length, httplib::DataSink& sink) {
            (void)offset;
            return sink.write(piece.data(), std::min(length, piece.size()));
        },
        "application/octet-stream");
}

TEST(OnboardSpeed, UploadLimits) {
    Served s;
    ASSERT_TRUE(s.server);
    struct Case {
        uint64_t bytes;
        int status;
    };
    const Case cases[] = {{0, 204}, {1, 204}, {kSpeedUploadLimit, 204}, {kSpeedUploadLimit + 1, 413}};
    for (const auto& c : cases) {
        auto cli = s.client();
        auto r = post_streamed(cli, c.bytes);
        ASSERT_TRUE(r) << c.bytes << " " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status) << c.bytes;
        EXPECT_EQ(r->body, "") << c.bytes;
        if (c.status == 204) EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << c.bytes;
        if (c.status == 413) EXPECT_EQ(r->get_header_value("Connection"), "close") << c.bytes;
    }
    // A chunked body counts the same: 33 chunks of 1 MiB pass the limit.
    auto fd = test::tcp_connect(s.port);
    ASSERT_TRUE(fd);
    test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'y') + "\r\n";
    for (int i = 0; i < 33; ++i)
        if (!test::send_all(fd.get(), chunk)) break;
    const std::string head = read_head(fd.get());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << head;
}

TEST(OnboardSpeed, AnUploadHoldsItsPermitForItsTimeAtMost) {
    ManualClock clock;
    http::Request req;
    req.method = "POST";
    req.path = "/api/speedtest/up";
    req.headers = {{"Content-Length", "1000"}};
    // Every permit is free again.
    auto all_permits_free = [] { return speed_test_permits().held() == 0; };
    ASSERT_TRUE(all_permits_free());
    struct Case {
        std::string name;
        std::chrono::milliseconds last_piece_at;  // after the headers
        int status;
    };
    const Case cases[] = {
        {"within its time", 1999ms, 204},
        {"at the end of its time", 2000ms, 204},
        {"past its time", 2001ms, 408},
        {"long past its time", 60min, 408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response res;
        auto sink = limited_onboard_upload(req, res, 2s, clock);
        ASSERT_TRUE(sink);
        EXPECT_TRUE(sink->take(std::string(500, 'a'), res));
        clock.advance(c.last_piece_at);
        if (sink->take(std::string(500, 'b'), res)) sink->finish(res);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.close, c.status != 204);
        EXPECT_FALSE(all_permits_free()) << "the upload gave its permit back while its request went on";
        sink.reset();
        EXPECT_TRUE(all_permits_free()) << "the permit did not come back with the request's end";
    }
}

TEST(OnboardSpeed, UploadReadErrorAndOversizeEndTheConnection) {
    Served s;
    ASSERT_TRUE(s.server);
    // A broken chunked body: 400, and the connection ends.
    std::string answer = test::raw_exchange(s.port,
                                      "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    // A body cut short by the client's close leaves the server serving.
    // (From an address of its own: until the server has seen the close,
    // that address holds its permit.)
    {
        auto fd = test::tcp_connect(s.port, {.from = "127.0.0.9"});
        ASSERT_TRUE(fd);
        test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
                                 "only ten..");
    }
    auto r = s.client().Post("/api/speedtest/up", "abc", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    // An announced oversize body on a keep-alive connection: 413 and close,
    // the rest of the body is never taken for a request.
    auto fd = test::tcp_connect(s.port);
    ASSERT_TRUE(fd);
    test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40000000\r\n\r\n");
    const std::string piece(1 << 20, 'z');
    for (int i = 0; i < 33; ++i)
        if (!test::send_all(fd.get(), piece)) break;
    const std::string head = read_head(fd.get());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    // The library ends the connection once its read of the rest times out.
    EXPECT_TRUE(test::wait_peer_closed(fd.get(), 10s));
}

TEST(OnboardSpeed, BodiesOnOtherRoutesAreRefusedUnread) {
    Served s;
    ASSERT_TRUE(s.server);
    for (std::string request : {"POST /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n",
                                "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                                "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n",
                                "POST /api/speedtest/down HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n"}) {
        auto fd = test::tcp_connect(s.port);
        ASSERT_TRUE(fd);
        test::send_all(fd.get(), request);
        const std::string head = read_head(fd.get());
        EXPECT_TRUE(head.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << request << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << request << head;
    }
    // An empty body is no body, however its length is written; a method a
    // path does not take gets 405 with the methods it does.
    struct Case {
        std::string request, status, allow;
    } cases[] = {
        {"GET /api/ping HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 204 No Content", ""},
        {"GET /api/ping HTTP/1.1\r\nContent-Length: 00\r\n", "HTTP/1.1 204 No Content", ""},
        {"GET / HTTP/1.1\r\nContent-Length: 000\r\n", "HTTP/1.1 200 OK", ""},
        {"DELETE /api/ping HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed", "GET"},
        {"GET /api/speedtest/up HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed", "POST"},
        {"PUT /nothing HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", ""},
    };
    for (const auto& c : cases) {
        const auto a = test::parse_answer(
            test::raw_exchange(s.port, c.request + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(status_line(a.head), c.status) << c.request;
        EXPECT_EQ(a.header("Allow"), c.allow) << c.request;
    }
}

// A slow upload from `source` holding a permit: headers and a first part of
// the body sent.
fs::UniqueFd slow_upload(uint16_t port, const char* source = "127.0.0.1") {
    auto fd = test::tcp_connect(port, {.from = source});
    if (fd) test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n0123456789");
    return fd;
}

TEST(OnboardSpeed, FourSlowUploadsHoldEveryPermit) {
    Served s;
    ASSERT_TRUE(s.server);
    auto cli = s.client();
    // One address holds one permit at most: a second upload of its own is
    // refused while three are free, and sends its body in vain.
    {
        auto first = slow_upload(s.port, "127.0.0.2");
        ASSERT_TRUE(first);
        // The first holds its permit once its request reaches its handler,
        // however long a busy machine takes to get it there.
        ASSERT_TRUE(eventually([&] { return speed_test_permits().held() == 1u; }, 60s))
            << "the first upload never took its permit";
        auto second = test::tcp_connect(s.port, {.from = "127.0.0.2"});
        test::send_all(second.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                                     "Connection: close\r\n\r\nabc");
        EXPECT_EQ(test::parse_answer(test::read_until_closed(second.get(), 60s)).status, 503)
            << "its second upload was not refused";
        EXPECT_EQ(speed_test_permits().held(), 1u);
        test::send_all(first.get(), "abcdefghij");
        EXPECT_TRUE(read_head(first.get()).starts_with("HTTP/1.1 204 No Content\r\n"));
    }
    // Four addresses hold them all.
    const char* const sources[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    std::vector<fs::UniqueFd> uploads;
    for (const char* source : sources) {
        uploads.push_back(slow_upload(s.port, source));
        ASSERT_TRUE(uploads.back()) << "the upload from " << source << " could not connect";
    }
    // Once all four are inside their handlers, a download is refused. A
    // probe can take a permit before a late upload reaches its handler; that
    // upload is answered 503 and holds nothing, so it is sent again.
    int last_status = -1;
    ASSERT_TRUE(eventually([&] {
        for (size_t i = 0; i < uploads.size(); ++i) {
            char c;
            if (::recv(uploads[i].get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0)
                uploads[i] = slow_upload(s.port, sources[i]);
        }
        auto r = cli.Get("/api/speedtest/down?mb=0");
        last_status = r ? r->status : 0;
        return r && r->status == 503;
    })) << "last download status " << last_status << "; the uploads got: " << [&] {
        std::string got;
        for (auto& fd : uploads) {
            char buf[256];
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            got += n > 0 ? std::string(buf, std::min<ssize_t>(n, 40)) : n == 0 ? "<closed>" : "<nothing>";
            got += " | ";
        }
        return got;
    }();
    struct Case {
        std::string what;
        std::function<httplib::Result()> ask;
        int status;
    };
    const Case cases[] = {
        {"download", [&] { return cli.Get("/api/speedtest/down"); }, 503},
        {"bad query", [&] { return cli.Get("/api/speedtest/down?mb=abc"); }, 503},
        {"upload", [&] { return cli.Post("/api/speedtest/up", "abc", "application/octet-stream"); }, 503},
        {"ping", [&] { return cli.Get("/api/ping"); }, 204},
        {"partial", [&] { return cli.Get("/partial"); }, 200},
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.ask();
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 503) {
            EXPECT_EQ(r->body, "") << c.what;
            // Refused at once: a request that waited for a permit would wait
            // for the uploads' 15 s idle end (the rest is room for a loaded
            // machine).
            EXPECT_LT(took, 5s) << c.what;
        }
        if (c.what == "ping") EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
    // An oversized upload is refused the same, before any byte is counted,
    // and its connection ends.
    {
        auto fd = test::tcp_connect(s.port);
        ASSERT_TRUE(fd);
        test::send_all(fd.get(),
                       "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554433\r\n\r\nxyz");
        const std::string head = read_head(fd.get());
        EXPECT_TRUE(head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << head;
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
        EXPECT_TRUE(test::wait_peer_closed(fd.get(), 10s));
    }
    // The uploads finish: 204 each, and the permits are back.
    for (auto& fd : uploads) {
        test::send_all(fd.get(), "abcdefghij");
        EXPECT_TRUE(read_head(fd.get()).starts_with("HTTP/1.1 204 No Content\r\n"));
    }
    auto r = cli.Get("/api/speedtest/down?mb=0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A download whose reader takes the head and then stops reading.
fs::UniqueFd stalled_download(uint16_t port, std::string* head) {
    auto fd = test::tcp_connect(port);
    if (!fd) return fd;
    int small = 4096;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    test::send_all(fd.get(), "GET /api/speedtest/down?mb=64 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    *head = read_head(fd.get());
    return fd;
}

TEST(OnboardSpeed, StalledDownloadsHoldNoPermitAndNoSlot) {
    Served s;
    ASSERT_TRUE(s.server);
    // More stalled downloads than any count of permits or streams, from
    // one peer within its share of connections.
    std::vector<fs::UniqueFd> streams;
    for (int i = 0; i < 12; ++i) {
        std::string head;
        streams.push_back(stalled_download(s.port, &head));
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << i << head;
    }
    auto cli = s.client();
    // Streaming downloads hold no permit: uploads still get through.
    auto up = cli.Post("/api/speedtest/up", "abc", "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 204);
    // Nor a slot of their own: another download streams whole at once (the
    // bound is room for a loaded machine).
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Get("/api/speedtest/down?mb=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), kMiB);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    r = cli.Get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
}

TEST(OnboardSpeed, StoppingServerEndsItsStreams) {
    Served s;
    ASSERT_TRUE(s.server);
    auto fd = test::tcp_connect(s.port);
    ASSERT_TRUE(fd);
    test::send_all(fd.get(), "GET /api/speedtest/down?mb=64 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(read_head(fd.get()).starts_with("HTTP/1.1 200 OK\r\n"));
    // A slow reader: 64 KiB every 20 ms, in a thread of its own.
    std::atomic<uint64_t> got{0};
    std::atomic<bool> closed{false};
    std::jthread reader([&, raw = fd.get()] {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(raw, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
            std::this_thread::sleep_for(20ms);
        }
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return got.load() > 0; }));
    // The stream would run for about 20 s at this pace: the stop cuts it
    // (the bound is room for a loaded machine).
    const auto t0 = std::chrono::steady_clock::now();
    s.server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(eventually([&] { return closed.load(); }, 10s));
    EXPECT_LT(got.load(), 64 * kMiB);
}

// A browser states the origin it sent the request to: the scheme, then the
// Host it used, whatever name, address or forwarded port that was.
TEST(OnboardSpeed, UploadOriginTable) {
    Served s;
    ASSERT_TRUE(s.server);
    const std::string own_host = "127.0.0.1:" + std::to_string(s.port);
    const std::string own = "http://" + own_host;
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{}, 204},
        {{{"Origin", own}}, 204},
        {{{"Referer", own + "/"}}, 204},
        {{{"Referer", own + "/?x=1#y"}}, 204},
        {{{"Host", "collector.lan:9210"}, {"Origin", "http://collector.lan:9210"}}, 204},
        {{{"Host", "Collector.LAN:9210"}, {"Origin", "http://collector.lan:9210"}}, 204},
        {{{"Host", "vm.home.arpa"}, {"Origin", "http://vm.home.arpa"}}, 204},
        {{{"Host", "vm.home.arpa"}, {"Origin", "https://vm.home.arpa"}}, 204},
        {{{"Host", "127.0.0.2:8080"}, {"Origin", "http://127.0.0.2:8080"}}, 204},
        {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, 204},
        {{{"Host", "collector.lan:9210"}, {"Referer", "http://collector.lan:9210/?x#y"}}, 204},
        {{{"Origin", "http://localhost:" + std::to_string(s.port)}}, 403},
        {{{"Origin", "http://evil.example:" + std::to_string(s.port)}}, 403},
        {{{"Origin", "http://127.0.0.1:1"}}, 403},
        {{{"Origin", "http://127.0.0.1"}}, 403},
        {{{"Origin", own + "/"}}, 403},
        {{{"Origin", "ftp://" + own_host}}, 403},
        {{{"Origin", own_host}}, 403},
        {{{"Host", "collector.lan"}, {"Origin", "http://collector.lan:9210"}}, 403},
        {{{"Host", "collector.lan:9210"}, {"Origin", "http://collector.lan"}}, 403},
        {{{"Host", "collector.lan:9210"}, {"Origin", "http://" + own_host}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", ""}}, 403},
        {{{"Referer", "http://evil.example/page"}}, 403},
        {{{"Origin", "http://evil.example"}, {"Referer", own + "/"}}, 403},
    };
    for (const auto& c : cases) {
        auto cli = s.client();
        auto r = cli.Post("/api/speedtest/up", c.headers, "abc", "application/octet-stream");
        std::string what;
        for (const auto& [name, value] : c.headers) what += name + ": " + value + "; ";
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, c.status) << what;
        if (c.status == 403) EXPECT_EQ(r->body, "Request refused: cross-site form post.\n") << what;
        else EXPECT_EQ(r->body, "") << what;
    }
}

// A port forward on loopback, as a container's published port is: a
// listener on 127.0.0.2 whose connections are relayed byte for byte to
// 127.0.0.1:`to`, each way until that side ends its sending.
class LoopbackForward {
public:
    explicit LoopbackForward(uint16_t to) : to_(to) {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        auto* at = reinterpret_cast<sockaddr*>(&a);
        socklen_t len = sizeof a;
        if (!listener_ || bind(listener_.get(), at, len) != 0 || listen(listener_.get(), 16) != 0 ||
            getsockname(listener_.get(), at, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        accepting_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }
    uint16_t port() const { return port_; }

private:
    void accept_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            fs::UniqueFd in(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            auto out = test::tcp_connect(to_);
            if (!in || !out) continue;
            relays_.emplace_back(
                [in = std::move(in), out = std::move(out)](std::stop_token st) { relay(st, in.get(), out.get()); });
        }
    }

    static void relay(std::stop_token stop, int a, int b) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[65536];
        while (!stop.stop_requested() && (p[0].fd >= 0 || p[1].fd >= 0)) {
            if (poll(p, 2, 50) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int to = i == 0 ? b : a;
                const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n < 0) return;
                if (n == 0) {
                    shutdown(to, SHUT_WR);
                    p[i].fd = -1;
                } else if (!test::send_all(to, std::string_view(buf, static_cast<size_t>(n)))) {
                    return;
                }
            }
        }
    }

    uint16_t to_;
    uint16_t port_ = 0;
    fs::UniqueFd listener_;
    // Declared before the accepting thread, which adds to it: that thread
    // ends first.
    std::vector<std::jthread> relays_;
    std::jthread accepting_;
};

// Behind a forwarded port the browser's Host and Origin name the forward,
// not the port the page listens on: the page and its upload are served.
TEST(OnboardSpeed, PageAndUploadThroughAForwardedPort) {
    Served s;
    ASSERT_TRUE(s.server);
    LoopbackForward forward(s.port);
    ASSERT_NE(forward.port(), 0) << "no listener on 127.0.0.2";
    const std::string seen_as = "http://127.0.0.2:" + std::to_string(forward.port());
    httplib::Client cli("127.0.0.2", forward.port());
    cli.set_read_timeout(20, 0);
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto down = cli.Get("/api/speedtest/down?mb=0", {{"Referer", seen_as + "/"}});
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body.size(), kMiB);
    const std::string body(4 * kMiB, 'x');
    auto up = cli.Post("/api/speedtest/up", {{"Origin", seen_as}}, body, "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 204);
    // The listening port is not the one the browser used.
    up = cli.Post("/api/speedtest/up", {{"Origin", "http://127.0.0.2:" + std::to_string(s.port)}}, body,
                  "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 403);
}

}  // namespace
}  // namespace qx::collector
