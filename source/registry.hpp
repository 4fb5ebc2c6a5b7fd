// Turns the configured source names into the sources the daemon polls,
// reading each source's environment settings on the way, and checks every
// built source's schema before anything is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "source/source.hpp"
#include "source/source_names.hpp"

namespace qx {

// One source per name, in the order of the names ("link" builds the
// connection source); no names build the host source alone. The schemas are
// validated in order; the first failure fails the whole build.
Result<std::vector<std::unique_ptr<Source>>> build_sources(std::span<const std::string> names,
                                                           std::string_view dish_addr);

// ---- Settings the registry reads for each source, once per build ----

struct PingSettings {
    // QX_PING_TARGETS began with "only:": the listed targets alone, no defaults.
    bool only_listed = false;
    // The target list text (after "only:" when present; empty when unset).
    std::string targets_text;
    // The router rung, only when QX_PING_ROUTER is exactly "1": QX_ROUTER_ADDR
    // or the default router address.
    std::optional<std::string> router_addr;
    // QX_STARLINK_BIND_INTERFACE when set and not empty.
    std::optional<std::string> bind_interface;
    std::string dish_addr;
};

struct ConnectionSettings {
    std::optional<std::string> primary_asn;  // "AS" and digits
    bool asn_lookups_off = false;
    int64_t asn_interval_ms = 300'000;
};

struct StarlinkSettings {
    std::string dish_addr;
    std::optional<std::string> bind_interface;
};

PingSettings ping_settings_from_env(std::string_view dish_addr);
ConnectionSettings connection_settings_from_env(bool starlink_configured);
StarlinkSettings starlink_settings_from_env(std::string_view dish_addr);

// Factories of the sources built outside this module. Each fails with an
// ErrorKind::Unavailable error while its source is not part of the build.
Result<std::unique_ptr<Source>> make_ping_source(PingSettings settings);
Result<std::unique_ptr<Source>> make_connection_source(ConnectionSettings settings);
Result<std::unique_ptr<Source>> make_starlink_source(StarlinkSettings settings);

}  // namespace qx
