// The announced stop: SIGTERM or SIGINT raises stop_signal, and the process
// exits with status 0 800 ms later.
#pragma once

#include "core/sync.hpp"

namespace qx::collector {

// Raised once when a stop is requested; the fleet stream's sender waits on it
// to say goodbye.
Latch& stop_signal();

// Blocks SIGTERM and SIGINT in the calling thread, so that every thread it
// starts afterwards inherits the mask and only watch_for_stop receives them.
// Call first thing in the daemon, before any thread exists. False on failure.
bool block_stop_signals();
// Gives the calling thread the default handling of SIGTERM and SIGINT back
// (for a process that will never start the watcher).
void unblock_stop_signals();

// Task body: waits for SIGTERM or SIGINT, announces the stop, raises
// stop_signal, waits 800 ms and ends the process with status 0 without
// flushing anything. Returns only when the signals could not be watched.
void watch_for_stop();

}  // namespace qx::collector
