// Rung 1 of the connection source: a TCP reachability sweep of a few
// well-known targets, all probed at once, reduced to whether the link
// reaches the internet, the mean connect time and the share lost.
//
// One sweep runs on the caller's thread: literal addresses are connected
// without blocking and watched together with poll(); a host name is resolved
// on a helper thread, since name lookups cannot be cancelled. A lookup that
// outlives its sweep's deadline is abandoned (its thread finishes on its
// own) and at most one lookup per target is in flight in the process, so a
// stuck resolver cannot pile up threads.
//
// Thread contract: every function is safe from any thread; `link_targets`
// is computed once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx {

struct LinkSweep {
    bool reachable = false;  // at least one target connected
    double rtt_ms = 0;       // mean connect time in whole ms of those that connected; 0 when none did
    double loss_pct = 0;     // share of targets that did not connect, 0..100
};

inline constexpr std::chrono::milliseconds kLinkProbeDeadline{1500};

// The targets of a TARGETS setting's value: the defaults when unset; else
// the valid host:port entries (each invalid one warned about), or the
// defaults with a warning when none is valid.
std::vector<std::string> parse_link_targets(const std::optional<std::string>& value);

// QX_CONNECTION_TARGETS (or QX_LINK_TARGETS) parsed once per process.
const std::vector<std::string>& link_targets();

// The connect time of one target in whole ms (truncated), or none when no
// connection was made before the deadline.
std::optional<uint64_t> probe_link_target(std::string target,
                                          std::chrono::milliseconds deadline = kLinkProbeDeadline);

// Probes every target at once; each gets the same deadline from the start.
LinkSweep sweep_link_targets(std::span<const std::string> targets,
                             std::chrono::milliseconds deadline = kLinkProbeDeadline);

// The sweep of `link_targets`. Never fails.
LinkSweep run_link_sweep();

}  // namespace qx
