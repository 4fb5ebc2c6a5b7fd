#include "source/dish/dish_address.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"

namespace qx {
namespace {

using test::EnvGuard;

TEST(DishAddress, Normalises) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"192.168.100.1", "http://192.168.100.1:9200"},
        {"  10.0.0.2:9000 \t", "http://10.0.0.2:9000"},
        {"https://10.0.0.2", "https://10.0.0.2:9200"},
        {"[fe80::1]:9000", "http://[fe80::1]:9000"},
        {"http://dish.local:81/path?q=1#f", "http://dish.local:81"},
        {"grpc://127.0.0.1", "grpc://127.0.0.1:9200"},
        {"127.0.0.1:", "http://127.0.0.1:9200"},
    };
    for (const auto& c : cases) {
        auto r = parse_dish_address(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().compact();
        EXPECT_EQ(*r, c.out) << c.in;
    }
}

TEST(DishAddress, Refuses) {
    struct Case {
        const char* in;
        const char* message;  // outermost message
    };
    const Case cases[] = {
        {"", "the dish address is empty"},
        {"   ", "the dish address is empty"},
        {"http://", "invalid terminal address http://: no host"},
        {"http://:9000", "invalid terminal address http://:9000: no host"},
        {" 10.0.0.2:99999", "invalid terminal address  10.0.0.2:99999"},
        {"10.0.0.2:port", "invalid terminal address 10.0.0.2:port"},
        {"dish local", "invalid terminal address dish local"},
        {"://10.0.0.2", "invalid terminal address ://10.0.0.2"},
        {"[fe80::1", "invalid terminal address [fe80::1"},
        {"10.0.0.2/%zz", "invalid terminal address 10.0.0.2/%zz"},
        // Control characters a CRLF file or a paste leaves are shown, not acted on.
        {"10.0.0.2\r:9200", "invalid terminal address 10.0.0.2\\r:9200"},
        {"10.0.0.2:\x1b[2J", "invalid terminal address 10.0.0.2:\\x1b[2J"},
    };
    for (const auto& c : cases) {
        auto r = parse_dish_address(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().message(), c.message) << c.in;
    }
    // A parse failure carries the parser's reason beneath it.
    EXPECT_EQ(parse_dish_address("10.0.0.2:port").error().chain().size(), 2u);
}

// A password may hold a "/", "?" or "#" as it is, which cuts the address's
// authority short, so that a part of the password reads as the port or the
// host; or a character no address holds; or it may be well formed, and is
// still refused. The error shows the address as every address is shown,
// redacted, and quotes no part of the user information.
TEST(DishAddress, ErrorsQuoteNoUserInformation) {
    struct Case {
        const char* in;
        const char* secret;  // appears nowhere in the error
        std::string error;   // the whole chain
    };
    const std::string cut_short =
        "the user information holds a \"/\", \"?\" or \"#\" as it is, which ends it early; write them as "
        "%2F, %3F and %23";
    const auto refused = [](std::string shown, std::string as) {
        return "invalid terminal address " + shown +
               ": the dish's address takes no user name or password (its API asks for none): give it as " + as;
    };
    const Case cases[] = {
        {"http://admin:S3cr#t@192.168.100.1:9200", "S3cr",
         "invalid terminal address http://admin:***@192.168.100.1:9200: " + cut_short},
        // Before the "#" a port's number: read as host "admin", port 2024.
        {"http://admin:2024#S3cr@192.168.100.1", "2024",
         "invalid terminal address http://admin:***@192.168.100.1: " + cut_short},
        {"admin:S3c/r3t@10.0.0.2:9200", "S3c", "invalid terminal address admin:***@10.0.0.2:9200: " + cut_short},
        {"http://admin:S3c?r3t@10.0.0.2", "S3c", "invalid terminal address http://admin:***@10.0.0.2: " + cut_short},
        {"http://admin:pa ss@10.0.0.2", "pa ss",
         "invalid terminal address http://admin:***@10.0.0.2: invalid character in user information"},
        {"http://admin:pa\"ss@10.0.0.2", "\"",
         "invalid terminal address http://admin:***@10.0.0.2: invalid character in user information"},
        // Well formed: refused all the same, as the dish's API takes no user
        // name or password, with the form to give instead.
        {"http://user:Zq1%23pw@127.0.0.1:1", "Zq1", refused("http://user:***@127.0.0.1:1", "http://127.0.0.1:1")},
        {"http://user:pw@dish.local:81/path?q=1#f", ":pw",
         refused("http://user:***@dish.local:81/path?q=1#f", "http://dish.local:81")},
        {"admin@10.0.0.2", "admin", refused("***@10.0.0.2", "http://10.0.0.2:9200")},
        {"https://:secret@[fe80::1]:9000", "secret", refused("https://:***@[fe80::1]:9000", "https://[fe80::1]:9000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_dish_address(c.in);
        ASSERT_FALSE(r.ok()) << *r;
        EXPECT_EQ(r.error().compact(), c.error);
        EXPECT_EQ(r.error().compact().find(c.secret), std::string::npos);
    }
}

// The starlink source asks no dish when the address in effect names none
// a channel can be made to: said with the setting it came from and why.
TEST(DishAddress, SaysWhenTheAddressInEffectNamesNoDish) {
    struct Case {
        const char* env;
        std::optional<std::string> configured;
        std::optional<std::string> why;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, std::nullopt},
        {"127.0.0.1:1", std::string("[fe80::1"), std::nullopt},
        {"http://user:pw@127.0.0.1:1", std::nullopt, std::nullopt},
        {"10.0.0.2:port", std::string("10.0.0.2"),
         "QX_STARLINK_ADDR holds no dish address (invalid terminal address 10.0.0.2:port: invalid port \"port\")"},
        {"  ", std::string("[fe80::1"),
         "starlink_addr holds no dish address (invalid terminal address [fe80::1: unterminated IP literal)"},
        {"http://admin:S3cr#t@10.0.0.2", std::nullopt,
         "QX_STARLINK_ADDR holds no dish address (invalid terminal address http://admin:***@10.0.0.2: the user "
         "information holds a \"/\", \"?\" or \"#\" as it is, which ends it early; write them as %2F, %3F and %23)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EnvGuard env("QX_STARLINK_ADDR", c.env);
        EXPECT_EQ(dish_address_unusable(c.configured), c.why);
    }
}

TEST(DishAddress, Resolves) {
    struct Case {
        const char* env;
        std::optional<std::string> configured;
        const char* out;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, "http://192.168.100.1:9200"},
        {"   ", std::string("10.0.0.2"), "http://10.0.0.2:9200"},
        {"127.0.0.1:7", std::string("10.0.0.2"), "http://127.0.0.1:7"},
        {"", std::string(" "), "http://192.168.100.1:9200"},
        {nullptr, std::string(" not a uri "), " not a uri "},  // kept as chosen, untrimmed
        // In effect, a user name and password are dropped as they always were.
        {"http://user:pw@127.0.0.1:7", std::nullopt, "http://127.0.0.1:7"},
        {nullptr, std::string("admin@10.0.0.2"), "http://10.0.0.2:9200"},
    };
    for (const auto& c : cases) {
        EnvGuard env("QX_STARLINK_ADDR", c.env);
        EXPECT_EQ(resolve_dish_address(c.configured), c.out);
    }
}

TEST(DishAddress, RouterAndBindInterface) {
    {
        EnvGuard env({{"QX_ROUTER_ADDR", nullptr}, {"QX_STARLINK_BIND_INTERFACE", nullptr}});
        EXPECT_EQ(router_address(), "http://192.168.1.1:9000");
        EXPECT_EQ(dish_bind_interface(), std::nullopt);
    }
    {
        EnvGuard env({{"QX_ROUTER_ADDR", " 127.0.0.1 "}, {"QX_STARLINK_BIND_INTERFACE", ""}});
        EXPECT_EQ(router_address(), " 127.0.0.1 ");  // verbatim: no trimming, no completion
        EXPECT_EQ(dish_bind_interface(), std::nullopt);
    }
    {
        EnvGuard env({{"QX_ROUTER_ADDR", ""}, {"QX_STARLINK_BIND_INTERFACE", "wg0"}});
        EXPECT_EQ(router_address(), "");
        EXPECT_EQ(dish_bind_interface(), "wg0");
    }
}

}  // namespace
}  // namespace qx
