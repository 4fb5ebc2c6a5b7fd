/*
 * Builds the sources named in a list, each configured from environment variables read at build
 * time, and checks that their schemas agree. Names map to makers in order; an unknown name or
 * failed build stops everything, and an empty list yields a lone host source.
 */
#include "source/builtin/registry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/switch_setting.hpp"
#include "source/dish/dish_address.hpp"
#include "source/host/host.hpp"
#include "source/network/failover.hpp"

namespace qx {

namespace {

std::optional<std::string> env(const std::string& name) { return env_utf8(name.c_str()); }

// A decimal integer with one optional leading sign; none when unparsable or
// outside the 64-bit signed range.
std::optional<int64_t> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : s) {
        // Refuses a step that would overflow uint64; any magnitude refused here is already far
        // past the int64 range.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        // The negative side reaches one further: "-9223372036854775808" has magnitude max + 1,
        // which cannot be negated as int64, so INT64_MIN is returned directly.
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

}  // namespace

PingSettings ping_settings_from_env(std::string_view dish_addr) {
    PingSettings s;
    s.dish_addr = std::string(dish_addr);
    if (auto targets = env("QX_PING_TARGETS")) {
        if (targets->starts_with("only:")) {
            s.only_listed = true;
            s.targets_text = targets->substr(5);
        } else {
            s.targets_text = std::move(*targets);
        }
    }
    // Router address and bind interface are filled only when the setting means 1.
    if (switch_meaning(kPingRouterSetting, env("QX_PING_ROUTER")) == 1) {
        s.router_addr = router_address();
        s.bind_interface = dish_bind_interface();
    }
    return s;
}

ConnectionSettings connection_settings_from_env(bool starlink_configured) {
    ConnectionSettings s;
    // Only digits are kept, so "as 14593" and "14593" both give "AS14593"; a value with no digits
    // leaves the ASN unset, even with starlink configured.
    if (auto asn = connection_env("PRIMARY_ASN")) {
        std::string digits;
        for (char c : *asn)
            if (c >= '0' && c <= '9') digits += c;
        if (!digits.empty()) s.primary_asn = "AS" + digits;
    } else if (starlink_configured) {
        s.primary_asn = "AS14593";
    }
    s.asn_lookups_off = switch_meaning(kConnectionAsnModeSetting, connection_env("ASN_MODE")) == 0;
    if (auto text = connection_env("ASN_INTERVAL_SECS")) {
        auto secs = parse_signed(*text);
        // Accepts from 1 second up to the largest count whose milliseconds fit int64: "30" gives
        // 30000, while "0", "-5" or text keeps the default.
        if (secs && *secs >= 1 && *secs <= std::numeric_limits<int64_t>::max() / 1000) s.asn_interval_ms = *secs * 1000;
    }
    return s;
}

StarlinkSettings starlink_settings_from_env(std::string_view dish_addr) {
    return StarlinkSettings{std::string(dish_addr), dish_bind_interface()};
}

Result<std::vector<std::unique_ptr<Source>>> build_sources(std::span<const std::string> names,
                                                           std::string_view dish_addr) {
    std::vector<std::unique_ptr<Source>> sources;
    // Decided over the whole list, so a connection source named before starlink still gets the
    // starlink ASN default.
    bool starlink_configured = std::find(names.begin(), names.end(), "starlink") != names.end();
    for (const auto& name : names) {
        Result<std::unique_ptr<Source>> built = Error();
        if (name == "host") built = std::unique_ptr<Source>(std::make_unique<HostSource>());
        else if (name == "ping") built = make_ping_source(ping_settings_from_env(dish_addr));
        else if (name == "connection" || name == "link")
            built = make_connection_source(connection_settings_from_env(starlink_configured));
        else if (name == "starlink") built = make_starlink_source(starlink_settings_from_env(dish_addr));
        else return unknown_source_name(name);
        if (!built) return std::move(built).error();
        sources.push_back(std::move(*built));
    }
    // Only a fully empty list gets the host source; a non-empty list without "host" gets none.
    if (names.empty()) sources.push_back(std::make_unique<HostSource>());

    std::vector<const SourceSchema*> accepted;
    for (const auto& source : sources) {
        const SourceSchema& schema = source->schema();
        // Each schema is checked only against those accepted before it, in list order.
        QX_TRY(validate_schema(schema, accepted));
        accepted.push_back(&schema);
    }
    return sources;
}

}  // namespace qx
