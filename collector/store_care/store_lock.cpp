#include "collector/store_care/store_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qx::collector {

namespace {

// A holder that removes the lock file makes a waiting claimer start again;
// this many rounds in a row mean something keeps replacing the file.
constexpr int kStoreLockRounds = 64;

std::string lock_file_open_context(const std::filesystem::path& lock) {
    return fmt::format("Failed to open the database's lock file: {}", lock.string());
}

// A lock file's mode: readable by all, so that any claimer may lock it.
constexpr mode_t kLockFileMode = 0644;

// A failure to make a file where this user may not write: a read-only file
// system, or a folder of another user.
bool cannot_write(const Error& e) { return e.code() == EROFS || e.code() == EACCES || e.code() == EPERM; }

}  // namespace

std::filesystem::path store_lock_path(const std::filesystem::path& store) {
    // Followed link by link, so that a link whose store does not exist yet
    // leads where SQLite will create it.
    return fs::follow_links(store).at.string() + "-lock";
}

Result<std::optional<StoreClaim>> try_lock_store(const std::filesystem::path& store, bool free_without_file) {
    const std::filesystem::path lock = store_lock_path(store);
    for (int round = 0; round < kStoreLockRounds; ++round) {
        bool created = false;
        // Read-only: an flock needs no more, whoever owns the file.
        auto fd = fs::open_regular(lock, O_RDONLY | O_NOFOLLOW);
        if (!fd && fd.error().kind() == ErrorKind::NotFound) {
            fd = fs::open_regular(lock, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kLockFileMode);
            if (!fd && fd.error().code() == EEXIST) continue;  // another claimer made it first
            if (!fd && free_without_file && cannot_write(fd.error()))
                return std::optional<StoreClaim>(StoreClaim{fs::UniqueFd(), lock, false});
            // Whatever the umask: a claimer of another user must be able to
            // open it, to lock it once this claim has gone.
            if (fd && ::fchmod(fd->get(), kLockFileMode) != 0)
                return Error::from_errno().context(lock_file_open_context(lock));
            created = fd.ok();
        }
        if (!fd) return std::move(fd).error().context(lock_file_open_context(lock));
        while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::optional<StoreClaim>();
            return Error::from_errno().context(fmt::format("Failed to lock the database: {}", lock.string()));
        }
        // The previous holder may have removed the file between our open and
        // our lock: a lock of a file no longer at the path claims nothing.
        struct stat held {}, named {};
        if (::fstat(fd->get(), &held) != 0)
            return Error::from_errno().context(fmt::format("Failed to lock the database: {}", lock.string()));
        if (::lstat(lock.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            return Error::from_errno().context(lock_file_open_context(lock));
        }
        if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
        return std::optional<StoreClaim>(StoreClaim{std::move(*fd), lock, created});
    }
    return make_error("Failed to lock the database: {}: the lock file keeps being replaced", lock.string());
}

Status remove_store_lock_file(const StoreClaim& claim) {
    if (::unlink(claim.lock_file.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno().context(
            fmt::format("Failed to remove the database's lock file: {}", claim.lock_file.string()));
    return {};
}

}  // namespace qx::collector
