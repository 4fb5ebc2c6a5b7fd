/*
 * Turns user IDs into names and builds the message shown when reading a file is denied, naming the
 * file's owner and mode and the command that would allow the read.
 */
#include "collector/file_owner.hpp"

#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qx::collector {

namespace {

// A missing entry or any getpwuid_r failure, a buffer too small included, gives nullopt.
std::optional<std::string> system_user_name(uid_t uid) {
    struct passwd pw {}, *found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(found->pw_name);
    return std::nullopt;
}

}  // namespace

std::string user_name(uid_t uid) { return system_user_name(uid).value_or(fmt::format("user {}", uid)); }

// Falls back to the bare number, which chown accepts, where user_name says "user N".
std::string chown_user(uid_t uid) { return system_user_name(uid).value_or(std::to_string(uid)); }

std::string reading_denied_text(const std::filesystem::path& file, std::string unseen) {
    const std::string reading = fmt::format("reading {}", file.string());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return unseen;
    const std::string owner = user_name(st.st_uid);
    // When the owner is the caller, the mode is to blame and chmod u+r is suggested. Otherwise
    // sudo is suggested, plus the owner when the owner is not root.
    if (st.st_uid == ::geteuid())
        return fmt::format(
            "permission denied {} - it is mode {:04o}, which keeps out even its owner ({}): chmod u+r {}", reading,
            st.st_mode & 07777, owner, text::shell_quote(file.string()));
    return fmt::format("permission denied {} - it belongs to {} (mode {:04o}), not to {}. Re-run with sudo{}.", reading,
                       owner, st.st_mode & 07777, user_name(::geteuid()),
                       st.st_uid == 0 ? "" : fmt::format(" (or as {})", owner));
}

}  // namespace qx::collector
