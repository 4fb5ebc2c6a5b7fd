// The environment the service runs with, as far as a command run from a
// shell can read it: that of the daemon holding the data directory (the
// kernel's table of locks names its process, data_dir/store_lock.hpp), read
// from /proc/<pid>/environ, which the kernel shows to the same user and to
// root alone. `status` and `diagnose` show the settings the service runs
// with from it, and mark what is only their own shell's where it cannot be
// read. Its values are the service user's: outside input to a command run
// as root, shown visibly; a secret's value (QX_TOKEN, and QX_SERVER, which
// may hold a password) is never shown.
//
// Thread contract: plain functions, safe from any thread; they read /proc
// and never wait.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "collector/config.hpp"

namespace qx::collector {

// The most of a process's environment that is read.
inline constexpr size_t kServiceEnvironmentMaxBytes = 256 * 1024;

struct ServiceEnvironment {
    // The daemon holding the data directory.
    pid_t pid = 0;
    // Its environment's variables; none when it could not be read, and then
    // why in `unreadable` ("permission denied: …").
    std::optional<std::map<std::string, std::string>> variables;
    std::string unreadable;

    // One variable of it, as EnvLookup reads one (a value that is not
    // UTF-8 counts as unset); nothing at all while `variables` is none.
    EnvLookup lookup() const;
    // The names of its variables, in name order.
    std::vector<std::string> names() const;
};

// The variables of an environment block as /proc/<pid>/environ gives it
// (NUL-separated "name=value" entries); the first of a repeated name wins,
// as getenv finds it; an entry without "=" is left out.
std::map<std::string, std::string> parse_environment_block(std::string_view block);

// The environment of the process `pid` (a daemon a caller found holding
// its data directory).
ServiceEnvironment process_environment(pid_t pid);

// The environment of the daemon holding `data_dir`; nothing when no daemon
// holds it (none runs, or a reset or an enrol holds it).
std::optional<ServiceEnvironment> service_environment(const std::filesystem::path& data_dir);

// A variable whose value is never shown: QX_TOKEN, QX_SERVER.
bool secret_variable(std::string_view name);

// The QX_ variables of `variables` (and LOG_LEVEL, NO_COLOR and the trust
// store's SSL_CERT_FILE and SSL_CERT_DIR, which the collector reads too),
// in name order, each as "NAME=value" with the value shown visibly, or
// "NAME (set, not shown)" for a secret.
std::vector<std::string> shown_service_variables(const std::map<std::string, std::string>& variables);

}  // namespace qx::collector
