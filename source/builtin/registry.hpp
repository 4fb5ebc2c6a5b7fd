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
#include "source/source_settings.hpp"
#include "source/source_names.hpp"

namespace qx {

// One source per name, in the order of the names ("link" builds the
// connection source); no names build the host source alone. The schemas are
// validated in order; the first failure fails the whole build.
Result<std::vector<std::unique_ptr<Source>>> build_sources(std::span<const std::string> names,
                                                           std::string_view dish_addr);

// The settings of each source as the environment gives them.
PingSettings ping_settings_from_env(std::string_view dish_addr);
ConnectionSettings connection_settings_from_env(bool starlink_configured);
StarlinkSettings starlink_settings_from_env(std::string_view dish_addr);

}  // namespace qx
