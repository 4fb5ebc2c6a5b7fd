#include "source/builtin/registry.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "source/dish/dish_address.hpp"
#include "tests/support/env_guard.hpp"

namespace qx {
namespace {

using test::EnvGuard;

const std::initializer_list<std::pair<const char*, const char*>> kNoConnectionEnv = {
    {"QX_CONNECTION_PRIMARY_ASN", nullptr}, {"QX_LINK_PRIMARY_ASN", nullptr},
    {"QX_CONNECTION_ASN_MODE", nullptr},    {"QX_LINK_ASN_MODE", nullptr},
    {"QX_CONNECTION_ASN_INTERVAL_SECS", nullptr}, {"QX_LINK_ASN_INTERVAL_SECS", nullptr},
};

TEST(Registry, ValidateSourceNames) {
    struct Case {
        std::vector<std::string> names;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{"host", "starlink", "connection", "ping", "link"}, ""},
        {{"host", "Ping", "bogus"}, "Unknown QX_SOURCES entry 'Ping' (known: host, starlink, connection, ping)"},
        {{" host"}, "Unknown QX_SOURCES entry ' host' (known: host, starlink, connection, ping)"},
        {{"host\r"}, "Unknown QX_SOURCES entry 'host\\r' (known: host, starlink, connection, ping)"},
    };
    for (const auto& c : cases) {
        Status st = validate_source_names(c.names);
        EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
    }
}

TEST(Registry, BuildsHostSources) {
    auto none = build_sources({}, "127.0.0.1:9200");
    ASSERT_TRUE(none) << none.error().message();
    ASSERT_EQ(none->size(), 1u);
    EXPECT_EQ((*none)[0]->schema().domain_key, "host");

    std::vector<std::string> one = {"host"};
    auto host = build_sources(one, "127.0.0.1:9200");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->size(), 1u);

    std::vector<std::string> twice = {"host", "host"};
    auto dup = build_sources(twice, "127.0.0.1:9200");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate domain_key 'host'");

    std::vector<std::string> unknown = {"host", "gps"};
    auto bad = build_sources(unknown, "127.0.0.1:9200");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unknown QX_SOURCES entry 'gps' (known: host, starlink, connection, ping)");
}

TEST(Registry, PingIsBuiltWithoutContactingAnything) {
    std::vector<std::string> names = {"host", "ping"};
    auto r = build_sources(names, "127.0.0.1:9200");
    ASSERT_TRUE(r) << r.error().compact();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1]->schema().domain_key, "ping");
}

TEST(Registry, ConnectionAndLegacyLinkBuildTheConnectionSource) {
    for (std::string name : {"connection", "link"}) {
        std::vector<std::string> names = {"host", name};
        auto r = build_sources(names, "127.0.0.1:9200");
        ASSERT_TRUE(r) << r.error().compact();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[1]->schema().domain_key, "connection");
        EXPECT_EQ((*r)[1]->default_interval_ms(), 30'000u);
    }
}

TEST(Registry, ConnectionPrimaryAsn) {
    struct Case {
        const char* primary;  // QX_CONNECTION_PRIMARY_ASN
        const char* legacy;   // QX_LINK_PRIMARY_ASN
        bool starlink;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, "AS14593"},
        {nullptr, nullptr, false, std::nullopt},
        {"as 7018x", nullptr, false, "AS7018"},
        {"as 7018x", nullptr, true, "AS7018"},
        {"none", nullptr, true, std::nullopt},
        {"", nullptr, true, std::nullopt},
        {nullptr, "AS3320", false, "AS3320"},
        {"AS1", "AS2", false, "AS1"},
    };
    for (const auto& c : cases) {
        EnvGuard clear(kNoConnectionEnv);
        EnvGuard env({{"QX_CONNECTION_PRIMARY_ASN", c.primary}, {"QX_LINK_PRIMARY_ASN", c.legacy}});
        EXPECT_EQ(connection_settings_from_env(c.starlink).primary_asn, c.want)
            << (c.primary ? c.primary : "-") << " " << (c.legacy ? c.legacy : "-");
    }
}

TEST(Registry, ConnectionAsnModeAndInterval) {
    struct Case {
        const char* interval;
        bool legacy;
        int64_t want_ms;
    };
    const Case cases[] = {
        {nullptr, false, 300'000}, {"60", true, 60'000},   {"60", false, 60'000}, {"0", false, 300'000},
        {"-5", false, 300'000},    {"abc", false, 300'000}, {"+", false, 300'000}, {"+90", false, 90'000},
        {" 90", false, 300'000},   {"+-5", false, 300'000}, {"9223372036854775", false, 9'223'372'036'854'775'000},
        {"9223372036854776", false, 300'000}, {"99999999999999999999", false, 300'000},
    };
    for (const auto& c : cases) {
        EnvGuard clear(kNoConnectionEnv);
        EnvGuard env({{c.legacy ? "QX_LINK_ASN_INTERVAL_SECS" : "QX_CONNECTION_ASN_INTERVAL_SECS", c.interval}});
        EXPECT_EQ(connection_settings_from_env(false).asn_interval_ms, c.want_ms) << (c.interval ? c.interval : "-");
    }

    const std::pair<const char*, bool> modes[] = {{nullptr, false}, {"off", true}, {"OFF", false}, {"on", false}};
    for (auto [mode, off] : modes) {
        EnvGuard clear(kNoConnectionEnv);
        EnvGuard env({{"QX_CONNECTION_ASN_MODE", mode}});
        EXPECT_EQ(connection_settings_from_env(false).asn_lookups_off, off) << (mode ? mode : "-");
    }
    EnvGuard clear(kNoConnectionEnv);
    EnvGuard legacy_off({{"QX_LINK_ASN_MODE", "off"}});
    EXPECT_TRUE(connection_settings_from_env(false).asn_lookups_off);
}

TEST(Registry, PingSettings) {
    struct Case {
        const char* targets;
        const char* router;
        const char* router_addr;
        const char* bind;
        bool want_only;
        std::string want_text;
        std::optional<std::string> want_router;
        std::optional<std::string> want_bind;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false, "", std::nullopt, std::nullopt},
        {"only:10.0.0.1", nullptr, nullptr, nullptr, true, "10.0.0.1", std::nullopt, std::nullopt},
        {"only:", nullptr, nullptr, nullptr, true, "", std::nullopt, std::nullopt},
        {"10.0.0.1", nullptr, nullptr, nullptr, false, "10.0.0.1", std::nullopt, std::nullopt},
        {nullptr, "true", nullptr, "eth1", false, "", std::nullopt, std::nullopt},
        {nullptr, "yes", "http://127.0.0.1:1", nullptr, false, "", std::nullopt, std::nullopt},
        {nullptr, "1", nullptr, nullptr, false, "", std::string(kDefaultRouterAddr), std::nullopt},
        {nullptr, "1", "http://127.0.0.1:1", "", false, "", "http://127.0.0.1:1", std::nullopt},
        {nullptr, "1", "http://127.0.0.1:1", "eth1", false, "", "http://127.0.0.1:1", "eth1"},
    };
    for (const auto& c : cases) {
        EnvGuard env({{"QX_PING_TARGETS", c.targets},
                      {"QX_PING_ROUTER", c.router},
                      {"QX_ROUTER_ADDR", c.router_addr},
                      {"QX_STARLINK_BIND_INTERFACE", c.bind}});
        PingSettings s = ping_settings_from_env("127.0.0.1:9200");
        EXPECT_EQ(s.only_listed, c.want_only);
        EXPECT_EQ(s.targets_text, c.want_text);
        EXPECT_EQ(s.router_addr, c.want_router);
        EXPECT_EQ(s.bind_interface, c.want_bind);
        EXPECT_EQ(s.dish_addr, "127.0.0.1:9200");
    }
}

TEST(Registry, StarlinkSettings) {
    {
        EnvGuard env({{"QX_STARLINK_BIND_INTERFACE", ""}});
        EXPECT_EQ(starlink_settings_from_env("127.0.0.1:9200").bind_interface, std::nullopt);
    }
    EnvGuard env({{"QX_STARLINK_BIND_INTERFACE", "wan0"}});
    StarlinkSettings s = starlink_settings_from_env("not an address");
    EXPECT_EQ(s.bind_interface, "wan0");
    EXPECT_EQ(s.dish_addr, "not an address");
}

}  // namespace
}  // namespace qx
