#include "collector/daemon/daemon.hpp"

#include <gtest/gtest.h>

namespace qx::collector {
namespace {

using Names = std::vector<std::string>;

TEST(ResolveSourceNames, VariableThenConfigThenHost) {
    struct Case {
        std::optional<std::string> var;
        std::optional<Names> configured;
        Names want;
    } cases[] = {
        {{}, {}, {"host"}},
        {"", Names{"ping"}, {"host"}},  // a set variable wins, even empty
        {" , ", {}, {"host"}},
        {{}, Names{" starlink ", "", "ping"}, {"starlink", "ping"}},
        {{}, Names{}, {"host"}},
        {"link", {}, {"connection"}},
        {" link ,Link,links", {}, {"connection", "Link", "links"}},
        {"Host", {}, {"Host"}},
        {"host,host,bogus", {}, {"host", "host", "bogus"}},
        {"starlink, ping ,", Names{"host"}, {"starlink", "ping"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_source_names(c.var, c.configured), c.want) << c.var.value_or("<unset>");
}

TEST(ReenrolRequested, OneOrTrue) {
    struct Case {
        std::optional<std::string> value;
        bool want;
    } cases[] = {
        {{}, false}, {"", false}, {"  ", false}, {"1", true}, {" TRUE ", true}, {"tRuE", true},
        {"yes", false}, {"0", false}, {"11", false}, {"true1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reenrol_requested(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(ReenrolAllowed, OnlyForATokenThatHasNotEnrolledUs) {
    struct Case {
        bool requested;
        std::optional<std::string> token;
        std::optional<std::string> enrolled_via;
        bool want;
    } cases[] = {
        {false, "abc.def", {}, false},
        {true, {}, {}, false},
        {true, "abc.def", {}, true},
        {true, "abc.def", "abc", false},
        {true, "abc.def", "xyz", true},
        {true, "abc", "abc", false},     // no "." compares the whole token
        {true, "abcd", "abc", true},
        {true, ".abc", {}, false},       // empty id never re-enrols
        {true, "", {}, false},
        {true, "ABC.x", "abc", true},    // byte for byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(reenrol_allowed(c.requested, c.token, c.enrolled_via), c.want)
            << c.requested << " " << c.token.value_or("<none>") << " " << c.enrolled_via.value_or("<none>");
}

TEST(CheckEnrolledIdentity, NeedsEnrolledJson) {
    auto paths = identity_paths("/var/qx");
    auto missing = check_enrolled_identity("/var/qx", paths, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "Certificates exist but enrolled.json is missing from /var/qx.\n"
              "The collector ID cannot be recovered. To re-enrol, remove\n"
              "the certs directory and start again with a new token:\n"
              "  rm -rf /var/qx/certs");
    auto ok = check_enrolled_identity("/var/qx", paths, EnrolledConfig{"c-1", 5, {}, {}, {}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->second.collector_id, "c-1");
    EXPECT_EQ(ok->first.ca_crt, paths.ca_crt);
}

TEST(ChoosePollInterval, EnrolledUnlessZeroOrPinned) {
    struct Case {
        uint64_t local;
        bool pinned;
        uint64_t enrolled;
        uint64_t want;
    } cases[] = {{10, false, 30, 30}, {10, false, 0, 10}, {10, true, 30, 10}, {7, true, 0, 7}};
    for (const auto& c : cases) {
        Config config;
        config.poll_interval_secs = c.local;
        config.poll_interval_pinned = c.pinned;
        EXPECT_EQ(choose_poll_interval(config, {"c", c.enrolled, {}, {}, {}}), c.want);
    }
}

TEST(ChooseStreamUrl, FirstNonBlank) {
    struct Case {
        std::optional<std::string> var;
        std::optional<std::string> enrolled;
        std::string want;
    } cases[] = {
        {" https://a:1 ", "https://b:2", "https://a:1"},
        {"   ", " https://b:2\n", "https://b:2"},
        {{}, "", "https://localhost:9443"},
        {{}, {}, "https://localhost:9443"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_stream_url(c.var, {"c", 1, c.enrolled, {}, {}}), c.want);
}

}  // namespace
}  // namespace qx::collector
