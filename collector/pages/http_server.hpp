// The local pages' HTTP server: one listener, a route table, and the bounds
// that hold it against hostile clients. It owns the listening socket, a small
// fixed pool of polling threads (event driven: a slow or streaming connection
// holds no thread), and, while any connection is open, one deadline thread
// that ends connections whose request headers or body do not arrive in time,
// ends the short drain of a refused body, and runs the site's quiet hook once
// the last connection has closed.
//
// Bounds, each refused with its standard status and a close: the request
// line, and a query with more fields than the connection's memory holds
// (414), the count and total size of the headers (431, with a memory cap per
// connection behind them), a deadline for a request's headers counted from
// the connection's start or its previous answer (408; a connection that sent
// nothing since then, such as a browser's spare one, is closed quietly
// instead), the connections per peer (refused by closing) and in all: past
// that bound a connection still waiting for a request's headers is ended to
// make room, of the peers that hold the most connections the one that has
// sent least for longest (one that has sent nothing since it opened or since
// its last answer first), so that idle or slow connections never keep a new
// peer out; when every connection is busy with a request the new one is
// refused by closing. The listen queue is long, so that connections that
// come straight back when ended never crowd a new peer's out of it. Requests are read
// strictly (http_framing.hpp): a header name that is not a token, a missing
// (HTTP/1.1) or repeated Host, malformed chunked framing (a chunk's size line
// longer than a connection holds included), a body framed two ways or by a
// Content-Length that is not one count, a NUL byte or a control character in
// the request line or a field, and a folded field line are refused with 400
// (413 for a count past 64 bits): the library reads a head in place, and the
// server checks that the head it kept holds nothing besides the request line
// and the fields read from it, so that nothing the library cut or joined is
// left to run as part of another request; each request gets one answer, also
// where the library alone would answer twice or not at all. A body must keep
// a minimum rate: each window from the end of its headers brings a share of
// it, or the connection ends unanswered. After a refusal the rest of a body
// in flight is read and dropped for two seconds at most. Refusals are logged
// at most once a minute per kind. text/html answers are gzipped when the
// client accepts gzip; other answers go as they are. Range is not served:
// every answer is the whole of what it serves.
//
// Thread contract: Server::start and stop (and the destructor) are called by
// the one owner of the server. The quiet hook runs on the deadline thread,
// one call at a time. Guards, handlers, body sinks and content sources run on
// the polling threads, several at once for different connections, one call at
// a time for a connection; they must not block for long, since a blocked call
// stalls the other connections on its thread. The library's reports, and with
// them the answers to requests it refuses while reading their headers or a
// chunked body's size line, come on the polling threads too, as does the
// count of open connections and the ending of one to make room, on the thread
// that took the new connection. A body sink and a content source belong to
// their request and are destroyed on a polling thread (or in stop) once it
// ends. stop() shuts the listener, ends every connection at once and waits
// (two seconds at most) until the library has closed them, then stops the
// library, and returns when no callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qx::collector::http {

struct Limits {
    // Method, target and version together.
    size_t max_request_line = 8192;
    size_t max_headers = 64;
    // Names and values of every header, with their separators.
    size_t max_header_bytes = 16384;
    // All a connection may buffer: request line, headers, a piece of body.
    // A query may have a field per 256 bytes of it.
    size_t connection_memory = 32768;
    // From a connection's start, or the end of its previous answer, to the
    // end of the next request's headers.
    std::chrono::milliseconds header_deadline{10'000};
    // A body's minimum rate: each window from the end of the headers brings
    // at least this many more bytes (or the rest of the body), else the
    // connection ends. Low enough for an upload over the slowest link the
    // pages serve, and each window starts afresh, so only a body that
    // stalls or trickles ends.
    std::chrono::milliseconds body_window{10'000};
    size_t body_window_bytes = 16'384;
    // No byte moved either way for this long ends a connection.
    unsigned idle_timeout_secs = 15;
    unsigned max_connections = 256;
    unsigned max_per_peer = 64;
    unsigned threads = 2;
};

struct Request {
    std::string method;
    // The path, percent-decoded, without the query.
    std::string path;
    // The query's fields, percent-decoded, in order.
    std::multimap<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    // The peer's address as text ("192.168.1.7", "::ffff:8.8.8.8", "fe80::1%2").
    std::string remote_addr;
    uint16_t local_port = 0;

    // The first value of header `name`, any case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A body produced piece by piece. `read` writes up to `max` bytes of the
// body from `offset` into `out` and returns how many (at least one), or
// none to end the connection; it is never asked for bytes past `length`.
struct ContentSource {
    uint64_t length = 0;
    std::function<std::optional<size_t>(uint64_t offset, char* out, size_t max)> read;
};

struct Response {
    int status = 200;
    std::string content_type;  // empty: no Content-Type
    std::vector<std::pair<std::string, std::string>> headers;
    // The body is one of: `body`, `static_body` (bytes that outlive the
    // server), or `source`.
    std::string body;
    std::string_view static_body;
    std::optional<ContentSource> source;
    // The connection ends after this answer.
    bool close = false;

    void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    void text(int code, std::string text, std::string type) {
        status = code;
        body = std::move(text);
        content_type = std::move(type);
    }
};

// Takes an upload's body as it arrives.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The next piece; false refuses the rest of the body, with the answer
    // (which ends the connection) in `res`.
    virtual bool take(std::string_view piece, Response& res) = 0;
    // The whole body has arrived: the answer.
    virtual void finish(Response& res) = 0;
};

using Handler = std::function<void(const Request&, Response&)>;
// Called once the headers are in: answers at once by filling `res` and
// returning null, or returns the sink that takes the body.
using UploadHandler = std::function<std::unique_ptr<BodySink>(const Request&, Response&)>;

struct Route {
    std::string method;  // GET routes answer HEAD too
    std::string path;    // matched exactly
    Handler handler;     // one of the two
    UploadHandler upload;
};

struct Site {
    Limits limits;
    // Runs before routing; true when it answered in `res`.
    std::function<bool(const Request&, Response&)> guard;
    std::vector<Route> routes;
    // The log target of the server's warnings.
    std::string log_target = "qx_collector::http";
    // Run on the deadline thread each time the last open connection has
    // closed after requests came in (never at idle, never per request): the
    // moment to hand back to the system what the answers freed.
    std::function<void()> quiet;
};

class Server {
public:
    // Binds `ip`:`port` (0: one the kernel picks; a port another socket
    // holds fails) and starts serving; the bind or start error otherwise.
    static Result<std::unique_ptr<Server>> start(const std::string& ip, uint16_t port, Site site);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const;
    // Ends every connection and the threads; idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether an Accept-Encoding value allows gzip.
bool accepts_gzip(std::string_view accept_encoding);

// `bytes` gzipped at a cheap level.
std::string gzip_bytes(std::string_view bytes);

}  // namespace qx::collector::http
