// Returning the collector to its pre-enrolment state: the interactive `reset`
// subcommand, on the wipe it shares with decommissioning
// (enrolment/enrolment_wipe.hpp).
//
// Thread contract: plain functions on the calling thread. `reset` holds the data directory's lock
// (data_dir/data_dir_lock.hpp) and the store's (store_care/store_lock.hpp) from
// before its question to its end, and so never runs beside a daemon on the
// same directory nor beside one on the same store, whatever that daemon's
// data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "collector/config.hpp"
#include "collector/console/console.hpp"
#include "core/error.hpp"

namespace qx::collector {

// `args` are the arguments after "reset" (parse_reset_args; a refusal is a
// usage error); -h or --help prints its help and does nothing else.
// Refuses, touching nothing, while a
// daemon (or another reset) holds the data directory's lock or the store's.
// Unless forced, shows what it is about to delete and asks for confirmation
// on the console; then wipes the enrolment state (and, with
// --keep-data=false, the local store wherever the configuration's db_path
// puts it, with its -wal, -shm and -journal files, then the DEK file and
// the device identity) and reports what was really deleted. A symbolic link
// at db_path is followed, as the daemon follows it, to the store it leads
// to, which is deleted with the files beside it; the link stays, and the
// plan names both. Of the store's files only regular files are deleted: a
// directory, a link that cannot be followed or a special file at one of
// those paths is left in place and counts as a failure. The DEK file and the device identity go only once the store is
// gone: when nothing is at db_path (nor is anything beside it touched), or
// the store was not deleted, they stay, the plan and the result say so
// naming the path, and the command fails. A file that could not be deleted
// makes the command fail after it has tried all of them, with advice that
// names each cause met (what stands at a store's path, a read-only file
// system, permission denied: a folder of this user's named with its mode,
// one of another user's with its owner and the remedy every command gives,
// root sent to what overrules root). Only files that are there are tried
// and counted. A refusal beside another holder names it (a daemon or a
// reset, and its process, as the kernel shows the lock's holder). Keeping the
// data, a store's lock file that is missing and cannot be made (a read-only
// file system or folder) is no refusal: no one can hold it.
Status run_reset(std::span<const std::string> args, const ConfigLoader& load, Console& console);

// run_reset with the process's configuration, standard input and output.
Status reset_command(std::span<const std::string> args);

}  // namespace qx::collector
