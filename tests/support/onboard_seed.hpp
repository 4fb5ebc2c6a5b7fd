// A daemon state for the onboard page's tests and test peer: a real
// encrypted store in a given directory holding 15 minutes of dish rows,
// ring samples and connection rows ending now, seeded so that the page's
// verdict is the one asked for, and an obstruction map (61x61 unless asked
// otherwise) published as the dish's blob. `hostile` puts markup into every dish and carrier text
// the page shows.
//
// ServedOnboard: that state's page served on 127.0.0.1.
//
// Thread contract: seed_onboard_state is called once per state before the
// server starts. append_onboard_rows takes the store lock and may run
// beside requests. A ServedOnboard is made and destroyed on one thread; its
// port may be used from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "collector/state/state.hpp"
#include "collector/pages/onboard/onboard_server.hpp"
#include "collector/pages/onboard/onboard_view.hpp"
#include "tests/support/temp_dir.hpp"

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

// The onboard page over a healthy seeded state in a new directory, served
// on 127.0.0.1 at a port the kernel chooses and stopped when the object
// goes. `server` is empty (and `port` 0) when the page could not start.
struct ServedOnboard {
    TempDir dir;
    std::shared_ptr<collector::CollectorState> state = seed_onboard_state(dir.path(), {});
    std::optional<collector::OnboardServer> server;
    uint16_t port = 0;

    ServedOnboard();
    // With uploads holding a speed-test permit for `upload_hold` at most.
    explicit ServedOnboard(std::chrono::milliseconds upload_hold);
    ~ServedOnboard();
    ServedOnboard(const ServedOnboard&) = delete;
    ServedOnboard& operator=(const ServedOnboard&) = delete;

    // A client of the page that waits up to 20 s for an answer.
    httplib::Client client() const;
};

}  // namespace qx::test
