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
    auto r = parse_strict(R"({"serial":1,"serial":2})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "duplicate field `serial`");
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

}  // namespace
}  // namespace qx::json
