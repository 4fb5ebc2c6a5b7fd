#include "collector/report/data_dir_access.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/enrolment/identity.hpp"
#include "collector/report/permission_words.hpp"
#include "core/file_owner.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

Status refuse_denied_path(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 && errno == EACCES) {
        return Error(permission_denied_reading(p));
    }
    return {};
}

}  // namespace

Status check_data_dir_readable(const std::filesystem::path& data_dir) {
    // The data directory not reached at all: a folder above it is closed to
    // this user, and the service user's files are not the cause. Root acts
    // as the service user here, so sudo would not help either.
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0 && errno == EACCES)
        return Error(fmt::format("permission denied reading {} - a folder above it is closed to {}, whom this "
                                 "command runs as: the folders above a data directory must let its owner through "
                                 "(each searchable by that user)",
                                 text::shown_visibly(data_dir.string()), fs::user_name(::geteuid())));
    QX_TRY(refuse_denied_path(data_dir));
    return refuse_denied_path(enrolled_config_path(data_dir));
}

}  // namespace qx::collector
