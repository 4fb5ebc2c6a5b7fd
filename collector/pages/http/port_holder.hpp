// Who listens on a local TCP port, for the words of a bind that failed
// because the port is taken: the process as the system shows it (its
// number and name), found through /proc/net/tcp{,6} and the descriptors
// under /proc/<pid>/fd. Another user's process is shown to root alone.
//
// Thread contract: a plain function, safe from any thread; it reads /proc
// and never waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qx::collector::http {

// "process 1234 (qx-collector)", its name shown visibly; nothing when no
// process this one may see listens there. `proc` is where the system's
// process table is mounted.
std::optional<std::string> tcp_listener(uint16_t port, const std::filesystem::path& proc = "/proc");

}  // namespace qx::collector::http
