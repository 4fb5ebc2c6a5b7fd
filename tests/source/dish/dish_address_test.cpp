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
        {"http://user:pw@dish.local:81/path?q=1#f", "http://dish.local:81"},
        {"admin@10.0.0.2", "http://10.0.0.2:9200"},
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
    };
    for (const auto& c : cases) {
        auto r = parse_dish_address(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().message(), c.message) << c.in;
    }
    // A parse failure carries the parser's reason beneath it.
    EXPECT_EQ(parse_dish_address("10.0.0.2:port").error().chain().size(), 2u);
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
