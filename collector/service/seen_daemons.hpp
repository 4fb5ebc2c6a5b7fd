// The collector daemons this process can see on this machine, each with
// the data directory it holds: every process the kernel's table of locks
// (/proc/locks) shows holding an exclusive flock, whose command line is a
// qx-collector daemon's (its program named qx-collector, its first word no
// command), and the folder among its open files (/proc/<pid>/fd) that it
// locked; one deleted meanwhile is marked so. `status` names a daemon on
// another data directory than the one it reads, and one still running on
// a data directory that was deleted. The kernel shows another user's open
// files to root alone (and a process holding a capability, as the service
// does, to root alone too): a command run as root reads them as root
// (commands/service_env_as_root.hpp). The paths are the service user's
// names: outside input, shown visibly.
//
// Thread contract: plain functions, safe from any thread; they read /proc
// and never wait.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::collector {

struct SeenDaemon {
    pid_t pid = 0;
    // The data directory it holds, as /proc shows it, " (deleted)" taken off.
    std::filesystem::path data_dir;
    bool deleted = false;

    bool operator==(const SeenDaemon&) const = default;
};

// The daemons this process may see, in the order of the table of locks.
std::vector<SeenDaemon> seen_collector_daemons();

// Whether the command line `args` (NUL-separated, as /proc/<pid>/cmdline)
// is a qx-collector daemon's: its program's name is qx-collector, and its
// first word is none of the commands (status, diagnose, enrol, reset, help).
bool collector_daemon_command_line(std::string_view args);

}  // namespace qx::collector
