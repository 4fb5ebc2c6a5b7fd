// Process environment, terminal and host queries. Each call is safe from
// any thread.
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

// The processors this process may run on (its affinity mask, which a
// cgroup's cpuset or taskset narrows); at least 1.
unsigned usable_cpus();

}  // namespace qx::platform
