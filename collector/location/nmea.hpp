// The NMEA 0183 decoder of the GPS readers: RMC and GGA sentences from any
// talker, checksum required. Pure functions, safe from any thread; results
// are owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx::collector {

// One decoded sentence. `lat` and `lon` are both present or both absent;
// when present they are finite and within ±90 and ±180.
struct NmeaSentence {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<double> altitude;  // GGA field 9, as sent
    std::optional<double> speed;     // RMC field 7, as sent
    std::optional<double> course;    // RMC field 8, as sent
    std::optional<double> hdop;      // GGA field 8
    std::string raw;                 // the trimmed line
    std::optional<std::string> time;  // "hh:mm:ss" from field 1
    std::optional<uint32_t> satellites;   // GGA field 7
    std::optional<uint32_t> fix_quality;  // GGA field 6
};

// One line of text to a sentence, or nothing (bad checksum, another type,
// a malformed or impossible position, ...).
std::optional<NmeaSentence> parse_nmea_sentence(std::string_view line);

// The per-type decoders: `fields` are the comma-separated fields of the
// body (field 0 the address), `raw` the trimmed line.
std::optional<NmeaSentence> parse_rmc(std::span<const std::string_view> fields, std::string_view raw);
std::optional<NmeaSentence> parse_gga(std::span<const std::string_view> fields, std::string_view raw);

// One latitude or longitude (ddmm.mmm / dddmm.mmm) with its hemisphere, in
// decimal degrees; nothing when malformed or not finite.
std::optional<double> parse_nmea_coordinate(std::string_view value, std::string_view hemisphere);

}  // namespace qx::collector
