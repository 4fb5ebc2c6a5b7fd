// The reconnect loop around the fleet-stream session: one session after
// another for the life of the process, with a backoff between them.
//
// Thread contract: run_reconnect_loop runs on the one thread that owns the
// stream for the life of the process; `link` and the cursor cells are the
// shared state's own (safe from any thread), `deps` is the caller's and
// must outlive the loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/backoff.hpp"
#include "collector/state/link_status.hpp"
#include "collector/store_care/store_context.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace qx::collector {

// Seconds, indexed by min(attempts, 5).
inline constexpr std::array<uint64_t, 6> reconnect_backoff_secs{2, 5, 10, 30, 60, 120};

// What the loop needs of the world, injectable for tests.
struct ReconnectDeps {
    // One stream session: success when the fleet server closed the stream.
    std::function<Status()> run_session;
    // Sleeps a delay; false ends the loop (the daemon's never does).
    std::function<bool(std::chrono::seconds)> sleep;
    UniformDraw draw = thread_uniform;
    const WallClock* wall = &system_wall_clock();
    const SteadyClock* steady = &system_steady_clock();
};

// Runs sessions until `deps.sleep` returns false, keeping `link` and
// status.json (with the store's notice, `store`) current at every session end.
void run_reconnect_loop(LinkStatus& link, const StoreNotice& store, const std::filesystem::path& data_dir,
                        const CursorCell& acked_cursor, const CursorCell& summary_cursor,
                        const ReconnectDeps& deps);

}  // namespace qx::collector
