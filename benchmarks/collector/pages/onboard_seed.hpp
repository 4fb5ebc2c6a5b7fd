// The onboard page benchmarks' store: the onboard tests' seed (15 minutes of
// rows at 1 s ending now: 900 dish rows, 900 ring samples, 30 connection
// rows) with a 123x123 obstruction map, in a fresh directory under /tmp that
// the caller removes; and the page served over it on loopback.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "collector/pages/onboard/onboard_server.hpp"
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

// Serves the onboard page over `state` on an ephemeral loopback port. When it
// does not start, the benchmark is skipped with the reason, the state's
// directory is removed, and the answer is false.
inline bool serve_on_loopback(benchmark::State& st, const std::shared_ptr<collector::CollectorState>& state,
                              std::optional<collector::OnboardServer>& server) {
    using namespace qx::collector;
    serve_onboard_page(server, OnboardSetting{SocketAddress{"127.0.0.1", 0}, std::nullopt}, state);
    if (server) return true;
    st.SkipWithError("the onboard server did not start");
    std::filesystem::remove_all(state->data_dir);
    return false;
}

}  // namespace qx::bench
