/*
 * Checks the English onboard catalogue: exactly 97 keys under the onboard. prefix, with angle
 * brackets in five named keys only and only as bold tags there. It then checks that translate and
 * translate_with fill or fall back, that negotiate_language answers en for each header tried, and
 * that LanguageScope sets page_language only while it lives.
 */
#include <string>

#include <gtest/gtest.h>

#include "collector/pages/onboard/catalogue.hpp"

namespace qx::collector {
namespace {

TEST(OnboardCatalogue, NinetySevenKeysAndMarkupOnlyWhereMeant) {
    const auto& en = load_catalogue().at("en");
    size_t n = 0;
    for (const auto& [key, text] : en) {
        if (!key.starts_with("onboard.")) continue;
        ++n;
        const bool markup = text.find('<') != std::string::npos;
        const bool meant = key == "onboard.guide_down" || key == "onboard.guide_device" || key == "onboard.sky_now" ||
                           key == "onboard.sky_time" || key == "onboard.sky_split";
        EXPECT_EQ(markup, meant) << key;
        if (markup) {
            std::string stripped = text;
            // Removing every bold tag leaves any other '<' behind, so markup beyond bold in a
            // meant key still fails.
            for (std::string_view tag : {"<b>", "</b>"})
                for (size_t at; (at = stripped.find(tag)) != std::string::npos;) stripped.erase(at, tag.size());
            EXPECT_EQ(stripped.find('<'), std::string::npos) << key;
        }
    }
    EXPECT_EQ(n, 97u);
    // The bare prefix must not be a key of its own.
    EXPECT_FALSE(en.contains("onboard"));
    EXPECT_TRUE(en.contains("onboard.sky_split"));
}

TEST(OnboardCatalogue, TranslateAndLanguage) {
    // An unknown key comes back unchanged.
    EXPECT_EQ(translate("onboard.no_such_key"), "onboard.no_such_key");
    EXPECT_EQ(translate("onboard.brand"), "Quarvel Telemetry");
    // The extra zz value is ignored.
    EXPECT_EQ(translate_with("onboard.val_latency", {{"ms", "24"}, {"pct", "0.5"}, {"zz", "1"}}), "24 ms · loss 0.5%");
    // A value that itself holds a placeholder still ends as y ago.
    EXPECT_EQ(translate_with("onboard.ago", {{"ago", "{{x}}"}, {"x", "y"}}), "y ago");
    struct Case {
        std::optional<std::string> header;
        std::string want;
    };
    const Case cases[] = {{std::nullopt, "en"}, {"de-DE, en-GB;q=0.8", "en"}, {"fr", "en"}, {"EN", "en"},
                          {"en\xc3\xa9", "en"}};
    for (const auto& c : cases)
        EXPECT_EQ(negotiate_language(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt), c.want);
    {
        LanguageScope scope("en");
        EXPECT_EQ(page_language(), std::optional<std::string>("en"));
    }
    // Once the scope has ended, no page language is set.
    EXPECT_EQ(page_language(), std::nullopt);
}

}  // namespace
}  // namespace qx::collector
