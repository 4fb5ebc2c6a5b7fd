/*
 * Decodes NMEA 0183 lines. parse_nmea_sentence trims the line and checks its form, verifies the
 * XOR checksum and splits the body on commas. It then dispatches on the three letters after the
 * two-letter talker to parse_rmc or parse_gga. Both decoders share position(), which converts the
 * four latitude and longitude fields through parse_nmea_coordinate and drops the pair unless both
 * are finite and in range.
 */
#include "collector/location/nmea.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "core/text.hpp"

namespace qx::collector {

namespace {

// The checksum text: an optional "+", then one or more hex digits, at most 255.
std::optional<uint8_t> parse_checksum(std::string_view s) {
    s = text::trim(s);
    // "+1F" and " 1F " both read as 0x1F. "100" is refused as soon as its value passes 255.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        const int d = text::hex_digit_value(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
        if (value > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

std::optional<std::string> time_text(std::string_view field) {
    // "123519" becomes "12:35:19". The digits are not checked, and characters past the sixth are
    // dropped.
    if (field.size() < 6) return std::nullopt;
    std::string t;
    t.reserve(8);
    t.append(field.substr(0, 2)).append(":").append(field.substr(2, 2)).append(":").append(field.substr(4, 2));
    return t;
}

bool within(double v, double limit) { return std::isfinite(v) && v >= -limit && v <= limit; }

// Both coordinates, or nothing when either is missing, malformed or out of range.
std::optional<std::pair<double, double>> position(std::span<const std::string_view> f, size_t at) {
    // Reads field `at` with its hemisphere at at+1 for the latitude, and at+2 with at+3 for the
    // longitude; the callers' size checks cover these indexes.
    auto lat = parse_nmea_coordinate(f[at], f[at + 1]);
    auto lon = parse_nmea_coordinate(f[at + 2], f[at + 3]);
    if (!lat || !lon || !within(*lat, 90) || !within(*lon, 180)) return std::nullopt;
    return std::pair{*lat, *lon};
}

// Most sentences have fewer fields than this; a longer one spills to the heap.
constexpr size_t kInlineFields = 24;

}  // namespace

std::optional<double> parse_nmea_coordinate(std::string_view value, std::string_view hemisphere) {
    if (value.empty() || hemisphere.empty()) return std::nullopt;
    const size_t dot = value.find('.');
    // The minutes take the two digits before the dot, so at least three characters must precede
    // it. "4807.038" splits into 48 and 07.038, giving 48 + 7.038/60 ≈ 48.1173; "01131.000" gives
    // 11 + 31/60 ≈ 11.5167.
    if (dot == std::string_view::npos || dot < 3) return std::nullopt;
    auto degrees = text::parse_f64(value.substr(0, dot - 2));
    auto minutes = text::parse_f64(value.substr(dot - 2));
    if (!degrees || !minutes) return std::nullopt;
    double r = *degrees + *minutes / 60.0;
    if (!std::isfinite(r)) return std::nullopt;
    // Any hemisphere other than S or W, including an unknown letter, leaves the value positive.
    if (hemisphere == "S" || hemisphere == "W") r = -r;
    return r;
}

std::optional<NmeaSentence> parse_rmc(std::span<const std::string_view> f, std::string_view raw) {
    // Ten fields cover every index read below.
    if (f.size() < 10) return std::nullopt;
    NmeaSentence s;
    // Only status A needs a position. Any other status still returns the sentence with time and
    // raw but no coordinates.
    if (f[2] == "A") {
        auto pos = position(f, 3);
        if (!pos) return std::nullopt;
        s.lat = pos->first;
        s.lon = pos->second;
        s.speed = text::parse_f64(f[7]);
        s.course = text::parse_f64(f[8]);
    }
    s.time = time_text(f[1]);
    s.raw = std::string(raw);
    return s;
}

std::optional<NmeaSentence> parse_gga(std::span<const std::string_view> f, std::string_view raw) {
    if (f.size() < 10) return std::nullopt;
    NmeaSentence s;
    s.fix_quality = text::parse_u32(f[6]);
    // A fix quality that reads 0 skips the position. A missing, unreadable or nonzero quality
    // requires a valid position, or the sentence is refused.
    if (!(s.fix_quality && *s.fix_quality == 0)) {
        auto pos = position(f, 2);
        if (!pos) return std::nullopt;
        s.lat = pos->first;
        s.lon = pos->second;
        s.satellites = text::parse_u32(f[7]);
        s.hdop = text::parse_f64(f[8]);
        s.altitude = text::parse_f64(f[9]);
    }
    s.time = time_text(f[1]);
    s.raw = std::string(raw);
    return s;
}

std::optional<NmeaSentence> parse_nmea_sentence(std::string_view line) {
    line = text::trim(line);
    for (char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (line.empty() || line[0] != '$') return std::nullopt;
    const std::string_view rest = line.substr(1);
    const size_t star = rest.find('*');
    // Exactly one '*' is allowed; the checksum covers everything between '$' and it.
    if (star == std::string_view::npos || rest.find('*', star + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view body = rest.substr(0, star);
    auto checksum = parse_checksum(rest.substr(star + 1));
    if (!checksum) return std::nullopt;
    uint8_t x = 0;
    // The XOR of the body bytes: "AB" gives 0x41 ^ 0x42 = 0x03, which must equal the parsed
    // checksum.
    for (char c : body) x ^= static_cast<uint8_t>(c);
    if (x != *checksum) return std::nullopt;

    std::array<std::string_view, kInlineFields> inline_fields;
    std::vector<std::string_view> spilled;
    size_t count = 0;
    auto push = [&](std::string_view field) {
        if (count < kInlineFields) {
            inline_fields[count++] = field;
            return;
        }
        // On the 25th field the 24 inline fields are copied first, so once `spilled` is used it
        // holds every field in order.
        if (spilled.empty()) spilled.assign(inline_fields.begin(), inline_fields.end());
        spilled.push_back(field);
        ++count;
    };
    // An empty body or a trailing comma still yields a final, possibly empty, field, so fields[0]
    // always exists.
    for (size_t start = 0;;) {
        const size_t comma = body.find(',', start);
        if (comma == std::string_view::npos) {
            push(body.substr(start));
            break;
        }
        push(body.substr(start, comma - start));
        start = comma + 1;
    }
    std::span<const std::string_view> fields =
        spilled.empty() ? std::span<const std::string_view>(inline_fields.data(), count)
                        : std::span<const std::string_view>(spilled);

    const std::string_view address = fields[0];
    if (address.size() != 5) return std::nullopt;
    // Any two-letter talker is accepted; only the type after it picks the decoder.
    const std::string_view type = address.substr(2);
    if (type == "RMC") return parse_rmc(fields, line);
    if (type == "GGA") return parse_gga(fields, line);
    return std::nullopt;
}

}  // namespace qx::collector
