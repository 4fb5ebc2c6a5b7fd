/*
 * Tests how the onboard-page setting text is parsed and how the remote setting file is read. Each
 * table case is turned into Off, Invalid or a Bind by parse_onboard_setting, and a Bind is checked
 * by printing its address with socket_address_text. load_remote_setting is fed a local_status.json
 * written into a fresh folder, and a folder without that file gives nullopt.
 */
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "collector/state/local_status.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

TEST(OnboardSetting, ParseTable) {
    struct Case {
        std::string text;
        std::optional<std::string> bind;  // none: Off; "!": Invalid
    };
    const Case cases[] = {
        {" ON ", "0.0.0.0:9210"}, {"Yes", "0.0.0.0:9210"}, {"TRUE", "0.0.0.0:9210"}, {"", std::nullopt},
        {"   ", std::nullopt},     {"0", std::nullopt},      {"Off", std::nullopt},     {"no", "!"},
        {"9210", "!"},             {"localhost:9210", "!"},  {"0.0.0.0", "!"},          {"[::]:9210", "[::]:9210"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
    };
    for (const auto& c : cases) {
        OnboardBind b = parse_onboard_setting(c.text);
        if (!c.bind) {
            EXPECT_TRUE(std::holds_alternative<onboard::Off>(b)) << c.text;
        } else if (*c.bind == "!") {
            ASSERT_TRUE(std::holds_alternative<onboard::Invalid>(b)) << c.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<onboard::Bind>(b)) << c.text;
            // Compared as text, so the zone index in [fe80::1%3] must survive both parsing and
            // printing.
            EXPECT_EQ(socket_address_text(std::get<onboard::Bind>(b).addr), *c.bind);
        }
    }
}

TEST(OnboardSetting, FileReaderTable) {
    struct Case {
        std::string text;
        std::optional<RemoteSetting> want;
    };
    // Accepted are an object with keys in any order and unknown keys ignored, or a three-element
    // array in enabled, bind, site_name order. A string for enabled, a missing or repeated key, or
    // trailing text all give nullopt.
    const Case cases[] = {
        {R"({"enabled":true,"bind":"","site_name":"x"})", RemoteSetting{true, "", "x"}},
        {R"({"site_name":"x","extra":1,"bind":"b","enabled":false})", RemoteSetting{false, "b", "x"}},
        {R"([true,"b","s"])", RemoteSetting{true, "b", "s"}},
        {R"({"enabled":"true","bind":"","site_name":""})", std::nullopt},
        {R"({"enabled":true,"bind":""})", std::nullopt},
        {R"({"enabled":true,"enabled":true,"bind":"","site_name":""})", std::nullopt},
        {R"({"enabled":true,"bind":"","site_name":""} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so no earlier file is read.
        test::TempDir dir;
        std::ofstream(dir.path() / "local_status.json") << c.text;
        EXPECT_EQ(load_remote_setting(dir.path()), c.want) << c.text;
    }
    test::TempDir empty;
    EXPECT_EQ(load_remote_setting(empty.path()), std::nullopt);
}

}  // namespace
}  // namespace qx::collector
