// The fleet's UpdateCollector: the commanded version sanitised, then the
// first way that is configured: the operator's apply command (run through
// /bin/sh with QX_UPDATE_VERSION, in its own process group, within a time
// limit), a systemd updater path unit (told through the flag file
// "update-requested"), or the built-in self-update from the update manifest
// (self_update.hpp), started as a task of its own. The self-update needs the
// platform's package installer: where there is none (Linux) the answer is
// "self-update-disabled" and nothing starts.
//
// Thread contract: handle_update_command runs on the stream's receive loop
// and blocks it while the apply command runs (at most `apply_limit`); it
// may be called from any one thread at a time per data directory. The
// tasks holder and the installer named in the options must outlive the
// tasks started.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collector/fleet/self_update.hpp"

namespace qx::collector {

// ASCII letters and digits, "+", "-", "." and "~", in order, at most 64.
std::string sanitise_version(std::string_view version);

struct UpdateCommandOptions {
    // The updater path units looked for, in order.
    std::vector<std::filesystem::path> path_units{"/usr/lib/systemd/system/qx-collector-updater.path",
                                                  "/lib/systemd/system/qx-collector-updater.path"};
    // Past it the apply command's process group is killed.
    std::chrono::milliseconds apply_limit{std::chrono::minutes(10)};
    // The self-update: its limits, trust store and installer.
    SelfUpdateOptions self_update;
    // Where self-update tasks are started; none: the task cannot start
    // (a warning, and the answer is "applying" all the same).
    SelfUpdateTasks* tasks = nullptr;
};

// The outcome text: "bad-version", "applying", "apply-command-failed",
// "requested", "flag-write-failed" or "self-update-disabled".
std::string handle_update_command(const std::filesystem::path& data_dir, std::string_view version,
                                  const UpdateCommandOptions& options = {});

}  // namespace qx::collector
