#include "collector/report/data_dir_access.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "collector/enrolment/identity.hpp"
#include "collector/report/permission_words.hpp"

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
    QX_TRY(refuse_denied_path(data_dir));
    return refuse_denied_path(enrolled_config_path(data_dir));
}

}  // namespace qx::collector
