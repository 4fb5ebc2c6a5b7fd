// The data directory made ready for its user (made, and restricted to its
// owner) and the claim on it: an exclusive lock (flock) of the directory
// itself. The daemon holds it for its whole life, and `reset` for the whole
// of its run, so neither works on files the other is using: whoever comes
// second is refused at once. (certs/ below it has a lock of its own, for the
// identity's writers: enrolment/identity.hpp.)
//
// Thread contract: plain functions, safe from any thread, that never wait.
// The lock belongs to the returned descriptor: held for as long as it stays
// open, let go by the kernel when it closes or the process ends however it
// ends, so no file is ever left behind. A second descriptor of the same
// directory, in this process or another, cannot take it meanwhile.
//
// Its holder is named as a store's is, by the kernel's table of locks and
// the holder's command line (data_dir/lock_holder.hpp, given the
// directory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/file_owner.hpp"
#include "collector/data_dir/lock_holder.hpp"
#include "core/fs.hpp"

namespace qx::collector {

// Makes the data directory with every missing folder above it, then sets its
// mode to 0700 whether it was new or not: the daemon's start and enrol both
// prepare it here. Errors: "Failed to create data directory: {dir}" and
// "Failed to restrict data directory: {dir}", over the system's reason, or
// over check_data_dir_place's when a file stands in the way.
Status prepare_data_dir(const std::filesystem::path& dir);

// Refuses a data directory that cannot be there because something that is
// not a folder (a file) stands at its path or at the path of a folder
// above it, naming that file and the remedy. Anything else passes, a path
// that does not exist yet or cannot be looked at included.
Status check_data_dir_place(const std::filesystem::path& dir);

// Why this user could not make the data directory `dir`, which `setting`
// names ("QX_DATA_DIR"), and what to do: the nearest folder above it that
// is there, with its owner and mode, and the `install -d` that makes it
// where a command may name it (data_dir/hand_over.hpp), else words. Nothing when `dir` is there, or when
// the folder above it would let this user make it (another cause).
std::optional<std::string> data_dir_not_made_text(std::string_view setting, const std::filesystem::path& dir);

// The descriptor holding the lock of `dir`, or nothing when another holder
// has it. Errors: "Failed to open data directory: {dir}" (of kind NotFound
// when the directory does not exist) and "Failed to lock data directory:
// {dir}", each with the system's reason.
Result<std::optional<fs::UniqueFd>> try_lock_data_dir(const std::filesystem::path& dir);

}  // namespace qx::collector
