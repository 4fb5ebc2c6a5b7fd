/*
 * Prepares and guards the data directory, and words the reasons a user may not make or read its
 * files. prepare_data_dir calls check_data_dir_place before creating anything, so a file standing
 * where the directory or one of its ancestors belongs is named in a sentence rather than surfacing
 * as a bare create error. The directory is then made and restricted to its owner. user_name and
 * chown_user both look a uid up through system_user_name and differ only in what they give when
 * the lookup finds nothing. try_lock_data_dir never waits for the lock.
 */
#include "collector/state/data_dir_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/report/permission_words.hpp"
#include "core/text.hpp"

namespace qx::collector {

Status check_data_dir_place(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::absolute(dir, ec);
    // When the absolute path cannot be formed, nothing is judged and success is returned, so
    // create_directories later reports whatever is wrong.
    if (ec) return {};
    // From the directory up to the first path that is there: a path under a
    // file is not there either (ENOTDIR).
    for (std::filesystem::path p = wanted;; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            const std::string what = fmt::format("{} is {}, not a folder", p.string(), fs::file_kind(st.st_mode));
            if (p == wanted)
                return make_error("{}: the data directory cannot be there. Move it aside, or set data_dir (or "
                                  "QX_DATA_DIR) to a folder",
                                  what);
            return make_error("{}, so the data directory {} cannot be made under it. Move it aside, or set "
                              "data_dir (or QX_DATA_DIR) to a folder elsewhere",
                              what, dir.string());
        }
        // Any other errno, such as EACCES, ends the walk with success. So does reaching the root,
        // where parent_path returns the path itself; that is the only bound on the otherwise
        // endless loop.
        if ((errno != ENOENT && errno != ENOTDIR) || p == p.parent_path()) return {};
    }
}

Status prepare_data_dir(const std::filesystem::path& dir) {
    if (auto st = check_data_dir_place(dir); !st)
        return std::move(st).error().context(fmt::format("Failed to create data directory: {}", dir.string()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return Error::from_errno(ec.value())
            .context(fmt::format("Failed to create data directory: {}", dir.string()));
    // With replace, the mode becomes exactly 0700 whatever the umask. It is applied even when the
    // directory already existed, which also tightens an older, looser one.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    if (ec)
        return Error::from_errno(ec.value())
            .context(fmt::format("Failed to restrict data directory: {}", dir.string()));
    return {};
}

namespace {

std::optional<std::string> system_user_name(uid_t uid) {
    struct passwd pw {}, *found = nullptr;
    // An entry that does not fit in these 1024 bytes makes getpwuid_r fail (ERANGE). The caller
    // then falls back to the numeric uid rather than the name.
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(found->pw_name);
    return std::nullopt;
}

}  // namespace

// The message fallback reads "user 1001". chown_user below falls back to the bare "1001" instead,
// because chown accepts a number as a user.
std::string user_name(uid_t uid) { return system_user_name(uid).value_or(fmt::format("user {}", uid)); }

std::optional<std::string> data_dir_not_made_text(std::string_view setting, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path above = std::filesystem::absolute(dir, ec);
    // Only a directory that is not there gets an explanation; an existing one, or a path that
    // cannot be made absolute, gives nothing.
    if (ec || std::filesystem::exists(above, ec)) return std::nullopt;
    // Climbs to the nearest existing ancestor, stopping at "/" where has_relative_path is false.
    // For example, /srv/a/b with only /srv present ends at /srv.
    while (!std::filesystem::exists(above, ec) && above.has_relative_path()) {
        if (ec) return std::nullopt;
        above = above.parent_path();
    }
    struct stat st {};
    // Text is given only when that ancestor is a directory that the effective user may not write
    // or enter, for the reason EACCES. Short-circuiting means errno is read only after access has
    // failed.
    if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(above.c_str(), W_OK | X_OK) == 0 ||
        errno != EACCES)
        return std::nullopt;
    const std::string me = user_name(::geteuid());
    return fmt::format("{} names the data directory {}, which is not there, and {} may not make it: {} belongs to {} "
                       "(mode {:04o}). Make the folder as {} for the user who runs the collector (install -d -o "
                       "<user> {}), or set {} to a folder {} may write",
                       setting, dir.string(), me, above.string(), user_name(st.st_uid), st.st_mode & 07777,
                       user_name(st.st_uid), text::shell_quote(std::filesystem::absolute(dir).string()), setting, me);
}

std::string reading_denied_text(const std::filesystem::path& file, std::string_view unseen_why) {
    const std::string reading = fmt::format("reading {}", file.string());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return permission_denied_text(reading, unseen_why);
    const std::string owner = user_name(st.st_uid);
    // Here the owner is the effective user, so the mode itself lacks the read bit, and chmod is
    // suggested rather than sudo.
    if (st.st_uid == ::geteuid())
        return fmt::format(
            "permission denied {} - it is mode {:04o}, which keeps out even its owner ({}): chmod u+r {}", reading,
            st.st_mode & 07777, owner, text::shell_quote(file.string()));
    return fmt::format("permission denied {} - it belongs to {} (mode {:04o}), not to {}. Re-run with sudo{}.", reading,
                       owner, st.st_mode & 07777, user_name(::geteuid()),
                       st.st_uid == 0 ? "" : fmt::format(" (or as {})", owner));
}

std::string chown_user(uid_t uid) { return system_user_name(uid).value_or(std::to_string(uid)); }

Result<std::optional<fs::UniqueFd>> try_lock_data_dir(const std::filesystem::path& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno().context(fmt::format("Failed to open data directory: {}", dir.string()));
    // LOCK_NB makes a held lock fail at once. EINTR is retried, and EWOULDBLOCK becomes an empty
    // optional rather than an error.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<fs::UniqueFd>();
        return Error::from_errno().context(fmt::format("Failed to lock data directory: {}", dir.string()));
    }
    return std::optional<fs::UniqueFd>(std::move(fd));
}

}  // namespace qx::collector
