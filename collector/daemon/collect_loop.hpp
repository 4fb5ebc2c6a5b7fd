// The collection loop: samples every source on its cadence, keeps the live
// data, and has its store writer store the rows and run the rollup and
// retention passes.
//
// Thread contract: the loop runs on the thread that calls run() (the
// collection thread), which samples, fills the live data and hands each
// pass's rows to the store writer without waiting for the store. The writer
// is a thread the loop owns: started with it (start()), ended and joined at
// its end (stop_writer(), from run() or the destructor). Only the writer
// calls the store for the passes: it stores the rows handed to it, holds
// them (within a bound, dropping the oldest) while the store does not take
// them, and runs the rollup and retention pass every 100th pass asked for.
// It calls the sources' store_row, which reads only what a source made at
// its start, while the collection thread samples them. A stop of the loop
// ends at once the writer's waits for a failing card, so both are joined
// within the stop's time. The backfill read for a new live watcher is the
// collection thread's own, under the store's lock.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "collector/state/state.hpp"
#include "source/source.hpp"

namespace qx::collector {

// What the loop reads and fills of the daemon's state.
struct CollectContexts {
    // The daemon's own state holds them all.
    CollectContexts(CollectorState& state)
        : identity(state), live(state), location(state), shipping(state), store(state.store),
          carried_unshipped(state.carried_unshipped) {}

    const IdentityContext& identity;  // the id, the schemas, the configuration
    LiveContext& live;                // filled by each pass; the lease and its wake-up
    LocationContext& location;        // the location columns of each pass
    // The retention pass's: raw rows are kept for what the fleet has not taken.
    const ShippingContext& shipping;
    StoreCell& store;
    Guarded<std::map<std::string, CarriedSpans>>& carried_unshipped;
};

// Task body; runs until stopped. The contexts must outlive it.
void run_collect_loop(std::stop_token stop, CollectContexts contexts, std::vector<std::unique_ptr<Source>> sources);

}  // namespace qx::collector
