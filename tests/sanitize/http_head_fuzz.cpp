// Feeds arbitrary bytes to the pages' strict reading of a request: the
// search for a head's end, the raw head's check and the framing checks on
// its fields, the reading of the head into a request and the head of an
// answer to it, and the bytes after the head to the chunked body reader,
// whole and a byte at a time. Nothing read is longer than what came, a sound
// head's fields hold no control byte but a tab, a request read is one the
// raw check passed with a path that is "*" or begins with '/', an answer's
// head ends with its one empty line, and the two chunked readings agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "collector/pages/http/http_framing.hpp"

using namespace qx::collector::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto end = head_end(bytes);
    if (end && *end > size) std::abort();
    const std::string_view head = bytes.substr(0, end.value_or(size));
    RawHead raw;
    const bool raw_sound = !read_raw_head(head, raw);
    if (raw_sound) {
        if (raw.crlf.size() > 2 * head.size() + 2) std::abort();
        for (const auto& [name, value] : raw.fields)
            for (const char c : name + value)
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
        (void)header_fault(raw.fields, raw.version);
    }
    const auto read = read_request_head(head, HeadBounds{.connection_memory = 4096});
    if (const auto* h = std::get_if<RequestHead>(&read)) {
        if (!raw_sound) std::abort();
        const Request& req = h->request;
        if (req.path != "*" && !req.path.starts_with('/')) std::abort();
        if (req.chunked && req.content_length != 0) std::abort();
        Response res;
        res.status = 200 + static_cast<int>(req.content_length % 400);
        res.body = req.path;
        for (const auto& [name, value] : req.params) res.set_header("X-" + std::to_string(name.size()), "v");
        const std::string answer = answer_head(res, {.gzipped = h->gzip_ok, .close = h->close, .date = "d"});
        if (!answer.ends_with("\r\n\r\n") || answer.find("\r\n\r\n") != answer.size() - 4) std::abort();
    }
    const std::string_view body = bytes.substr(head.size());
    ChunkedReader whole(128), bytewise(128);
    std::string a, b;
    const auto step = whole.read(body, a);
    auto step_b = ChunkedReader::Step::more;
    for (size_t i = 0; i < body.size() && step_b == ChunkedReader::Step::more; ++i)
        step_b = bytewise.read(body.substr(i, 1), b);
    if (a.size() > body.size() || step != step_b || a != b) std::abort();
    return 0;
}
