/*
 * Reads an HTTP/1.x request head strictly and frames the answers. read_request_head runs three
 * checks in order: read_raw_head splits the lines and the request line, framing_bounds_fault
 * applies the HeadBounds limits, and header_fault checks Host and the body's framing. It then
 * fills a RequestHead from the fields, turns an absolute-form target into Host plus a path, and
 * splits the path from the query. answer_head builds the status line and fields from a Response.
 * ChunkedReader is a state machine fed slices of a chunked body; it keeps a partial line, the
 * bytes left in a chunk and a trailer count between calls.
 */
#include "collector/pages/http/http_framing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector::http {
namespace {

// Each query field (and Cookie part) a request carries takes room of its
// own once read: one per 256 bytes of a connection's memory (128 in 32 KiB).
constexpr size_t kFramingQueryFieldBytes = 256;

// Letters, digits and the fifteen listed symbols are tchars; space, controls and bytes above 0x7f
// (negative as char) are not.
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
        // The unsigned cast makes obs-text bytes compare as large rather than negative, so they
        // pass; an empty value passes too.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

bool framing_is_ows(char c) { return c == ' ' || c == '\t'; }

// Only the ends are stripped; spaces and tabs inside stay.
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
        // Overflow is noted, not returned, so the scan goes on and a later non-digit still gives
        // none with overflow set. For example, 18446744073709551616 overflows at its last digit:
        // n=1844674407370955161 is greater than (UINT64_MAX-6)/10=1844674407370955160.
        // 18446744073709551615 does not, since (UINT64_MAX-5)/10 equals n.
        if (n > (UINT64_MAX - d) / 10) overflow = true;
        n = n * 10 + d;
    }
    if (overflow) return std::nullopt;
    return n;
}

// A field value that is a comma-separated list of tokens (empty elements
// allowed), as Connection is.
bool framing_is_token_list(std::string_view value) {
    // Each comma-separated element is trimmed; empty ones, as in "close,,x" or after a trailing
    // comma, are skipped, and any other must be a token.
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view item = framing_trim_ows(value.substr(0, comma));
        if (!item.empty() && !framing_is_token(item)) return false;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return true;
}

// Uses the same split as framing_is_token_list and compares any case, so "Keep-Alive, CLOSE" has
// close.
bool framing_has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (text::ascii_iequals(framing_trim_ows(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// What is wrong with a sound head's size; none when nothing.
std::optional<Refusal> framing_bounds_fault(const RawHead& raw, const HeadBounds& bounds) {
    // The two spaces count, the line end does not: "GET / HTTP/1.1" is 3+1+8+2=14.
    if (raw.method.size() + raw.target.size() + raw.version.size() + 2 > bounds.max_request_line)
        return Refusal{414, "request line too long"};
    // The default 32768 bytes give room for 128 fields, so a 129-field query is 414. Memory under
    // 256 bytes gives no room at all.
    const size_t room = query_field_room(bounds.connection_memory);
    if (query_field_count(raw.target) > room) return Refusal{414, "too many query fields"};
    size_t bytes = 0, cookie_parts = 0;
    for (const auto& [name, value] : raw.fields) {
        // Each field counts its name and value plus four bytes for ": " and CRLF.
        bytes += name.size() + value.size() + 4;
        // Each Cookie field is one part plus one per ';', so "a=1; b=2" is two. The parts of all
        // Cookie fields share the query's room.
        if (text::ascii_iequals(name, "Cookie")) cookie_parts += 1 + std::count(value.begin(), value.end(), ';');
    }
    if (raw.fields.size() > bounds.max_headers || bytes > bounds.max_header_bytes || cookie_parts > room)
        return Refusal{431, "request headers too large"};
    // read_raw_head made the version HTTP/d.d, so index 5 is the major digit. This comes after the
    // size checks, so an oversized HTTP/2.0 head is 414 or 431, not 505.
    if (raw.version[5] != '1') return Refusal{505, "HTTP version not supported"};
    return std::nullopt;
}

// The path is everything before the first '?', percent-decoded. The query stops at any '#', and
// url::decode_pairs splits it into params, where the multimap keeps repeated names.
void framing_parse_target(std::string_view target, Request& req) {
    const size_t q = target.find('?');
    req.path = url::percent_decode(target.substr(0, q));
    if (q == std::string_view::npos) return;
    const std::string_view query = target.substr(q + 1);
    for (auto& [name, value] : url::decode_pairs(query.substr(0, query.find('#')), false))
        req.params.emplace(std::move(name), std::move(value));
}

std::string_view framing_reason(int status) {
    namespace bhttp = boost::beast::http;
    const auto phrase = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    // An empty phrase, or one starting with '<', becomes Unknown, so the status line always
    // carries a phrase.
    if (phrase.empty() || phrase.front() == '<') return "Unknown";
    return std::string_view(phrase.data(), phrase.size());
}

}  // namespace

// Scans in the order sent and compares names in any case, so a repeated field gives its first
// value.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

// Counts one field plus one per '&' after the '?', empty parts included: "/a?x=1&&y" is 3, while
// "/a?" and "/a" are 0.
size_t query_field_count(std::string_view target) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos || q + 1 == target.size()) return 0;
    size_t n = 1;
    for (size_t i = q + 1; i < target.size(); ++i) n += target[i] == '&' ? 1 : 0;
    return n;
}

size_t query_field_room(size_t connection_memory) { return connection_memory / kFramingQueryFieldBytes; }

// Each LF from searched_from is tested for a line end right after it, LF or CR LF. The result is
// just past that second end: "GET / HTTP/1.1\r\n\r\n" has its LF at 15 followed by CR LF at 16 and
// 17, giving 18.
std::optional<size_t> head_end(std::string_view buffered, size_t searched_from) {
    for (size_t i = buffered.find('\n', searched_from); i != std::string_view::npos; i = buffered.find('\n', i + 1)) {
        if (i + 1 < buffered.size() && buffered[i + 1] == '\n') return i + 2;
        if (i + 2 < buffered.size() && buffered[i + 1] == '\r' && buffered[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

std::optional<Refusal> read_raw_head(std::string_view head, RawHead& out) {
    // out's method, target and version are views into head, which must outlive it.
    out = RawHead{};
    out.crlf.reserve(head.size() + 64);
    bool first = true;
    size_t at = 0;
    while (at < head.size()) {
        size_t eol = head.find('\n', at);
        // A last line with no LF runs to the end of head.
        if (eol == std::string_view::npos) eol = head.size();
        std::string_view line = head.substr(at, eol - at);
        at = eol + 1;
        // Only one CR just before the LF is a line end. Any other CR stays in the line and is
        // refused below as a control byte.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            // A tab only inside a field's value; a CR only before its LF.
            if ((u < 0x20 && !(c == '\t' && !first)) || u == 0x7f)
                return Refusal{400, "a NUL byte or a control character in the request head"};
        }
        if (line.empty()) break;  // the empty line that ends the head
        // crlf gets each kept line ended by CRLF, whether it came with CRLF or a lone LF.
        out.crlf.append(line).append("\r\n");
        if (first) {
            first = false;
            const size_t sp1 = line.find(' ');
            const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            // There must be exactly two spaces: "GET /a b HTTP/1.1" has three and is refused, as
            // is a line with one.
            if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
                return Refusal{400, "malformed request line"};
            out.method = line.substr(0, sp1);
            out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            out.version = line.substr(sp2 + 1);
            const std::string_view v = out.version;
            // The version is exactly HTTP/, a digit, '.', a digit, in that case; "HTTP/1.10" and
            // "http/1.1" are refused.
            if (!framing_is_token(out.method) || out.target.empty() || v.size() != 8 || !v.starts_with("HTTP/") ||
                v[5] < '0' || v[5] > '9' || v[6] != '.' || v[7] < '0' || v[7] > '9')
                return Refusal{400, "malformed request line"};
            continue;
        }
        // The empty line broke out above, so front() is a real byte; a leading space or tab marks
        // an obsolete continuation line.
        if (framing_is_ows(line.front())) return Refusal{400, "a folded header line"};
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Refusal{400, "malformed header field"};
        // The white space around a value is not part of it; inside it, it is.
        const std::string_view value = framing_trim_ows(line.substr(colon + 1));
        // The name is kept as sent and only checked as a token in header_fault. Any later colon
        // stays in the value.
        out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // A head with no line, or whose first line is empty, never reached a request line.
    if (first) return Refusal{400, "malformed request line"};
    // The closing empty line ends crlf too.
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
            // Only the last Transfer-Encoding value is kept; more than one is refused below
            // anyway.
            coding = &value;
        }
        if (text::ascii_iequals(name, "Content-Length")) ++lengths;
    }
    if (hosts > 1) return Refusal{400, "more than one Host header"};
    // Host is required only when the version is exactly HTTP/1.1.
    if (hosts == 0 && version == "HTTP/1.1") return Refusal{400, "HTTP/1.1 request without Host"};
    // This is checked before the coding, so chunked with Content-Length is refused for the two
    // framings.
    if (codings > 0 && lengths > 0) return Refusal{400, "body framed by both Transfer-Encoding and Content-Length"};
    // Only one field whose value is chunked, in any case, passes; "gzip, chunked" and two fields
    // are refused.
    if (codings > 1 || (coding && !text::ascii_iequals(*coding, "chunked")))
        return Refusal{400, "unsupported transfer coding"};
    std::optional<uint64_t> first;
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequals(name, "Content-Length")) continue;
        // Only digits are a count: white space inside it is refused.
        bool overflow = false;
        const auto n = framing_decimal(value, overflow);
        // The first oversized count answers 413 before any mismatch is looked at.
        if (overflow) return Refusal{413, "Content-Length too large"};
        if (!n) return Refusal{400, "malformed Content-Length"};
        // The same count repeated frames the body one way; two differ.
        if (first && *first != *n) return Refusal{400, "conflicting Content-Length values"};
        first = n;
    }
    return std::nullopt;
}

std::variant<RequestHead, Refusal> read_request_head(std::string_view head, const HeadBounds& bounds) {
    RawHead raw;
    // The order decides the status when several faults exist: shape (400), then sizes (414, 431,
    // 505), then fields (400, 413).
    if (auto fault = read_raw_head(head, raw)) return *fault;
    if (auto fault = framing_bounds_fault(raw, bounds)) return *fault;
    if (auto fault = header_fault(raw.fields, raw.version)) return *fault;
    RequestHead out;
    Request& req = out.request;
    bool close_asked = false;
    for (const auto& [name, value] : raw.fields) {
        // Proxy-Connection is read as Connection is; a close in either ends the connection.
        if (text::ascii_iequals(name, "Connection") || text::ascii_iequals(name, "Proxy-Connection")) {
            if (!framing_is_token_list(value)) return Refusal{400, "malformed request head"};
            close_asked = close_asked || framing_has_token(value, "close");
        } else if (text::ascii_iequals(name, "Transfer-Encoding")) {
            req.chunked = true;  // header_fault lets chunked through alone
        } else if (text::ascii_iequals(name, "Content-Length")) {
            bool overflow = false;
            req.content_length = framing_decimal(value, overflow).value_or(0);  // one count, by header_fault
        }
    }
    // The method is copied because raw's views point into head, which the request outlives.
    req.method = std::string(raw.method);
    req.headers = std::move(raw.fields);
    std::string target(raw.target);
    // The absolute form: the target's authority is the request's Host.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size() || !text::ascii_iequals(target.substr(0, scheme.size()), scheme)) continue;
        const std::string rest = target.substr(scheme.size());
        // The authority ends at the first '/' or '?'; with neither, both finds are npos and so is
        // their minimum.
        const size_t path = std::min(rest.find('/'), rest.find('?'));
        if (path == 0) return Refusal{400, "malformed request target"};
        // Any Host sent is dropped, so the authority is the only Host.
        std::erase_if(req.headers, [](const auto& h) { return text::ascii_iequals(h.first, "Host"); });
        req.headers.emplace_back("Host", rest.substr(0, path));
        target = path == std::string::npos ? "/" : rest[path] == '?' ? "/" + rest.substr(path) : rest.substr(path);
        break;
    }
    // The target is never empty here. It must now be origin form or exactly "*", so an authority
    // form like "h:80" is refused.
    if (target.front() != '/' && target != "*") return Refusal{400, "malformed request target"};
    framing_parse_target(target, req);
    out.gzip_ok = accepts_gzip(req.header("Accept-Encoding").value_or(""));
    // Only exactly HTTP/1.1 keeps the connection open; HTTP/1.0 and any other 1.x close after the
    // answer.
    out.close = raw.version != "HTTP/1.1" || close_asked;
    // An HTTP/1.0 client is never sent an interim answer.
    out.wants_continue =
        raw.version[7] >= '1' && text::ascii_iequals(req.header("Expect").value_or(""), "100-continue");
    return out;
}

// Each comma-separated coding takes q=1 unless a q parameter says otherwise. The last q of gzip or
// x-gzip, and of "*", is kept, and an explicit gzip decides over "*". "gzip;q=0, *" is false, "br,
// *;q=0.5" is true, and an empty value is false.
bool accepts_gzip(std::string_view value) {
    double gzip_q = -1, any_q = -1;
    size_t start = 0;
    // Using <= lets an empty value, or one ending in a comma, still run once more with an empty
    // item.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(start, comma - start);
        start = comma + 1;
        double q = 1;
        const size_t semi = item.find(';');
        std::string_view coding = text::trim(item.substr(0, semi));
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            while (!params.empty()) {
                const size_t next = params.find(';');
                const std::string_view p = text::trim(params.substr(0, next));
                if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                    const std::string v(text::trim(p.substr(2)));
                    char* end = nullptr;
                    q = std::strtod(v.c_str(), &end);
                    // strtod must take the whole trimmed value, so "q=0.5x" or "q=" count as 0.
                    if (end == v.c_str() || *end != '\0') q = 0;
                }
                if (next == std::string_view::npos) break;
                params = params.substr(next + 1);
            }
        }
        if (text::ascii_iequals(coding, "gzip") || text::ascii_iequals(coding, "x-gzip")) gzip_q = q;
        else if (coding == "*") any_q = q;
    }
    if (gzip_q >= 0) return gzip_q > 0;
    return any_q > 0;
}

// 1xx, 204 and 304 carry no body, so answer_head gives them no Content-Length.
bool bodiless_status(int status) { return status == 204 || status == 304 || status < 200; }

uint64_t body_length(const Response& res) {
    // A source wins over static bytes, which win over body; an empty static_body counts as none.
    if (res.source) return res.source->length;
    if (!res.static_body.empty()) return res.static_body.size();
    return res.body.size();
}

std::string answer_head(const Response& res, const AnswerFraming& how) {
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\n", res.status, framing_reason(res.status), how.date);
    if (!res.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", res.content_type);
    // The response's own headers go out in order, as given, after Content-Type.
    for (const auto& [k, v] : res.headers) out += fmt::format("{}: {}\r\n", k, v);
    // Every text/html answer gets Vary, gzipped or not.
    if (res.content_type.starts_with("text/html")) out += "Vary: Accept-Encoding\r\n";
    if (how.gzipped) out += "Content-Encoding: gzip\r\n";
    if (how.close || res.close) out += "Connection: close\r\n";
    // The full body's length is given even to a HEAD request, since body_length ignores the
    // method.
    if (!bodiless_status(res.status)) out += fmt::format("Content-Length: {}\r\n", body_length(res));
    out += "\r\n";
    return out;
}

// Data is taken in runs and lines byte by byte, with the state kept between calls, so a chunk or a
// line may be split anywhere across calls. It returns at the first step other than more, leaving
// any bytes past the end unconsumed.
ChunkedReader::Step ChunkedReader::read(std::string_view in, std::string& data) {
    size_t i = 0;
    while (i < in.size()) {
        switch (where_) {
            case Where::data: {
                // The minimum is taken in 64 bits, so a chunk larger than size_t holds is cut to
                // what in holds before the cast.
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
                // One CR may come before the LF. A second CR, as in data followed by "\r\r\n", or
                // any other byte is malformed.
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
                    // A line already max_line_ long takes no more bytes, its CR included.
                    if (line_.size() >= max_line_) return Step::malformed;
                    line_ += c;
                    break;
                }
                if (const Step s = end_of_line(); s != Step::more) return s;
                break;
            }
            // Called again after the end, it reads nothing.
            case Where::done:
                return Step::done;
        }
    }
    // When the input runs out, the step is done only if its last byte finished the trailer.
    return where_ == Where::done ? Step::done : Step::more;
}

ChunkedReader::Step ChunkedReader::end_of_line() {
    std::string_view line = line_;
    // The CR is dropped only here, so it counted toward max_line_ in read.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (where_ == Where::trailer) {
        if (line.empty()) {
            where_ = Where::done;
            return Step::done;
        }
        // Counts the line with its CR and LF; all trailer lines together share the one max_line_
        // bound.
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
    // The hex digits stop at the first byte hex_digit_value gives a negative value for.
    while (digits < line.size() && text::hex_digit_value(line[digits]) >= 0) {
        const auto d = static_cast<uint64_t>(text::hex_digit_value(line[digits]));
        // The size is held under INT64_MAX, not UINT64_MAX: "8000000000000000" is too_large, while
        // "7fffffffffffffff" passes.
        if (size > (static_cast<uint64_t>(INT64_MAX) - d) / 16) return Step::too_large;
        size = size * 16 + d;
        ++digits;
    }
    // Only the line's end or ';' may follow the digits, and the extension is never read: "5;n=v"
    // passes, but "5 ;x", "5x" and a leading space are malformed.
    if (digits == 0 || (digits < line.size() && line[digits] != ';')) return Step::malformed;
    line_.clear();
    // A size of zero is the last chunk; trailer lines, if any, follow until an empty line.
    if (size == 0) {
        where_ = Where::trailer;
    } else {
        left_ = size;
        where_ = Where::data;
    }
    return Step::more;
}

}  // namespace qx::collector::http
