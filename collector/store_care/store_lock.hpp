// The claim on a local store: an exclusive lock (flock) of a lock file kept
// beside the store, "<store>-lock". The daemon holds it, beside its data
// directory's (data_dir/data_dir_lock.hpp), for its whole life, and `reset`
// for the whole of its run: a reset never deletes a store a daemon has open,
// and two daemons never share one store, whichever data directories and
// working directories they were started with.
//
// Why a file of its own: SQLite keeps POSIX (fcntl) record locks on the
// store itself, and a process's fcntl locks on a file are all dropped when
// any descriptor of that file closes, so the store cannot carry a lock of
// ours beside SQLite's. An flock of a separate file never meets them, works
// before the store exists, and outlives the store's deletion by a reset.
//
// The lock, not the file, is the claim: the kernel drops it when its
// descriptor closes or the process ends however it ends, so a lock file
// left behind never holds anything up. Every claimer checks after taking
// the lock that the path still names the file it locked (and starts again
// when it does not), so the holder may remove the file, as its last act,
// while it still holds it.
//
// Who holds a claim is what the kernel says (data_dir/lock_holder.hpp, given
// the lock file): its table of locks (/proc/locks) shows the process holding
// the flock, and that process's command line shows whether it is a reset,
// an enrol or a daemon. Nothing
// is written into the lock file, so a file left by another user, or by a
// holder that has gone, never speaks for the present holder.
//
// The lock file is opened so that a FIFO, a device or a symbolic link at its
// path is refused at once (fs::open_regular), never waited on.
//
// Thread contract: plain functions, safe from any thread, that never wait.
// A claim belongs to its descriptor; a second descriptor of the same lock
// file, in this process or another, cannot take it meanwhile.
#pragma once

#include <filesystem>
#include <optional>

#include "collector/data_dir/lock_holder.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::collector {

// The lock file of the store at `store`: "<store>-lock" beside the store's
// own file, that is beside the link's target (followed to its end, whether
// the store is there yet or not) when `store` is a symbolic link, where
// SQLite keeps the store's other files too.
std::filesystem::path store_lock_path(const std::filesystem::path& store);

struct StoreClaim {
    // Empty for a claim without a lock file (see try_lock_store).
    fs::UniqueFd fd;
    std::filesystem::path lock_file;
    // This claim made the lock file (none was there).
    bool created = false;
};

// The claim on the store at `store`, creating its lock file (mode 0644,
// whatever the umask, so that a claimer of another user can lock one left by
// root) when missing; nothing when another holder has it. With
// `free_without_file`, a lock file that is missing and cannot be made (a
// read-only file system or folder) gives a claim without a descriptor: no
// one holds a file that is not there. Errors: "Failed to open the
// database's lock file: {lock file}" (of kind NotFound when the store's
// directory does not exist; "{kind}, not a regular file" for anything but a
// regular file there) and "Failed to lock the database: {lock file}", each
// with the system's reason.
Result<std::optional<StoreClaim>> try_lock_store(const std::filesystem::path& store,
                                                 bool free_without_file = false);

// Removes the claim's lock file while the claim still holds it (the claim
// stays held until its descriptor closes). A file already gone is fine.
Status remove_store_lock_file(const StoreClaim& claim);

}  // namespace qx::collector
