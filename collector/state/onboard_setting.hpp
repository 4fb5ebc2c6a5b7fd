// The onboard page's effective setting: the choice at daemon start, the
// fleet's LocalStatus command recorded in <data_dir>/local_status.json and
// applied through the onboard context's `onboard_setting` channel, and the file's
// written form.
//
// Thread contract: local_status_json and initial_onboard_setting are safe
// from any thread. apply_remote_onboard_setting is called by one task at a
// time (the fleet stream's receive task); it publishes through the channel,
// which is safe beside any number of readers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "collector/config.hpp"
#include "collector/state/local_status.hpp"

namespace qx::collector {

struct OnboardContext;

// local_status.json's bytes: two-space indented members enabled, bind,
// site_name, and no newline after the closing brace.
std::string local_status_json(const RemoteSetting& remote);

// Records, applies and answers one LocalStatus command; returns the outcome
// text sent back to the fleet.
std::string apply_remote_onboard_setting(const std::filesystem::path& data_dir, OnboardContext& onboard, bool enabled,
                                         std::string_view bind, std::string_view site_name);

// The setting at daemon start: the local override, else the stored fleet
// setting, else 127.0.0.1:9210.
OnboardSetting initial_onboard_setting(const Config& config, const std::filesystem::path& data_dir);

}  // namespace qx::collector
