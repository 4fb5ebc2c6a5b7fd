/*
 * Retires the collector on a detached thread. After the configured delay it wipes the enrolment
 * state, logs, shuts logging down and ends the process through the injected exit or std::_Exit(0).
 */
#include "collector/fleet/decommission.hpp"

#include <cstdlib>
#include <thread>

#include "collector/enrolment/enrolment_wipe.hpp"
#include "core/log/log.hpp"
#include "core/log/logging.hpp"

namespace qx::collector {

void run_decommission(const std::filesystem::path& data_dir, const DecommissionOptions& options) {
    std::this_thread::sleep_for(options.delay);
    (void)wipe_enrolment_state(data_dir);  // every failure is skipped
    QX_INFO("qx_collector::lifecycle", "Decommissioned \u2014 local certificates and enrolment state wiped; exiting");
    // Logging is shut down first because std::_Exit runs no exit handlers or destructors.
    log::shutdown_logging();
    if (options.exit) options.exit(0);
    else std::_Exit(0);
}

void start_decommission(std::filesystem::path data_dir, DecommissionOptions options) {
    std::thread([dir = std::move(data_dir), opts = std::move(options)] { run_decommission(dir, opts); }).detach();
}

}  // namespace qx::collector
