// The onboard page, served by its peer program as a process of its own,
// against requests whose framing is odd or wrong, sent as raw bytes: each
// gets exactly one answer, at once, with the status its framing calls for,
// and nothing runs after a refusal.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_peer.hpp"
#include "tests/support/onboard_peer_process.hpp"
#include "tests/support/page_load.hpp"
#include "tests/support/raw_http.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Everything the server sent on one connection within `limit`, and whether
// it closed it.
test::RawReply peer_framing_exchange(const test::OnboardPeerProcess& peer, const std::string& request,
                                     std::chrono::milliseconds limit) {
    auto fd = test::tcp_connect(peer.port(), {.from = "127.0.7.1", .to = peer.ip()});
    if (!fd || !test::send_all(fd.get(), request)) return {};
    return test::read_reply(fd.get(), limit);
}

TEST(OnboardPeerFraming, OneAnswerAtOnceTable) {
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    ASSERT_GT(peer.port(), 0) << peer.output();
    const std::string host = "Host: " + peer.ip() + "\r\n";
    // A request that would be answered too if the bytes before it were
    // read as a request of their own.
    const std::string smuggled = "GET /partial HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    const std::string upload = "POST /api/speedtest/up HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        // A line of a lone NUL ended by a lone LF is a line like any other,
        // and a NUL in a head is refused.
        {"a line of NUL and LF in the head", "GET /api/ping HTTP/1.1\r\n" + host + "\0\n"s + smuggled, 400},
        {"a line of NUL and LF first among the fields", "GET /api/ping HTTP/1.1\r\n\0\n"s + host + "\r\n" + smuggled,
         400},
        {"a line of NUL and CR LF in the head", "GET /api/ping HTTP/1.1\r\n" + host + "\0\r\n"s + smuggled, 400},
        {"a line of NUL and LF in the trailers", upload + "5\r\nhello\r\n0\r\n\0\n"s + smuggled, 400},
        {"a line of NUL and LF after a trailer", upload + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\0\n"s + smuggled, 400},
        // The absolute form of the target.
        {"the absolute form", "GET http://" + peer.ip() + "/api/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         204},
        {"the absolute form with the port",
         fmt::format("GET http://{}:{}/partial HTTP/1.1\r\n{}Connection: close\r\n\r\n", peer.ip(), peer.port(), host),
         200},
        // Host's value is read without the white space around it.
        {"Host with a space after it",
         "GET /api/ping HTTP/1.1\r\nHost: " + peer.ip() + " \r\nConnection: close\r\n\r\n", 204},
        {"Host with a tab after it",
         "GET /api/ping HTTP/1.1\r\nHost: " + peer.ip() + "\t\r\nConnection: close\r\n\r\n", 204},
        {"Host with white space on both sides",
         "GET /api/ping HTTP/1.1\r\nHost: \t " + peer.ip() + " \t \r\nConnection: close\r\n\r\n", 204},
        // A request line is method SP target SP version.
        {"two spaces after the method", "GET  /api/ping HTTP/1.1\r\n" + host + "\r\n" + smuggled, 400},
        {"two spaces before the version", "GET /api/ping  HTTP/1.1\r\n" + host + "\r\n" + smuggled, 400},
        {"a space inside the target", "GET /api/ping /partial HTTP/1.1\r\n" + host + "\r\n" + smuggled, 400},
        {"a space inside the query", "GET /api/ping?a=b c HTTP/1.1\r\n" + host + "\r\n" + smuggled, 400},
        {"a space before the method", " GET /api/ping HTTP/1.1\r\n" + host + "\r\n" + smuggled, 400},
        // A chunk's size that no upload can have.
        {"a chunk size of 16 f's", upload + "ffffffffffffffff\r\nabc", 413},
        {"a chunk size of 16 F's with an extension", upload + "FFFFFFFFFFFFFFFF;x=1\r\nabc", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        // Well inside the 10 s a head or a body's next bytes may take.
        const test::RawReply r = peer_framing_exchange(peer, c.request, 5s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const test::AnswerRun run = test::split_answers(r.bytes);
        std::string statuses;
        for (const auto& a : run.answers) statuses += fmt::format(" {}", a.status);
        std::printf("%-45s answers:%s%s, %s after %lld ms\n", c.name.c_str(), statuses.empty() ? " none" : statuses.c_str(),
                    run.cut ? " (cut)" : "", r.closed ? "closed" : "still open",
                    static_cast<long long>(took.count()));
        EXPECT_EQ(run.fault, "");
        EXPECT_FALSE(run.cut) << "the answer was cut short";
        EXPECT_EQ(run.answers.size(), 1u) << "answers:" << statuses << "; the bytes: " << test::printable(r.bytes);
        if (!run.answers.empty()) EXPECT_EQ(run.answers[0].status, c.status) << run.answers[0].head;
        EXPECT_TRUE(r.closed) << "the connection stayed open for 5 s";
    }
    // The page still answers.
    EXPECT_EQ(test::timed_get("127.0.7.2", peer.ip(), peer.port(), "/api/ping", 2s).status, 204);
    EXPECT_EQ(peer.stop().exit_code, 0);
}

}  // namespace
}  // namespace qx::collector
