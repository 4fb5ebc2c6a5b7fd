// The collection loop: samples every source on its cadence, stores the rows,
// keeps the live data and drives the rollup and retention passes.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "collector/state/state.hpp"
#include "source/source.hpp"

namespace qx::collector {

// Task body; runs until stopped.
void run_collect_loop(std::stop_token stop, std::shared_ptr<CollectorState> state,
                      std::vector<std::unique_ptr<Source>> sources);

}  // namespace qx::collector
