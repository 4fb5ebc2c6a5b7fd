// How a request to the pages frames itself, read strictly: the checks the
// pages' HTTP server makes on a request's target and header fields before
// anything routes it, the check that a head the library has read in place
// holds nothing its fields leave out (a NUL byte, a folded line), and the
// reader of a chunked body whose coding the HTTP library does not recognise
// as chunked ("chunked" with white space after it), so that the server and
// its library read every header alike.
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

// How many fields the library makes of `target`'s query (one per '&'
// separated part, empty ones included), at most.
size_t query_field_count(std::string_view target);

// The query fields a request may carry in a connection's `connection_memory`.
size_t query_field_room(size_t connection_memory);

// What is wrong with a request's header fields, as the library hands them
// over (in order, a value without the white space before it), for a request
// of `version` ("HTTP/1.1"; empty when not known): a name that is not a
// token (white space before the colon), a control character in a value, a
// missing (HTTP/1.1) or repeated Host, a body framed both ways, a transfer
// coding other than chunked, or a Content-Length that is not one count.
// None when the fields are sound.
std::optional<Refusal> header_fault(const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view version);

// A request's head as the library keeps it once it has read it, in place
// in its buffer: each line end, the space after the method and before the
// version, and the colon after each field name written over with zero
// bytes, and the fields it reads from each line by where they begin in
// `head` and how long they run to the first zero byte.
struct HeadLayout {
    // From the method to the end of the empty line that ends the head.
    std::string_view head;
    // Where the target begins, and its bytes before the first zero as the
    // library first read it (before it decoded it in place).
    size_t target_at = 0;
    size_t target_len = 0;
    size_t version_at = 0;
    struct Field {
        size_t name_at = 0;
        size_t name_len = 0;
        size_t value_at = 0;
        size_t value_len = 0;
    };
    std::vector<Field> fields;
};

// What is wrong with a head the library has read: a byte its fields do not
// account for, which is what a NUL byte inside a line (the library cuts
// the line's name or value there, and reads on past it) or a folded line
// (the library joins it to the previous field's name) leaves. None when
// the head is exactly its request line and fields, with lines ended by
// CRLF or a lone LF.
std::optional<Refusal> head_layout_fault(const HeadLayout& layout);

// The first Content-Length of sound header fields; zero when there is none.
uint64_t declared_length(const std::vector<std::pair<std::string, std::string>>& headers);

// A Transfer-Encoding value of sound header fields that the library does
// not read as chunked although it is: the body is left to a ChunkedReader.
bool chunked_past_the_library(std::string_view transfer_encoding);

// Takes a chunked body as it arrives and gives back the data it carries.
// Chunk extensions and trailer fields are read past; a line (a chunk's size
// line, a trailer field) may end in CRLF or a lone LF, as the library allows.
class ChunkedReader {
public:
    enum class Step {
        more,       // the body goes on
        done,       // the last chunk and the trailer section are in
        malformed,  // not chunked framing
        too_large,  // a chunk size past 64 bits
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
