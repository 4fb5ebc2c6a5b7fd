/*
 * Checks that the data directory, then its enrolled.json, can be looked at, and reports a refusal
 * with sudo or the service user as the remedy.
 */
#include "collector/commands/data_dir_access.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace qx::collector {

namespace {

Status refuse_denied_path(const std::filesystem::path& p) {
    struct stat st {};
    // Only EACCES refuses; a missing path or other stat failure passes on to later reads.
    if (::stat(p.c_str(), &st) != 0 && errno == EACCES) {
        return make_error(
            "permission denied reading {} - the data directory belongs to the service user. Re-run "
            "with sudo (or as the service user).",
            p.string());
    }
    return {};
}

}  // namespace

Status check_data_dir_readable(const std::filesystem::path& data_dir) {
    QX_TRY(refuse_denied_path(data_dir));
    return refuse_denied_path(data_dir / "enrolled.json");
}

}  // namespace qx::collector
