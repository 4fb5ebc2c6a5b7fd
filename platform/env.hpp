// Process environment, terminal and host queries.
#pragma once

#include <optional>
#include <string>

namespace qx::platform {

// The variable's raw bytes when it is set.
std::optional<std::string> env_var(const char* name);

// Whether the file descriptor is a terminal.
bool is_terminal(int fd);

// The host's name; nothing when it cannot be read.
std::optional<std::string> hostname();

}  // namespace qx::platform
