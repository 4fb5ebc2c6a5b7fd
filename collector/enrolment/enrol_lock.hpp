// The claim on enrolling the collector of a data directory: an exclusive
// lock (flock) of the file "enrol.lock" in it. `enrol` holds it from before
// its last look for an existing identity until it has enrolled or failed,
// and so does a submission of the setup page, so that two enrolments of one
// collector (a provisioning script run twice, a retry while the first still
// waits for the fleet server, the page and the command at once) never both
// enrol: the second would replace the first's identity and leave the first
// one's record orphaned on the fleet.
//
// It is not the data directory's lock (data_dir/data_dir_lock.hpp), which a
// daemon holds for its whole life: `enrol` works beside a daemon that waits
// on its setup page, and the daemon picks the new identity up.
//
// The lock, not the file, is the claim: the kernel drops it when its
// descriptor closes or the process ends however it ends, so the file left
// in the data directory never holds anything up. Its holder is named as a
// store's is, by the kernel's table of locks and the holder's command line
// (data_dir/lock_holder.hpp).
//
// Thread contract: a plain function, safe from any thread; it waits at most
// `wait`. The claim belongs to the returned descriptor; a second descriptor,
// in this process or another, cannot take it meanwhile.
#pragma once

#include <chrono>
#include <filesystem>

#include "collector/data_dir/data_files.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::collector {

inline constexpr const char* kEnrolLockFile = data_name::kEnrolLock.data();

// The claim on enrolling the collector of `data_dir` (which exists),
// creating its lock file (mode 0644, so that root's `enrol` and the service
// user's setup page can each lock one the other made). Another holder is
// waited for up to `wait`, then refused with an error naming it: "Another
// qx-collector enrol (process N) is enrolling this collector …", or the
// daemon whose setup page is. Other errors: "Failed to open {lock file}" and
// "Failed to lock {lock file}", each with the system's reason.
Result<fs::UniqueFd> claim_enrolment(const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace qx::collector
