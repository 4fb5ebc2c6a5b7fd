// Reading settings from the environment.
#pragma once

#include <optional>
#include <string>

namespace qx {

// The variable's value when it is set and valid UTF-8; a value that is not
// valid UTF-8 counts as unset.
std::optional<std::string> env_utf8(const char* name);

// As env_utf8, but a value that is empty or only white space counts as unset.
std::optional<std::string> env_non_blank(const char* name);

// The host's name, or "unknown" when it cannot be read.
std::string hostname_or_unknown();

}  // namespace qx
