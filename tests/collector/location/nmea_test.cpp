/*
 * Tests the NMEA sentence parser: the RMC and GGA reference lines field by field, a named table of
 * lines, and the time and coordinate helpers. The table sorts each line into one the parser
 * refuses, one it accepts with no position, and one with a position. Lines come from test::nmea,
 * which, as the "no checksum" and "*" replacement cases show, adds the leading '$' and a
 * '*'-separated checksum that several cases then alter.
 */
#include "collector/location/nmea.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/nmea_lines.hpp"

namespace qx::collector {
namespace {

std::string sentence(std::string_view body) { return test::nmea(body); }

// With its checksum added this parses as 48 + 7.038/60 = 48.1173 north and 11 + 31.000/60 ≈
// 11.516667 east.
constexpr const char* kRmc = "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
constexpr const char* kGga = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";

TEST(Nmea, TheReferenceRmcLine) {
    const std::string line = sentence(kRmc);
    // A trailing CRLF is accepted, and raw keeps the line without it.
    auto s = parse_nmea_sentence(line + "\r\n");
    ASSERT_TRUE(s);
    EXPECT_NEAR(*s->lat, 48.1173, 1e-9);
    EXPECT_NEAR(*s->lon, 11.516666666666667, 1e-9);
    EXPECT_EQ(s->speed, 22.4);
    EXPECT_EQ(s->course, 84.4);
    // The first six characters of "123519" are split into pairs: 12:35:19.
    EXPECT_EQ(s->time, "12:35:19");
    EXPECT_EQ(s->raw, line);
    // An RMC sentence leaves every GGA-only field empty.
    EXPECT_FALSE(s->altitude || s->hdop || s->satellites || s->fix_quality);
}

TEST(Nmea, TheReferenceGgaLine) {
    auto s = parse_nmea_sentence(sentence(kGga));
    ASSERT_TRUE(s);
    EXPECT_NEAR(*s->lat, 48.1173, 1e-9);
    // The satellite field "08" reads as 8.
    EXPECT_EQ(s->fix_quality, 1u);
    EXPECT_EQ(s->satellites, 8u);
    EXPECT_EQ(s->hdop, 0.9);
    EXPECT_EQ(s->altitude, 545.4);
    EXPECT_FALSE(s->speed || s->course);
}

// Nothing: the parser returns no sentence; NoPosition: a sentence with both coordinates empty;
// Position: both set.
enum class Want { Nothing, NoPosition, Position };

struct NmeaLineCase {
    const char* name;
    std::string line;
    Want want;
    double lat = 0, lon = 0;
};

class NmeaLines : public testing::TestWithParam<NmeaLineCase> {};

TEST_P(NmeaLines, Decode) {
    const auto& c = GetParam();
    auto s = parse_nmea_sentence(c.line);
    if (c.want == Want::Nothing) {
        EXPECT_FALSE(s) << c.line;
        return;
    }
    ASSERT_TRUE(s) << c.line;
    // Latitude and longitude are either both present or both absent.
    EXPECT_EQ(s->lat.has_value(), s->lon.has_value());
    if (c.want == Want::NoPosition) {
        EXPECT_FALSE(s->lat);
        return;
    }
    ASSERT_TRUE(s->lat);
    EXPECT_NEAR(*s->lat, c.lat, 1e-6);
    EXPECT_NEAR(*s->lon, c.lon, 1e-6);
}

// Replaces the first occurrence only; `from` must be present, since npos passed to replace throws
// out_of_range.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

// Lower-cases the hex checksum after '*'; without a '*', find gives npos and the loop does not
// run.
std::string lower_checksum(std::string s) {
    for (size_t i = s.find('*'); i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(s[i]));
    return s;
}

// The checksum must be present and hexadecimal, may be lower-case or carry a '+' and leading
// zeros, and must fit a byte. Only RMC and GGA are used, from any talker (GN too). GSA, VTG,
// proprietary, six-letter and lower-case types are refused. Status V and GGA quality 0 give no
// position, while an empty quality still counts as a fix. A malformed coordinate refuses the whole
// line. Lower-case s and w do not flip the sign, and exactly -90 and -180 pass.
const NmeaLineCase kLineCases[] = {
    {"rmc", sentence(kRmc), Want::Position, 48.1173, 11.516667},
    {"non-hex checksum", replaced(sentence(kRmc), "*", "*G"), Want::Nothing},
    {"wrong checksum", sentence(kRmc).substr(0, sentence(kRmc).size() - 1) + "0", Want::Nothing},
    {"no checksum", "$" + std::string(kRmc), Want::Nothing},
    {"lower-case checksum", lower_checksum(sentence(kRmc)), Want::Position, 48.1173, 11.516667},
    {"checksum with plus and zeros", replaced(sentence("GPRMC,1,V,,,,,,,,"), "*", "*+0"), Want::NoPosition},
    {"checksum above a byte", replaced(sentence("GPRMC,1,V,,,,,,,,"), "*", "*1"), Want::Nothing},
    {"two stars", sentence("GPRMC,1,V,,,,,,,,") + "*", Want::Nothing},
    {"bang start", "!" + sentence(kRmc).substr(1), Want::Nothing},
    {"empty", "", Want::Nothing},
    {"gngga", sentence("GNGGA,123519,4807.038,N,01131.000,W,1,08,0.9,545.4,M,46.9,M,,"), Want::Position, 48.1173,
     -11.516667},
    {"gsa", sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), Want::Nothing},
    {"vtg", sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), Want::Nothing},
    {"proprietary", sentence("PGRME,15.0,M,45.0,M,25.0,M"), Want::Nothing},
    {"six-letter address", sentence("GPXRMC,1,A,4807.038,N,01131.000,E,,,,"), Want::Nothing},
    {"lower-case type", sentence("GPrmc,1,A,4807.038,N,01131.000,E,,,,"), Want::Nothing},
    {"status v", sentence("GPRMC,123519,V,4807.038,N,01131.000,E,,,230394"), Want::NoPosition},
    {"gga quality 0", sentence("GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,"), Want::NoPosition},
    {"gga empty quality", sentence("GPGGA,123519,4807.038,S,01131.000,E,,08,0.9,545.4,M,46.9,M,,"), Want::Position,
     -48.1173, 11.516667},
    {"empty latitude", sentence("GPRMC,1,A,,N,01131.000,E,,,,"), Want::Nothing},
    {"empty hemisphere", sentence("GPRMC,1,A,4807.038,,01131.000,E,,,,"), Want::Nothing},
    {"point at 2", sentence("GPRMC,1,A,07.5,N,01131.000,E,,,,"), Want::Nothing},
    {"no point", sentence("GPRMC,1,A,4807,N,01131.000,E,,,,"), Want::Nothing},
    {"lower-case s", sentence("GPRMC,1,A,4807.038,s,01131.000,w,,,,"), Want::Position, 48.1173, 11.516667},
    {"byte above 0x7f", sentence("GPRMC,1,A,4807.038,N,01131.000,E,,,,\xC3\xA9"), Want::Nothing},
    {"nine fields", sentence("GPRMC,1,A,4807.038,N,01131.000,E,,"), Want::Nothing},
    {"many fields", sentence("GPRMC,1,A,4807.038,N,01131.000,E,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,"), Want::Position,
     48.1173, 11.516667},
    // Numbers the real rule reads but no place on Earth has.
    {"nan degrees", sentence("GPRMC,1,A,nan07.0,N,01131.000,E,,,,"), Want::Nothing},
    {"signed nan degrees", sentence("GPGGA,1,+nan07.0,N,01131.000,E,1,,,"), Want::Nothing},
    {"inf degrees", sentence("GPRMC,1,A,4807.038,N,inf31.000,E,,,,"), Want::Nothing},
    {"huge exponent", sentence("GPRMC,1,A,1e40900.0,N,01131.000,E,,,,"), Want::Nothing},
    {"latitude 91", sentence("GPRMC,1,A,9100.000,N,01131.000,E,,,,"), Want::Nothing},
    {"latitude -90", sentence("GPRMC,1,A,9000.000,S,18000.000,W,,,,"), Want::Position, -90, -180},
    {"longitude 180.5", sentence("GPGGA,1,4807.038,N,18030.000,E,1,,,"), Want::Nothing},
};

// Parameterised test names may hold only letters, digits and underscores, so every other character
// in a row's name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Table, NmeaLines, testing::ValuesIn(kLineCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// A time shorter than six characters is dropped. The characters are not checked, so "ab:cdef.5"
// gives its first six as pairs, ab::c:de.
TEST(Nmea, TimeNeedsSixCharacters) {
    auto s = parse_nmea_sentence(sentence("GPRMC,12351,V,,,,,,,,"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->time);
    s = parse_nmea_sentence(sentence("GPRMC,ab:cdef.5,V,,,,,,,,"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time, "ab::c:de");
}

// W negates the value, but "WW" is not read as W and leaves it positive. An empty value or
// hemisphere, a stray letter and an infinite value are each refused.
TEST(Nmea, Coordinates) {
    EXPECT_NEAR(*parse_nmea_coordinate("4807.038", "N"), 48.1173, 1e-9);
    EXPECT_NEAR(*parse_nmea_coordinate("01131.000", "W"), -11.516666666666667, 1e-9);
    EXPECT_NEAR(*parse_nmea_coordinate("01131.000", "WW"), 11.516666666666667, 1e-9);
    EXPECT_FALSE(parse_nmea_coordinate("", "N"));
    EXPECT_FALSE(parse_nmea_coordinate("4807.038", ""));
    EXPECT_FALSE(parse_nmea_coordinate("48x7.038", "N"));
    EXPECT_FALSE(parse_nmea_coordinate("inf07.0", "N"));
}

}  // namespace
}  // namespace qx::collector
