// The onboard page against clients that do not play fair: ranges past the
// end of what it serves, oversized request lines and headers, headers or
// bodies sent a byte at a time, floods of idle connections, broken body
// framing, uploads trickled to keep the speed test's permits; and what the
// page costs while it holds: threads, descriptors and memory.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/state/state.hpp"
#include "collector/pages/http/http_server.hpp"
#include "collector/pages/onboard/onboard_index.hpp"
#include "collector/pages/onboard/onboard_server.hpp"
#include "collector/pages/onboard/onboard_speed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/onboard_seed.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::http_exchange;
using test::HttpAnswer;

const http::Limits kLimits = onboard_http_limits();

// The onboard server on 127.0.0.1 over a seeded store.
using Served = test::ServedOnboard;

TEST(OnboardHostile, RangesNeverReachPastTheEnd) {
    Served s;
    ASSERT_TRUE(s.server);
    std::string download;
    const auto payload = speed_test_payload();
    for (int i = 0; i < 4; ++i) download.append(reinterpret_cast<const char*>(payload->data()), payload->size());
    struct Asset {
        std::string path;
        std::string whole;
    };
    const Asset assets[] = {
        {"/static/htmx.js", std::string(kHtmxScript)},
        {"/static/local-status.js", std::string(kOnboardScript)},
        {"/api/speedtest/down?mb=1", download},
    };
    for (const auto& asset : assets) {
        const size_t n = asset.whole.size();
        const std::string ranges[] = {
            fmt::format("bytes={}-{}", n - 30, n + 170),          // runs past the end
            fmt::format("bytes={}-99999999", n - 10),            // huge end
            fmt::format("bytes={}-{}", n + 10, n + 20),           // starts past the end
            fmt::format("bytes=0-1,{}-{}", n + 10, n + 20),       // two, the second past the end
            fmt::format("bytes=0-9,20-29,{}-", n - 5),            // three
            "bytes=0-18446744073709551615",                       // the largest end
            "bytes=-99999999",                                    // a suffix longer than the asset
            "bytes=99999999999999999999-",                        // a start that overflows
        };
        for (const auto& range : ranges)
            EXPECT_EQ(test::range_answer_fault(asset.whole,
                                               http_exchange(s.port, test::get_request(asset.path, "Range: " + range + "\r\n"))),
                      "")
                << asset.path << " " << range;
    }
}

// Sends `request` and reports the answer's status and whether the server
// closed the connection after it.
struct Refusal {
    int status = 0;
    bool closed = false;
};
Refusal send_and_watch(uint16_t port, const std::string& request) {
    auto fd = test::tcp_connect(port, {.from = "127.0.0.1"});
    if (!fd) return {};
    test::send_all(fd.get(), request);
    const HttpAnswer a = test::parse_answer(test::read_until_closed(fd.get(), 15s));
    // read_until_closed returned: either the close came or the time ran out.
    char c;
    const bool closed = ::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
    return {a.status, closed};
}

TEST(OnboardHostile, RequestLineAndHeaderBounds) {
    Served s;
    ASSERT_TRUE(s.server);
    auto headers = [](int count, size_t value_bytes) {
        std::string h;
        for (int i = 0; i < count; ++i) h += fmt::format("X-H{}: {}\r\n", i, std::string(value_bytes, 'v'));
        return h;
    };
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"line at 4 KiB", "GET /api/ping?" + std::string(4000, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n", 204},
        {"line past the bound", "GET /api/ping?" + std::string(kLimits.max_request_line, 'q') +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        {"line of 1 MiB", "GET /" + std::string(1 << 20, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        {"headers up to the count", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                        headers(static_cast<int>(kLimits.max_headers) - 2, 8) + "\r\n", 204},
        {"one header too many", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    headers(static_cast<int>(kLimits.max_headers), 8) + "\r\n", 431},
        {"headers past the size", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                      headers(20, kLimits.max_header_bytes / 20) + "\r\n", 431},
        {"one header of 1 MiB", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1 << 20, 'v') +
                                    "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        const Refusal r = send_and_watch(s.port, c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.closed) << c.name << ": the connection stayed open";
    }
}

TEST(OnboardHostile, BrokenBodyFramingIsRefused) {
    Served s;
    ASSERT_TRUE(s.server);
    const std::string head = "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status = 400;
    };
    const Case cases[] = {
        {"size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
        {"no line end after the data", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n"},
        {"negative size", head + "Transfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n"},
        // A size past 64 bits is too large before it is malformed.
        {"size overflows", head + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff3\r\nabc\r\n0\r\n\r\n", 413},
        {"both framings", head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"both framings, length first", head + "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "3\r\nabc\r\n0\r\n\r\n"},
        {"a coding other than chunked", head + "Transfer-Encoding: gzip\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        const Refusal r = send_and_watch(s.port, c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.closed) << c.name << ": the connection stayed open";
    }
    // A well-formed chunked body still passes.
    const HttpAnswer ok = http_exchange(s.port, head + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                  "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(ok.status, 204) << ok.head;
}

// One connection from `source` that sends a request's headers a byte at a
// time, every `gap`, and never finishes them.
struct SlowClient {
    fs::UniqueFd fd;
    explicit SlowClient(const char* source, uint16_t port) : fd(test::tcp_connect(port, {.from = source})) {
        if (fd) test::send_all(fd.get(), "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    // True while the server keeps the connection.
    bool open() {
        if (!fd) return false;
        char c;
        const ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        return ::send(fd.get(), "a", 1, MSG_NOSIGNAL) == 1;
    }
};

TEST(OnboardHostile, SlowHeadersEndAtTheDeadlineAndOthersAreServedMeanwhile) {
    Served s;
    ASSERT_TRUE(s.server);
    const auto t0 = std::chrono::steady_clock::now();
    // One peer opens more slow connections than it may hold.
    std::vector<SlowClient> slow;
    for (unsigned i = 0; i < kLimits.max_per_peer + 8; ++i) slow.emplace_back("127.0.0.2", s.port);
    size_t held = 0;
    ASSERT_TRUE(eventually([&] {
        held = 0;
        for (auto& c : slow) held += c.open() ? 1 : 0;
        return held <= kLimits.max_per_peer;
    })) << "the peer still holds " << held << " connections; at most " << kLimits.max_per_peer << " are allowed";
    EXPECT_GE(held, kLimits.max_per_peer - 2) << "the peer's connections within the bound were dropped early";
    // Meanwhile everyone else is served.
    for (const char* path : {"/partial", "/api/ping", "/static/local-status.js"}) {
        const HttpAnswer a = http_exchange(s.port, test::get_request(path));
        EXPECT_TRUE(a.status == 200 || a.status == 204) << path << " " << a.head;
    }
    // A byte every 500 ms keeps the connections active, yet the deadline for
    // the headers ends them.
    ASSERT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(500ms);
            held = 0;
            for (auto& c : slow) held += c.open() ? 1 : 0;
            return held == 0;
        },
        kLimits.header_deadline + 20s))
        << held << " slow connections were still open after "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() << " s";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kLimits.header_deadline - 1s)
        << "the slow connections ended before their deadline";
    const HttpAnswer a = http_exchange(s.port, test::get_request("/api/ping"));
    EXPECT_EQ(a.status, 204) << a.head;
}

// One connection from `source` that sends a speed-test upload's headers
// and then its body a byte at a time.
struct SlowBodyClient {
    fs::UniqueFd fd;
    SlowBodyClient(const char* source, uint16_t port) : fd(test::tcp_connect(port, {.from = source})) {
        if (fd)
            test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Length: 1000000\r\n\r\nb");
    }
    // True while the server keeps the connection; sends the next byte.
    bool open() {
        if (!fd) return false;
        char buf[512];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            ::send(fd.get(), "b", 1, MSG_NOSIGNAL) != 1) {
            fd.reset();
            return false;
        }
        return true;
    }
};

TEST(OnboardHostile, SlowBodiesFromAFewPeersLeaveThePageServed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2048 && lim.rlim_max > lim.rlim_cur) {
        lim.rlim_cur = std::min<rlim_t>(2048, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    // 300 client ends, the server's ends of them, and the test's own.
    if (lim.rlim_cur < 1024) GTEST_SKIP() << "the descriptor limit is " << lim.rlim_cur;
    Served s;
    ASSERT_TRUE(s.server);
    // Five peers open 300 uploads between them, each sending a byte of body
    // every 500 ms: enough to keep a connection that is not read from timing
    // out, far too little for a speed test.
    auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<SlowBodyClient> slow;
    for (int i = 0; i < 300; ++i) {
        const std::string source = fmt::format("127.0.0.{}", 2 + i % 5);
        slow.emplace_back(source.c_str(), s.port);
    }
    const auto opened = std::chrono::steady_clock::now();
    std::atomic<size_t> held{slow.size()};
    std::jthread trickle([&](std::stop_token stop) {
        while (!stop.stop_requested() && held.load() > 0) {
            size_t n = 0;
            for (auto& c : slow) n += c.open() ? 1 : 0;
            held = n;
            std::this_thread::sleep_for(500ms);
        }
    });

    // Another peer's view of the page is answered within 5 s meanwhile.
    HttpAnswer partial;
    const auto asked = std::chrono::steady_clock::now();
    while (partial.status != 200 && std::chrono::steady_clock::now() - asked < 5s) {
        auto fd = test::tcp_connect(s.port, {.from = "127.0.0.7"});
        if (fd && test::send_all(fd.get(), test::get_request("/partial")))
            partial = test::parse_answer(test::read_until_closed(fd.get(), 5s));
        if (partial.status != 200) std::this_thread::sleep_for(100ms);
    }
    const auto answered = std::chrono::steady_clock::now() - asked;
    const size_t held_then = held.load();
    EXPECT_EQ(partial.status, 200) << "no answer to /partial from another peer in " << ms(answered) << " ms";

    // Every slow connection ends within 30 s.
    const bool ended = eventually([&] { return held.load() == 0; }, 30s);
    const auto closed = std::chrono::steady_clock::now() - opened;
    trickle.request_stop();
    trickle.join();
    EXPECT_TRUE(ended) << held.load() << " slow uploads were still open " << ms(closed)
                       << " ms after they were opened";
    std::printf("300 slow uploads opened in %lld ms; /partial answered after %lld ms with %zu of them open; "
                "all closed %lld ms after opening\n",
                ms(opened - t0), ms(answered), held_then, ms(closed));

    // The speed test works again at once: the permits are back.
    auto cli = s.client();
    auto up = cli.Post("/api/speedtest/up", std::string(100'000, 'u'), "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 204);
    auto down = cli.Get("/api/speedtest/down?mb=1");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
}

// An upload from `source` that announces 32 MiB and sends 17 KiB of it
// every `gap` on its own thread, just above the server's minimum body rate,
// until the server answers or closes; it then keeps what the server said.
class TrickledUpload {
public:
    TrickledUpload(const char* source, uint16_t port, std::chrono::milliseconds gap) {
        thread_ = std::jthread([this, source, port, gap](std::stop_token stop) { run(stop, source, port, gap); });
    }
    // The server's answer (0: it closed without one), once it ended the
    // upload; none while the upload still goes.
    std::optional<int> ended() const {
        std::lock_guard g(mu_);
        return ended_;
    }
    std::chrono::steady_clock::time_point ended_at() const {
        std::lock_guard g(mu_);
        return ended_at_;
    }

private:
    void run(std::stop_token stop, const char* source, uint16_t port, std::chrono::milliseconds gap) {
        auto fd = test::tcp_connect(port, {.from = source});
        const std::string piece(17 * 1024, 't');
        bool sent = fd && test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Content-Length: 33554432\r\n\r\n" + piece);
        while (sent && !stop.stop_requested()) {
            pollfd p{fd.get(), POLLIN, 0};
            // Whatever the server sends ends the upload: its answer and close.
            if (::poll(&p, 1, static_cast<int>(gap.count())) != 0) break;
            sent = test::send_all(fd.get(), piece);
        }
        if (stop.stop_requested()) return;
        const auto at = std::chrono::steady_clock::now();
        const HttpAnswer a = fd ? test::parse_answer(test::read_until_closed(fd.get(), 5s)) : HttpAnswer{};
        std::lock_guard g(mu_);
        ended_ = a.status;
        ended_at_ = at;
    }

    mutable std::mutex mu_;
    std::optional<int> ended_;
    std::chrono::steady_clock::time_point ended_at_;
    std::jthread thread_;
};

// A 1 MiB upload from `source`: the server's answer, 0 when none came.
int upload_of_a_mebibyte(const char* source, uint16_t port) {
    auto fd = test::tcp_connect(port, {.from = source});
    if (!fd) return 0;
    // A refusal may come, and the connection close, before the body is all
    // sent: the answer is read either way.
    test::send_all(fd.get(), "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'u'));
    // The answer's head is enough: a refusal's close waits for the rest of
    // the body to stop coming.
    std::string got;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return test::parse_answer(got).status;
}

TEST(OnboardHostile, TrickledUploadsGiveTheirPermitsBackInTime) {
    // The bound scaled down from two minutes to two seconds, and the
    // trickles' pieces come every second instead of every nine: a trickle
    // still takes half an hour over its 32 MiB.
    constexpr auto kHold = 2s;
    constexpr auto kGap = 1s;
    Served s(kHold);
    ASSERT_TRUE(s.server);
    auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    const auto t0 = std::chrono::steady_clock::now();
    // From addresses of their own: an address holds one permit at most.
    std::vector<std::unique_ptr<TrickledUpload>> trickles;
    for (const char* source : {"127.0.0.3", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
        trickles.push_back(std::make_unique<TrickledUpload>(source, s.port, kGap));
    ASSERT_EQ(trickles.size(), kSpeedTestPermits);
    // The trickles hold every permit.
    ASSERT_TRUE(eventually([] { return speed_test_permits().held() == kSpeedTestPermits; }))
        << "the trickles never held every permit";
    const auto held = std::chrono::steady_clock::now();

    // Another peer's upload is refused while they hold them, and answered
    // 204 once their time is up (the full bound's 150 s, scaled).
    std::vector<int> answers;
    while (std::chrono::steady_clock::now() - t0 < 15s) {
        answers.push_back(upload_of_a_mebibyte("127.0.0.4", s.port));
        if (answers.back() == 204) break;
        std::this_thread::sleep_for(200ms);
    }
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), 204) << answers.size() << " uploads in " << ms(answered - t0)
                                   << " ms; the last answered " << answers.back();
    EXPECT_EQ(answers.front(), 503) << "the first upload came while the trickles held every permit";
    // The trickles were still sending: the server ended each, with 408,
    // once its time was up, and not before.
    for (const auto& t : trickles) {
        ASSERT_TRUE(eventually([&] { return t->ended().has_value(); })) << "a trickle still holds its permit";
        EXPECT_EQ(*t->ended(), 408);
        // Each began after t0, so its time was up no earlier than t0 + kHold.
        EXPECT_GE(t->ended_at() - t0, kHold) << "a trickle was ended before its time was up";
    }
    std::printf("4 trickles from %lld ms: the other peer's upload answered 204 at %lld ms, after %zu tries\n",
                ms(held - t0), ms(answered - t0), answers.size());
}

TEST(OnboardHostile, IdleConnectionFloodHoldsFewDescriptors) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t want = 4096;
    if (lim.rlim_cur < want && lim.rlim_max >= want) {
        lim.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2048) GTEST_SKIP() << "the descriptor limit is " << lim.rlim_cur;
    Served s;
    ASSERT_TRUE(s.server);
    const size_t before = test::open_fd_count();
    // 20 peers each with as many idle connections as it may hold. The
    // server's own descriptors stay within its bound, and the library's
    // room above it for the connections ended to make room that it closes
    // a moment later, the whole time; and come back within the bound.
    constexpr int kPeers = 20;
    const int kEach = static_cast<int>(kLimits.max_per_peer);
    ASSERT_GT(kPeers * kEach, static_cast<int>(kLimits.max_connections)) << "the flood does not reach the bound";
    std::vector<fs::UniqueFd> idle;
    size_t clients = 0, most = 0;
    auto sample = [&] { most = std::max(most, test::open_fd_count() - before - clients); };
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < kPeers; ++p) {
        const std::string source = fmt::format("127.0.1.{}", p + 1);
        for (int i = 0; i < kEach; ++i) {
            idle.push_back(test::tcp_connect(s.port, {.from = source.c_str()}));
            if (idle.back()) ++clients;
        }
        sample();
    }
    const auto connecting = std::chrono::steady_clock::now() - t0;
    for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
        sample();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(most, kLimits.max_connections + kLimits.max_connections / 2 + 4)
        << "the server held " << most << " descriptors for " << clients << " idle connections (made in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(connecting).count() << " ms)";
    size_t held = 0;
    EXPECT_TRUE(eventually([&] {
        held = test::open_fd_count() - before - clients;
        return held <= kLimits.max_connections + 4;
    })) << "the server still held " << held << " descriptors for " << clients << " idle connections";
    idle.clear();
    size_t left = 0;
    EXPECT_TRUE(eventually([&] {
        left = test::open_fd_count() - before;
        return left <= 4;
    })) << "the server still holds " << left << " descriptors after the clients went";
    EXPECT_TRUE(eventually([&] { return http_exchange(s.port, test::get_request("/api/ping"), 2s).status == 204; }))
        << "the page did not answer once the idle connections went";
}

TEST(OnboardHostile, HugeHeaderBurstLeavesNoMemoryBehind) {
    Served s;
    ASSERT_TRUE(s.server);
    ASSERT_EQ(http_exchange(s.port, test::get_request("/partial")).status, 200);  // warm
    const uint64_t before = test::resident_bytes();
    // 8 connections each start a 16 MiB header line that never ends.
    constexpr int kConnections = 8;
    constexpr size_t kLine = 16u << 20;
    std::atomic<size_t> refused{0};
    {
        std::vector<std::jthread> senders;
        for (int i = 0; i < kConnections; ++i)
            senders.emplace_back([&] {
                auto fd = test::tcp_connect(s.port, {.from = "127.0.0.1"});
                if (!fd) return;
                const std::string piece(65536, 'h');
                test::send_all(fd.get(), "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: ");
                for (size_t sent = 0; sent < kLine; sent += piece.size())
                    if (!test::send_all(fd.get(), piece)) break;
                const HttpAnswer a = test::parse_answer(test::read_until_closed(fd.get(), 15s));
                if (a.status == 431 || a.status == 414) ++refused;
            });
    }
    EXPECT_EQ(refused.load(), static_cast<size_t>(kConnections));
    const uint64_t after = test::resident_bytes();
    EXPECT_LT(after, before + (16u << 20)) << "resident memory grew from " << (before >> 20) << " MiB to "
                                           << (after >> 20) << " MiB";
    EXPECT_EQ(http_exchange(s.port, test::get_request("/api/ping")).status, 204);
}

TEST(OnboardHostile, ThePageAddsFewThreads) {
    // ThreadSanitizer starts a thread of its own along with the process's
    // first one: start and end one first, so that it is not counted as the
    // page's.
    std::thread([] {}).join();
    const size_t before = test::thread_count();
    Served s;
    ASSERT_TRUE(s.server);
    const size_t idle = test::thread_count();
    EXPECT_LE(idle - before, 1u) << "the page nobody opened added " << idle - before << " threads";
    // Its request threads start at its first request.
    EXPECT_EQ(http_exchange(s.port, test::get_request("/api/ping")).status, 204);
    const size_t with_page = test::thread_count();
    EXPECT_LE(with_page - before, 4u) << "the page added " << with_page - before << " threads";
    // Under load the count does not grow past the one deadline thread that
    // runs while connections are open, and it is back once they have gone.
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < 16; ++i)
            clients.emplace_back([&] {
                for (int k = 0; k < 3; ++k) http_exchange(s.port, test::get_request("/partial"));
            });
    }
    EXPECT_LE(test::thread_count(), with_page + 1);
    size_t after = 0;
    EXPECT_TRUE(eventually([&] { return (after = test::thread_count()) <= with_page; }))
        << "waited 10 s for the page's threads to be back to " << with_page << "; saw " << after;
}

TEST(OnboardHostile, HtmlIsGzippedWhenAcceptedAndNeverBrotli) {
    Served s;
    ASSERT_TRUE(s.server);
    const HttpAnswer plain = http_exchange(s.port, test::get_request("/static/htmx.js"));
    ASSERT_EQ(plain.status, 200);
    struct Case {
        std::string accept;  // empty: no header
        bool gzip;
    };
    const Case cases[] = {
        {"gzip, br", true},           {"gzip, deflate, br, zstd", true}, {"GZIP", true},
        {"deflate, gzip;q=0.5", true}, {"*", true},                       {"br", false},
        {"gzip;q=0, br", false},       {"gzip; q=0.000", false},          {"*, gzip;q=0", false},
        {"identity", false},           {"", false},                       {"xgzip", false},
    };
    for (const char* path : {"/", "/partial"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + " Accept-Encoding: " + c.accept);
            const HttpAnswer a =
                http_exchange(s.port, test::get_request(path, c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n"));
            ASSERT_EQ(a.status, 200) << a.head;
            EXPECT_EQ(a.header("Vary"), "Accept-Encoding");
            EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
            if (c.gzip) {
                ASSERT_EQ(a.header("Content-Encoding"), "gzip") << a.head;
                auto body = test::gunzip(a.body);
                ASSERT_TRUE(body) << "not a gzip body";
                EXPECT_NE(body->find("</"), std::string::npos);
            } else {
                EXPECT_EQ(a.header("Content-Encoding"), "") << a.head;
            }
        }
    }
    // Scripts and downloads stay as they are.
    for (const char* path : {"/static/htmx.js", "/static/local-status.js", "/api/speedtest/down?mb=0"}) {
        const HttpAnswer a = http_exchange(s.port, test::get_request(path, "Accept-Encoding: gzip, br\r\n"));
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.header("Content-Encoding"), "") << path;
    }
}

}  // namespace
}  // namespace qx::collector
