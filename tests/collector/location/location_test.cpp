/*
 * Tests how the collector chooses and stores its location source. It covers mapping settings to a
 * LocationSource variant with fallback warnings, writing each variant as compact JSON and reading
 * it back from object or array form, and equality between variants. It also covers which source is
 * in effect once an override and a lock are applied, and loading an override from a directory's
 * location.json. Most tests are case tables: each row builds its input fresh, calls one function
 * and compares, streaming the row's source into the failure message.
 */
#include "collector/location/location.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace location;

// Renders a source through the JSON writer, so a failing comparison prints something readable.
std::string show(const LocationSource& s) { return write_location_source(s); }

TEST(ConfiguredLocationSource, FromSettings) {
    // The rows show the rules. An unset, empty or whitespace-only source gives Dish silently.
    // Names are trimmed and case-folded, so " GPSD " is gpsd and "None" and "OFF" both give Off.
    // gpsd with an empty host still gets localhost:2947. fixed takes latitude 91 unchecked but
    // needs both coordinates finite. serial keeps its device untrimmed. A bad or unknown source
    // falls back to Dish with one warning, which quotes the unknown name trimmed and lower-cased.
    static constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string fixed_warn =
        "QX_LOCATION_SOURCE=fixed needs a finite QX_LOCATION_LAT and QX_LOCATION_LON — falling back to the dish";
    const std::string tcp_warn =
        "QX_LOCATION_SOURCE=nmea_tcp needs QX_LOCATION_HOST and QX_LOCATION_PORT — falling back to the dish";
    const std::string udp_warn = "QX_LOCATION_SOURCE=nmea_udp needs QX_LOCATION_PORT — falling back to the dish";
    struct Case {
        std::optional<std::string> source;
        // Optional edit applied to a default Config; an empty warning means the result must carry
        // no warnings.
        std::function<void(Config&)> set;
        LocationSource want;
        std::string warning;
    } cases[] = {
        {{}, {}, Dish{}, ""},
        {"", {}, Dish{}, ""},
        {"  \t", {}, Dish{}, ""},
        {"dish", {}, Dish{}, ""},
        {"None", {}, Off{}, ""},
        {"OFF", {}, Off{}, ""},
        {" GPSD ", {}, Gpsd{"localhost", 2947}, ""},
        {"gpsd", [](Config& c) { c.location_host = ""; }, Gpsd{"localhost", 2947}, ""},
        {"gpsd",
         [](Config& c) {
             c.location_host = "gps.local";
             c.location_port = 3000;
         },
         Gpsd{"gps.local", 3000}, ""},
        {"fixed", [](Config& c) { c.location_lat = 91; c.location_lon = 0; }, Fixed{91, 0}, ""},
        {"fixed", [](Config& c) { c.location_lat = 1; }, Dish{}, fixed_warn},
        {"fixed", [](Config& c) { c.location_lat = 1; c.location_lon = inf; }, Dish{}, fixed_warn},
        {"fixed", [](Config& c) { c.location_lat = NAN; c.location_lon = 2; }, Dish{}, fixed_warn},
        {"serial", {}, Serial{}, ""},
        {"serial", [](Config& c) { c.location_device = " /dev/tty.x "; c.location_baud = 9600; },
         Serial{" /dev/tty.x ", 9600}, ""},
        {"nmea_tcp", [](Config& c) { c.location_host = "h"; c.location_port = 10110; }, NmeaTcp{"h", 10110}, ""},
        {"nmea_tcp", [](Config& c) { c.location_host = "h"; }, Dish{}, tcp_warn},
        {"nmea_tcp", [](Config& c) { c.location_host = ""; c.location_port = 1; }, Dish{}, tcp_warn},
        {"nmea_udp", [](Config& c) { c.location_port = 10110; }, NmeaUdp{10110}, ""},
        {"nmea_udp", [](Config& c) { c.location_host = "h"; }, Dish{}, udp_warn},
        {" NMEA ", {}, Dish{}, "unknown QX_LOCATION_SOURCE 'nmea' — falling back to the dish"},
    };
    for (const auto& c : cases) {
        Config config;
        config.location_source = c.source;
        // Rows with no edit hold an empty std::function, and calling one throws bad_function_call,
        // hence the guard.
        if (c.set) c.set(config);
        auto got = configured_location_source(config);
        EXPECT_EQ(got.source, c.want) << c.source.value_or("<unset>") << ": " << show(got.source);
        // At most one warning is expected, so the row's string becomes either an empty list or a
        // one-element list.
        EXPECT_EQ(got.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector{c.warning})
            << c.source.value_or("<unset>");
    }
}

// Output has no spaces and puts source first. A whole-number double keeps a fraction (51 is
// written 51.0). NaN and unset optional fields are written as null, and quotes inside strings are
// escaped.
TEST(LocationSourceJson, WritesCompactForm) {
    struct Case {
        LocationSource s;
        const char* json;
    } cases[] = {
        {Dish{}, R"({"source":"dish"})"},
        {Off{}, R"({"source":"off"})"},
        {Fixed{51, -0.5}, R"({"source":"fixed","lat":51.0,"lon":-0.5})"},
        {Fixed{0.1, NAN}, R"({"source":"fixed","lat":0.1,"lon":null})"},
        {Serial{}, R"({"source":"serial","device":null,"baud":null})"},
        {Serial{"/dev/a\"b", 4800}, R"({"source":"serial","device":"/dev/a\"b","baud":4800})"},
        {NmeaTcp{"h", 1}, R"({"source":"nmea_tcp","host":"h","port":1})"},
        {NmeaUdp{65535}, R"({"source":"nmea_udp","port":65535})"},
        {Gpsd{"localhost", 2947}, R"({"source":"gpsd","host":"localhost","port":2947})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_location_source(c.s), c.json);
}

// Objects may list keys in any order and carry unknown keys. An object may leave out serial's
// device and baud, while an array is positional and must have exactly the variant's fields.
// Refused: a missing field, a wrongly cased variant, no source key, numbers given as strings, a
// null latitude, ports outside 0..65535, a baud beyond 32 bits, duplicate keys, trailing text and
// a bare string.
TEST(LocationSourceJson, ReadsObjectAndArrayForms) {
    struct Case {
        const char* json;
        std::optional<LocationSource> want;  // none: refused
    } cases[] = {
        {R"( {"lon": 2, "source": "fixed", "lat": 1, "extra": true} )", Fixed{1, 2}},
        {R"({"source":"serial"})", Serial{}},
        {R"({"source":"serial","device":null,"baud":115200})", Serial{{}, 115200}},
        {R"({"source":"gpsd","host":"h","port":0})", Gpsd{"h", 0}},
        {R"(["fixed", 1.5, 2.5])", Fixed{1.5, 2.5}},
        {R"(["dish"])", Dish{}},
        {R"(["serial", null, null])", Serial{}},
        {R"(["nmea_udp", 5])", NmeaUdp{5}},
        {R"({"source":"gpsd","host":"h"})", std::nullopt},
        {R"({"source":"Fixed","lat":1,"lon":2})", std::nullopt},
        {R"({"lat":1,"lon":2})", std::nullopt},
        {R"({"source":"fixed","lat":"1","lon":2})", std::nullopt},
        {R"({"source":"fixed","lat":null,"lon":2})", std::nullopt},
        {R"({"source":"nmea_udp","port":65536})", std::nullopt},
        {R"({"source":"nmea_udp","port":-1})", std::nullopt},
        {R"({"source":"serial","baud":4294967296})", std::nullopt},
        {R"({"source":"serial","device":5})", std::nullopt},
        {R"({"source":"dish","source":"off"})", std::nullopt},
        {R"({"source":"dish"} x)", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"(["fixed", 1])", std::nullopt},
        {R"(["dish", 1])", std::nullopt},
        {R"([])", std::nullopt},
        {R"("dish")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_location_source(c.json);
        // ASSERT rather than EXPECT, so a table row whose acceptance is wrong stops the loop
        // instead of reporting the field comparison as well.
        ASSERT_EQ(got.ok(), c.want.has_value()) << c.json;
        if (got.ok()) EXPECT_EQ(*got, *c.want) << c.json;
    }
    // The refusal message names the unknown variant in backticks.
    EXPECT_NE(parse_location_source(R"({"source":"nmea"})").error().message().find("unknown variant `nmea`"),
              std::string::npos);
}

TEST(LocationSourceJson, RoundTrips) {
    // Extreme doubles such as 1e-300 and -1e300 must survive writing and reading unchanged, so the
    // writer has to print enough digits to restore the exact value.
    for (const LocationSource& s : std::initializer_list<LocationSource>{
             Dish{}, Off{}, Fixed{48.2, 16.4}, Fixed{-33.868820, 151.209296}, Fixed{1e-300, -1e300}, Serial{},
             Serial{"d", 0}, NmeaTcp{"host", 65535}, NmeaUdp{0}, Gpsd{"g", 2947}}) {
        auto back = parse_location_source(write_location_source(s));
        ASSERT_TRUE(back.ok()) << show(s);
        EXPECT_EQ(*back, s) << show(s);
    }
}

TEST(LocationSource, EqualityIsByVariantAndFields) {
    // Fields compare with ==, so a Fixed holding NaN is unequal even to an identical copy.
    EXPECT_NE(LocationSource(Fixed{NAN, 0}), LocationSource(Fixed{NAN, 0}));
    // An unset baud and a set one differ, and matching fields in different variants are still
    // unequal.
    EXPECT_NE(LocationSource(Serial{}), LocationSource(Serial{{}, 9600}));
    EXPECT_NE(LocationSource(NmeaTcp{"h", 1}), LocationSource(Gpsd{"h", 1}));
    EXPECT_EQ(LocationSource(Serial{"d", {}}), LocationSource(Serial{"d", {}}));
}

// The override replaces the configured source unless locked is set, in which case the configured
// one stands. In these rows the reader source is empty whenever the effective source is Dish,
// Fixed or Off, and otherwise equals the effective source.
TEST(LocationState, EffectiveAndReaderSource) {
    struct Case {
        LocationSource configured;
        std::optional<LocationSource> over;
        bool locked;
        LocationSource effective;
        std::optional<LocationSource> reader;
    } cases[] = {
        {Dish{}, {}, false, Dish{}, {}},
        {Dish{}, Fixed{1, 2}, false, Fixed{1, 2}, {}},
        {Serial{}, Gpsd{"h", 1}, false, Gpsd{"h", 1}, Gpsd{"h", 1}},
        {Serial{}, Gpsd{"h", 1}, true, Serial{}, Serial{}},
        {Dish{}, NmeaUdp{9}, true, Dish{}, {}},
        {NmeaTcp{"h", 2}, Off{}, false, Off{}, {}},
    };
    for (const auto& c : cases) {
        LocationState s;
        s.configured = c.configured;
        s.override = c.over;
        s.locked = c.locked;
        EXPECT_EQ(effective_source(s), c.effective) << show(c.configured);
        EXPECT_EQ(effective_reader_source(s), c.reader) << show(c.configured);
    }
}

// With no file the override is empty. A valid file yields its source, and any later invalid
// contents read as no override.
TEST(LocationOverride, LoadsValidFileOnly) {
    test::TempDir dir;
    EXPECT_FALSE(load_location_override(dir.path()));
    std::ofstream(dir / "location.json") << R"({"source":"fixed","lat":48.2,"lon":16.4})";
    EXPECT_EQ(load_location_override(dir.path()), LocationSource(Fixed{48.2, 16.4}));
    // One bad file lacks coordinates; the other's latitude 1e999 overflows a double to infinity
    // and is refused.
    for (const char* bad : {R"({"source":"fixed"})", R"({"source":"fixed","lat":1e999,"lon":16.4})"}) {
        std::ofstream(dir / "location.json") << bad;
        EXPECT_FALSE(load_location_override(dir.path())) << bad;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "location.json"));  // left as it was
}

}  // namespace
}  // namespace qx::collector
