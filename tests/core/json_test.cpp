#include "core/json.hpp"

#include <gtest/gtest.h>

namespace qx::json {
namespace {

TEST(Json, StrictParseRejects) {
    const char* bad[] = {
        R"({"a":1,"a":2})",          // duplicate key
        R"({"o":{"k":1,"k":1}})",    // duplicate in a nested object
        R"({"a":1} x)",              // trailing data
        R"({"a":1}{})",              // a second value
        "{\"a\":\"\xff\"}",          // invalid UTF-8
        "",                          // nothing
        "\xEF\xBB\xBF{}",              // a byte-order mark before the value
    };
    for (const char* text : bad) EXPECT_FALSE(parse_strict(text).ok()) << text;
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])").ok());
    EXPECT_TRUE(parse_strict(" {\"a\":1}\n").ok());
}

TEST(Json, DuplicateKeyMessageNamesKey) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A key is named visibly: its escapes reach no terminal the message is printed on.
    const Case cases[] = {
        {R"({"serial":1,"serial":2})", "duplicate field `serial`"},
        {R"({"a\u001b]0;title\u0007":1,"a\u001b]0;title\u0007":2})", "duplicate field `a\\x1b]0;title\\x07`"},
        {"{\"\xc2\x9b" "2J\":1,\"\xc2\x9b" "2J\":2}", "duplicate field `\\u009b2J`"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

// A parse error says where the text broke but never quotes the text: a
// malformed file of secrets must not spill them into a log or a bundle.
TEST(Json, ParseErrorsQuoteNothingOfTheText) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // A bare word where a value belongs.
        {R"({"token": s3cretValue})",
         "parse error at line 1, column 11: syntax error while parsing value - invalid literal"},
        // A line feed inside a string.
        {"{\"token\": \"s3cret\nValue\"}",
         "parse error at line 2, column 0: syntax error while parsing value - invalid string: control "
         "character U+000A (LF) must be escaped to \\u000A or \\n"},
        // The text ends inside a string.
        {R"({"token": "s3cret)",
         "parse error at line 1, column 18: syntax error while parsing value - invalid string: missing "
         "closing quote"},
        // An unquoted key: the expectation that follows stays.
        {R"({s3cret: 1})",
         "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; "
         "expected string literal"},
        // Numbers beyond the range of a double.
        {R"({"s3cret": 1e999})", "parse error at line 1, column 16: number out of range"},
        {"{\"a\": 1,\n \"s3cret\": [2, -4e3080]}", "parse error at line 2, column 22: number out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.expected) << c.text;
        EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << c.text;
    }
}

TEST(Json, NumericKinds) {
    auto v = *parse_strict(R"({"u":5,"n":-5,"f":5.0,"big":18446744073709551615})");
    EXPECT_EQ(*as_u64(v["u"], "u"), 5u);
    EXPECT_FALSE(as_u64(v["n"], "n").ok());
    EXPECT_FALSE(as_u64(v["f"], "f").ok());
    EXPECT_EQ(*as_i64(v["n"], "n"), -5);
    EXPECT_FALSE(as_i64(v["big"], "big").ok());
    EXPECT_EQ(*as_f64(v["u"], "u"), 5.0);
    EXPECT_FALSE(as_string(v["u"], "u").ok());
    EXPECT_FALSE(member(v, "missing").ok());
}

TEST(Json, WritersKeepInsertionOrder) {
    Value v = Value::object();
    v["zeta"] = 1;
    v["alpha"] = "x";
    v["list"] = Value::array({1, 2});
    v["empty"] = Value::object();
    EXPECT_EQ(write_compact(v), R"({"zeta":1,"alpha":"x","list":[1,2],"empty":{}})");
    EXPECT_EQ(write_pretty(v),
              "{\n  \"zeta\": 1,\n  \"alpha\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

// Written text shows every control character as an escape, those the
// library leaves as they are too (DEL, U+0080..U+009F, of which U+009B alone
// starts a control sequence on many terminals), and reads back as it was.
TEST(Json, WritersEscapeEveryControlCharacter) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"a\x1b[2Jb", R"("a\u001b[2Jb")"},
        {"a\x7f", R"("a\u007f")"},
        {"\xc2\x9b" "2J", R"("\u009b2J")"},
        {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
        {"\xc2\xa0\xc3\xa9\xe2\x80\x9c", "\"\xc2\xa0\xc3\xa9\xe2\x80\x9c\""},  // other characters as they are
    };
    for (const auto& c : cases) {
        Value v = Value::object();
        v[c.value] = c.value;
        EXPECT_EQ(write_compact(v), "{" + c.written + ":" + c.written + "}") << c.written;
        EXPECT_EQ(write_pretty(v), "{\n  " + c.written + ": " + c.written + "\n}") << c.written;
        auto back = parse_strict(write_pretty(v));
        ASSERT_TRUE(back.ok()) << c.written;
        EXPECT_EQ(*back, v) << c.written;
    }
}

}  // namespace
}  // namespace qx::json
