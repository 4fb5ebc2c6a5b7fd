// Enrolment with the fleet server: key pair, certificate request, the
// identity files and enrolled.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "collector/enrolment/identity.hpp"
#include "core/error.hpp"

namespace qx::collector {

// Enrols this collector and returns the new record; existing credentials stay
// in place when it fails.
Result<EnrolledConfig> enrol_collector(const std::optional<std::string>& display_name,
                                       const std::string& server, const std::string& token,
                                       const std::filesystem::path& data_dir);

}  // namespace qx::collector
