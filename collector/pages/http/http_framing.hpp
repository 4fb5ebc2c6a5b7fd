// How a request to the pages frames itself, read strictly: the check of a
// request's head as raw bytes (its lines, the request line's shape, no
// control byte, no folded line), the checks on its target and header fields
// before anything routes it, and the reader of a chunked body.
//
// Thread contract: free functions of their arguments, safe from any thread; a
// ChunkedReader belongs to its request and takes one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::collector::http {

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
