// What a process killed in the middle of replacing the identity leaves in
// the data directory, and putting it right at the next start.
//
// An enrolment or a renewal (identity_swap.hpp) stages each new file as
// ".{name}.enrol-{8 hex}" beside its target, links each old one to
// ".{name}.old-{8 hex}", then renames the staged files into place in a
// fixed order (collector.crt first; for an enrolment enrolled.json last)
// and removes the links. A renewal of an earlier release wrote
// "collector.crt.new" and "collector.key.enc.new" and renamed the
// certificate first, then the key. Which leftovers exist tells how far the
// replacement got: one whose first rename had not happened is undone (the
// staged files removed, each old file put back where its name no longer
// holds it), one whose first rename had happened is finished with the files
// it staged. Either way no file that is the only copy of a working identity
// is removed.
//
// Thread contract: run once at start-up before anything else reads or
// writes the identity, under the lock of certs/ (taken here, within
// kCertDirLockWait), so that an enrolment of another process is never cut
// into. Plain function; no state of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qx::collector {

// One leftover and what became of it.
struct SwapLeftover {
    std::filesystem::path path;
    // "removed", "restored" (an old file put back under its name) or
    // "installed" (a staged file renamed into place).
    std::string action;
    bool operator==(const SwapLeftover&) const = default;
};

// Finds the leftovers of interrupted enrolments and renewals in `data_dir`
// and certs/, puts them right, and logs each one at WARN. Returns what was
// done, in the order done; nothing when there was nothing to do or certs/
// could not be locked (which is logged).
std::vector<SwapLeftover> recover_interrupted_identity_swap(const std::filesystem::path& data_dir);

}  // namespace qx::collector
