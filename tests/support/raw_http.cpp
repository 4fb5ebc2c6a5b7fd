#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/loopback_peer.hpp"

namespace qx::test {

// Walks the head one CRLF-ended line at a time, skipping the status line, and stops at the empty
// line or at a line with no CRLF. A line matches only when its first colon sits exactly at
// name.size() and the bytes before it equal name ignoring case. Leading spaces of the value are
// dropped and trailing ones kept, so "content-range:  bytes 0-9/100" asked as "Content-Range"
// gives "bytes 0-9/100".
std::string HttpAnswer::header(std::string_view name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string_view line(head.data() + start, end - start);
        const size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (size_t i = 0; i < colon && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                return std::string(v);
            }
        }
        at = end;
    }
    return {};
}

HttpAnswer parse_answer(const std::string& bytes) {
    HttpAnswer a;
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        a.head = bytes;
    } else {
        a.head = bytes.substr(0, end + 4);
        a.body = bytes.substr(end + 4);
    }
    // Offset 9 is just past "HTTP/1.x ", so "HTTP/1.1 206 Partial Content" gives 206. Bytes
    // without that prefix, or shorter than 12, leave status 0.
    if (a.head.starts_with("HTTP/1.") && a.head.size() >= 12) a.status = std::atoi(a.head.c_str() + 9);
    return a;
}

std::string range_answer_fault(const std::string& whole, const HttpAnswer& a) {
    if (a.status == 0) return "no answer";
    // Checked before the status, so a body longer than the asset is a fault whatever the status
    // says.
    if (a.body.size() > whole.size())
        return "the body has " + std::to_string(a.body.size()) + " bytes, the asset " + std::to_string(whole.size());
    if (a.status == 200) return a.body == whole ? "" : "the 200 body is not the asset";
    if (a.status == 206) {
        unsigned long long first = 0, last = 0, total = 0;
        // For "bytes 10-19/100" against a 100-byte asset, first is 10 and last is 19, and the body
        // must equal the 10 bytes from offset 10.
        if (std::sscanf(a.header("Content-Range").c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3)
            return "a 206 without one Content-Range: " + a.head;
        if (total != whole.size() || last >= whole.size() || first > last) return "a range past the end: " + a.head;
        return a.body == whole.substr(first, last - first + 1) ? "" : "the 206 body is not the stated slice";
    }
    if (a.status == 416) return "";
    return "unexpected answer: " + a.head;
}

RawReply read_reply(int fd, std::chrono::milliseconds timeout) {
    RawReply out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The deadline runs from the start of the read, not per poll: each poll waits only for the
        // time still left.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        // recv returning 0 is an end of stream. A negative result counts as closed only for
        // ECONNRESET; any other error ends the read with closed false.
        out.closed = n == 0 || errno == ECONNRESET;
        break;
    }
    return out;
}

std::string read_until_closed(int fd, std::chrono::milliseconds timeout) { return read_reply(fd, timeout).bytes; }

std::string raw_exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    auto fd = tcp_connect(port, {.from = "127.0.0.1"});
    // A failed connect gives empty bytes, which parse_answer turns into status 0.
    if (!fd) return {};
    std::string_view left = request;
    while (!left.empty()) {
        const ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
        // A failed send stops writing, but whatever the server already sent is still read.
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
    }
    return read_until_closed(fd.get(), timeout);
}

HttpAnswer http_exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    return parse_answer(raw_exchange(port, request, timeout));
}

std::optional<std::string> gunzip(std::string_view bytes) {
    z_stream z{};
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a raw or zlib stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        // Z_BUF_ERROR with no input left means the stream is cut short; breaking stops a loop that
        // would never progress, and the result is then rejected.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // Bytes left over after the gzip stream ends also make the input invalid.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

uint64_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    // The second field of statm counts pages, so it is scaled by the page size.
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

size_t threads_named(std::string_view name) {
    size_t n = 0;
    std::error_code ec;
    // If the task directory cannot be listed, ec is set, the loop runs zero times, and the answer
    // is 0.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        // A thread that ended since the listing has no name to read.
        if (std::getline(in, comm) && comm == name) ++n;
    }
    return n;
}

std::string get_request(const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace qx::test
