// Who holds an flock of a file or a folder: the process the kernel's table
// of locks (/proc/locks) shows holding it, and by that process's command
// line whether it is a reset, an enrol or a daemon. The claims that name
// their holders so are the data directory's (data_dir_lock.hpp), the
// enrolment's (enrolment/enrol_lock.hpp) and the store's
// (store_care/store_lock.hpp). Nothing is read from the locked file: a file
// left by another user, or by a holder that has gone, never speaks for the
// present holder.
//
// Thread contract: plain functions, safe from any thread, that never wait.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace qx::collector {

// Who holds a lock: a daemon, a reset or an enrol, and its process.
struct LockHolder {
    enum class Kind { Daemon, Reset, Enrol };
    Kind kind = Kind::Daemon;
    pid_t pid = 0;
};

// Who holds the flock of `held` (a lock file or a directory) now: the
// process the kernel's table of locks shows holding it, a reset or an enrol
// when its command line is that of `reset` or `enrol`, else a daemon. Nothing when no process
// shows holding it, or the one shown has ended: it let go meanwhile (the
// caller may try the lock again), or its lock is not shown here.
std::optional<LockHolder> lock_holder(const std::filesystem::path& held);

// The process that `table` (as /proc/locks reads) shows holding an flock
// of the file `st` describes: by its device and number; or, where some file
// systems (btrfs, overlayfs) show another device, by its number alone for
// a process that has that very file open (process_holds_open) and is the
// only one so shown. None otherwise.
std::optional<pid_t> flock_holder_in(std::string_view table, const struct stat& st);

// Whether the process `pid` has the file `st` describes open (its device
// and number); false when its descriptors cannot be read.
bool process_holds_open(pid_t pid, const struct stat& st);

}  // namespace qx::collector
