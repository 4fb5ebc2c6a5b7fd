// A daemon state for the onboard page's tests and test peer: a real
// encrypted store in a given directory holding 15 minutes of dish rows,
// ring samples and connection rows ending now, seeded so that the page's
// verdict is the one asked for, and an obstruction map (61x61 unless asked
// otherwise) published as the dish's blob. `hostile` puts markup into every dish and carrier text
// the page shows.
//
// Thread contract: seed_onboard_state is called once per state before the
// server starts. append_onboard_rows takes the store lock and may run
// beside requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "collector/state/state.hpp"
#include "collector/pages/onboard_view.hpp"

namespace qx::test {

inline constexpr std::string_view kHostileText = "<img src=x onerror=alert(1)><script>alert(2)</script>\"'&";

struct OnboardSeed {
    collector::OnboardVerdict verdict = collector::OnboardVerdict::Healthy;
    bool hostile = false;
    // The obstruction map's rows and columns.
    uint64_t map_cells = 61;
};

// An encoded n x n obstruction map with a fixed spread of values.
std::string onboard_map_text(uint64_t n);

// The index of the column `name` in `schema`, or throws.
size_t onboard_column(const SourceSchema& schema, std::string_view name);

// A state over a new store in `dir` (which must exist), or throws.
std::shared_ptr<collector::CollectorState> seed_onboard_state(const std::filesystem::path& dir,
                                                              const OnboardSeed& seed);

// One more dish row, ring sample and connection row at `now_ms`, so that a
// long-running page stays live. Nothing for a seed of no recent data.
void append_onboard_rows(collector::CollectorState& state, const OnboardSeed& seed, int64_t now_ms);

}  // namespace qx::test
