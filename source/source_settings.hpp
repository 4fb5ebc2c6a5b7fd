// The settings each built-in source is made with, and the factory each of
// those sources defines: the registry (source/builtin/registry.*) reads the
// settings from the environment and calls the factories; the sources take
// nothing else from it.
//
// Thread contract: plain values; the factories build a new source each call
// and are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "source/source.hpp"

namespace qx {

// ---- The settings, read once per build of the sources ----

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

// Factories of the sources, each defined by its own source. Each fails with an
// ErrorKind::Unavailable error while its source is not part of the build.
Result<std::unique_ptr<Source>> make_ping_source(PingSettings settings);
Result<std::unique_ptr<Source>> make_connection_source(ConnectionSettings settings);
Result<std::unique_ptr<Source>> make_starlink_source(StarlinkSettings settings);

}  // namespace qx
