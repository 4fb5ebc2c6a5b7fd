/*
 * Stages each new identity file through fs::StagedFile beside its target and keeps its path. swap
 * hard-links every existing target to a backup name, renames the staged files in staging order
 * and, when a rename fails, restores the targets already replaced from their backups before
 * dropping the backups. Success clears the entries, so the destructor, which unlinks each
 * remaining staged path, then has nothing to remove.
 */
#include "collector/enrolment/identity_swap.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <sodium.h>

#include "core/staged_file.hpp"

namespace qx::collector {

int rename_identity_file(const char* from, const char* to) { return ::rename(from, to); }

IdentitySwap::~IdentitySwap() {
    for (const Entry& e : entries_) ::unlink(e.staged.c_str());
}

Status IdentitySwap::stage(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    auto staged = fs::StagedFile::create(target, {.mode = mode, .apply_umask = true, .tag = kIdentityStagedTag});
    if (!staged) return std::move(staged).error();
    QX_TRY(staged->write(bytes));
    auto released = staged->release();
    if (!released) return std::move(released).error();
    entries_.push_back({target, std::move(*released), {}});
    return {};
}

Status IdentitySwap::swap(const fs::RenameFile& rename_file) {
    // A hard link keeps each old file reachable until the swap is done.
    for (Entry& e : entries_) {
        e.backup = e.target.parent_path() /
                   fs::staged_name(e.target.filename().string(), kIdentityBackupTag, randombytes_random());
        // ENOENT means the target did not exist yet, so its backup stays empty and a rollback
        // unlinks the new file instead of restoring one. Any other link error aborts before a
        // single rename.
        if (::link(e.target.c_str(), e.backup.c_str()) != 0) {
            const int err = errno;
            e.backup.clear();
            if (err != ENOENT) {
                drop_backups();
                failed_ = e.target;
                return Error::from_errno(err).context(e.target.string());
            }
        }
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (rename_file(entries_[i].staged.c_str(), entries_[i].target.c_str()) == 0) continue;
        Error err = Error::from_errno();
        for (size_t j = 0; j < i; ++j) {
            const Entry& e = entries_[j];
            // Renaming the link back puts the old inode at the target name in one step, so the
            // target never goes missing during the rollback.
            if (!e.backup.empty()) rename_identity_file(e.backup.c_str(), e.target.c_str());
            else ::unlink(e.target.c_str());
        }
        drop_backups();
        failed_ = entries_[i].target;
        return std::move(err).context(entries_[i].target.string());
    }
    drop_backups();
    entries_.clear();
    return {};
}

void IdentitySwap::drop_backups() {
    for (const Entry& e : entries_)
        if (!e.backup.empty()) ::unlink(e.backup.c_str());
}

}  // namespace qx::collector
