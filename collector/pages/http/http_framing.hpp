// How a request to the pages frames itself, read strictly, and how an
// answer frames itself: the request and the answer as routes see them; the
// check of a request's head as raw bytes (its lines, the request line's
// shape, no control byte, no folded line), the checks on its target and
// header fields before anything routes it, and its reading, once, into a
// Request or a refusal; the reader of a chunked body; the head of an
// answer made from a Response.
//
// Why Beast's request_parser (Boost 1.81, beside the Asio the server runs
// on) does not read the requests: it makes some of the refusals here
// (control bytes, a request line's shape, two differing lengths) but takes
// a Content-Length list ("3, 3"), a transfer coding before chunked, a
// missing or repeated Host, any target, a folded line (joined to the field
// before it) and a chunk extension of any length; it says 400 where a
// count past 64 bits is 413 and HTTP/2.0 is 505; and it reads only CRLF
// line ends, where a lone LF ends a line here, in a head and in a chunked
// body. So every check here would still run before it, and each head be
// read twice.
//
// Thread contract: free functions of their arguments, safe from any thread; a
// ChunkedReader belongs to its request and takes one call at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qx::collector::http {

struct Request {
    std::string method;
    // The path, percent-decoded, without the query.
    std::string path;
    // The query's fields, percent-decoded, in order.
    std::multimap<std::string, std::string> params;
    // As sent, each value without the white space around it; a target in
    // the absolute form ("http://host/path") gives its host as Host.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as announced: its Content-Length (0 when none), or chunked.
    uint64_t content_length = 0;
    bool chunked = false;
    // The peer's address as text ("192.168.1.7", "::ffff:8.8.8.8", "fe80::1%2").
    std::string remote_addr;
    uint16_t local_port = 0;
    // Set by the server's I/O thread once the peer has ended its side of
    // the connection (closed it, or reset it) or the connection has closed:
    // for a handler or a body sink that runs long, to give up on an answer
    // no one waits for. Read from any thread, and may be kept past the
    // request. Null for a request that came over no connection.
    std::shared_ptr<const std::atomic<bool>> peer_gone;

    // The first value of header `name`, any case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The request announces a body (a non-zero length or a transfer coding).
    bool carries_body() const { return chunked || content_length > 0; }
    // peer_gone, when there is one.
    bool peer_left() const { return peer_gone && peer_gone->load(std::memory_order_relaxed); }
};

// A body produced piece by piece. `read` writes up to `max` bytes of the
// body from `offset` into `out` and returns how many (at least one), or
// none to end the connection; it is never asked for bytes past `length`.
// It runs on the server's I/O thread, where every connection's bytes move:
// it must be quick and must not throw.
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

// A request refused before routing: its status and the reason logged.
struct Refusal {
    int status = 400;
    std::string_view reason;
};

// Where a request's head ends in `buffered` (just past its empty line, with
// lines ended by CRLF or a lone LF); none while it has not ended.
// `searched_from` is where the last search ended, so that each byte is
// looked at about once as a head arrives piece by piece.
std::optional<size_t> head_end(std::string_view buffered, size_t searched_from = 0);

// A head read as its raw bytes: the request line's three parts and the
// field lines (a name and its value without the spaces and tabs around it,
// which are not part of it; those inside it are kept, so that the framing
// checks see them), and the head again with every line ended by CRLF.
struct RawHead {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string crlf;
};

// What is wrong with a head as bytes (from its request line through its
// empty line): a NUL or another control byte anywhere (a tab is allowed
// inside a field's value), a bare CR, a folded field line, a field line
// without a colon, or a request line other than method SP target SP
// HTTP/d.d. None when the head is sound, with `out` filled.
std::optional<Refusal> read_raw_head(std::string_view head, RawHead& out);

// How many fields a target's query holds (one per '&' separated part, empty
// ones included).
size_t query_field_count(std::string_view target);

// The query fields (or Cookie parts) a request may carry in a connection's
// `connection_memory`: one per 256 bytes of it.
size_t query_field_room(size_t connection_memory);

// What is wrong with a request's header fields (in order, values as
// read_raw_head gives them) for a request of `version` ("HTTP/1.1"): a name
// that is not a token, a control character in a value, a missing (HTTP/1.1)
// or repeated Host, a body framed both ways, a transfer coding other than
// chunked, or a Content-Length that is not one count (413 past 64 bits).
// None when the fields are sound.
std::optional<Refusal> header_fault(const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view version);

// The bounds a request's head is read within.
struct HeadBounds {
    // Method, target and version together.
    size_t max_request_line = 8192;
    size_t max_headers = 64;
    // Names and values of every header, with their separators.
    size_t max_header_bytes = 16384;
    // A query (and the Cookie header) may have a part per 256 bytes of it.
    size_t connection_memory = 32768;
};

// A request's head, read: the request (without what only its connection
// knows: the peer, the local port, peer_gone), and how its connection goes
// on.
struct RequestHead {
    Request request;
    // The answer may be gzipped (Accept-Encoding).
    bool gzip_ok = false;
    // The connection ends after its answer: an HTTP/1.0 client, or one that
    // asks to.
    bool close = false;
    // The client waits for 100 Continue before its body (HTTP/1.1 only).
    bool wants_continue = false;
};

// Reads a head (its request line through its empty line) strictly, once:
// the raw bytes' check, the bounds (414: the request line, or a query past
// query_field_room; 431: the fields' count or size, or Cookie parts past
// the same room; 505: a version other than 1.x), the fields' framing
// (header_fault, and a Connection field that is not a list of tokens), and
// the target (origin form, "*", or the absolute form whose authority
// becomes Host); the request, or the refusal.
std::variant<RequestHead, Refusal> read_request_head(std::string_view head, const HeadBounds& bounds);

// Whether an Accept-Encoding value allows gzip.
bool accepts_gzip(std::string_view accept_encoding);

// An answer with this status carries no body, nor a Content-Length.
bool bodiless_status(int status);

// The bytes of `res`'s body: its source's length, its static bytes, or its own.
uint64_t body_length(const Response& res);

// How an answer is sent beside what `res` says.
struct AnswerFraming {
    // The body (`body_length` bytes) is gzipped HTML.
    bool gzipped = false;
    // The connection ends after it (also when `res.close`).
    bool close = false;
    // The Date field's value.
    std::string_view date;
};

// The head of the answer `res`: status line, Date, Content-Type, the
// answer's own headers in order, Vary for HTML, Content-Encoding when
// gzipped, Connection: close, and Content-Length unless the status is
// bodiless; its empty line ends it.
std::string answer_head(const Response& res, const AnswerFraming& how);

// Takes a chunked body as it arrives and gives back the data it carries.
// Chunk extensions and trailer fields are read past; a line (a chunk's size
// line, a trailer field) may end in CRLF or a lone LF.
class ChunkedReader {
public:
    enum class Step {
        more,       // the body goes on
        done,       // the last chunk and the trailer section are in
        malformed,  // not chunked framing
        too_large,  // a chunk size past what a signed 64-bit count holds
    };

    // `max_line`: the longest size line, and the most trailer bytes.
    explicit ChunkedReader(size_t max_line) : max_line_(max_line) {}

    // Reads `in`, appending the data it carries to `data`. Bytes after the
    // end of the body are not read.
    Step read(std::string_view in, std::string& data);

private:
    enum class Where { size_line, data, data_end, trailer, done };
    Step end_of_line();

    size_t max_line_;
    Where where_ = Where::size_line;
    std::string line_;
    uint64_t left_ = 0;
    size_t trailer_bytes_ = 0;
    bool saw_cr_ = false;
};

}  // namespace qx::collector::http
