// The periodic "Collector heartbeat" log line with the counts of its period.
#pragma once

#include <cstdint>
#include <stop_token>

#include "collector/state/state.hpp"
#include "core/clock.hpp"

namespace qx::collector {

// Logs one heartbeat every `period_secs`, the first one period after the
// task starts; a late tick is not caught up. `start_instant` is the origin
// of uptime_secs.
void run_heartbeat(std::stop_token stop, ShippingContext& shipping, SteadyClock::time_point start_instant,
                   uint64_t period_secs, const SteadyClock& clock = system_steady_clock());

}  // namespace qx::collector
