// Small text helpers shared by the settings readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::text {

bool valid_utf8(std::string_view s);

// The text as valid UTF-8: each maximal invalid part replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Unicode white space trimmed from both ends (ASCII white space and the
// Unicode space characters).
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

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

// Decimal digits with at most one leading "+"; no other sign, no white
// space, no overflow. 0 is accepted.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<uint16_t> parse_u16(std::string_view s);

// An optional sign, decimal and exponent forms, and "inf", "infinity" and
// "nan" in any letter case. The whole text must be the number.
std::optional<double> parse_f64(std::string_view s);

// The value of a hexadecimal digit (either letter case), or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace qx::text
