// The pages' HTTP server against requests that frame themselves wrongly or
// oddly, sent as raw bytes over a socket to a real server: each one gets
// exactly one well-formed answer with the status its framing calls for,
// nothing after it, and the connection ends. And the pieces of the strict
// reading on their own: the raw head's check, and the reader of chunked
// bodies fed whole and a byte at a time.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/pages/http/http_framing.hpp"
#include "collector/pages/http/http_server.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/raw_http.hpp"

namespace qx::collector::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Takes an upload whole and answers with what it took.
class FramingEchoSink : public BodySink {
public:
    // Appends each piece as it arrives, so a body that comes in several pieces (two chunks, or
    // split reads) is echoed joined. It returns true for every piece and never turns one down.
    bool take(std::string_view piece, Response&) override {
        body_.append(piece);
        return true;
    }
    // Answers 200 with "took:" before everything take gathered, so "5\r\nhello\r\n6\r\n world"
    // comes back as "took:hello world". The table's expected bodies are built this way.
    void finish(Response& res) override { res.text(200, "took:" + body_, "text/plain"); }

private:
    // Gathers the pieces across take calls. Each upload gets its own sink from the route's
    // factory, so this starts empty for every request.
    std::string body_;
};

// Sets one thread, so the server answers requests one after another; the check after the table
// relies on that thread still being free. The other limits keep their defaults, which the
// query-field and chunk-extension cases are sized against.
Site framing_site() {
    Site site;
    site.limits.threads = 1;
    // Answers with the number of query fields the server parsed, so a case can check how many it
    // kept. For example, "?f0=v&f1=v" gives "fields:2", and a request with no query gives
    // "fields:0".
    site.routes.push_back(Route{"GET", "/a",
                                [](const Request& req, Response& res) {
                                    res.text(200, fmt::format("fields:{}", req.params.size()), "text/plain");
                                },
                                nullptr});
    // No plain handler here, only a sink factory, so the body of POST /up goes to a
    // FramingEchoSink and the answer comes from its finish.
    site.routes.push_back(Route{"POST", "/up", nullptr,
                                [](const Request&, Response&) -> std::unique_ptr<BodySink> {
                                    // A new sink for each upload, so bytes from one case's body
                                    // never show up in the next case's answer.
                                    return std::make_unique<FramingEchoSink>();
                                }});
    return site;
}

// Every byte the server sent on one connection, and whether it closed the
// connection before `timeout`.
test::RawReply framing_exchange(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
    // If the connect or the send fails, this returns a default RawReply. Its bytes are empty, and
    // single_answer_fault reports that as "no answer".
    auto fd = test::tcp_connect(port, {.from = "127.0.0.1"});
    if (!fd || !test::send_all(fd.get(), request)) return {};
    // Reads until the server closes or `timeout` passes. The reply's closed flag tells the two
    // apart, and the table checks it separately.
    return test::read_reply(fd.get(), timeout);
}

// What keeps `bytes` from being exactly one answer with `status`, its body
// `body` when one is given, and Connection: close; empty when nothing does.
std::string single_answer_fault(const std::string& bytes, int status, const std::string& body) {
    // Empty bytes cover both a connection that failed and a server that closed without answering.
    if (bytes.empty()) return "no answer";
    // The status line must end with CRLF, and the answer must begin with "HTTP/1.1 <status> ". The
    // space after the code keeps 40 from matching 400.
    const size_t line_end = bytes.find("\r\n");
    const std::string want = fmt::format("HTTP/1.1 {} ", status);
    if (line_end == std::string::npos || !bytes.starts_with(want))
        return "the answer does not open with " + want + ": " + bytes.substr(0, 80);
    // Without the blank line, the header loop below would have no bound, so an unended head is
    // reported here first.
    const size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return "the answer's head does not end";
    const test::HttpAnswer a = test::parse_answer(bytes);
    // Header lines: "Name: value" each, one Content-Length.
    size_t lengths = 0;
    // Walks each header line from just past the status line up to the blank line. For "HTTP/1.1
    // 200 OK\r\nA: b\r\n\r\n", line_end is 15 and head_end is 21. The loop reads "A: b" from 17 to
    // 21, moves to 23, and stops because 23 is not below 23.
    for (size_t at = line_end + 2; at < head_end + 2;) {
        // A CRLF is always found here, because the one at head_end bounds the last line.
        const size_t eol = bytes.find("\r\n", at);
        const std::string_view line(bytes.data() + at, eol - at);
        const size_t colon = line.find(':');
        // Refuses a line with no colon, an empty name, or a space anywhere in the name, so that
        // "X-Thing : 1" in an answer would be caught.
        if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find(' ') != std::string_view::npos)
            return "a malformed header line: " + std::string(line);
        // Counts only the exact spelling "Content-Length", so a second copy of the header is seen
        // here.
        if (line.substr(0, colon) == "Content-Length") ++lengths;
        at = eol + 2;
    }
    // Exactly one length is demanded. This rules out both a missing length and a doubled one,
    // whether their values agree or not.
    if (lengths != 1) return fmt::format("{} Content-Length headers in the head: {}", lengths, a.head);
    const std::string length = a.header("Content-Length");
    // strtoull parses the declared count; a value that is not a number parses as 0, so any body
    // would then count as extra bytes.
    const size_t declared = std::strtoull(length.c_str(), nullptr, 10);
    // A body shorter than declared means the answer was cut off before the close.
    if (a.body.size() < declared) return fmt::format("a body of {} bytes, {} declared", a.body.size(), declared);
    // Bytes past the declared length mean something was sent after the answer, such as a second
    // answer to a smuggled request.
    if (a.body.size() > declared)
        return "bytes after the answer: " + a.body.substr(declared, 80);
    // The body is compared only when the case gives one; for refusals, the status alone is
    // checked.
    if (!body.empty() && a.body != body) return "the body is '" + a.body + "', not '" + body + "'";
    // Every case must end its connection. A refused request closes on its own, and each accepted
    // case asks for Connection: close, so this line always applies.
    if (a.header("Connection") != "close") return "the answer does not say Connection: close: " + a.head;
    return "";
}

// Builds n fields joined by '&' with no leading separator. For example, query_fields(3) gives
// "f0=v&f1=v&f2=v".
std::string query_fields(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{}f{}=v", i == 0 ? "" : "&", i);
    return out;
}

TEST(HttpFraming, EveryRequestGetsOneAnswerTable) {
    auto server = Server::start("127.0.0.1", 0, framing_site());
    ASSERT_TRUE(server) << server.error().compact();
    const uint16_t port = (*server)->port();
    // Has no blank line at the end, so each case can add its own framing headers and then the
    // "\r\n\r\n" that ends the head.
    const std::string post = "POST /up HTTP/1.1\r\nHost: x\r\n";
    // A request that would run as a second one if the body were read short.
    const std::string smuggled = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    // One raw request, the status its framing calls for, and, for accepted requests, the exact
    // body to expect.
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;  // checked when not empty
    };
    // Each refused case that appends `smuggled` would show a second answer as extra bytes after
    // the first if the server read past its refusal.
    const Case cases[] = {
        // A query's fields each take room of their own while the request
        // line is read; a line well under its bound may hold too many.
        {"500 query fields", "GET /a?" + query_fields(500) + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
        {"1000 query fields", "GET /a?" + query_fields(1000) + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
        {"1000 empty query fields", "GET /a?" + std::string(1000, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
        {"50 query fields", "GET /a?" + query_fields(50) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
         "fields:50"},
        // The room in the default 32 KiB a connection may hold, and one past it.
        {"128 query fields", "GET /a?" + query_fields(128) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         200, "fields:128"},
        {"129 query fields", "GET /a?" + query_fields(129) + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},

        // Content-Length given twice.
        {"two lengths, the shorter first",
         fmt::format("{}Content-Length: 0\r\nContent-Length: {}\r\n\r\n{}", post, smuggled.size(), smuggled), 400, ""},
        {"two lengths, the longer first", post + "Content-Length: 5\r\nContent-Length: 0\r\n\r\nhello", 400, ""},
        {"the same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         200, "took:hello"},

        // Content-Length that is not a count.
        {"length with a plus", post + "Content-Length: +3\r\n\r\nabc", 400, ""},
        {"negative length", post + "Content-Length: -1\r\n\r\nabc", 400, ""},
        {"hexadecimal length", post + "Content-Length: 0x10\r\n\r\nabc", 400, ""},
        {"length as a list", post + "Content-Length: 3, 3\r\n\r\nabc", 400, ""},
        {"length past 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\nabc", 413, ""},
        {"length with a space inside it", post + "Content-Length: 1 2\r\n\r\nabcdefghijkl", 400, ""},
        {"length with a tab inside it", post + "Content-Length: 1\t2\r\n\r\nabcdefghijkl", 400, ""},
        {"length with a vertical tab after it", post + "Content-Length: 3\v\r\n\r\nabc", 400, ""},

        // The spaces and tabs around a value are not part of it.
        {"length with a space after it", post + "Content-Length: 3 \r\nConnection: close\r\n\r\nabc", 200,
         "took:abc"},
        {"length with tabs and spaces around it", post + "Content-Length:\t 3 \t\r\nConnection: close\r\n\r\nabc",
         200, "took:abc"},
        {"the same length twice, once with a space after it",
         post + "Content-Length: 3 \r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 200, "took:abc"},
        {"two lengths, a space after the shorter",
         fmt::format("{}Content-Length: 0 \r\nContent-Length: {}\r\n\r\n{}", post, smuggled.size(), smuggled), 400,
         ""},
        {"Connection: close with a space after it", "GET /a HTTP/1.1\r\nHost: x \r\nConnection: close \r\n\r\n", 200,
         "fields:0"},

        // Transfer-Encoding: chunked alone, white space after it allowed.
        {"chunked then a vertical tab", post + "Transfer-Encoding: chunked\v\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, ""},
        {"chunked then a space",
         post + "Transfer-Encoding: chunked \r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
         "took:hello world"},
        {"chunked then a tab, with an extension and a trailer",
         post + "Transfer-Encoding: chunked\t\r\n\r\n5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 200, "took:hello"},
        {"chunked then a space, bad chunk size", post + "Transfer-Encoding: chunked \r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         400, ""},
        {"chunked", post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
         "took:hello"},
        {"Transfer-Encoding twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, ""},

        // Host, and the shape of a header line.
        {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", 400, ""},
        {"two Host headers", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
        {"a space before the colon", "GET /a HTTP/1.1\r\nHost: x\r\nX-Thing : 1\r\n\r\n", 400, ""},
        {"a space before Host's colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n", 400, ""},
        {"a tab before the colon", "GET /a HTTP/1.1\r\nHost: x\r\nX-Thing\t: 1\r\n\r\n", 400, ""},
        {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 200, "fields:0"},

        // The request line: method SP target SP version, the target in
        // origin or absolute form.
        {"the absolute form", "GET http://x/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "fields:0"},
        {"the absolute form with a port and a query",
         "GET http://x:80/a?f=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "fields:1"},
        {"two spaces after the method", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400, ""},
        {"two spaces before the version", "GET /a  HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400, ""},
        {"a space inside the target", "GET /a /b HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400, ""},

        // Folded lines: refused whichever field they continue, so that none
        // is read as another one.
        {"Content-Length, then a folded line",
         fmt::format("{}Content-Length: {}\r\n x\r\n\r\n{}", post, smuggled.size(), smuggled), 400, ""},
        {"Content-Length's count on a folded line",
         fmt::format("{}Content-Length:\r\n {}\r\n\r\n{}", post, smuggled.size(), smuggled), 400, ""},
        {"Transfer-Encoding on a folded line",
         post + "Transfer-Encoding:\r\n\tchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled, 400, ""},
        {"Host on a folded line", "GET /a HTTP/1.1\r\nHost:\r\n x\r\n\r\n" + smuggled, 400, ""},
        {"another field folded", "GET /a HTTP/1.1\r\nHost: x\r\nX-Thing: a\r\n b\r\n\r\n" + smuggled, 400, ""},

        // A NUL byte anywhere in the head, which a reader might cut a field at.
        {"chunked, a NUL, then more codings",
         post + "Transfer-Encoding: chunked\0, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n"s + smuggled, 400, ""},
        {"a length cut by a NUL", post + "Content-Length: 4\0 48\r\n\r\nabcd"s + smuggled, 400, ""},
        {"Host cut by a NUL", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\0.evil.example\r\n\r\n"s + smuggled, 400, ""},
        {"a NUL in another field", "GET /a HTTP/1.1\r\nHost: x\r\nX-Thing: a\0b\r\n\r\n"s + smuggled, 400, ""},
        {"a NUL in a field's name", "GET /a HTTP/1.1\r\nHost: x\r\nX-Th\0ing: a\r\n\r\n"s + smuggled, 400, ""},
        {"a line of one NUL", "GET /a HTTP/1.1\r\nHost: x\r\n\0\r\n"s + smuggled + "\r\n", 400, ""},
        {"a NUL in the target", "GET /a\0/../b HTTP/1.1\r\nHost: x\r\n\r\n"s + smuggled, 400, ""},
        // A lone LF ends a line: a line of one NUL ended by it is a line
        // holding a NUL, in the head or in a chunked body's trailers, not
        // the end of either.
        {"a line of one NUL ended by a lone LF", "GET /a HTTP/1.1\r\nHost: x\r\n\0\n"s + smuggled, 400, ""},
        {"a trailer line of one NUL ended by a lone LF",
         post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\0\n"s + smuggled, 400, ""},
        {"a control character in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400, ""},
        // A chunk's size line longer than a connection may hold.
        {"a chunk extension of 40,000 bytes",
         post + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(40'000, 'e') + "\r\nhello\r\n0\r\n\r\n" + smuggled,
         400, ""},
        {"a refused body with a chunk extension of 40,000 bytes",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(40'000, 'e') +
             "\r\nhello\r\n0\r\n\r\n" + smuggled,
         404, ""},
        {"a field with white space around its value, lines ended by lone LFs",
         "GET /a HTTP/1.1\nHost: \t x \nConnection:close\n\n", 200, "fields:0"},
        // A Cookie's parts each take room of their own too.
        {"a Cookie of 3000 parts", "GET /a HTTP/1.1\r\nHost: x\r\nCookie: " + [] {
             // Builds the Cookie value as "a;" repeated 3000 times: 6000 bytes but 3000 parts,
             // which the server refuses with 431.
             std::string parts;
             for (int i = 0; i < 3000; ++i) parts += "a;";
             return parts;
         }() + "\r\n\r\n", 431, ""},
    };
    // Every case runs on a fresh connection, so a refusal that closes the connection cannot affect
    // the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The elapsed time is used only in the failure message, to show whether the server
        // answered at once or sat until the timeout.
        const auto t0 = std::chrono::steady_clock::now();
        // The 30 s bound makes a server that waits for bytes that never come show up as closed ==
        // false, instead of hanging the test.
        const test::RawReply r = framing_exchange(port, c.request, 30s);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        // An empty fault string means the case got exactly one well-formed answer, with the right
        // status, one Content-Length, nothing after it, and Connection: close.
        EXPECT_EQ(single_answer_fault(r.bytes, c.status, c.body), "") << "after " << waited.count() << " ms";
        // A server that answers but keeps reading would leave the connection open here even though
        // its answer looked correct.
        EXPECT_TRUE(r.closed) << "the connection stayed open for 30 s";
    }
    // Nothing of a refused request runs after its answer: one more request,
    // answered on the server's one thread, still is.
    const test::RawReply last = framing_exchange(port, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
    // With only one thread, this answer arrives only if no earlier refused request left that
    // thread busy or stuck.
    EXPECT_EQ(single_answer_fault(last.bytes, 200, "fields:0"), "");
}

TEST(HttpFraming, RawHeadTable) {
    struct Case {
        std::string name;
        std::string head;
        // Zero means read_raw_head should return no fault; any other value is the status of the
        // refusal it should give.
        int status;  // 0: sound
        // The expected normalised head. Lone LFs become CRLF, and everything else, including white
        // space inside values, stays byte for byte.
        std::string crlf;  // the head with CRLF line ends, when sound
    };
    const Case cases[] = {
        {"a plain head", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"lone line feeds", "GET / HTTP/1.0\nHost:x\nA: \t b \n\n", 0, "GET / HTTP/1.0\r\nHost:x\r\nA: \t b \r\n\r\n"},
        {"a tab inside a value", "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n", 0, "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n"},
        {"the absolute form", "GET http://h/p HTTP/1.1\r\nHost: h\r\n\r\n", 0,
         "GET http://h/p HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"a space inside the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"a space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400, ""},
        {"no version", "GET /\r\nHost: x\r\n\r\n", 400, ""},
        {"a tab between the parts", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"a version not HTTP/d.d", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400, ""},
        {"a method that is not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"a line of a NUL byte", "GET / HTTP/1.1\r\nHost: x\r\n\0\n\r\n"s, 400, ""},
        {"a NUL byte in a value", "GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n"s, 400, ""},
        {"a NUL byte in the target", "GET /a\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, ""},
        {"a bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400, ""},
        {"a DEL byte in a value", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", 400, ""},
        {"a folded line", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", 400, ""},
        {"a folded line by a tab", "GET / HTTP/1.1\r\nHost:\r\n\tx\r\n\r\n", 400, ""},
        {"a field line without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, ""},
    };
    // Each case is checked twice, on its own: once for where the head ends and once for whether it
    // is sound.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // head_end gives the offset just past the blank line. Here the whole string is one head,
        // faulty cases included, because finding the end and judging the head are separate steps.
        EXPECT_EQ(head_end(c.head), c.head.size()) << "the head's end";
        RawHead raw;
        // read_raw_head returns an optional fault; when there is none, it fills `raw`.
        const auto fault = read_raw_head(c.head, raw);
        EXPECT_EQ(fault ? fault->status : 0, c.status);
        // The normalised form is compared only for sound heads, since a refused head leaves no
        // defined contents to check.
        if (!fault) EXPECT_EQ(raw.crlf, c.crlf);
    }
    // The fields as the framing checks see them: no white space around a
    // value, what lies inside it kept.
    RawHead raw;
    // Uses lone LFs and white space around values. The head must be read even though no Host is
    // given.
    ASSERT_FALSE(read_raw_head("POST /u HTTP/1.1\nContent-Length:  3 \nX:\nY: \t\nZ:\ta \t b\t\n\n", raw));
    EXPECT_EQ(raw.method, "POST");
    EXPECT_EQ(raw.target, "/u");
    EXPECT_EQ(raw.version, "HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> fields{
        {"Content-Length", "3"}, {"X", ""}, {"Y", ""}, {"Z", "a \t b"}};
    // Fields keep the order and the names they were sent with. X and Y, whose values are only
    // white space, come out empty. Z keeps the spaces and tabs inside "a \t b" but loses those at
    // its edges.
    EXPECT_EQ(raw.fields, fields);
    // A head not yet ended, and one ended with more bytes after it.
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
    // A lone CR after the last line is not yet an end, so more bytes must be waited for.
    EXPECT_EQ(head_end("GET / HTTP/1.1\r\n\r"), std::nullopt);
    // 16 is the length of "GET / HTTP/1.1\n\n". The following "GET" is not part of this head and
    // is left for whatever reads next.
    EXPECT_EQ(head_end("GET / HTTP/1.1\n\nGET"), 16u);
}

// A head read once: the request the routes see and how its connection
// goes on, or the refusal; each with the bounds of a default connection.
TEST(HttpFraming, RequestHeadTable) {
    // Zero means the head should be read; any other value is the status of the refusal expected.
    struct Want {
        int status = 0;  // 0: read
        std::string method, path, host;
        std::multimap<std::string, std::string> params;
        uint64_t length = 0;
        // The flags are what the connection acts on: a body to read, and how much; whether gzip
        // may be sent; whether to close after answering; and whether to send 100 Continue first.
        bool chunked = false, body = false, gzip = false, close = false, continues = false;
    };
    struct Case {
        std::string name;
        std::string head;
        Want want;
    };
    const Case cases[] = {
        {"a plain GET with a query", "GET /a%20b?x=1&y=%41&x=2#f HTTP/1.1\r\nHost: h\r\n\r\n",
         {.method = "GET", .path = "/a b", .host = "h", .params = {{"x", "1"}, {"y", "A"}, {"x", "2"}}}},
        {"HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", {.method = "HEAD", .path = "/", .host = "h"}},
        {"a length of 00 is no body", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n",
         {.method = "GET", .path = "/", .host = "h"}},
        {"a length", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 012\r\n\r\n",
         {.method = "POST", .path = "/u", .host = "h", .length = 12, .body = true}},
        {"chunked", "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n",
         {.method = "POST", .path = "/u", .host = "h", .chunked = true, .body = true}},
        {"gzip taken", "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br, gzip\r\n\r\n",
         {.method = "GET", .path = "/", .host = "h", .gzip = true}},
        {"close among other tokens", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n",
         {.method = "GET", .path = "/", .host = "h", .close = true}},
        {"close on Proxy-Connection", "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n",
         {.method = "GET", .path = "/", .host = "h", .close = true}},
        {"keep-alive asked by HTTP/1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {.method = "GET", .path = "/", .close = true}},
        {"HTTP/1.2 is read as 1.x and closes", "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
         {.method = "GET", .path = "/", .host = "h", .close = true}},
        {"100-continue asked by HTTP/1.1",
         "POST /u HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
         {.method = "POST", .path = "/u", .host = "h", .length = 1, .body = true, .continues = true}},
        {"100-continue asked by HTTP/1.0", "POST /u HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
         {.method = "POST", .path = "/u", .length = 1, .body = true, .close = true}},
        {"the absolute form gives its authority as Host",
         "GET http://site:8080?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
         {.method = "GET", .path = "/", .host = "site:8080", .params = {{"q", "1"}}}},
        {"an asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", {.method = "OPTIONS", .path = "*", .host = "h"}},
        // Refused.
        {"a target in no form", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", {.status = 400}},
        {"the absolute form without a host", "GET http:///a HTTP/1.1\r\nHost: h\r\n\r\n", {.status = 400}},
        {"Connection not a list of tokens", "GET / HTTP/1.1\r\nHost: h\r\nConnection: a b\r\n\r\n",
         {.status = 400}},
        {"a version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", {.status = 505}},
        {"a request line past its bound", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         {.status = 414}},
        {"65 fields", "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
             // Sixty-four X- fields plus Host make 65 fields, one more than the count this case's
             // name says is refused, giving 431.
             std::string fields;
             for (int i = 0; i < 64; ++i) fields += fmt::format("X-{}: 1\r\n", i);
             return fields;
         }() + "\r\n",
         {.status = 431}},
        {"two lengths that differ", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         {.status = 400}},
        {"a raw fault", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", {.status = 400}},
    };
    // Each case is read with the default HeadBounds, the same bounds a default connection uses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_request_head(c.head, HeadBounds{});
        // The read gives back either a Refusal or a RequestHead. A refusal is checked only by its
        // status; its reason is shown if the status is wrong.
        if (const auto* refusal = std::get_if<Refusal>(&read)) {
            EXPECT_EQ(refusal->status, c.want.status) << refusal->reason;
            continue;
        }
        // A case that expects a refusal but was read fails here, before its fields are checked.
        ASSERT_EQ(c.want.status, 0) << "read, not refused";
        const RequestHead& h = std::get<RequestHead>(read);
        const Request& r = h.request;
        EXPECT_EQ(r.method, c.want.method);
        EXPECT_EQ(r.path, c.want.path);
        // An absent Host compares as empty, which is what the HTTP/1.0 cases without Host expect.
        EXPECT_EQ(r.header("Host").value_or(""), c.want.host);
        // Compared as vectors, so the order of repeated names matters: x=1 must come before x=2,
        // as sent, and a multimap keeps equal keys in the order they were inserted.
        EXPECT_EQ(std::vector(r.params.begin(), r.params.end()),
                  std::vector(c.want.params.begin(), c.want.params.end()));
        EXPECT_EQ(r.content_length, c.want.length);
        EXPECT_EQ(r.chunked, c.want.chunked);
        // carries_body is false for a length of 0, even when written "00", and true for a positive
        // length or for chunked.
        EXPECT_EQ(r.carries_body(), c.want.body);
        EXPECT_EQ(h.gzip_ok, c.want.gzip);
        EXPECT_EQ(h.close, c.want.close);
        EXPECT_EQ(h.wants_continue, c.want.continues);
        EXPECT_FALSE(r.peer_gone) << "only a connection knows it";
    }
    // A smaller connection has room for fewer query fields.
    const auto few = read_request_head("GET /?a&b&c HTTP/1.1\r\nHost: h\r\n\r\n", HeadBounds{.connection_memory = 512});
    ASSERT_TRUE(std::holds_alternative<Refusal>(few));
    EXPECT_EQ(std::get<Refusal>(few).status, 414);
}

// An answer's head from its Response: the fields in their order, the
// length of whichever body it has, none for a bodiless status.
TEST(HttpFraming, AnswerHeadTable) {
    // A fixed date keeps the expected heads exact; each case's "DATE" placeholder is replaced with
    // this line.
    const std::string date = "Wed, 16 Dec 2026 04:00:00 GMT";
    // Builds a Response by applying the lambda given to it, so each case can set its status, body
    // and headers inline.
    auto with = [](auto edit) {
        Response r;
        edit(r);
        return r;
    };
    struct Case {
        std::string name;
        Response res;
        // Default framing unless the case sets it: no gzip, no close, and the date filled in by
        // the loop below.
        AnswerFraming how;
        std::string head;  // after the Date line
    };
    const Case cases[] = {
        {"text", with([](Response& r) { r.text(200, "hello", "text/plain"); }), {},
         "HTTP/1.1 200 OK\r\nDATE\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
        {"gzipped HTML that closes, its own headers in order",
         with([](Response& r) {
             // The route's own headers come out in the order they were set (B before A), after
             // Content-Type and before the framing's Vary, Content-Encoding and Connection.
             r.text(200, "zz", "text/html; charset=utf-8");
             r.set_header("B", "2");
             r.set_header("A", "1");
         }),
         {.gzipped = true, .close = true},
         "HTTP/1.1 200 OK\r\nDATE\r\nContent-Type: text/html; charset=utf-8\r\nB: 2\r\nA: 1\r\n"
         "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"},
        {"the answer closes", with([](Response& r) { r.status = 413; r.close = true; }), {},
         "HTTP/1.1 413 Payload Too Large\r\nDATE\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"405 with Allow", with([](Response& r) { r.status = 405; r.set_header("Allow", "GET, POST"); }), {},
         "HTTP/1.1 405 Method Not Allowed\r\nDATE\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n"},
        {"204 has no length", with([](Response& r) { r.status = 204; r.body = "ignored"; }), {},
         "HTTP/1.1 204 No Content\r\nDATE\r\n\r\n"},
        {"304 has no length", with([](Response& r) { r.status = 304; }), {},
         "HTTP/1.1 304 Not Modified\r\nDATE\r\n\r\n"},
        {"static bytes", with([](Response& r) { r.static_body = "static"; }), {},
         "HTTP/1.1 200 OK\r\nDATE\r\nContent-Length: 6\r\n\r\n"},
        {"a source's length", with([](Response& r) { r.source = ContentSource{1'000'000'000'000, nullptr}; }), {},
         "HTTP/1.1 200 OK\r\nDATE\r\nContent-Length: 1000000000000\r\n\r\n"},
        {"a status without a phrase", with([](Response& r) { r.status = 298; }), {},
         "HTTP/1.1 298 Unknown\r\nDATE\r\nContent-Length: 0\r\n\r\n"},
    };
    // Taken by value because `cases` is const and the date has to be written into each case's
    // framing.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.how.date = date;
        std::string want = c.head;
        // Only the first "DATE" is replaced; each expected head holds exactly one.
        want.replace(want.find("DATE"), 4, "Date: " + date);
        // Compares the head only; a body is never part of answer_head's output.
        EXPECT_EQ(answer_head(c.res, c.how), want);
    }
}

TEST(HttpFraming, ChunkedReaderTable) {
    using Step = ChunkedReader::Step;
    struct Case {
        std::string name;
        std::string body;
        Step step;
        std::string data;
    };
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Step::done, "hello world"},
        {"lone line feeds", "5\nhello\n0\n\n", Step::done, "hello"},
        {"extensions and trailers", "5;a=b\r\nhello\r\n0;x\r\nX-A: 1\r\nX-B: 2\r\n\r\n", Step::done, "hello"},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", Step::done, "0123456789"},
        {"bytes after the body are not read", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", Step::done, "x"},
        {"a body still coming", "5\r\nhel", Step::more, "hel"},
        {"the largest size", "7FFFFFFFFFFFFFFF\r\nab", Step::more, "ab"},
        {"a size past a signed 64-bit count", "8000000000000000\r\n", Step::too_large, ""},
        {"sixteen f's", "ffffffffffffffff\r\n", Step::too_large, ""},
        {"a size past 64 bits", "10000000000000000\r\n", Step::too_large, ""},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", Step::malformed, "hello"},
        {"data ended by two carriage returns", "5\r\nhello\r\r\n0\r\n\r\n", Step::malformed, "hello"},
        {"no size", "\r\nhello\r\n", Step::malformed, ""},
        {"a space after the size", "5 \r\nhello\r\n", Step::malformed, ""},
        {"a size not in hexadecimal", "zz\r\nhello\r\n", Step::malformed, ""},
        {"a trailer line without a colon", "0\r\nnot a field\r\n\r\n", Step::malformed, ""},
        {"a trailer line of a NUL byte", "0\r\n\0\n1\r\nx\r\n0\r\n\r\n"s, Step::malformed, ""},
        {"a NUL byte in a trailer field", "0\r\nX-A: a\0b\r\n\r\n"s, Step::malformed, ""},
        {"a size line past the limit", "5;" + std::string(200, 'x') + "\r\nhello\r\n", Step::malformed, ""},
        {"trailers past the limit", "0\r\n" + std::string(10, 'X') + ": " + std::string(100, 'v') + "\r\nX-B: " +
                                        std::string(100, 'v') + "\r\n\r\n",
         Step::malformed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 128 is the bound that the two "past the limit" cases exceed: a 202-byte size line, and
        // trailer lines of over 100 bytes each.
        ChunkedReader whole(128);
        std::string data;
        // read reports the step reached and appends the decoded data it has so far, even when it
        // then stops as malformed, as "data longer than its size" keeps "hello".
        EXPECT_EQ(whole.read(c.body, data), c.step);
        EXPECT_EQ(data, c.data);
        // The same a byte at a time, up to the first step that ends it.
        ChunkedReader bytes(128);
        std::string data_bytes;
        // Starts at more so the loop runs; every case has at least one byte, so the loop always
        // runs at least once.
        Step step = Step::more;
        // The loop stops at the first step that is not more, so for "bytes after the body are not
        // read" the trailing request is never fed to the reader.
        for (size_t i = 0; i < c.body.size() && step == Step::more; ++i)
            step = bytes.read(std::string_view(c.body).substr(i, 1), data_bytes);
        EXPECT_EQ(step, c.step) << "a byte at a time";
        EXPECT_EQ(data_bytes, c.data) << "a byte at a time";
    }
}

}  // namespace
}  // namespace qx::collector::http
