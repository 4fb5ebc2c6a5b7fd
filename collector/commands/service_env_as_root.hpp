// The service's environment read by a command run as root, as root. Such a
// run acts as the owner of the service's files (data_dir/acting_user.hpp),
// and for good before it gathers anything; but the kernel shows the
// environment of the daemon, which holds the unit's ambient CAP_NET_RAW, to
// a reader holding that capability too. So the daemon holding the data
// directory is found as the owner, its environment read as root (through
// its /proc folder, only when the process is the owner's, and only while it
// still holds the directory), and the ids go back to the owner's. The
// values stay the service user's: outside input, shown as the service's.
//
// Thread contract: the switches of ids are process-wide; called from the
// command's one thread before it starts others.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "collector/data_dir/acting_user.hpp"
#include "collector/service/seen_daemons.hpp"
#include "collector/service/service_environment.hpp"

namespace qx::collector {

// The environment of the daemon holding `data_dir`, read as root; none
// when the run is not root's acting as an owner, when no daemon holds the
// directory, or when what held it changed meanwhile. Leaves the run acting
// as the owner again.
std::optional<ServiceEnvironment> read_service_environment_as_root(const std::filesystem::path& data_dir,
                                                                   ActingUser& acting);

// `read` (from read_service_environment_as_root) where it speaks for
// `pid` and could be read; else `pid`'s environment read now.
ServiceEnvironment environment_read_before(const std::optional<ServiceEnvironment>& read, pid_t pid);
// The same for the daemon holding `data_dir` (service_environment).
std::optional<ServiceEnvironment> service_environment_read_before(const std::optional<ServiceEnvironment>& read,
                                                                  const std::filesystem::path& data_dir);

// The collector daemons on this machine and the data directories they hold
// (service/seen_daemons.hpp), looked for as root, whose open files the kernel
// shows to root alone; in a run that is not root's acting as an owner, as
// the process is. Leaves the run acting as the owner again.
std::vector<SeenDaemon> seen_daemons_as_root(ActingUser& acting);

}  // namespace qx::collector
