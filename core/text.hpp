// Small text helpers shared by the settings readers, the pages and the
// commands.
//
// Thread contract: pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::text {

bool valid_utf8(std::string_view s);

// The text as valid UTF-8: each maximal invalid part replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The text as it can be shown on one line of a terminal or a log: each C0
// control character and DEL written as an escape ("\r", "\n", "\t", else
// "\x1b" style with two lower-case hexadecimal digits), each C1 control
// character (U+0080..U+009F), the line and paragraph separators (U+2028,
// U+2029) and the bidirectional controls (U+202A..U+202E, U+2066..U+2069)
// as "\u009b" style, each byte that is not part of
// valid UTF-8 written as a byte ("\xff"); everything else, backslashes and
// other non-ASCII characters included, as it stands. For a value
// from outside echoed in a message, so that a CR from a CRLF file or an
// escape sequence cannot overwrite or restyle what the message says.
std::string shown_visibly(std::string_view s);

// Unicode white space trimmed from both ends (ASCII white space and the
// Unicode space characters).
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// A value as pasted into a prompt, a flag or a form's box: white space and
// surrounding straight or curly quotes removed (quotes inside the text stay).
std::string clean_pasted_value(std::string_view text);

// Equal when compared byte by byte with ASCII letters folded to lower case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The text with ASCII letters folded to lower case; other bytes unchanged.
inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lines end at a line feed; a carriage return right before it is dropped.
// A final line without a line feed counts; no empty line follows a final one.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of a line of a kernel table (/proc/locks, /proc/net/tcp):
// separated by runs of white space, none empty.
std::vector<std::string_view> split_fields(std::string_view line);

// The debug form of a list of names: ["host", "ping"].
template <typename Names>
std::string debug_list(const Names& names) {
    std::string out = "[";
    bool first = true;
    for (std::string_view name : names) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += name;
        out += '"';
    }
    return out + "]";
}

// Decimal digits with at most one leading "+"; no other sign, no white
// space, no overflow. 0 is accepted.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<uint16_t> parse_u16(std::string_view s);

// An optional sign, decimal and exponent forms, and "inf", "infinity" and
// "nan" in any letter case. The whole text must be the number.
std::optional<double> parse_f64(std::string_view s);

// A size as people read it, in units of 1024: below 1024 bytes "{} B",
// else one decimal and "KiB", "MiB", "GiB" or "TiB" ("1.5 KiB" for 1536
// bytes, "5120.0 TiB" for 5 × 1024⁵). The one form of a size wherever the
// program shows one, so the same figure reads the same everywhere.
std::string size_text(uint64_t bytes);

// The text as one word of a POSIX shell's command line, for a command the
// program prints for the operator to paste: unchanged when every byte is a
// letter, a digit or one of "@%+=:,./_-" (and it is not empty), else in single
// quotes, each quote inside written '\''.
std::string shell_quote(std::string_view s);

// The value of a hexadecimal digit (either letter case), or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace qx::text
