/*
 * Decides whether the localhost setup page runs and on which port, taking the environment first,
 * then the config, then the default. The lookup is a parameter so tests can supply one; the
 * one-argument form reads the process environment.
 */
#include "collector/pages/setup/setup_page.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/text.hpp"

namespace qx::collector {

std::string SetupPageAddress::to_string() const { return fmt::format("127.0.0.1:{}", port); }

std::optional<SetupPageAddress> setup_page_bind(const Config& config, const EnvLookup& env) {
    // A variable that is set but empty still wins over the config, and it then gives the default
    // port.
    std::optional<std::string> setting = env("QX_SETUP_PAGE");
    if (!setting) setting = config.setup_page;
    if (!setting) return SetupPageAddress{};
    const std::string_view v = text::trim(*setting);
    // After trimming, the comparisons are case-sensitive: "OFF" does not disable the page and ends
    // at the default port.
    if (v == "0" || v == "off" || v == "false") return std::nullopt;
    if (v.empty() || v == "1" || v == "on" || v == "true") return SetupPageAddress{};
    if (auto port = text::parse_u16(v)) return SetupPageAddress{*port};
    // Text that parse_u16 rejects falls through to the default port rather than turning the page
    // off.
    return SetupPageAddress{};
}

std::optional<SetupPageAddress> setup_page_bind(const Config& config) {
    return setup_page_bind(config, [](const char* name) { return env_utf8(name); });
}

}  // namespace qx::collector
