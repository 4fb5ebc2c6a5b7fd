// Target entries, lists, the defaults, the configured list and the fleet's
// override with its lock.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source/network/ping_targets.hpp"
#include "tests/support/env_guard.hpp"

namespace qx {
namespace {

PingTarget icmp(std::string a, std::string l = {}) { return {a, l.empty() ? a : l, false, 0}; }
PingTarget tcp(std::string a, uint16_t p, std::string l = {}) { return {a, l.empty() ? a : l, true, p}; }

TEST(ParsePingTarget, Entries) {
    struct Case {
        std::string entry;
        std::optional<PingTarget> want;
    };
    const Case cases[] = {
        {"tcp://1.1.1.1:443=edge", tcp("1.1.1.1", 443, "edge")},
        {"tcp://host:+80", tcp("host", 80)},
        {"tcp://host:0", tcp("host", 0)},
        {"tcp://[::1]:22", tcp("[::1]", 22)},
        {"tcp://host:65536", std::nullopt},
        {"tcp://host:", std::nullopt},
        {"tcp://:80", std::nullopt},
        {"tcp://host", std::nullopt},
        {"tcp://host:-1", std::nullopt},
        {"tcp://host:+", std::nullopt},
        {"tcp://host:8a", std::nullopt},
        {"tcp://host:99999999999999999999", std::nullopt},
        {"8.8.8.8=", icmp("8.8.8.8")},
        {" 9.9.9.9 = Quad ", icmp("9.9.9.9", "Quad")},
        {"http://x:1", icmp("http://x:1")},
        {"=label", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"a=b=c", icmp("a", "b=c")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ping_target(c.entry), c.want) << c.entry;
}

// Separators with nothing between them add no entry. Past twelve entries the rest are dropped, so
// the first twelve survive, not the last twelve.
TEST(ParsePingTargets, ListsSkipEmptyEntriesAndStopAtTwelve) {
    EXPECT_EQ(parse_ping_targets(" , 1.1.1.1,, ,8.8.8.8, "),
              (std::vector<PingTarget>{icmp("1.1.1.1"), icmp("8.8.8.8")}));
    std::string thirteen;
    for (int i = 1; i <= 13; ++i) thirteen += (i > 1 ? "," : "") + std::to_string(i) + ".0.0.1";
    auto t = parse_ping_targets(thirteen);
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t.back().address, "12.0.0.1");
    EXPECT_TRUE(parse_ping_targets("").empty());
}

TEST(DefaultPingTargets, TheDishHostFromItsAddress) {
    struct Case {
        const char* dish;
        const char* host;
    };
    const Case cases[] = {{"http://192.168.100.1:9200", "192.168.100.1"},
                          {"", "192.168.100.1"},
                          {"   ", "192.168.100.1"},
                          {"http://http://https://10.0.0.5:1", "10.0.0.5"},
                          {" dish.local ", "dish.local"},
                          {"http://:9200", "192.168.100.1"}};
    for (const auto& c : cases)
        EXPECT_EQ(default_ping_targets(c.dish),
                  (std::vector<PingTarget>{icmp(c.host, "Terminal"), icmp("1.1.1.1", "Cloudflare"),
                                           icmp("8.8.8.8", "Google")}))
            << c.dish;
}

TEST(ConfiguredPingTargets, OnlyOrDefaultsFirstCutToTwelve) {
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += (i > 1 ? "," : "") + std::to_string(i) + ".0.0.1";
    auto with_defaults = configured_ping_targets(false, twelve, "");
    ASSERT_EQ(with_defaults.size(), 12u);
    EXPECT_EQ(with_defaults[0].label, "Terminal");
    EXPECT_EQ(with_defaults[11].address, "9.0.0.1");
    // With the first argument true the list stands alone, and an empty list gives no targets at
    // all.
    EXPECT_EQ(configured_ping_targets(true, "", ""), std::vector<PingTarget>{});
    EXPECT_EQ(configured_ping_targets(true, "tcp://127.0.0.1:80=svc", ""),
              std::vector<PingTarget>{tcp("127.0.0.1", 80, "svc")});
    // A leading blank: not an "only:" list (the registry only strips an exact prefix).
    auto blank = configured_ping_targets(false, " only:1.1.1.1", "");
    // Three defaults plus the entry, taken whole as one ICMP address.
    ASSERT_EQ(blank.size(), 4u);
    EXPECT_EQ(blank[3].address, "only:1.1.1.1");
}

// The override is process-wide state set by set_ping_targets_override, so each case sets it again.
// A plain override follows the defaults and drops the configured list. An "only:" override
// replaces both. The lock holds only for the exact value "1", which keeps the configured list.
TEST(LadderPingTargets, OverrideLockAndClear) {
    const std::vector<PingTarget> configured = {icmp("10.0.0.1")};
    struct Case {
        const char* name;
        const char* lock;
        const char* override_spec;
        std::vector<PingTarget> want;
    };
    std::vector<PingTarget> defaults_plus = {icmp("192.168.100.1", "Terminal"), icmp("1.1.1.1", "Cloudflare"),
                                             icmp("8.8.8.8", "Google"), icmp("9.9.9.9")};
    const Case cases[] = {
        {"no override", nullptr, "", configured},
        {"blank override clears", nullptr, "   ", configured},
        {"only: override, trimmed when stored", nullptr, " only:9.9.9.9 ", {icmp("9.9.9.9")}},
        {"override after the defaults", nullptr, "9.9.9.9", defaults_plus},
        {"locked", "1", "only:9.9.9.9", configured},
        {"not locked by true", "true", "only:9.9.9.9", {icmp("9.9.9.9")}},
        {"not locked by a padded 1", " 1", "only:9.9.9.9", {icmp("9.9.9.9")}},
    };
    for (const auto& c : cases) {
        // Sets or unsets the lock variable for this case and puts it back when the guard leaves
        // scope at the end of the iteration.
        test::EnvGuard env("QX_PING_LOCK", c.lock);
        set_ping_targets_override(c.override_spec);
        EXPECT_EQ(ladder_ping_targets(configured, ""), c.want) << c.name;
    }
    // Up to 15 targets before the ladder's own cut.
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += (i > 1 ? "," : "") + std::to_string(i) + ".0.0.1";
    set_ping_targets_override(twelve);
    // Three defaults plus all twelve override entries make 15, so an override list is not cut to
    // twelve like the configured list.
    EXPECT_EQ(ladder_ping_targets(configured, "").size(), 15u);
    // Clears the process-wide override so it does not carry into later tests.
    set_ping_targets_override("");
}

}  // namespace
}  // namespace qx
