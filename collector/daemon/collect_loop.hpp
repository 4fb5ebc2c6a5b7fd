// The collection loop: samples every source on its cadence, stores the rows,
// keeps the live data and drives the rollup and retention passes.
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
