// Retiring the collector on the fleet's word: a task that waits a moment
// (so that the "decommissioning" answer can leave), wipes the credentials
// and enrolment state, flushes the log and ends the process.
//
// Thread contract: start_decommission may be called from any thread; the
// task runs on a detached thread of its own, takes no lock and never
// returns in the daemon (its `exit` ends the process). At most one task per
// process is the caller's business (FleetCommandContext::decommissioning).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace qx::collector {

struct DecommissionOptions {
    std::chrono::milliseconds delay{3000};
    // Ends the process. The default skips exit handlers and static
    // destructors, which must not run under the daemon's live threads.
    std::function<void(int)> exit;
};

// The task body: waits `delay`, wipes the enrolment state of `data_dir`,
// logs, shuts the logging down and calls `exit(0)`.
void run_decommission(const std::filesystem::path& data_dir, const DecommissionOptions& options = {});

// Starts run_decommission on a detached thread.
void start_decommission(std::filesystem::path data_dir, DecommissionOptions options = {});

}  // namespace qx::collector
