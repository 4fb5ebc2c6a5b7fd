// The local pages' HTTP server: one listener, a route table, and the bounds
// that hold it against hostile clients, on Boost.Asio. It owns the listening socket, one I/O thread that moves every
// connection's bytes, `threads` request threads that run the requests' own
// code (so that no answer's bytes, a download's included, wait behind a
// page being made; started at the first request, so that a page nobody
// opens holds no more than its I/O thread), and each connection's socket,
// buffer and one timer; at idle no thread of it wakes.
//
// Bounds: a head's request line (414; also a query with more fields than
// query_field_room), its fields' count and size and all of it within
// `connection_memory` (431); its end within `header_deadline` of the
// connection's start or its previous answer (408; a connection that sent
// nothing meanwhile closes quietly); a body and an answer each at their
// minimum rate (each window brings its share of bytes or the rest, else the
// connection ends, an answer's with a reset); connections per peer (past
// it refused by closing) and in all (connection_table.hpp: which one makes room).
// Requests run `threads` at a time (those of peers holding more
// connections than a browser opens, one fewer), round-robin across peer
// addresses, each one's in the order they came; one waiting for its turn
// past `header_deadline` gets 503. A quick route's request (one with no
// body) takes no turn: it is answered as soon as its head is read, so that
// a page's own parts never wait a round of every other address's pages.
// Heads are read strictly (http_framing.hpp): one refusal and a close, a
// body in flight then dropped for two seconds at most. A method a path's
// routes do not take gets 405 with Allow (Site::match), after the guard. Memory: a connection
// holds its read buffer (at most `connection_memory`) and its one answer:
// a body of its own (gzipped HTML in place of the plain one), static bytes
// not copied, or a content source read 64 KiB at a time; the answers unsent
// at most `answer_memory` in all, beside the ones being made. A connection
// ended with answer bytes unsent, in the server or the kernel, is reset so
// that the kernel frees them. Refusals (a body a route refuses included),
// and requests ended with no answer (a body too slow, the client gone
// before its head, its body or its answer was whole), are logged at most
// once a minute per kind. Range is not served. Empty lines before a
// request line are read past, within the head's bounds. A peer that ends its side of the stream
// ends only the reading: each request whose head and body came before it is
// answered, then the connection closes once the kernel has sent those
// answers (meanwhile in the table, its place and what the kernel holds
// counted as any answer's, at the answer's rate); one cut short is not
// answered. 100 Continue goes to HTTP/1.1 clients only.
//
// Thread contract: start, stop and the destructor belong to the server's
// one owner. Guards, handlers, upload handlers and a body sink's finish run
// on the request threads and hold one while they run (what they throw ends
// the connection with a reset, and is logged), but for a quick route's
// request, whose guard and handler run on the I/O thread; a body sink's take and
// content sources run on the I/O thread and must be quick and must not
// throw; a request's peer_gone is set on the I/O thread; the quiet hook
// runs on a server thread or in stop, one at a time in all. Calls for one
// connection come one at a time, for different ones several at once. A body
// sink and a content source are destroyed on a server thread or in stop.
// stop() closes the listener, ends every connection at once, and returns
// once the threads have left (a request's code already running is waited
// for).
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

#include "collector/pages/http/http_framing.hpp"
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
    // An answer's minimum rate: while the peer has not taken all of it (from
    // the server or the kernel), each window it takes at least this many
    // more bytes of it (or the rest), else the connection is reset; a
    // connection idle or closing after it ends only once it has. A write
    // waiting a second or more makes the connection one that may be ended
    // to make room.
    std::chrono::milliseconds answer_window{10'000};
    size_t answer_window_bytes = 16'384;
    // The bytes all answers may hold unsent in the server; past it, answers
    // are ended (reset) to make room: of the peer whose answers hold the
    // most, the one waiting longest.
    uint64_t answer_memory = 16u << 20;
    unsigned max_connections = 256;
    unsigned max_per_peer = 64;
    // Request threads: the requests whose code runs at once.
    unsigned threads = 2;
};

// Takes an upload's body as it arrives.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The next piece; false refuses the rest of the body, with the answer
    // (which ends the connection) in `res`. Runs on the server's I/O
    // thread, where every connection's bytes move: it must be quick and
    // must not throw.
    virtual bool take(std::string_view piece, Response& res) = 0;
    // The whole body has arrived: the answer. Runs on a request thread; an
    // exception ends the connection with a reset, and is logged.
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
    // A handler that answers from bytes at hand (no lock, no store, no
    // waiting), as do the guard's checks: its requests take no turn, and
    // it runs on the I/O thread, where every connection's bytes move.
    bool quick = false;
};

// Where a request's method and path lead: its route, or none with 404 (no
// route has the path) or 405 with `allow`, the methods the path's routes
// take in their order (", " between them; a GET route's HEAD is not
// listed).
struct RouteMatch {
    const Route* route = nullptr;
    int status = 0;
    std::string allow;
};

struct Site {
    Limits limits;
    // Runs before routing; true when it answered in `res`.
    std::function<bool(const Request&, Response&)> guard;
    std::vector<Route> routes;
    // The log target of the server's warnings.
    std::string log_target = "qx_collector::http";
    // Run on a server thread (or in stop) each time the last open
    // connection has closed after requests came in (never at idle, never per request): the
    // moment to hand back to the system what the answers freed.
    std::function<void()> quiet;

    // The route of `method` on `path`.
    RouteMatch match(std::string_view method, std::string_view path) const;
    // Whether that route is a quick one with a handler.
    bool quick(std::string_view method, std::string_view path) const;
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
    // The connections a request is in progress on now
    // (ConnectionTable::serving). Safe from any thread.
    size_t serving() const;
    // Ends every connection and the threads; idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// `bytes` gzipped at a cheap level.
std::string gzip_bytes(std::string_view bytes);

}  // namespace qx::collector::http
