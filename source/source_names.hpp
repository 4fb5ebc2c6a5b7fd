// The names a source may be configured by, and their check: plain data, no
// source built, so that the configuration can name a mistake without the
// source framework. Every call is safe from several threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx {

// The names a source has, as an error lists them.
inline constexpr std::string_view kKnownSourceNamesText = "host, starlink, connection, ping";

// The first name that is none of those nor the legacy "link", if any.
// Names are compared exactly.
std::optional<std::string> first_unknown_source_name(std::span<const std::string> names);

// The error for one name that is no source's: "Unknown QX_SOURCES entry '…'
// (known: host, starlink, connection, ping)".
Error unknown_source_name(std::string_view name);

// Ok, or the error above for the first unknown name.
Status validate_source_names(std::span<const std::string> names);

}  // namespace qx
