#include "core/text.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace qx::text {
namespace {

TEST(Text, ParseUnsigned) {
    struct Case {
        const char* in;
        std::optional<uint64_t> u64;
        std::optional<uint16_t> u16;
    };
    const Case cases[] = {
        {"30", 30, 30},
        {"+8080", 8080, 8080},
        {"0", 0, 0},
        {"70000", 70000, std::nullopt},
        {"65535", 65535, 65535},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"1 2", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u64(c.in), c.u64) << c.in;
        EXPECT_EQ(parse_u16(c.in), c.u16) << c.in;
    }
}

TEST(Text, ParseFloat) {
    EXPECT_EQ(parse_f64("51"), 51.0);
    EXPECT_EQ(parse_f64("-0.5"), -0.5);
    EXPECT_EQ(parse_f64("+1e3"), 1000.0);
    EXPECT_EQ(parse_f64(".5"), 0.5);
    EXPECT_EQ(parse_f64("5."), 5.0);
    EXPECT_TRUE(std::isinf(*parse_f64("-Infinity")));
    EXPECT_TRUE(std::isinf(*parse_f64("INF")));
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    for (const char* bad : {"", "-", ".", "e5", "1e", "1 ", "0x10", "1,5", "nan1"})
        EXPECT_FALSE(parse_f64(bad).has_value()) << bad;
}

TEST(Text, TrimAndUtf8) {
    EXPECT_EQ(trim("  30 \t\n"), "30");
    EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_TRUE(is_blank(" \t"));
    EXPECT_TRUE(is_blank(""));
    EXPECT_FALSE(is_blank(" a "));
    // Bytes that only begin a space character are not one: nothing is cut,
    // and nothing is read past the end.
    for (std::string_view kept : {"\xe2\x80", "\xe2\x80" "A", "\xe2\x80\x7f", "x\xe2\x80", "\xe1\x9a"})
        EXPECT_EQ(trim(kept), kept);
    EXPECT_TRUE(valid_utf8("caf\xc3\xa9"));
    EXPECT_FALSE(valid_utf8("\xff"));
    EXPECT_FALSE(valid_utf8("\xc3"));
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
}

}  // namespace
}  // namespace qx::text
