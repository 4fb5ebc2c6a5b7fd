#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace qx::text {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        int n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

namespace {

// The UTF-8 sequence that starts at s[i] (a byte of 0x80 or more): its
// length when it is whole and valid, or the length of its longest invalid
// start, which a reader replaces or escapes as one part.
struct Utf8Step {
    size_t length = 1;
    bool valid = false;
};

Utf8Step utf8_step_at(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    size_t j = 1;
    while (j <= need && i + j < s.size()) {
        auto b = static_cast<unsigned char>(s[i + j]);
        if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++j;
    }
    return {j, need != 0 && j == need + 1};
}

// The code point of the three-byte character at `i` when it is a line or
// paragraph separator (U+2028, U+2029) or a bidirectional control
// (U+202A..U+202E, U+2066..U+2069); none otherwise.
std::optional<unsigned> line_or_direction_control(std::string_view s, size_t i) {
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    const unsigned cp = 0x2000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if ((cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return cp;
    return std::nullopt;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step_at(s, i);
        if (step.valid) out.append(s.substr(i, step.length));
        else out += kReplacement;  // one replacement per maximal invalid part
        i += step.length;
    }
    return out;
}

std::string shown_visibly(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (const Utf8Step step = utf8_step_at(s, i); step.valid) {
                // U+0080..U+009F: many terminals take U+009B alone for the
                // start of a control sequence, as they do ESC [.
                if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
                // U+2028/U+2029 end a line to some readers; U+202A..U+202E
                // and U+2066..U+2069 reorder what follows them on screen.
                else if (const auto format = line_or_direction_control(s, i))
                    out += fmt::format("\\u{:04x}", *format);
                else
                    out.append(s.substr(i, step.length));
                i += step.length;
                continue;
            }
        }
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", c);
        }
        ++i;
    }
    return out;
}

namespace {

// Length of the white-space character at the start of s, or 0.
size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Past the end reads as 0, which no space's continuation byte is, so a
    // cut-off or malformed sequence is never taken for a space.
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                     // NEL, NBSP
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                        // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                                                   // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                        // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                        // U+3000
    return 0;
}

size_t space_before(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (space_at(tail) == len) return len;
    }
    return 0;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(ch - '0');
        if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return static_cast<T>(v);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string shell_quote(std::string_view s) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!(line = trim(line)).empty()) {
        const size_t blank = line.find_first_of(" \t");
        fields.push_back(line.substr(0, blank));
        line = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
    }
    return fields;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (size_t n = space_at(s)) s.remove_prefix(n);
    while (size_t n = space_before(s)) s.remove_suffix(n);
    return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) { return parse_unsigned<uint64_t>(s); }
std::optional<uint32_t> parse_u32(std::string_view s) { return parse_unsigned<uint32_t>(s); }
std::optional<uint16_t> parse_u16(std::string_view s) { return parse_unsigned<uint16_t>(s); }

namespace {

// Quote marks that a paste from a document or a chat may bring along:
// apostrophe, quotation mark, and the curly single and double quotes.
constexpr std::array<std::string_view, 6> kPastedQuotes = {"'", "\"", "\u2018", "\u2019", "\u201C", "\u201D"};

}  // namespace

std::string clean_pasted_value(std::string_view text) {
    std::string_view s = trim(text);
    for (bool more = true; more;) {
        more = false;
        for (auto q : kPastedQuotes) {
            if (s.starts_with(q)) {
                s.remove_prefix(q.size());
                more = true;
            }
            if (s.ends_with(q)) {
                s.remove_suffix(q.size());
                more = true;
            }
        }
    }
    return std::string(trim(s));
}

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double x = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
        x /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

std::optional<double> parse_f64(std::string_view s) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Digits, an optional fraction and an optional exponent; at least one digit.
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++digits; }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++digits; }
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++exp_digits; }
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    std::string buf(s);
    errno = 0;
    double v = std::strtod(buf.c_str(), nullptr);
    return v;  // overflow gives ±inf, as a float parser does
}

}  // namespace qx::text
