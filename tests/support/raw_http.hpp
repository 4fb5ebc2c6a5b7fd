// Raw HTTP/1.1 exchanges over loopback sockets, for tests that send what a
// well-behaved client would not: connections from a chosen 127.x source
// address, answers split into status, headers and body, gzip bodies
// inflated, and the process's resident memory and threads.
//
// Thread contract: free functions, safe from any thread; each socket belongs
// to the thread that uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"

namespace qx::test {

struct HttpAnswer {
    int status = 0;        // 0: no status line came
    std::string head;      // status line and headers, through the empty line
    std::string body;      // every byte after the head
    // The first value of header `name` (any case); empty when absent.
    std::string header(std::string_view name) const;
};

// Splits the bytes a server sent into head and body.
HttpAnswer parse_answer(const std::string& bytes);

// Sends `request` on a new connection and reads until the server closes
// (or `timeout` passes): every byte it sent, or its answer split.
std::string raw_exchange(uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
HttpAnswer http_exchange(uint16_t port, std::string_view request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What is wrong with an answer to a Range request for `whole`; empty when
// it carries the whole of it (200), exactly the slice it states (206), or
// none of it (416). A byte from past the end is always wrong.
std::string range_answer_fault(const std::string& whole, const HttpAnswer& a);

// What a server sent on one connection: every byte, and whether it ended
// the connection (an end of stream or a reset).
struct RawReply {
    std::string bytes;
    bool closed = false;
};

// Reads from `fd` until the peer ends the connection or `timeout` passes.
RawReply read_reply(int fd, std::chrono::milliseconds timeout);

// Reads whatever arrives until the peer closes or `timeout` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout);

// The inflated bytes of a gzip body; none when it is not valid gzip.
std::optional<std::string> gunzip(std::string_view bytes);

// This process's resident bytes.
uint64_t resident_bytes();

// How many of this process's threads are named `name` right now.
size_t threads_named(std::string_view name);

// A GET of `path` for host 127.0.0.1 that asks the server to close after
// answering, with `extra` (whole header lines) before the blank line.
std::string get_request(const std::string& path, const std::string& extra = "");

}  // namespace qx::test
