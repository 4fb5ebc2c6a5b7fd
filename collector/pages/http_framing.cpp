#include "collector/pages/http_framing.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace qx::collector::http {
namespace {

// The library keeps a record per query field in the connection's memory,
// beside the request as it is read, and when they do not fit it answers
// nothing at all: in 32 KiB that happens from some 400 fields on (fewer
// with a longer request line). A field per 256 bytes (128 in 32 KiB) keeps
// well clear of it.
constexpr size_t kFramingQueryFieldBytes = 256;

bool framing_is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool framing_is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!framing_is_tchar(c)) return false;
    return true;
}

// Visible characters, obs-text, space and tab.
bool framing_is_field_value(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

bool framing_is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view framing_trim_ows(std::string_view s) {
    while (!s.empty() && framing_is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && framing_is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal count, or none with `overflow` set when it is digits past 64 bits.
std::optional<uint64_t> framing_decimal(std::string_view s, bool& overflow) {
    overflow = false;
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) overflow = true;
        n = n * 10 + d;
    }
    if (overflow) return std::nullopt;
    return n;
}

}  // namespace

size_t query_field_count(std::string_view target) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos || q + 1 == target.size()) return 0;
    size_t n = 1;
    for (size_t i = q + 1; i < target.size(); ++i) n += target[i] == '&' ? 1 : 0;
    return n;
}

size_t query_field_room(size_t connection_memory) { return connection_memory / kFramingQueryFieldBytes; }

std::optional<Refusal> header_fault(const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view version) {
    size_t hosts = 0, codings = 0, lengths = 0;
    const std::string* coding = nullptr;
    for (const auto& [name, value] : headers) {
        if (!framing_is_token(name) || !framing_is_field_value(value))
            return Refusal{400, "malformed header field"};
        if (text::ascii_iequals(name, "Host")) ++hosts;
        if (text::ascii_iequals(name, "Transfer-Encoding")) {
            ++codings;
            coding = &value;
        }
        if (text::ascii_iequals(name, "Content-Length")) ++lengths;
    }
    if (hosts > 1) return Refusal{400, "more than one Host header"};
    if (hosts == 0 && version == "HTTP/1.1") return Refusal{400, "HTTP/1.1 request without Host"};
    if (codings > 0 && lengths > 0) return Refusal{400, "body framed by both Transfer-Encoding and Content-Length"};
    if (codings > 1 || (coding && !text::ascii_iequals(framing_trim_ows(*coding), "chunked")))
        return Refusal{400, "unsupported transfer coding"};
    std::optional<uint64_t> first;
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "Content-Length")) continue;
        // The library reads a length only when the whole value is digits
        // (white space after them included), so nothing else is one here.
        bool overflow = false;
        const auto n = framing_decimal(value, overflow);
        if (overflow) return Refusal{413, "Content-Length too large"};
        if (!n) return Refusal{400, "malformed Content-Length"};
        // The same count repeated frames the body one way; two differ.
        if (first && *first != *n) return Refusal{400, "conflicting Content-Length values"};
        first = n;
    }
    return std::nullopt;
}

std::optional<Refusal> head_layout_fault(const HeadLayout& layout) {
    const std::string_view head = layout.head;
    const Refusal fault{400, "a NUL byte or a folded line in the request head"};
    auto zeros = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (head[i] != '\0') return false;
        return true;
    };
    // The method, one zero, any spaces, the target to its first zero, which
    // is the one before the version.
    const size_t method_len = head.find('\0');
    if (method_len == std::string_view::npos || layout.target_at <= method_len ||
        layout.target_at + layout.target_len + 1 != layout.version_at || layout.version_at >= head.size() ||
        head[layout.version_at - 1] != '\0')
        return fault;
    for (size_t i = method_len + 1; i < layout.target_at; ++i)
        if (head[i] != ' ') return fault;
    size_t at = head.find('\0', layout.version_at);
    if (at == std::string_view::npos) return fault;
    // Each field on a line of its own: the line end before it (one zero or
    // two), its name, a zero, white space, its value and a zero.
    for (const auto& f : layout.fields) {
        if (f.name_at < at + 1 || f.name_at > at + 2 || !zeros(at, f.name_at)) return fault;
        const size_t colon = f.name_at + f.name_len;
        if (colon >= head.size() || head[colon] != '\0' || f.value_at <= colon) return fault;
        for (size_t i = colon + 1; i < f.value_at; ++i)
            if (!framing_is_ows(head[i])) return fault;
        at = f.value_at + f.value_len;
        if (at >= head.size() || head[at] != '\0') return fault;
    }
    // The last line's end and the empty line: two to four zeros.
    if (head.size() - at < 2 || head.size() - at > 4 || !zeros(at, head.size())) return fault;
    return std::nullopt;
}

uint64_t declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "Content-Length")) continue;
        bool overflow = false;
        return framing_decimal(value, overflow).value_or(0);
    }
    return 0;
}

bool chunked_past_the_library(std::string_view transfer_encoding) {
    // The library compares the whole value, white space after it included.
    return !text::ascii_iequals(transfer_encoding, "chunked") &&
           text::ascii_iequals(framing_trim_ows(transfer_encoding), "chunked");
}

ChunkedReader::Step ChunkedReader::read(std::string_view in, std::string& data) {
    size_t i = 0;
    while (i < in.size()) {
        switch (where_) {
            case Where::data: {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
                data.append(in.substr(i, n));
                i += n;
                left_ -= n;
                if (left_ == 0) where_ = Where::data_end;
                break;
            }
            case Where::data_end: {
                // CRLF or a lone LF after a chunk's data.
                const char c = in[i++];
                if (c == '\r' && !saw_cr_) {
                    saw_cr_ = true;
                } else if (c == '\n') {
                    saw_cr_ = false;
                    where_ = Where::size_line;
                } else {
                    return Step::malformed;
                }
                break;
            }
            case Where::size_line:
            case Where::trailer: {
                const char c = in[i++];
                if (c != '\n') {
                    if (line_.size() >= max_line_) return Step::malformed;
                    line_ += c;
                    break;
                }
                if (const Step s = end_of_line(); s != Step::more) return s;
                break;
            }
            case Where::done:
                return Step::done;
        }
    }
    return where_ == Where::done ? Step::done : Step::more;
}

ChunkedReader::Step ChunkedReader::end_of_line() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (where_ == Where::trailer) {
        if (line.empty()) {
            where_ = Where::done;
            return Step::done;
        }
        trailer_bytes_ += line_.size() + 1;
        if (trailer_bytes_ > max_line_ || line.find(':') == std::string_view::npos) return Step::malformed;
        line_.clear();
        return Step::more;
    }
    // chunk-size [ ";" chunk-ext ]
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && text::hex_digit_value(line[digits]) >= 0) {
        if (size > (UINT64_MAX >> 4)) return Step::too_large;
        size = size * 16 + static_cast<uint64_t>(text::hex_digit_value(line[digits]));
        ++digits;
    }
    if (digits == 0 || (digits < line.size() && line[digits] != ';')) return Step::malformed;
    line_.clear();
    if (size == 0) {
        where_ = Where::trailer;
    } else {
        left_ = size;
        where_ = Where::data;
    }
    return Step::more;
}

}  // namespace qx::collector::http
