// The words every command gives a user whom the service user's files refuse,
// so that `status`, `reset` and the rest name one remedy in one form.
//
// Thread contract: constants and a pure function, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qx::collector {

// What to do when the service user's files refuse this user.
inline constexpr std::string_view kRerunAsServiceUser = "Re-run with sudo (or as the service user).";

// Why a file of the service is out of this user's reach, most often.
inline constexpr std::string_view kServiceUserOwnsDataDir = "the data directory belongs to the service user";

// "permission denied {what} - {why}. Re-run with sudo (or as the service
// user).": a one-shot command run by a user whom the service's files are
// not open to.
inline std::string permission_denied_text(std::string_view what, std::string_view why = kServiceUserOwnsDataDir) {
    return fmt::format("permission denied {} - {}. {}", what, why, kRerunAsServiceUser);
}

// "permission denied {what} - a run as root acts as {user}, ...": a
// command run as root, acting as the owner of the service's files, whom
// the kernel refused what a file there asked (a link to another user's
// file, most often).
inline std::string permission_denied_acting_text(std::string_view what, std::string_view user) {
    return fmt::format("permission denied {} - a run as root acts as {}, the owner of the service's files, and it "
                       "is not open to {} either. Look at the file named below (a link to a file that is not {}'s?): "
                       "remove it or give it to {}, then run the command again.",
                       what, user, user, user, user);
}

// "permission denied reading {path} - the data directory belongs to the
// service user. Re-run with sudo (or as the service user)."
inline std::string permission_denied_reading(const std::filesystem::path& p) {
    return permission_denied_text(fmt::format("reading {}", p.string()));
}

}  // namespace qx::collector
