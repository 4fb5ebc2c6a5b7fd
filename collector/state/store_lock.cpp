#include "collector/state/store_lock.hpp"

#include <algorithm>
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

Error lock_file_open_error(const std::filesystem::path& lock) {
    return Error::from_errno().context(fmt::format("Failed to open the database's lock file: {}", lock.string()));
}

}  // namespace

std::filesystem::path absolute_store_path(const std::string& db_path) {
    if (db_path.empty()) return {};
    std::error_code ec;
    std::filesystem::path store = std::filesystem::absolute(db_path, ec);
    if (ec) store = db_path;
    if (std::none_of(store.begin(), store.end(), [](const std::filesystem::path& part) { return part == ".."; }))
        store = store.lexically_normal();
    return store;
}

std::filesystem::path store_lock_path(const std::filesystem::path& store) {
    // Followed link by link, so that a link whose store does not exist yet
    // leads where SQLite will create it.
    return fs::follow_links(store).at.string() + "-lock";
}

Result<std::optional<StoreClaim>> try_lock_store(const std::filesystem::path& store) {
    const std::filesystem::path lock = store_lock_path(store);
    for (int round = 0; round < kStoreLockRounds; ++round) {
        bool created = false;
        fs::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            fd.reset(::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!fd && errno == EEXIST) continue;  // another claimer made it first
            created = static_cast<bool>(fd);
        }
        if (!fd) return lock_file_open_error(lock);
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::optional<StoreClaim>();
            return Error::from_errno().context(fmt::format("Failed to lock the database: {}", lock.string()));
        }
        // The previous holder may have removed the file between our open and
        // our lock: a lock of a file no longer at the path claims nothing.
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0)
            return Error::from_errno().context(fmt::format("Failed to lock the database: {}", lock.string()));
        if (::lstat(lock.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            return lock_file_open_error(lock);
        }
        if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
        return std::optional<StoreClaim>(StoreClaim{std::move(fd), lock, created});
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
