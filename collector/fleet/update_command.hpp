// The fleet's UpdateCollector: the commanded version sanitised, then the
// first way that is configured: the operator's apply command (run through
// /bin/sh with QX_UPDATE_VERSION, in its own process group, within a time
// limit), a systemd updater path unit (told through the flag file
// "update-requested"). The built-in self-update needs a package installer,
// which this platform lacks: without the first two the answer is
// "self-update-disabled" and nothing starts.
//
// Thread contract: handle_update_command runs on the stream's receive loop
// and blocks it while the apply command runs (at most `apply_limit`); it
// may be called from any one thread at a time per data directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qx::collector {

// ASCII letters and digits, "+", "-", "." and "~", in order, at most 64.
std::string sanitise_version(std::string_view version);

struct UpdateCommandOptions {
    // The updater path units looked for, in order.
    std::vector<std::filesystem::path> path_units{"/usr/lib/systemd/system/qx-collector-updater.path",
                                                  "/lib/systemd/system/qx-collector-updater.path"};
    // Past it the apply command's process group is killed.
    std::chrono::milliseconds apply_limit{std::chrono::minutes(10)};
};

// The outcome text: "bad-version", "applying", "apply-command-failed",
// "requested", "flag-write-failed" or "self-update-disabled".
std::string handle_update_command(const std::filesystem::path& data_dir, std::string_view version,
                                  const UpdateCommandOptions& options = {});

}  // namespace qx::collector
