// The announced stop: SIGTERM or SIGINT raises stop_signal, and the process
// exits with status 0 800 ms later.
#pragma once

#include "core/sync.hpp"

namespace qx::collector {

// Raised once when a stop is requested; the fleet stream's sender waits on it
// to say goodbye.
Latch& stop_signal();

// Call first thing in the daemon, before any thread exists: blocks SIGTERM
// and SIGINT in the calling thread, so that every thread started afterwards
// inherits the mask, and starts the one thread that receives them. Until
// watch_for_stop arms it, a stop signal ends the process with the signal's
// default action, as for a process that does not watch it. False when the
// signals could not be taken over; they then keep their default action.
bool start_stop_watcher();

// From now on a stop signal is announced: logged, stop_signal raised, and the
// process ends with status 0 800 ms later without flushing anything. Logs a
// warning instead when start_stop_watcher had failed.
void watch_for_stop();

}  // namespace qx::collector
