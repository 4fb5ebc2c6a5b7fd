// Replacing the identity's files together: each new file staged beside its
// target, then all renamed into place in staging order, with every old file
// kept reachable until the last rename so that a failure (or a process
// killed midway, put right at the next start by swap_recovery.hpp) leaves
// the old identity or the new one whole, never a mixture. Used by the
// enrolment and by the renewal, under the lock of certs/.
//
// Names (core/staged_file.hpp's scheme): a staged file is
// ".{name}.enrol-{8 hex}" beside its target (kIdentityStagedTag), the link
// that keeps an old file ".{name}.old-{8 hex}" (kIdentityBackupTag).
//
// Thread contract: an IdentitySwap belongs to one thread; two swaps of the
// same files must not overlap (their callers hold the lock of certs/).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::collector {

inline constexpr std::string_view kIdentityStagedTag = "enrol";
inline constexpr std::string_view kIdentityBackupTag = "old";

// The rename of the identity's files (a staged file, or a link to an old
// one, onto its target), for the swap and for its recovery at start-up:
// ::rename's result, errno set on failure.
int rename_identity_file(const char* from, const char* to);

// Files staged under names of their own beside their targets, renamed into
// place together. Whatever was not installed is removed when this goes.
class IdentitySwap {
public:
    IdentitySwap() = default;
    IdentitySwap(const IdentitySwap&) = delete;
    IdentitySwap& operator=(const IdentitySwap&) = delete;
    ~IdentitySwap();

    // Writes `bytes` to a new file beside `target` (exclusive create, no
    // link followed, `mode` less the umask from creation on) and flushes it
    // to disk.
    Status stage(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

    // Renames every staged file onto its target, in staging order. When a
    // rename fails, the targets already replaced get their old content back
    // (or are removed when they had none). Errors name the failed target,
    // which failed_target() then gives.
    Status swap(const fs::RenameFile& rename_file = rename_identity_file);
    const std::filesystem::path& failed_target() const { return failed_; }

private:
    struct Entry {
        std::filesystem::path target;
        std::filesystem::path staged;
        std::filesystem::path backup;
    };
    void drop_backups();

    std::vector<Entry> entries_;
    std::filesystem::path failed_;
};

}  // namespace qx::collector
