#include "core/url.hpp"

#include <string>
#include <string_view>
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

// A password may hold "/", "?" or "#" as it is, which ends a URL's
// authority before the "@": "u:S3c/r3t@host" reads as host "u", port "S3c".
// A ":" that starts no port marks it as user information up to the last
// "@" of the address (in a text, of its word); an ordinary address with an
// "@" in its path, query or fragment is left as it is.
TEST(UrlRedaction, APasswordHoldingADelimiter) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"https://u:S3c#r3t@fleet.example", "https://u:***@fleet.example"},
        {"https://u:S3c/r3t@fleet.example", "https://u:***@fleet.example"},
        {"https://u:S3c?r3t@fleet.example", "https://u:***@fleet.example"},
        {"https://u:S3c/r3t@fleet.example:8443/org?a=b#c", "https://u:***@fleet.example:8443/org?a=b#c"},
        {"https://u:S3c/r?t#x@[2001:db8::1]:8443/", "https://u:***@[2001:db8::1]:8443/"},
        {"HTTP://u:S3c#r3t@host", "HTTP://u:***@host"},
        {"https://:S3c#r3t@host", "https://:***@host"},
        {"https://u:#@host", "https://u:***@host"},
        {"https://u:/@host", "https://u:***@host"},
        // Not a port: too large, signed, or letters after the digits.
        {"https://u:99999/x@host", "https://u:***@host"},
        {"https://u:+443/x@host", "https://u:***@host"},
        {"https://u:443a/x@host", "https://u:***@host"},
        // A raw "@" as well: the user information runs to the last one.
        {"https://u:S3c/r@t@host", "https://u:***@host"},
        // An "@" further on can't be told from one in the password: hidden
        // with it, rather too much than too little.
        {"https://u:S3c/r3t@host/path@x", "https://u:***@x"},
        {"https://u:S3c?r3t@host/?mail=a@b", "https://u:***@b"},
        // Without a scheme, as a terminal's address is given.
        {"u:S3c/r3t@192.168.100.1:9200", "u:***@192.168.100.1:9200"},
        {"//u:S3c#r3t@host", "//u:***@host"},
        // Redacting twice changes nothing more.
        {"https://u:***@fleet.example", "https://u:***@fleet.example"},
        // Neighbours with nothing to hide: a host and port, an IPv6 literal,
        // a host alone, before an "@" in the path, query or fragment; no "@".
        {"https://host:443/path@x", "https://host:443/path@x"},
        {"https://host:8443?mail=a:b@c", "https://host:8443?mail=a:b@c"},
        {"https://[2001:db8::1]:8443/a@b", "https://[2001:db8::1]:8443/a@b"},
        {"https://[::1]/a:b@c", "https://[::1]/a:b@c"},
        {"https://host/a:b@c", "https://host/a:b@c"},
        {"https://u:S3c/r3t", "https://u:S3c/r3t"},
        {"https://host:abc/x", "https://host:abc/x"},
        // Not hidden, and documented so: a user name alone holding a "/" or
        // "?", or a password whose part before one is a port's number, reads
        // as a host with a path or a query.
        {"https://TO/KEN@host", "https://TO/KEN@host"},
        {"https://u:1234/abc@host", "https://u:1234/abc@host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redacted_url(c.in), c.want) << c.in;
        // In a text, an address is one with a scheme.
        const bool in_text = std::string_view(c.in).find("://") != std::string_view::npos;
        EXPECT_EQ(redact_urls_in_text(c.in), in_text ? c.want : c.in) << c.in;
    }
}

// A fragment is never sent, so an "@" after a "#" in an address means that
// the "#" stands in the user information: everything up to that "@" is
// hidden, whatever reads as a port before the "#" and whatever "@" the
// authority holds of its own, rather too much than too little. An "@"
// before the "#", in a path or a query, is no user information.
TEST(UrlRedaction, AnAtAfterAHash) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        // The part before the "#" all digits, as a port's number reads.
        {"https://user:2024#S3cr@host", "https://user:***@host"},
        {"https://user:2024#S3cr@fleet.example:8443/org?a=b", "https://user:***@fleet.example:8443/org?a=b"},
        {"https://user:1#@host", "https://user:***@host"},
        {"https://user:2024#S3cr@[2001:db8::1]:8443/", "https://user:***@[2001:db8::1]:8443/"},
        {"//user:2024#S3cr@host", "//user:***@host"},
        {"user:2024#S3cr@192.168.100.1:9200", "user:***@192.168.100.1:9200"},
        // A token alone holding a "#".
        {"https://TO#KEN@host", "https://***@host"},
        // An "@" of the password's own before the "#" too.
        {"https://user:pa@ss#wd@host", "https://user:***@host"},
        // A "/" or "?" before the "#" as well.
        {"https://user:20/24#x@host", "https://user:***@host"},
        {"https://user:20?24#x@host", "https://user:***@host"},
        // In doubt, hidden: what reads as a host with a fragment.
        {"https://host:1#a@b", "https://host:***@b"},
        {"https://host/a#b@c", "https://***@c"},
        // Neighbours with nothing to hide: no "@", or one before the "#".
        {"https://host:443#frag", "https://host:443#frag"},
        {"https://host:443/a@b#frag", "https://host:443/a@b#frag"},
        {"https://host:443?mail=a@b#top", "https://host:443?mail=a@b#top"},
        // Redacting twice changes nothing more.
        {"https://user:***@host", "https://user:***@host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redacted_url(c.in), c.want) << c.in;
        const bool in_text = std::string_view(c.in).find("://") != std::string_view::npos;
        EXPECT_EQ(redact_urls_in_text(c.in), in_text ? c.want : c.in) << c.in;
    }
    // In a log line, a bundle or a console message.
    const Case texts[] = {
        {R"({"server":"https://user:2024#S3cr@127.0.0.1:8443","message":"Starting enrolment"})",
         R"({"server":"https://user:***@127.0.0.1:8443","message":"Starting enrolment"})"},
        {"QX_SERVER=https://user:2024#S3cr@host QX_TOKEN=set", "QX_SERVER=https://user:***@host QX_TOKEN=set"},
        {"Invalid 'https://user:2024#S3cr@host', retrying", "Invalid 'https://user:***@host', retrying"},
        // The "@" of a later word is not this address's.
        {"see https://host:443#top and mail ops@example.com", "see https://host:443#top and mail ops@example.com"},
    };
    for (const auto& c : texts) EXPECT_EQ(redact_urls_in_text(c.in), c.want) << c.in;
}

// Which addresses a URL reader takes otherwise than the redaction does:
// those whose user information holds a "/", "?" or "#".
TEST(UrlRedaction, UserinfoCutShort) {
    const std::pair<const char*, bool> cases[] = {
        {"https://user:2024#S3cr@host", true},
        {"https://user:S3c/r3t@host:1/x", true},
        {"https://user:S3c?r3t@host", true},
        {"https://user:pa@ss#wd@host", true},
        {"user:S3c/r3t@192.168.100.1:9200", true},
        {"https://user:PASSWORD@host#x", false},
        {"https://user:p@ss@host/a#b", false},
        {"https://host:443/a@b", false},
        {"https://host", false},
        {"", false},
    };
    for (const auto& [address, cut] : cases) EXPECT_EQ(userinfo_cut_short(address), cut) << address;
}

// In a text the address ends where its word does: at white space, a double
// quote (a JSON string, escaped or not), the end of the line or of the text.
TEST(UrlRedaction, APasswordHoldingADelimiterInAText) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {R"({"server":"https://u:S3c#r3t@127.0.0.1:1","message":"Starting enrolment"})",
         R"({"server":"https://u:***@127.0.0.1:1","message":"Starting enrolment"})"},
        {R"({"src":"{\"url\":\"https://u:S3c/r3t@h\",\"n\":1}"})",
         R"({"src":"{\"url\":\"https://u:***@h\",\"n\":1}"})"},
        {R"({"detail":"{\"cmd\":\"{\\\"u\\\":\\\"https://u:S3c?r3t@h\\\"}\"}"})",
         R"({"detail":"{\"cmd\":\"{\\\"u\\\":\\\"https://u:***@h\\\"}\"}"})"},
        {"QX_SERVER=https://u:S3c?r3t@host QX_TOKEN=set", "QX_SERVER=https://u:***@host QX_TOKEN=set"},
        {"server=https://u:S3c/r3t@host", "server=https://u:***@host"},
        {"Invalid 'https://u:S3c#r3t@host', retrying", "Invalid 'https://u:***@host', retrying"},
        {"<https://u:S3c/r3t@host>", "<https://u:***@host>"},
        {"at the end https://u:S3c#r3t@h\nnext https://u:S3c/x@h\r\n",
         "at the end https://u:***@h\nnext https://u:***@h\r\n"},
        {"tab\thttps://u:S3c?r3t@h\tx", "tab\thttps://u:***@h\tx"},
        // An address in another's query goes with it.
        {"https://host:S/go?to=https://v:P@h2 end", "https://host:***@h2 end"},
        {"https://host:443/go?to=https://v:S3c/r3t@h2 end", "https://host:443/go?to=https://v:***@h2 end"},
        // The "@" of a later word is not this address's.
        {"https://u:S3c/r3t and mail ops@example.com", "https://u:S3c/r3t and mail ops@example.com"},
        {"https://host:443/path then mail a@b", "https://host:443/path then mail a@b"},
        {R"("https://host:443/p","mail":"a@b")", R"("https://host:443/p","mail":"a@b")"},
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
        {"https://host#a:b@c", "https://c"},
        {"https://user:2024#S3cr@host/x", "https://host/x"},
        {"https://host:443/a@b", "https://host:443/a@b"},
        {"https://u:S3c#r3t@host", "https://host"},
        {"https://u:S3c/r3t@host:8443/org", "https://host:8443/org"},
        {"https://u:S3c?r3t@host/", "https://host/"},
        {"//user:PASSWORD@host", "//host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.in), c.want) << c.in;
}

// A token pasted where another value belongs is hidden wherever it stands,
// its id kept; words that only look alike are left as they are.
TEST(TokenHiding, InAText) {
    const std::string pin(64, 'f');
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        // Hidden: the secret and all after it to the end of the word.
        {"the server address tok1.s3cret." + pin + ".7 is not an https:// URL",
         "the server address tok1.*** is not an https:// URL"},
        {"tok.secret", "tok.***"},
        {"tok42.x", "tok42.***"},
        {"tok1..s3cret", "tok1.***"},
        {R"({"level":"ERROR","message":"Start-up failed: address tok7.seg.)" + pin + R"("})",
         R"({"level":"ERROR","message":"Start-up failed: address tok7.***"})"},
        {R"({"src":"{\"token\":\"tok1.s3cret\"}"})", R"({"src":"{\"token\":\"tok1.***\"}"})"},
        {"name=\x1b[3mtok1.s3cret\x1b[0m next", "name=\x1b[3mtok1.***\x1b[0m next"},
        {"'tok1.it's-s3cret' then", "'tok1.*** then"},
        {"tok1.a\r\ntok2.b\ttok3.c", "tok1.***\r\ntok2.***\ttok3.***"},
        // Pasted with an address, with or without a space between.
        {"https://fleet.example.net:443 tok1.s3cret", "https://fleet.example.net:443 tok1.***"},
        {"https://fleet.example.net:443tok1.s3cret", "https://fleet.example.net:443tok1.***"},
        {"https://fleet.example.nettok1.s3cret", "https://fleet.example.nettok1.***"},
        {"https://fleet.example.net/tok.s3cret", "https://fleet.example.net/tok.***"},
        {"443tok.s3cret", "443tok.***"},
        {"tok1.***", "tok1.***"},
        // Left as they are.
        {"https://fleet.example.net:443/api/enrol", "https://fleet.example.net:443/api/enrol"},
        {"https://tokyo-fleet.example.net/", "https://tokyo-fleet.example.net/"},
        {"tokyo.example.net", "tokyo.example.net"},
        {"token.json tokens.total tokio.rt", "token.json tokens.total tokio.rt"},
        {"https://www.tiktok.com/", "https://www.tiktok.com/"},
        {"Stokes.txt", "Stokes.txt"},
        {"qx-collector 0.0.1-beta.16", "qx-collector 0.0.1-beta.16"},
        {"collector.started collector.log.1 enrolled.json dek.key", "collector.started collector.log.1 enrolled.json dek.key"},
        {"set QX_SERVER + QX_TOKEN and start it", "set QX_SERVER + QX_TOKEN and start it"},
        {"Copy the whole token. Then tok1. and tok1.", "Copy the whole token. Then tok1. and tok1."},
        {"tok1.\n tok1. x tok1.\"", "tok1.\n tok1. x tok1.\""},
        {"TOK1.SECRET", "TOK1.SECRET"},
        {"tok1-secret tok1:secret", "tok1-secret tok1:secret"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hide_tokens_in_text(c.in), c.want) << c.in;
        EXPECT_EQ(hide_tokens_in_text(c.want), c.want) << c.want;
    }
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
