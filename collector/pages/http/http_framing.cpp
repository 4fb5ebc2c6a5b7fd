#include "collector/pages/http/http_framing.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace qx::collector::http {
namespace {

// Each query field (and Cookie part) a request carries takes room of its
// own once read: one per 256 bytes of a connection's memory (128 in 32 KiB).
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

std::optional<size_t> head_end(std::string_view buffered, size_t searched_from) {
    for (size_t i = buffered.find('\n', searched_from); i != std::string_view::npos; i = buffered.find('\n', i + 1)) {
        if (i + 1 < buffered.size() && buffered[i + 1] == '\n') return i + 2;
        if (i + 2 < buffered.size() && buffered[i + 1] == '\r' && buffered[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

std::optional<Refusal> read_raw_head(std::string_view head, RawHead& out) {
    out = RawHead{};
    out.crlf.reserve(head.size() + 64);
    bool first = true;
    size_t at = 0;
    while (at < head.size()) {
        size_t eol = head.find('\n', at);
        if (eol == std::string_view::npos) eol = head.size();
        std::string_view line = head.substr(at, eol - at);
        at = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            // A tab only inside a field's value; a CR only before its LF.
            if ((u < 0x20 && !(c == '\t' && !first)) || u == 0x7f)
                return Refusal{400, "a NUL byte or a control character in the request head"};
        }
        if (line.empty()) break;  // the empty line that ends the head
        out.crlf.append(line).append("\r\n");
        if (first) {
            first = false;
            const size_t sp1 = line.find(' ');
            const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
                return Refusal{400, "malformed request line"};
            out.method = line.substr(0, sp1);
            out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            out.version = line.substr(sp2 + 1);
            const std::string_view v = out.version;
            if (!framing_is_token(out.method) || out.target.empty() || v.size() != 8 || !v.starts_with("HTTP/") ||
                v[5] < '0' || v[5] > '9' || v[6] != '.' || v[7] < '0' || v[7] > '9')
                return Refusal{400, "malformed request line"};
            continue;
        }
        if (framing_is_ows(line.front())) return Refusal{400, "a folded header line"};
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Refusal{400, "malformed header field"};
        // The white space around a value is not part of it; inside it, it is.
        const std::string_view value = framing_trim_ows(line.substr(colon + 1));
        out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (first) return Refusal{400, "malformed request line"};
    out.crlf.append("\r\n");
    return std::nullopt;
}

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
    if (codings > 1 || (coding && !text::ascii_iequals(*coding, "chunked")))
        return Refusal{400, "unsupported transfer coding"};
    std::optional<uint64_t> first;
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "Content-Length")) continue;
        // Only digits are a count: white space inside it is refused.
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
        // A line of a NUL byte is no empty line: no control byte anywhere.
        if (trailer_bytes_ > max_line_ || line.find(':') == std::string_view::npos || !framing_is_field_value(line))
            return Step::malformed;
        line_.clear();
        return Step::more;
    }
    // chunk-size [ ";" chunk-ext ]
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && text::hex_digit_value(line[digits]) >= 0) {
        const auto d = static_cast<uint64_t>(text::hex_digit_value(line[digits]));
        if (size > (static_cast<uint64_t>(INT64_MAX) - d) / 16) return Step::too_large;
        size = size * 16 + d;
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
