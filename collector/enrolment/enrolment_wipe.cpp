#include "collector/enrolment/enrolment_wipe.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "collector/enrolment/identity.hpp"
#include "collector/state/local_status.hpp"

namespace qx::collector {

void remove_into_report(const std::filesystem::path& p, RemovalReport& report) {
    if (::unlink(p.c_str()) == 0) {
        report.removed.push_back(p);
        return;
    }
    const Error failure = Error::from_errno();
    // A read-only file system refuses the removal of a name before it looks
    // the name up: only what is there is reported as left behind.
    struct stat st {};
    if (failure.code() == ENOENT || (::lstat(p.c_str(), &st) != 0 && errno == ENOENT)) return;
    report.failed.emplace_back(p, failure);
}

RemovalReport wipe_enrolment_state(const std::filesystem::path& data_dir) {
    RemovalReport report;
    const IdentityPaths identity = identity_paths(data_dir);
    for (const auto& file : {identity.collector_crt, identity.collector_key_enc, identity.ca_crt,
                             identity.transport_root_crt, enrolled_config_path(data_dir),
                             remote_setting_path(data_dir)})
        remove_into_report(file, report);
    return report;
}

}  // namespace qx::collector
