// The pages' HTTP server on its own: the Accept-Encoding reading, the
// header deadline across a keep-alive connection's requests, the listener
// given back on stop, a content source never asked past its length, the
// server's threads the same with connections open or not, the quiet hook once
// the last connection has gone, a connection that sent nothing closed
// quietly at the header deadline, bodies that stall or trickle ended, a
// request its client left logged with why, the
// turn a peer holding many connections leaves to the others, the requests
// sent before a client ends its side all answered, empty lines before a
// request line read past, 100 Continue sent to HTTP/1.1 clients only, and
// bytes moving while every request thread is held.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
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
        auto a = test::tcp_connect(port, {.from = "127.0.0.1"});
        auto b = test::tcp_connect(port, {.from = "127.0.0.1"});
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
        auto idle = test::tcp_connect(port, {.from = "127.0.0.1"});
        ASSERT_TRUE(idle);
        idle.reset();
        auto c = test::tcp_connect(port, {.from = "127.0.0.1"});
        ASSERT_TRUE(c);
        ASSERT_TRUE(ask_small_site(c.get()));
    }
    EXPECT_TRUE(test::eventually([&] { return runs.load() >= 2; }))
        << "waited 10 s for the hook after the next request's connection closed; it ran " << runs.load() << " times";
    // stop() returns with the deadline thread gone: every run is counted.
    (*server)->stop();
    EXPECT_EQ(runs.load(), 2) << "once per time the last connection closed after requests";
}

constexpr std::string_view kServerThread = "qx-http";
constexpr std::string_view kServerIoThread = "qx-http-io";

TEST(HttpServer, ItsThreadsAreTheOnesItWasGivenWithConnectionsOpenOrNot) {
    // Its one I/O thread from the start, and the one request thread it was
    // given from the first request on.
    const size_t before = test::threads_named(kServerThread), io_before = test::threads_named(kServerIoThread);
    auto server = Server::start("127.0.0.1", 0, small_site(10s));
    ASSERT_TRUE(server) << server.error().compact();
    EXPECT_TRUE(test::eventually([&] { return test::threads_named(kServerIoThread) == io_before + 1; }))
        << "waited 10 s for the server's I/O thread; saw " << test::threads_named(kServerIoThread) - io_before;
    EXPECT_EQ(test::threads_named(kServerThread), before) << "a request thread before any request";
    {
        auto a = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(a);
        EXPECT_EQ(test::threads_named(kServerThread), before) << "a request thread for a connection without a request";
        auto b = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(b);
        ASSERT_TRUE(ask_small_site(b.get()));
        ASSERT_TRUE(ask_small_site(b.get()));
        EXPECT_EQ(test::threads_named(kServerThread), before + 1) << "request threads after two requests";
        EXPECT_EQ(test::threads_named(kServerIoThread), io_before + 1) << "an I/O thread more with connections open";
    }
    (*server)->stop();
    // Joined by the stop; a joined thread's entry in /proc may outlast the
    // join for a moment, until the kernel has reaped it.
    EXPECT_TRUE(test::eventually([&] { return test::threads_named(kServerThread) == before; }))
        << "threads left after stop: " << test::threads_named(kServerThread) - before;
    EXPECT_TRUE(test::eventually([&] { return test::threads_named(kServerIoThread) == io_before; }))
        << "I/O threads left after stop: " << test::threads_named(kServerIoThread) - io_before;

    // Each connection keeps its own header deadline, one after another.
    auto quick = Server::start("127.0.0.1", 0, small_site(1500ms));
    ASSERT_TRUE(quick) << quick.error().compact();
    for (int round = 0; round < 2; ++round) {
        auto slow = test::tcp_connect((*quick)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(slow);
        ASSERT_TRUE(test::send_all(slow.get(), "GET /a HTTP/1.1\r\n"));
        EXPECT_TRUE(test::wait_peer_closed(slow.get(), 10s))
            << "round " << round << ": a request without the end of its headers stayed open";
    }
}

constexpr const char* kDeadlineLogTarget = "qx_test::http_deadlines";

// The warnings the server logged under kDeadlineLogTarget with `message`
// and `reason`.
size_t warnings_logged(const test::LogCapture& log, const std::string& message, const std::string& reason) {
    size_t n = 0;
    for (const auto& e : log.with_message(message))
        if (e.target == kDeadlineLogTarget && e.level == "WARN" && e.field("reason") == reason) ++n;
    return n;
}

TEST(HttpServer, ConnectionThatSentNothingClosesQuietlyAtTheHeaderDeadline) {
    test::LogCapture log;
    struct Case {
        const char* name;
        bool ask_first;      // one whole request answered before the rest
        const char* then;    // sent next, and never finished
        bool timeout_answer;  // 408 and a warning; otherwise nothing at all
    };
    const Case cases[] = {
        {"nothing sent", false, "", false},
        {"half a request line", false, "GET /a HT", true},
        {"idle after an answer", true, "", false},
        {"half a request line after an answer", true, "GET /a HTTP/1.1\r\nHo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Site site = small_site(1000ms);
        site.log_target = kDeadlineLogTarget;
        auto server = Server::start("127.0.0.1", 0, std::move(site));
        ASSERT_TRUE(server) << server.error().compact();
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        if (c.ask_first) ASSERT_TRUE(ask_small_site(fd.get()));
        if (*c.then) ASSERT_TRUE(test::send_all(fd.get(), c.then));
        const auto t0 = std::chrono::steady_clock::now();
        const std::string got = test::read_until_closed(fd.get(), 15s);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, 15s) << "the connection stayed open";
        EXPECT_GE(took, 800ms) << "the connection ended before its deadline";
        // stop() returns with the deadline thread gone: whatever it logs is in.
        (*server)->stop();
        const size_t warned =
            warnings_logged(log, "HTTP request refused", "request headers not received in time");
        if (c.timeout_answer) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << "got: " << got;
            EXPECT_EQ(warned, 1u);
        } else {
            EXPECT_EQ(got, "") << "an idle connection was answered";
            EXPECT_EQ(warned, 0u) << "an idle connection was warned about";
        }
    }
}

// Requests of a peer holding more connections than a browser opens run one
// at a time, so that the other thread stays for everyone else; one of them
// still waiting for its turn when its head's deadline passes is refused
// with 503, and the one running is answered as usual.
TEST(HttpServer, APeerHoldingManyConnectionsLeavesATurnForOthers) {
    test::LogCapture log;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    Site site = small_site(1000ms);
    site.limits.threads = 2;
    site.log_target = kDeadlineLogTarget;
    site.routes.push_back(Route{"GET", "/hold",
                                [&](const Request&, Response& res) {
                                    std::unique_lock lk(mu);
                                    entered = true;
                                    cv.notify_all();
                                    cv.wait_for(lk, 30s, [&] { return released; });
                                    res.text(200, "held", "text/plain");
                                },
                                nullptr});
    auto server = Server::start("127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    // Seven connections from one address, the last of which asks for the
    // long call.
    std::vector<fs::UniqueFd> many;
    for (int i = 0; i < 7; ++i) {
        many.push_back(test::tcp_connect(port, {.from = "127.0.0.1"}));
        ASSERT_TRUE(many.back());
    }
    ASSERT_TRUE(test::send_all(many.back().get(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; })) << "the long call never began";
    }
    ASSERT_TRUE(test::send_all(many[0].get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Another address is answered at once on the other thread.
    auto other = test::tcp_connect(port, {.from = "127.0.0.2"});
    ASSERT_TRUE(other);
    ASSERT_TRUE(test::send_all(other.get(), "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(test::read_until_closed(other.get(), 10s).starts_with("HTTP/1.1 200 "));
    // The first address's second request had no turn by its deadline.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string refused = test::read_until_closed(many[0].get(), 15s);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << "got: " << refused;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    {
        std::lock_guard g(mu);
        released = true;
    }
    cv.notify_all();
    const std::string held = test::read_until_closed(many.back().get(), 10s);
    EXPECT_TRUE(held.starts_with("HTTP/1.1 200 ")) << "got: " << held;
    (*server)->stop();
    EXPECT_EQ(warnings_logged(log, "HTTP request refused", "no turn to run the request before its deadline"), 1u);
}

// Reads and drops up to `n` bytes from `fd`; how many came before the peer
// closed or `timeout` passed.
uint64_t held_threads_drain(int fd, uint64_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    while (got < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t k = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n - got)), 0);
        if (k <= 0) break;
        got += static_cast<uint64_t>(k);
    }
    return got;
}

// Takes an upload's bytes, counting them, and answers 204 once all came.
class HeldThreadsSink : public BodySink {
public:
    explicit HeldThreadsSink(std::atomic<uint64_t>& taken) : taken_(taken) {}
    bool take(std::string_view piece, Response&) override {
        taken_ += piece.size();
        return true;
    }
    void finish(Response& res) override { res.status = 204; }

private:
    std::atomic<uint64_t>& taken_;
};

// Every request thread held inside a long call (as a page being made on a
// busy store holds one): a download already streaming streams on to its end
// and an upload's body is still taken; a quick route is answered (its
// guard's refusal too; one whose handler throws ends its connection, and is
// logged); the upload's answer, made on a request thread, and the held
// calls' come once they are let go.
TEST(HttpServer, BytesFlowWhileEveryRequestThreadIsHeld) {
    constexpr uint64_t kDown = 32u << 20, kUp = 8u << 20;
    test::LogCapture log;
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
    std::atomic<uint64_t> taken{0};
    std::atomic<bool> upload_begun{false};
    Site site = small_site(10s);
    site.limits.threads = 2;
    site.routes.push_back(Route{"GET", "/hold",
                                [&](const Request&, Response& res) {
                                    std::unique_lock lk(mu);
                                    ++entered;
                                    cv.notify_all();
                                    cv.wait_for(lk, 60s, [&] { return released; });
                                    res.text(200, "held", "text/plain");
                                },
                                nullptr});
    site.routes.push_back(Route{"GET", "/down",
                                [](const Request&, Response& res) {
                                    res.source = ContentSource{kDown, [](uint64_t, char* out, size_t max) {
                                                                   std::memset(out, 'd', max);
                                                                   return std::optional<size_t>(max);
                                                               }};
                                },
                                nullptr});
    site.routes.push_back(Route{"POST", "/up", nullptr, [&](const Request&, Response&) {
                                    upload_begun = true;
                                    return std::unique_ptr<BodySink>(new HeldThreadsSink(taken));
                                }});
    site.routes.push_back(Route{"GET", "/quick",
                                [](const Request&, Response& res) {
                                    res.status = 200;
                                    res.content_type = "text/plain";
                                    res.static_body = "quick";
                                },
                                nullptr, true});
    site.routes.push_back(Route{"GET", "/quick-throws",
                                [](const Request&, Response&) { throw std::runtime_error("quick handler failed"); },
                                nullptr, true});
    site.guard = [](const Request& req, Response& res) {
        if (req.remote_addr != "127.0.0.9") return false;
        res.text(403, "refused", "text/plain");
        return true;
    };
    site.log_target = kDeadlineLogTarget;
    auto server = Server::start("127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    auto release = [&] {
        {
            std::lock_guard g(mu);
            released = true;
        }
        cv.notify_all();
    };
    // Let go at the latest when the test ends, before the server stops.
    const std::shared_ptr<void> let_go(nullptr, [&](void*) { release(); });

    // A download under way: its head and the first of its body are in.
    auto down = test::tcp_connect(port, {.from = "127.0.0.1"});
    ASSERT_TRUE(down);
    ASSERT_TRUE(test::send_all(down.get(), "GET /down HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string more = test::read_bytes(down.get(), 1, 10s);
        ASSERT_EQ(more.size(), 1u) << "the download's head did not come: " << head;
        head += more;
    }
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    // An upload whose head has been read: its sink waits for the body.
    auto up = test::tcp_connect(port, {.from = "127.0.0.1"});
    ASSERT_TRUE(up);
    ASSERT_TRUE(test::send_all(up.get(), "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                             std::to_string(kUp) + "\r\n\r\n"));
    ASSERT_TRUE(test::eventually([&] { return upload_begun.load(); })) << "the upload's head was not read";

    // Every request thread held.
    std::vector<fs::UniqueFd> holders;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        holders.push_back(test::tcp_connect(port, {.from = from}));
        ASSERT_TRUE(holders.back());
        ASSERT_TRUE(test::send_all(holders.back().get(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered == 2; })) << entered << " of the 2 long calls began";
    }

    // While they are held: the rest of the download, and the upload's body.
    std::jthread sender([&] { (void)test::send_all(up.get(), std::string(kUp, 'u')); });
    const uint64_t got = held_threads_drain(down.get(), kDown, 30s);
    const bool uploaded = test::eventually([&] { return taken.load() == kUp; }, 30s);
    const uint64_t taken_held = taken.load();
    // And a quick route's requests, each on a connection of its own.
    struct QuickCase {
        const char* name;
        const char* from;
        std::string request;
        int status;  // 0: the connection ends with no answer
        std::string body;
    };
    const QuickCase quick_cases[] = {
        {"GET", "127.0.0.4", "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "quick"},
        {"HEAD", "127.0.0.4", "HEAD /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, ""},
        {"the guard refuses", "127.0.0.9", "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 403,
         "refused"},
        {"the handler throws", "127.0.0.4", "GET /quick-throws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0,
         ""},
    };
    for (const QuickCase& c : quick_cases) {
        SCOPED_TRACE(c.name);
        auto fd = test::tcp_connect(port, {.from = c.from});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), c.request));
        const test::RawReply reply = test::read_reply(fd.get(), 20s);
        const test::HttpAnswer a = test::parse_answer(reply.bytes);
        EXPECT_TRUE(reply.closed) << "no end of the answer while every request thread was held: " << reply.bytes;
        EXPECT_EQ(a.status, c.status) << reply.bytes;
        EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(log.with_message("HTTP request handler failed").size(), 1u);
    release();
    EXPECT_EQ(got, kDown) << "the download stalled while every request thread was held";
    EXPECT_TRUE(uploaded) << "the upload's body stalled at " << taken_held
                          << " bytes while every request thread was held";
    sender.join();
    EXPECT_TRUE(test::read_until_closed(up.get(), 10s).starts_with("HTTP/1.1 204 ")) << "the upload's answer";
    for (auto& h : holders) EXPECT_TRUE(test::read_until_closed(h.get(), 10s).starts_with("HTTP/1.1 200 "));
    (*server)->stop();
}

// Counts the sinks alive and answers 204 once the body is in.
class CountedBodySink : public BodySink {
public:
    explicit CountedBodySink(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
    ~CountedBodySink() override { --*alive_; }
    bool take(std::string_view, Response&) override { return true; }
    void finish(Response& res) override { res.status = 204; }

private:
    std::shared_ptr<std::atomic<int>> alive_;
};

// small_site with a short body window, an upload route (/up) whose sinks
// are counted in `alive`, and a route (/refuse) that refuses any body.
Site body_site(std::shared_ptr<std::atomic<int>> alive) {
    Site site = small_site(10s);
    site.log_target = kDeadlineLogTarget;
    site.limits.body_window = 2000ms;
    site.limits.body_window_bytes = 256;
    site.routes.push_back(Route{"POST", "/up", nullptr, [alive](const Request&, Response&) {
                                    return std::unique_ptr<BodySink>(new CountedBodySink(alive));
                                }});
    site.routes.push_back(Route{"POST", "/refuse", nullptr, [](const Request&, Response& res) {
                                    res.text(413, "too large", "text/plain");
                                    res.close = true;
                                    return std::unique_ptr<BodySink>();
                                }});
    return site;
}

TEST(HttpServer, BodiesThatStallOrTrickleEndAndSteadyOnesPass) {
    test::LogCapture log;
    struct Case {
        const char* name;
        const char* path;
        const char* extra;            // whole header lines
        size_t length;                // announced
        size_t piece;                 // sent every `gap` until the length is sent or the server closes
        std::chrono::milliseconds gap;
        int status;                   // 0: ended with no answer
        const char* warning;          // the reason logged once, if any
    };
    const Case cases[] = {
        // 1 byte each 300 ms: a few bytes a window, far below its 256.
        {"stalled upload", "/up", "", 1'000'000, 1, 300ms, 0, "request body too slow"},
        {"refused body kept trickling", "/refuse", "", 1'000'000, 1, 300ms, 413, nullptr},
        {"refused body sent without waiting for 100 Continue", "/refuse", "Expect: 100-continue\r\n", 1'000'000, 1,
         300ms, 413, nullptr},
        // 256 bytes each 100 ms: ten times the window's share, over several windows.
        {"steady upload", "/up", "", 256 * 60, 256, 100ms, 204, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto alive = std::make_shared<std::atomic<int>>(0);
        auto server = Server::start("127.0.0.1", 0, body_site(alive));
        ASSERT_TRUE(server) << server.error().compact();
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), "POST " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n"
                                                 "Connection: close\r\n" + c.extra + "Content-Length: " + std::to_string(c.length) + "\r\n\r\n"));
        // Sends on until the whole body is out, the server closes, or 20 s
        // pass; gathers what the server answers.
        const auto t0 = std::chrono::steady_clock::now();
        std::string got;
        size_t sent = 0;
        bool closed = false;
        while (std::chrono::steady_clock::now() - t0 < 20s) {
            char buf[4096];
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            if (closed || sent == c.length) break;
            const size_t k = std::min(c.piece, c.length - sent);
            if (!test::send_all(fd.get(), std::string(k, 'b'))) {
                closed = true;
                break;
            }
            sent += k;
            std::this_thread::sleep_for(c.gap);
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        if (!closed) got += test::read_until_closed(fd.get(), 10s);
        const test::HttpAnswer a = test::parse_answer(got);
        EXPECT_EQ(a.status, c.status) << "got: " << got.substr(0, 200);
        if (c.status == 204) {
            EXPECT_EQ(sent, c.length) << "the steady body was cut after "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        } else {
            EXPECT_TRUE(closed) << "the connection was still open after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms and "
                                << sent << " bytes of body";
        }
        EXPECT_TRUE(test::eventually([&] { return alive->load() == 0; })) << "the sink outlived its connection";
        (*server)->stop();
        EXPECT_EQ(warnings_logged(log, "HTTP connection ended", "request body too slow"), c.warning ? 1u : 0u);
    }
}

// A request its client leaves before it is whole, or before its answer is,
// ends without an answer and is logged with why, whether the client ends
// its side or resets the connection; a client that goes between requests
// is not logged.
TEST(HttpServer, ARequestItsClientLeftIsLoggedWithWhy) {
    test::LogCapture log;
    struct Case {
        const char* name;
        const char* sent;      // then the client leaves
        bool reset;            // with a reset, else by ending its side
        const char* reason;    // logged once; none: nothing logged
    };
    const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    const std::string half_body = head + std::string(50, 'b');
    const std::string late = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"half a head, its side ended", "POST /up HTTP/1.1\r\nHost:", false,
         "the client went before the whole request head"},
        {"half a head, reset", "POST /up HTTP/1.1\r\nHost:", true, "the client went before the whole request head"},
        {"half a body, its side ended", half_body.c_str(), false, "the client went before the whole request body"},
        {"half a body, reset", half_body.c_str(), true, "the client went before the whole request body"},
        {"the answer's request, reset", late.c_str(), true, "the client went before the whole answer"},
        {"between requests", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto alive = std::make_shared<std::atomic<int>>(0);
        Site site = body_site(alive);
        // Answered once its client has gone, with more than the kernel takes
        // at once.
        site.routes.push_back(Route{"GET", "/late",
                                    [](const Request& req, Response& res) {
                                        (void)test::eventually([&] { return req.peer_gone->load(); }, 20s);
                                        res.text(200, std::string(4 << 20, 'l'), "text/plain");
                                    },
                                    nullptr});
        // The last connection has closed after a request came in.
        auto closed = std::make_shared<std::atomic<bool>>(false);
        site.quiet = [closed] { closed->store(true); };
        auto server = Server::start("127.0.0.1", 0, std::move(site));
        ASSERT_TRUE(server) << server.error().compact();
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), c.sent));
        // The server has read what was sent before the client leaves: a
        // request under way, or the answer to a whole one.
        if (c.reason) ASSERT_TRUE(test::eventually([&] { return (*server)->serving() > 0; }));
        else ASSERT_EQ(test::read_bytes(fd.get(), 1), "H");
        if (c.reset) {
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
            fd.reset();
        } else {
            ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
        }
        if (c.reason)
            EXPECT_TRUE(test::eventually([&] { return warnings_logged(log, "HTTP connection ended", c.reason) == 1; }))
                << "nothing logged";
        else
            EXPECT_TRUE(test::eventually([&] { return closed->load(); })) << "the connection stayed open";
        (*server)->stop();
        // Nothing else: one line for the one request.
        size_t logged = 0;
        for (const char* message : {"HTTP connection ended", "HTTP request refused"})
            for (const auto& e : log.with_message(message))
                if (e.target == kDeadlineLogTarget) ++logged;
        EXPECT_EQ(logged, c.reason ? 1u : 0u);
    }
}

// An answer handed whole to the kernel is still being taken by a slow
// reader when the connection's next deadline comes, whether it stays open
// for another request or closes after the answer: the reader gets the whole
// of it, not a reset halfway.
TEST(HttpServer, AnAnswerStillInTheKernelReachesASlowReaderWhole) {
    constexpr size_t kLength = 100'000;  // small_site's /stream
    for (const char* connection : {"keep-alive", "close"}) {
        SCOPED_TRACE(connection);
        // The deadline after an answer is 0.3 s: a reader taking 500 bytes
        // every 20 ms lags that far behind the server's last write.
        auto server = Server::start("127.0.0.1", 0, small_site(300ms));
        ASSERT_TRUE(server) << server.error().compact();
        fs::UniqueFd fd = test::tcp_connect((*server)->port(), {.receive_buffer = 4096});
        ASSERT_TRUE(fd) << std::strerror(errno);
        ASSERT_TRUE(test::send_all(fd.get(), std::string("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: ") +
                                                 connection + "\r\n\r\n"));
        std::string got;
        int error = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < 60s) {
            const test::HttpAnswer a = test::parse_answer(got);
            if (a.status != 0 && a.body.size() >= kLength) break;
            char buf[500];
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(20ms);
        }
        const test::HttpAnswer a = test::parse_answer(got);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.size(), kLength) << "ended by " << (error ? std::strerror(error) : "the server's close");
    }
}

// A client that sends its requests and then ends its side (as `printf ... |
// nc -N` does) has every request whose head and body came before the end
// answered, in order; the connection then ends. A request cut short by the
// end gets nothing.
TEST(HttpServer, RequestsSentBeforeTheClientEndsItsSideAreAllAnswered) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char* name;
        std::string sent;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"three pipelined requests", get + get + get, {200, 200, 200}},
        {"a request, an upload with its body, a request", get + post + get, {200, 204, 200}},
        {"an upload whose body ends with the stream", post, {204}},
        {"two requests and an empty line", get + get + "\r\n", {200, 200}},
        {"two requests and half a head", get + get + "GET /a HTTP/1.1\r\nHo", {200, 200}},
        {"a request and an upload cut short in its body",
         get + "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello", {200}},
        {"nothing", "", {}},
    };
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto server = Server::start("127.0.0.1", 0, body_site(alive));
    ASSERT_TRUE(server) << server.error().compact();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), c.sent));
        ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0) << std::strerror(errno);
        const test::RawReply r = test::read_reply(fd.get(), 15s);
        EXPECT_TRUE(r.closed) << "the connection stayed open for 15 s";
        const test::AnswerRun run = test::split_answers(r.bytes);
        EXPECT_EQ(run.fault, "");
        EXPECT_FALSE(run.cut) << "the last answer was cut";
        std::vector<int> statuses;
        for (const auto& a : run.answers) statuses.push_back(a.status);
        EXPECT_EQ(statuses, c.statuses) << "got: " << test::printable(r.bytes);
    }
    EXPECT_TRUE(test::eventually([&] { return alive->load() == 0; })) << "a sink outlived its connection";
}

// Empty lines before a request line are read past, on a connection's
// first request and on a later one, whether they come with the request or
// before it; they count in the head's bound.
TEST(HttpServer, EmptyLinesBeforeARequestLineAreReadPast) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        bool ask_first;      // one whole request answered before
        std::string before;  // sent on its own first, when not empty
        std::string sent;
        int status;
    };
    const Case cases[] = {
        {"a CRLF with the first request", false, "", "\r\n" + get, 200},
        {"empty lines ended by CRLF and lone LFs with the first request", false, "", "\n\r\n\n" + get, 200},
        {"a CRLF on its own before the first request", false, "\r\n", get, 200},
        {"a CRLF with a later request", true, "", "\r\n" + get, 200},
        {"a CRLF on its own before a later request", true, "\r\n", get, 200},
        {"empty lines past a head's bound", false, "", std::string(40'000, '\n') + get, 431},
    };
    Site site = small_site(10s);
    site.log_target = kDeadlineLogTarget;
    auto server = Server::start("127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(server) << server.error().compact();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        if (c.ask_first) ASSERT_TRUE(ask_small_site(fd.get()));
        if (!c.before.empty()) {
            ASSERT_TRUE(test::send_all(fd.get(), c.before));
            // The empty line alone is read (and answers nothing) before the
            // request comes.
            EXPECT_FALSE(test::wait_peer_closed(fd.get(), 300ms)) << "the connection ended after an empty line";
        }
        ASSERT_TRUE(test::send_all(fd.get(), c.sent));
        const test::RawReply r = test::read_reply(fd.get(), 15s);
        EXPECT_TRUE(r.closed) << "the connection stayed open for 15 s";
        const test::AnswerRun run = test::split_answers(r.bytes);
        EXPECT_EQ(run.fault, "");
        ASSERT_EQ(run.answers.size(), 1u) << "got: " << test::printable(r.bytes);
        EXPECT_EQ(run.answers[0].status, c.status);
    }
}

// 100 Continue goes to an HTTP/1.1 client that expects it before sending
// a body, never to an HTTP/1.0 one, whose body is simply read.
TEST(HttpServer, OnlyAnHttp11ClientIsToldToContinue) {
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto server = Server::start("127.0.0.1", 0, body_site(alive));
    ASSERT_TRUE(server) << server.error().compact();
    const std::string head = "Host: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    {
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), "POST /up HTTP/1.1\r\n" + head));
        const std::string told = "HTTP/1.1 100 Continue\r\n\r\n";
        EXPECT_EQ(test::read_bytes(fd.get(), told.size()), told);
        ASSERT_TRUE(test::send_all(fd.get(), "hello"));
        EXPECT_TRUE(test::read_until_closed(fd.get(), 15s).starts_with("HTTP/1.1 204 "));
    }
    {
        // The body sent at once: the only answer is the final one.
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), "POST /up HTTP/1.0\r\n" + head + "hello"));
        const std::string got = test::read_until_closed(fd.get(), 15s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 204 ")) << "got: " << test::printable(got);
    }
}

// Where a method and a path lead, from the route table alone.
TEST(HttpServer, RouteMatchTable) {
    Site site;
    auto none = [](const Request&, Response&) {};
    site.routes = {Route{"GET", "/", none, nullptr}, Route{"POST", "/form", nullptr, nullptr},
                   Route{"GET", "/form", none, nullptr}, Route{"PUT", "/form", none, nullptr}};
    struct Case {
        const char* method;
        const char* path;
        int route;  // the index of the route taken, -1: none
        int status;
        const char* allow;
    } cases[] = {
        {"GET", "/", 0, 0, ""},
        {"HEAD", "/", 0, 0, ""},
        {"POST", "/", -1, 405, "GET"},
        {"OPTIONS", "/", -1, 405, "GET"},
        {"get", "/", -1, 405, "GET"},
        {"POST", "/form", 1, 0, ""},
        {"HEAD", "/form", 2, 0, ""},
        {"DELETE", "/form", -1, 405, "POST, GET, PUT"},
        {"GET", "/nope", -1, 404, ""},
        {"GET", "/form/", -1, 404, ""},
        {"GET", "", -1, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const RouteMatch m = site.match(c.method, c.path);
        EXPECT_EQ(m.route, c.route < 0 ? nullptr : &site.routes[static_cast<size_t>(c.route)]);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.allow, c.allow);
    }
}

// Served: 405 with Allow after the guard, the request's body left unread
// and the connection closed; the guard's answer before it.
TEST(HttpServer, AMethodAPathDoesNotTakeGets405WithAllow) {
    Site site = small_site(10s);
    site.guard = [](const Request& req, Response& res) {
        if (req.header("X-Refuse")) return res.status = 403, true;
        return false;
    };
    auto server = Server::start("127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(server) << server.error().compact();
    struct Case {
        std::string name, request;
        int status;
        std::string allow, connection;
    } cases[] = {
        {"DELETE", "DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET", ""},
        {"POST with a body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405, "GET", "close"},
        {"POST with a length of 00", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 00\r\n\r\n", 405, "GET", ""},
        {"guarded", "DELETE /a HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n", 403, "", ""},
        {"another path", "DELETE /b HTTP/1.1\r\nHost: x\r\n\r\n", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), c.request));
        std::string got;
        // The head, then the connection's end or not.
        while (got.find("\r\n\r\n") == std::string::npos) {
            const std::string more = test::read_bytes(fd.get(), 1);
            if (more.empty()) break;
            got += more;
        }
        const test::HttpAnswer a = test::parse_answer(got);
        EXPECT_EQ(a.status, c.status) << test::printable(got);
        EXPECT_EQ(a.header("Allow"), c.allow);
        EXPECT_EQ(a.header("Content-Length"), "0");
        EXPECT_EQ(a.header("Connection"), c.connection);
    }
}

// A request's peer_gone: clear while its peer waits, set by the server once
// the peer has gone while the request's code runs, and still true after the
// connection has closed (a descriptor number would by then name another).
TEST(HttpServer, PeerGoneIsSetOnceThePeerLeavesWhileTheRequestRuns) {
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::shared_ptr<const std::atomic<bool>> flag;
        bool at_start = true;
    };
    auto seen = std::make_shared<Seen>();
    Site site = small_site(10s);
    site.routes.push_back(Route{"GET", "/wait",
                                [seen](const Request& req, Response& res) {
                                    {
                                        std::lock_guard lock(seen->mu);
                                        seen->flag = req.peer_gone;
                                        seen->at_start = req.peer_left();
                                    }
                                    seen->cv.notify_all();
                                    // Until the peer has gone, 20 s at most.
                                    test::eventually([&] { return req.peer_left(); }, 20s);
                                    res.text(200, "late", "text/plain");
                                },
                                nullptr});
    auto server = Server::start("127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(server) << server.error().compact();
    {
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::unique_lock lock(seen->mu);
        ASSERT_TRUE(seen->cv.wait_for(lock, 20s, [&] { return seen->flag != nullptr; }));
        EXPECT_FALSE(seen->at_start);
        EXPECT_FALSE(seen->flag->load()) << "set while the peer still waits";
    }
    // The peer has closed its socket.
    EXPECT_TRUE(test::eventually([&] { return seen->flag->load(); }, 20s)) << "never set";
    // Other connections open and close meanwhile: the flag stays what it
    // was for its own.
    for (int i = 0; i < 3; ++i) {
        auto fd = test::tcp_connect((*server)->port(), {.from = "127.0.0.1"});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), test::get_request("/a")));
        EXPECT_TRUE(test::read_until_closed(fd.get(), 20s).starts_with("HTTP/1.1 200 "));
    }
    EXPECT_TRUE(seen->flag->load());
}

}  // namespace
}  // namespace qx::collector::http
