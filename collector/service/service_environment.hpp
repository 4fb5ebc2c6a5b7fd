// The environment the service runs with, as far as a command run from a
// shell can read it: that of the daemon holding the data directory (the
// kernel's table of locks names its process, data_dir/lock_holder.hpp), read
// from /proc/<pid>/environ, which the kernel shows to the same user and to
// root alone, and that of a process holding capabilities (the unit's
// ambient CAP_NET_RAW) to a reader holding them too: root. A command run as
// root reads it as root before it takes the service user's ids
// (commands/service_env_as_root.hpp). `status` and `diagnose` show the
// settings the service runs with from it, and mark what is only their own
// shell's where it cannot be read, saying why in words for whoever ran
// them. Its values are the service user's: outside input to a command run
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
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "collector/config.hpp"

namespace qx::collector {

// The most of a process's environment that is read.
inline constexpr size_t kServiceEnvironmentMaxBytes = 256 * 1024;

struct ServiceEnvironment {
    // The daemon holding the data directory.
    pid_t pid = 0;
    // The user the process runs as; none when /proc does not show it.
    std::optional<uid_t> uid;
    // Its environment's variables; none when it could not be read, and then
    // why in `unreadable` ("/proc/<pid>/environ: Permission denied … : the
    // daemon runs as …"), worded for the user who ran the command.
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

// Who reads an environment, and the process read, for the words of a
// refusal: the reader's user and permitted capabilities (/proc/<pid>/status's
// CapPrm), and whether the command was run by root (it may act as the
// service user by now).
struct EnvironmentReader {
    bool root_run = false;
    uid_t uid = 0;
    uint64_t capabilities = 0;
};
struct EnvironmentTarget {
    uid_t uid = 0;
    std::string user;  // its name, or "user <uid>"
    uint64_t capabilities = 0;
};

// Why the kernel refused `reader` the environment of `target` (`error`
// its own words), and what the reader may do: a user other than root is
// sent to sudo; a run as root is told what stood in its way, never sent
// to run as the service user.
std::string environment_refusal_words(const EnvironmentReader& reader, const EnvironmentTarget& target,
                                      std::string_view error);

// The environment of the process `pid` (a daemon a caller found holding
// its data directory), read through its /proc folder opened first, so that
// a process number taken meanwhile by another process gives nothing. With
// `only_of`, a process of another user is not read (its `unreadable` says so).
ServiceEnvironment process_environment(pid_t pid, std::optional<uid_t> only_of = std::nullopt);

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
