/*
 * Tests the JSON log line formatter by formatting events and comparing the output byte for byte
 * with expected lines. The `line` helper builds an Event that carries the calling thread's current
 * span, so any Span object alive in a test shapes the output. The tests cover whole golden lines,
 * the string escaper, float and timestamp rendering, and the field visitor's handling of wide
 * integers, errors and reserved names. They also cover how span nesting, later recording,
 * out-of-order ending and threads change the span part of a line.
 */
#include "core/log/json_log_format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qx::log {
namespace {

constexpr int64_t t0 = 1772352309042;  // 2026-03-01T08:05:09.042Z
// Every expected line starts with this prefix, but it only matches when `line` is called with the
// default `ms` of t0.
const std::string ts = R"({"timestamp":"2026-03-01T08:05:09.042Z",)";

// Formats one line into a fresh string, including its trailing newline, and picks up whatever span
// is current on the calling thread.
std::string line(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
                 int64_t ms = t0) {
    std::string out;
    JsonEventFormatter::format(out, Event{level, target, message, fields, current_span(), ms});
    return out;
}

TEST(JsonLogLine, GoldenLines) {
    // Two bytes at the ends of the byte range; the "every value kind" case expects them rendered
    // as "[00 ff]".
    const uint8_t bytes[] = {0x00, 0xff};
    struct Case {
        const char* what;
        Level level;
        std::string_view message;
        std::vector<Field> fields;
        std::string want;  // after the timestamp
    };
    // From these cases: the keys level, span, target and timestamp get a "field." prefix; keys
    // starting "log." are dropped; a "message" field replaces the message, and the last one wins.
    // The message always comes last and is always a string, even when given as a number or NaN.
    const std::vector<Case> cases = {
        {"message and event", Level::Info, "Logging initialised", {{"event", "log.initialised"}},
         R"("level":"INFO","target":"t::m","event":"log.initialised","message":"Logging initialised"})"},
        {"no message", Level::Warn, "", {}, R"("level":"WARN","target":"t::m","message":""})"},
        {"reserved names renamed, log. names dropped", Level::Error, "m",
         {{"level", 1}, {"log.file", "x.rs"}, {"span", "s"}, {"target", "t"}, {"timestamp", 2}, {"log.line", 3}},
         R"("level":"ERROR","target":"t::m","field.level":1,"field.span":"s","field.target":"t",)"
         R"("field.timestamp":2,"message":"m"})"},
        {"message field replaces the message", Level::Debug, "ignored", {{"message", "from field"}, {"x", 1}},
         R"("level":"DEBUG","target":"t::m","x":1,"message":"from field"})"},
        {"numeric message becomes its text", Level::Trace, "m", {{"message", 5}},
         R"("level":"TRACE","target":"t::m","message":"5"})"},
        {"later message field wins", Level::Info, "m", {{"message", "a"}, {"message", 2.5}},
         R"("level":"INFO","target":"t::m","message":"2.5"})"},
        {"non-finite message is the bare word", Level::Info, "m", {{"message", std::nan("")}},
         R"("level":"INFO","target":"t::m","message":"NaN"})"},
        {"every value kind", Level::Info, "m",
         {{"f", 2.0}, {"i", -3}, {"u", std::numeric_limits<uint64_t>::max()}, {"b", true}, {"s", std::string("x")},
          {"by", Bytes{bytes}}, {"d", Display{"shown"}}, {"nan", std::nan("")}, {"ninf", -INFINITY}},
         R"("level":"INFO","target":"t::m","f":2,"i":-3,"u":18446744073709551615,"b":true,"s":"x","by":"[00 ff]",)"
         R"("d":"shown","nan":"NaN","ninf":"-inf","message":"m"})"},
        {"duplicate keys kept in order", Level::Info, "m", {{"k", 1}, {"k", 2}},
         R"("level":"INFO","target":"t::m","k":1,"k":2,"message":"m"})"},
        {"keys escaped", Level::Info, "m", {{"a\"b", 1}},
         R"("level":"INFO","target":"t::m","a\"b":1,"message":"m"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line(c.level, "t::m", c.message, c.fields), ts + c.want + "\n") << c.what;
        // The exact text alone would not show that the line is valid JSON, so the same line is
        // also run through a real parser.
        EXPECT_TRUE(nlohmann::json::accept(line(c.level, "t::m", c.message, c.fields))) << c.what;
    }
}

TEST(JsonLogLine, Escaping) {
    struct Case {
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"a\nb\tc", R"("a\nb\tc")"},
        {"q\"b\\", R"("q\"b\\")"},
        {std::string("\x01\x1f\x08\x0c\x0d", 5), R"("\u0001\u001f\b\f\r")"},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"del\x7f", "\"del\x7f\""},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9b\xb0", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9b\xb0\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},                 // not UTF-8: replaced
        {"cut\xe2\x80", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},  // truncated sequence
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.want) << c.in;
}

TEST(JsonLogLine, Floats) {
    struct Case {
        double v;
        const char* want;
    };
    // Whole values lose their fraction and no exponent is ever used (1e21 and 1e-7 come out as
    // plain digits). The shortest round-trip digits are kept (0.30000000000000004), and non-finite
    // values become quoted strings.
    const Case cases[] = {
        {2.0, "2"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-0.0, "-0"},
        {3.0, "3"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {123456.789, "123456.789"},
        {-2.5, "-2.5"},
        {std::nan(""), "\"NaN\""},
        {INFINITY, "\"inf\""},
        {-INFINITY, "\"-inf\""},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_f64(out, c.v);
        EXPECT_EQ(out, c.want);
    }
    // The extremes stay in plain digits and read back exactly.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        // The largest and smallest positive doubles are the worst cases for plain-digit output;
        // each must contain no exponent and read back to the same value.
        std::string out;
        append_json_f64(out, v);
        EXPECT_EQ(out.find_first_of("eE"), std::string::npos);
        double back = 0;
        std::from_chars(out.data(), out.data() + out.size(), back);
        EXPECT_EQ(back, v);
    }
}

TEST(JsonLogLine, Timestamps) {
    struct Case {
        int64_t ms;
        const char* want;
    };
    // The expected results show UTC with milliseconds, a leap day, year 9999, and negative inputs
    // rounding toward the earlier instant: -1 becomes 23:59:59.999 on the day before the epoch.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {t0, "2026-03-01T08:05:09.042Z"},
        {951868800005, "2000-03-01T00:00:00.005Z"},
        {1709251199999, "2024-02-29T23:59:59.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-2203848000000, "1900-03-01T12:00:00.000Z"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_timestamp(out, c.ms);
        EXPECT_EQ(out, c.want) << c.ms;
    }
}

TEST(JsonLogLine, WideIntegersAreStrings) {
    // fields() holds each recorded field with a leading comma. 128-bit values are written as
    // quoted decimal strings, including the most negative one, which is built by casting the
    // unsigned top-bit value.
    JsonFieldVisitor v(true);
    v.record_i128("a", -1);
    v.record_i128("b", static_cast<Int128>(1) << 100);
    v.record_u128("c", ~static_cast<UInt128>(0));
    v.record_i128("d", static_cast<Int128>(static_cast<UInt128>(1) << 127));  // the most negative
    EXPECT_EQ(v.fields(), R"(,"a":"-1","b":"1267650600228229401496703205376")"
                          R"(,"c":"340282366920938463463374607431768211455")"
                          R"(,"d":"-170141183460469231731687303715884105728")");
}

TEST(JsonLogLine, ErrorAndDebugValues) {
    JsonFieldVisitor v(true);
    // Only the outermost context, "outer", appears for the error, debug text is written as a plain
    // string, and empty bytes give "[]".
    v.record_error("error", Error("inner").context("outer"));
    v.record_debug("dur", "Duration { secs: 1 }");
    v.record_bytes("empty", {});
    EXPECT_EQ(v.fields(), R"(,"error":"outer","dur":"Duration { secs: 1 }","empty":"[]")");
}

TEST(JsonLogLine, PushFieldNameRules) {
    struct Case {
        bool event_mode;
        const char* name;
        const char* json;
        const char* want_fields;
        const char* want_message;  // null: no message
    };
    // In event mode a "message" name is taken as the message: a JSON string is unescaped with its
    // surrounding blanks trimmed, and any other JSON is kept as raw text. Outside event mode it
    // becomes "field.message". Any name starting "log.", even bare "log.", is dropped. The name
    // checks are exact and case-sensitive, so "logx" and "Level" pass through.
    const Case cases[] = {
        {true, "message", R"( "text\n" )", "", "text\n"},
        {true, "message", "[1,2]", "", "[1,2]"},
        {true, "message", R"("a" "b")", "", R"("a" "b")"},
        {false, "message", R"("m")", R"(,"field.message":"m")", nullptr},
        {true, "log.target", "1", "", nullptr},
        {false, "log.", "1", "", nullptr},
        {true, "logx", "1", R"(,"logx":1)", nullptr},
        {true, "timestamp", "1", R"(,"field.timestamp":1)", nullptr},
        {true, "Level", "1", R"(,"Level":1)", nullptr},
    };
    for (const auto& c : cases) {
        JsonFieldVisitor v(c.event_mode);
        push_field(v, c.name, c.json);
        EXPECT_EQ(v.fields(), c.want_fields) << c.name << " " << c.json;
        EXPECT_EQ(v.has_message(), c.want_message != nullptr) << c.name;
        if (c.want_message) EXPECT_EQ(v.message(), c.want_message);
    }
}

// b is entered first and so is the outer span. Both spans' fields appear, outermost first, but
// only the innermost span's name follows, then the event fields.
TEST(JsonLogLine, SpanFieldsOutermostFirstThenSpanNameThenEventFields) {
    Span b("b", {{"y", 2}});
    Span a("a", {{"x", 1}});
    EXPECT_EQ(line(Level::Info, "t", "m", {{"event", "e"}}),
              ts + R"("level":"INFO","target":"t","y":2,"x":1,"span":"a","event":"e","message":"m"})" + "\n");
}

// A span without fields adds only its name, so here o comes from outer while the name is inner's.
TEST(JsonLogLine, SpanWithoutFieldsGivesOnlyItsName) {
    Span outer("outer", {{"o", true}});
    Span inner("inner");
    EXPECT_EQ(line(Level::Info, "t", "m", {}),
              ts + R"("level":"INFO","target":"t","o":true,"span":"inner","message":"m"})" + "\n");
    {
        // Ending this nested span must make inner current again.
        Span bare("bare");
        (void)bare;
    }
    // Back to `inner` once the nested span ends.
    EXPECT_NE(line(Level::Info, "t", "m", {}).find(R"("span":"inner")"), std::string::npos);
}

// A span's own keys are renamed or dropped like event keys. Each record() appends in call order
// and keeps duplicate keys, and a record with only "log." keys adds nothing. The event's "span"
// field is renamed and comes after the span name.
TEST(JsonLogLine, SpanNamesAndKeysRenamedAndRecordedLater) {
    Span s("session", {{"message", "m"}, {"span", 1}, {"log.x", 2}});
    s.record({{"attempt", 3}});
    s.record({{"log.only", 4}});  // nothing to add
    s.record({{"attempt", 4}});
    EXPECT_EQ(line(Level::Info, "t", "", {{"span", "e"}}),
              ts + R"("level":"INFO","target":"t","field.message":"m","field.span":1,"attempt":3,"attempt":4,)"
                   R"("span":"session","field.span":"e","message":""})" + "\n");
}

// The first record() on a span that started without fields must add exactly one separating comma.
TEST(JsonLogLine, SpanRecordedLaterOnEmptySpanHasNoLeadingComma) {
    Span s("s");
    s.record({{"k", 1}});
    EXPECT_EQ(line(Level::Info, "t", "m", {}),
              ts + R"("level":"INFO","target":"t","k":1,"span":"s","message":"m"})" + "\n");
}

// After outer ends early, the chain seen from inner no longer includes outer's field o.
TEST(JsonLogLine, SpansEndedOutOfOrderLeaveTheChainIntact) {
    auto outer = std::make_unique<Span>("outer", std::initializer_list<Field>{{"o", 1}});
    Span inner("inner", {{"i", 2}});
    outer.reset();  // ends before the span entered inside it
    EXPECT_EQ(line(Level::Info, "t", "m", {}),
              ts + R"("level":"INFO","target":"t","i":2,"span":"inner","message":"m"})" + "\n");
}

// The span opened here is invisible on the new thread, so the line formatted there has no span
// fields or name.
TEST(JsonLogLine, SpansAreThreadLocal) {
    Span here("here", {{"h", 1}});
    std::string there;
    std::thread([&] { there = line(Level::Info, "t", "m", {}); }).join();
    EXPECT_EQ(there, ts + R"("level":"INFO","target":"t","message":"m"})" + "\n");
}

}  // namespace
}  // namespace qx::log
