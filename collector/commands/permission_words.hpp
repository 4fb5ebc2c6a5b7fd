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

// "permission denied reading {path} - the data directory belongs to the
// service user. Re-run with sudo (or as the service user)."
inline std::string permission_denied_reading(const std::filesystem::path& p) {
    return fmt::format("permission denied reading {} - the data directory belongs to the service user. {}",
                       p.string(), kRerunAsServiceUser);
}

}  // namespace qx::collector
