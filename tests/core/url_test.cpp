#include "core/url.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qx::url {
namespace {

TEST(UrlRedaction, OneAddress) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"https://fleet.example.com:8443", "https://fleet.example.com:8443"},
        {"https://fleet.example.com:8443/", "https://fleet.example.com:8443/"},
        {"https://user:PASSWORD@fleet.example.com:8443", "https://user:***@fleet.example.com:8443"},
        {"https://user:PASSWORD@fleet.example.com:8443/", "https://user:***@fleet.example.com:8443/"},
        {"HTTPS://user:PASSWORD@host", "HTTPS://user:***@host"},
        // A user name alone is as often a token: hidden whole.
        {"https://TOKEN@host:443", "https://***@host:443"},
        {"https://user:@host", "https://user:***@host"},
        {"https://:PASSWORD@host", "https://:***@host"},
        {"https://@host", "https://@host"},
        // A password holding "@" or ":": the user information ends at the last "@".
        {"https://user:p@ss:w0rd@host:1", "https://user:***@host:1"},
        {"https://us%40er:pa%3Ass@host", "https://us%40er:***@host"},
        // "@" after the authority is no user information.
        {"https://host:443/path@x", "https://host:443/path@x"},
        {"https://host/?next=a:b@c", "https://host/?next=a:b@c"},
        {"https://host#a:b@c", "https://host#a:b@c"},
        {"https://user:PASSWORD@host/path@x?q=a:b@c", "https://user:***@host/path@x?q=a:b@c"},
        {"https://user:PASSWORD@[2001:db8::1]:8443/", "https://user:***@[2001:db8::1]:8443/"},
        {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
        // Without a scheme the authority starts the text.
        {"user:PASSWORD@192.168.100.1:9200", "user:***@192.168.100.1:9200"},
        {"//user:PASSWORD@host", "//user:***@host"},
        {"192.168.100.1:9200", "192.168.100.1:9200"},
        {"host/a:b@c", "host/a:b@c"},
        {"", ""},
        // Redacting twice changes nothing more.
        {"https://user:***@host", "https://user:***@host"},
        {"https://***@host", "https://***@host"},
    };
    for (const auto& c : cases) EXPECT_EQ(redacted_url(c.in), c.want) << c.in;
}

TEST(UrlRedaction, AddressesInAText) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"no address here", "no address here"},
        {"mail ops@example.com", "mail ops@example.com"},
        {R"({"level":"INFO","server":"https://user:PASSWORD@127.0.0.1:8443","message":"Starting enrolment"})",
         R"({"level":"INFO","server":"https://user:***@127.0.0.1:8443","message":"Starting enrolment"})"},
        // Inside a JSON text carried in a field.
        {R"({"src":"{\"url\":\"https://u:PASSWORD@h\"}"})", R"({"src":"{\"url\":\"https://u:***@h\"}"})"},
        {"the server address http://user:PASSWORD@host is not an https:// URL",
         "the server address http://user:***@host is not an https:// URL"},
        {"Invalid 'https://TOKEN@host', retrying", "Invalid 'https://***@host', retrying"},
        {"two: https://a:P1@h1/x and https://b:P2@[::1]:2?y", "two: https://a:***@h1/x and https://b:***@[::1]:2?y"},
        {"https://host/path@x then mail a@b", "https://host/path@x then mail a@b"},
        {"https://host and mail a@b", "https://host and mail a@b"},
        {"ends at the line\nhttps://u:PASSWORD@h\n", "ends at the line\nhttps://u:***@h\n"},
        {"https://user:***@host", "https://user:***@host"},
        {"://u:PASSWORD@h", "://u:***@h"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_urls_in_text(c.in), c.want) << c.in;
}

// User information may hold unreserved characters, percent-encoded bytes,
// the sub-delimiters (the apostrophe among them) and ":": none of them ends
// it, so no part of a password is shown.
TEST(UrlRedaction, EveryUserinfoCharacterInAText) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"https://u:it's-Secret@host", "https://u:***@host"},
        {"https://it's-TOKEN@host", "https://***@host"},
        {"https://u:'@host", "https://u:***@host"},
        {"https://u:Sec'ret:more@host:1/p", "https://u:***@host:1/p"},
        // The sub-delimiters, one by one and together.
        {"https://u:a!b@h", "https://u:***@h"},
        {"https://u:a$b@h", "https://u:***@h"},
        {"https://u:a&b@h", "https://u:***@h"},
        {"https://u:a(b@h", "https://u:***@h"},
        {"https://u:a)b@h", "https://u:***@h"},
        {"https://u:a*b@h", "https://u:***@h"},
        {"https://u:a+b@h", "https://u:***@h"},
        {"https://u:a,b@h", "https://u:***@h"},
        {"https://u:a;b@h", "https://u:***@h"},
        {"https://u:a=b@h", "https://u:***@h"},
        {"https://u:!$&'()*+,;=@h", "https://u:***@h"},
        // Unreserved characters and percent-encoded bytes.
        {"https://u:aZ09-._~@h", "https://u:***@h"},
        {"https://u:%41%2F%3a@h", "https://u:***@h"},
        {"https://us'er:p'w@h", "https://us'er:***@h"},
        // In a JSON line, where the address ends at its double quote.
        {R"({"server":"https://u:it's-Secret@host","message":"x"})",
         R"({"server":"https://u:***@host","message":"x"})"},
        // In single quotes: the address runs on past the closing quote and
        // the password is hidden still.
        {"Invalid 'https://u:it's-Secret@host', retrying", "Invalid 'https://u:***@host', retrying"},
        {"'https://host' and 'https://u:p'w@h'", "'https://host' and 'https://u:***@h'"},
        // A quoted address without user information is left whole.
        {"Invalid 'https://host', retrying", "Invalid 'https://host', retrying"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_urls_in_text(c.in), c.want) << c.in;
}

TEST(UrlRedaction, WithoutUserinfo) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"https://fleet.example.com:8443/", "https://fleet.example.com:8443/"},
        {"https://eu:PASSWORD@fleet.example.com:8443/", "https://fleet.example.com:8443/"},
        {"https://TOKEN@host", "https://host"},
        {"https://user:p@ss:w0rd@host:1/x", "https://host:1/x"},
        {"https://u:it's-Secret@host", "https://host"},
        {"https://@host", "https://host"},
        {"https://user:PASSWORD@[2001:db8::1]:8443/a@b?q=c:d@e", "https://[2001:db8::1]:8443/a@b?q=c:d@e"},
        {"https://host/path@x", "https://host/path@x"},
        {"https://host#a:b@c", "https://host#a:b@c"},
        {"//user:PASSWORD@host", "//host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.in), c.want) << c.in;
}

TEST(UrlDecoding, PercentAndPairs) {
    struct Case {
        const char* in;
        bool plus_is_space;
        std::vector<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {"a=1&b=2", false, {{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", false, {{"a+b", "c+d"}}},
        {"a+b=c+d", true, {{"a b", "c d"}}},
        {"%41%2b=%7e%7E", true, {{"A+", "~~"}}},
        // A "%" without two hexadecimal digits after it is kept as it is.
        {"p=%&q=%4&r=%zz&s=50%", false, {{"p", "%"}, {"q", "%4"}, {"r", "%zz"}, {"s", "50%"}}},
        {"&&a&=b&c==d&", false, {{"a", ""}, {"", "b"}, {"c", "=d"}}},
        {"n=%00%0a", false, {{"n", std::string("\0\n", 2)}}},
        {"", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_pairs(c.in, c.plus_is_space), c.want) << c.in;
    EXPECT_EQ(percent_decode("/a%20b+c/%2F"), "/a b+c//");
}

}  // namespace
}  // namespace qx::url
