// The claim on a data directory: an exclusive lock (flock) of the directory
// itself. The daemon holds it for its whole life, and `reset` for the whole
// of its run, so neither works on files the other is using: whoever comes
// second is refused at once. (certs/ below it has a lock of its own, for the
// identity's writers: enrolment/identity.hpp.)
//
// Thread contract: a plain function, safe from any thread, that never waits.
// The lock belongs to the returned descriptor: held for as long as it stays
// open, let go by the kernel when it closes or the process ends however it
// ends, so no file is ever left behind. A second descriptor of the same
// directory, in this process or another, cannot take it meanwhile.
//
// Its holder is named as a store's is, by the kernel's table of locks and
// the holder's command line (lock_holder of state/store_lock.hpp, given the
// directory).
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "collector/state/store_lock.hpp"
#include "core/fs.hpp"

namespace qx::collector {

// The descriptor holding the lock of `dir`, or nothing when another holder
// has it. Errors: "Failed to open data directory: {dir}" (of kind NotFound
// when the directory does not exist) and "Failed to lock data directory:
// {dir}", each with the system's reason.
Result<std::optional<fs::UniqueFd>> try_lock_data_dir(const std::filesystem::path& dir);

}  // namespace qx::collector
