// The reconnect loop around the fleet-stream session: one session after
// another for the life of the process, with a backoff between them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "collector/daemon/link_status.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace qx::collector {

// Seconds, indexed by min(attempts, 5).
inline constexpr std::array<uint64_t, 6> reconnect_backoff_secs{2, 5, 10, 30, 60, 120};

// A uniformly distributed whole number from lo to hi inclusive.
using UniformDraw = std::function<uint64_t(uint64_t lo, uint64_t hi)>;
// Draws from a generator of the calling thread.
uint64_t thread_uniform(uint64_t lo, uint64_t hi);

// d/2 (rounded down) plus a uniform whole number from 0 to d/2.
uint64_t jittered_delay(uint64_t d, const UniformDraw& draw = thread_uniform);

// True when an error of the chain is a refused connection: of that kind, or
// with a message that holds "Connection refused".
bool is_connection_refused(const Error& e);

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
// status.json current at every session end.
void run_reconnect_loop(LinkStatus& link, const std::filesystem::path& data_dir,
                        const CursorCell& acked_cursor, const CursorCell& summary_cursor,
                        const ReconnectDeps& deps);

}  // namespace qx::collector
