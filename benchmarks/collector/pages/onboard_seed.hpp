// The onboard page benchmarks' store: the onboard tests' seed (15 minutes of
// rows at 1 s ending now: 900 dish rows, 900 ring samples, 30 connection
// rows) with a 123x123 obstruction map, in a fresh directory under /tmp that
// the caller removes.
#pragma once

#include <stdlib.h>

#include <memory>
#include <stdexcept>

#include "collector/state/state.hpp"
#include "tests/support/onboard_seed.hpp"

namespace qx::bench {

inline std::shared_ptr<collector::CollectorState> seeded_state() {
    char tmpl[] = "/tmp/qx-bench-onboard-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    test::OnboardSeed seed;
    seed.map_cells = 123;
    return test::seed_onboard_state(tmpl, seed);
}

}  // namespace qx::bench
