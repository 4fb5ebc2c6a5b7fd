/*
 * Prepares the collector's data directory and takes its exclusive lock. prepare_data_dir first
 * runs check_data_dir_place, which walks from the wanted path up to the nearest existing entry and
 * refuses when that entry is not a folder. It then creates the missing folders and sets the mode
 * to owner-only. data_dir_not_made_text explains a permission failure from the nearest existing
 * folder above, asking judge_hand_over whether a root command to make the folder can be offered.
 * try_lock_data_dir opens the directory itself and tries a non-blocking flock, returning an empty
 * optional when another holder has the lock.
 */
#include "collector/data_dir/data_dir_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/data_dir/hand_over.hpp"
#include "core/text.hpp"

namespace qx::collector {

Status check_data_dir_place(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::absolute(dir, ec);
    // When the path cannot be made absolute, the check passes and leaves the reason to whatever
    // then tries to create the directory.
    if (ec) return {};
    // From the directory up to the first path that is there: a path under a
    // file is not there either (ENOTDIR).
    for (std::filesystem::path p = wanted;; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            // The first existing entry is a folder, so everything below it can still be made.
            if (S_ISDIR(st.st_mode)) return {};
            const std::string what = fmt::format("{} is {}, not a folder", p.string(), fs::file_kind(st.st_mode));
            // Two wordings: a file stands at the data directory's own path, or at a folder above
            // it; with dir /var/lib/qx/data and /var/lib/qx a file, the second one is given.
            if (p == wanted)
                return make_error("{}: the data directory cannot be there. Move it aside, or set data_dir (or "
                                  "QX_DATA_DIR) to a folder",
                                  what);
            return make_error("{}, so the data directory {} cannot be made under it. Move it aside, or set "
                              "data_dir (or QX_DATA_DIR) to a folder elsewhere",
                              what, dir.string());
        }
        // errno is read right after stat fails. Any error other than absence, such as EACCES,
        // passes. Reaching the root, whose parent_path is itself, also passes and ends the loop.
        if ((errno != ENOENT && errno != ENOTDIR) || p == p.parent_path()) return {};
    }
}

Status prepare_data_dir(const std::filesystem::path& dir) {
    if (auto st = check_data_dir_place(dir); !st)
        return std::move(st).error().context(fmt::format("Failed to create data directory: {}", dir.string()));
    std::error_code ec;
    // create_directories also succeeds when dir already exists as a folder.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return Error::from_errno(ec.value())
            .context(fmt::format("Failed to create data directory: {}", dir.string()));
    // With replace, the mode becomes exactly 0700, so group and other bits are removed even from
    // an existing directory.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    if (ec)
        return Error::from_errno(ec.value())
            .context(fmt::format("Failed to restrict data directory: {}", dir.string()));
    return {};
}


std::optional<std::string> data_dir_not_made_text(std::string_view setting, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path above = std::filesystem::absolute(dir, ec);
    // Nothing to explain when dir exists or cannot be made absolute.
    if (ec || std::filesystem::exists(above, ec)) return std::nullopt;
    // Climbs to the nearest existing ancestor; the root has no relative path, so the climb stops
    // there at the latest.
    while (!std::filesystem::exists(above, ec) && above.has_relative_path()) {
        if (ec) return std::nullopt;
        above = above.parent_path();
    }
    struct stat st {};
    // Only a folder that refuses this user write or search with EACCES is explained; a writable
    // folder, a non-folder or another errno means some other cause.
    if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(above.c_str(), W_OK | X_OK) == 0 ||
        errno != EACCES)
        return std::nullopt;
    const std::string me = fs::user_name(::geteuid());
    // An owner this user namespace does not map is no one to act as here.
    if (!fs::user_mapped_here(st.st_uid))
        return fmt::format("{} names the data directory {}, which is not there, and {} may not make it: {} belongs to "
                           "a user this user namespace does not map (mode {:04o}). Set {} to a folder {} may write",
                           setting, dir.string(), me, above.string(), st.st_mode & 07777, setting, me);
    const std::string opening =
        fmt::format("{} names the data directory {}, which is not there, and {} may not make it: {} belongs to {} "
                    "(mode {:04o}).",
                    setting, dir.string(), me, above.string(), fs::user_name(st.st_uid), st.st_mode & 07777);
    // A command only for a folder no one but root can change before it is
    // pasted, and this collector's to give.
    const HandOver judged = judge_hand_over(dir, HandOverKind::DataDir, dir, ::geteuid());
    // A refused hand-over gets its reason and no command.
    if (judged.refused) return fmt::format("{} {}", opening, not_ours_to_hand_over(setting, judged, ::geteuid()));
    // judged.at is dir made absolute and resolved through links, so the folder named is the one
    // the command would create.
    return fmt::format("{} Make the folder {} as {}, owned by the user who runs the collector, or set {} to a "
                       "folder {} may write",
                       opening, judged.at.string(), fs::user_name(st.st_uid), setting, me);
}



Result<std::optional<fs::UniqueFd>> try_lock_data_dir(const std::filesystem::path& dir) {
    // O_DIRECTORY makes the open fail when dir is not a folder; O_CLOEXEC keeps the descriptor,
    // and with it the lock, from passing into programs this process runs.
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno().context(fmt::format("Failed to open data directory: {}", dir.string()));
    // LOCK_NB makes flock return at once: a signal's interruption retries, and EWOULDBLOCK means
    // another descriptor holds the lock.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<fs::UniqueFd>();
        return Error::from_errno().context(fmt::format("Failed to lock data directory: {}", dir.string()));
    }
    return std::optional<fs::UniqueFd>(std::move(fd));
}

}  // namespace qx::collector
