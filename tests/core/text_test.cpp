#include "core/text.hpp"

#include <cmath>
#include <gtest/gtest.h>

#include "tests/support/subprocess.hpp"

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

// Sizes for people, in units of 1024 with one decimal from 1 KiB on; the
// same text on the console and the pages.
TEST(Text, SizeText) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {955'699, "933.3 KiB"},
        {1'048'575, "1024.0 KiB"},  // one decimal, rounded: just short of 1 MiB
        {1'048'576, "1.0 MiB"},
        {1'610'612'736, "1.5 GiB"},
        {uint64_t{5} << 40, "5.0 TiB"},
        {uint64_t{5} << 50, "5120.0 TiB"},  // TiB is the largest unit
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(size_text(bytes), want) << bytes;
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

// A value echoed in a message keeps its printable text as it stands and
// shows every byte a terminal would act on, or could not decode, as an
// escape, so that nothing it holds is hidden or overwrites the message.
TEST(Text, ShownVisibly) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"https://fleet.example.net:443/x?y=1#z", "https://fleet.example.net:443/x?y=1#z"},
        {"", ""},
        {"https://fleet.example.net\r", "https://fleet.example.net\\r"},
        {"a\nb\tc", "a\\nb\\tc"},
        {"\x1b[2Jx", "\\x1b[2Jx"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"C:\\data\\x1b", "C:\\data\\x1b"},  // a backslash stands as itself
        {"caf\xc3\xa9 \xe2\x80\x9chttps://x\xe2\x80\x9d \xf0\x9f\x9b\xb0", "caf\xc3\xa9 \xe2\x80\x9chttps://x\xe2\x80\x9d \xf0\x9f\x9b\xb0"},
        {"\xff", "\\xff"},
        {"x\xc3", "x\\xc3"},                        // cut at the end
        {"\xc3(", "\\xc3("},                         // continuation missing
        {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xe2\x80\r", "\\xe2\\x80\\r"},            // a control inside a cut sequence
        {"\xc2\x9b" "2J", "\\u009b2J"},                 // C1: a one-byte CSI on many terminals
        {"a\xc2\x80\xc2\x85\xc2\x9f", "a\\u0080\\u0085\\u009f"},
        {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},     // past C1: as it stands
        {"\x9b", "\\x9b"},                               // a lone byte, not a character
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},  // line and paragraph separators
        {"x\xe2\x80\xaegnp.exe", "x\\u202egnp.exe"},       // right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202c\\u2066\\u2069"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_visibly(c.in), c.shown) << c.shown;
}

// A path printed in a command for the operator is read back by a real POSIX
// shell as the one word it was.
TEST(Text, ShellQuoteReadsBackAsOneWord) {
    struct Case {
        std::string in;
        std::string printed;
    };
    const Case cases[] = {
        {"/var/lib/qx-collector/certs", "/var/lib/qx-collector/certs"},
        {"/srv/a_b/c@d:1,2+3=4%5", "/srv/a_b/c@d:1,2+3=4%5"},
        {"/var/lib/qx collector/certs", "'/var/lib/qx collector/certs'"},
        {"/tmp/it's/certs", "'/tmp/it'\\''s/certs'"},
        {"/tmp/$HOME/*/certs", "'/tmp/$HOME/*/certs'"},
        {"/tmp/a\"b`c`;d&e|f(g)\\h!i~j?k[l]#m", "'/tmp/a\"b`c`;d&e|f(g)\\h!i~j?k[l]#m'"},
        {"/tmp/line\nbreak", "'/tmp/line\nbreak'"},
        {"", "''"},
    };
    const auto sh = qx::test::find_program("sh");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(shell_quote(c.in), c.printed);
        if (!sh) continue;
        qx::test::SpawnOptions options;
        options.args = {"-c", "printf '%s|' " + shell_quote(c.in)};
        auto result = qx::test::run_process(*sh, options);
        EXPECT_EQ(result.out, c.in + "|");
    }
}

}  // namespace
}  // namespace qx::text
