// Enrolment over HTTPS is not part of this build: it fails plainly.
#include "collector/enrolment/enrol.hpp"

namespace qx::collector {

Result<EnrolledConfig> enrol_collector(const std::optional<std::string>&, const std::string&,
                                       const std::string&, const std::filesystem::path&) {
    return Error("enrolment is not available in this build", ErrorKind::Unavailable);
}

}  // namespace qx::collector
