#include "collector/pages/setup/setup_page.hpp"

#include <map>

#include <gtest/gtest.h>

namespace qx::collector {
namespace {

TEST(SetupPageBind, VariableThenSettingThenDefault) {
    struct Case {
        std::optional<std::string> var;
        std::optional<std::string> setting;
        std::optional<uint16_t> port;  // none: disabled
    } cases[] = {
        {{}, {}, 41700},
        {"", "off", 41700},  // a set variable wins, even empty
        {{}, "off", {}},
        {{}, "41702", 41702},
        {"off", "41702", {}},
        {"0", {}, {}},
        {" false ", {}, {}},
        {"1", {}, 41700},
        {"on", {}, 41700},
        {"true", {}, 41700},
        {"41701", {}, 41701},
        {"+41701", {}, 41701},
        {" 8080\n", {}, 8080},
        {"65536", {}, 41700},
        {"-1", {}, 41700},
        {"+", {}, 41700},
        {"yes", {}, 41700},
        {"no", {}, 41700},
        {"OFF", {}, 41700},
        {"False", {}, 41700},
    };
    for (const auto& c : cases) {
        Config config;
        config.setup_page = c.setting;
        auto env = [&](const char* name) -> std::optional<std::string> {
            return std::string(name) == "QX_SETUP_PAGE" ? c.var : std::nullopt;
        };
        auto got = setup_page_bind(config, env);
        std::optional<uint16_t> port = got ? std::optional<uint16_t>(got->port) : std::nullopt;
        EXPECT_EQ(port, c.port) << c.var.value_or("<unset>") << " / " << c.setting.value_or("<unset>");
    }
    EXPECT_EQ(SetupPageAddress{41701}.to_string(), "127.0.0.1:41701");
}

}  // namespace
}  // namespace qx::collector
