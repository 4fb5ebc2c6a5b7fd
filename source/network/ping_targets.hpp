// The reachability ladder's targets: what a target is, its text form
// ("tcp://host:port" for a timed connect, "only:" for a list without the
// defaults, "=label" after an entry), the three default targets, and the
// fleet's run-time override with its local lock (QX_PING_LOCK=1).
//
// Thread contract: every function may be called from any thread. The
// override cell is process-wide behind a reader-writer lock; readers copy
// its text and release the lock at once. Results are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

inline constexpr std::string_view kPingLogTarget = "qx_source::ping";
// Targets taken from one list text.
inline constexpr size_t kMaxPingTargets = 12;

struct PingTarget {
    std::string address;  // host name or IP literal; for TCP the host alone
    std::string label;    // never empty: the address when none was given
    bool tcp = false;     // a timed TCP connect instead of an ICMP echo
    uint16_t port = 0;    // TCP port; 0 for ICMP
    bool operator==(const PingTarget&) const = default;
};

// The dish (host of `dish_address`, 192.168.100.1 when none), 1.1.1.1 and
// 8.8.8.8, all ICMP. The first call of the process logs "ping.defaults_icmp".
std::vector<PingTarget> default_ping_targets(std::string_view dish_address);

// One entry of a list text; none when it gives no target.
std::optional<PingTarget> parse_ping_target(std::string_view entry);

// The targets of a list text split at ",", at most kMaxPingTargets; unusable
// entries are skipped.
std::vector<PingTarget> parse_ping_targets(std::string_view spec);

// The targets the ping source is built with: the listed targets alone when
// `only_listed`, else the defaults followed by the listed ones, cut to
// kMaxPingTargets.
std::vector<PingTarget> configured_ping_targets(bool only_listed, std::string_view targets_text,
                                                std::string_view dish_address);

// The fleet's SetPingTargets: the spec trimmed; empty clears the override.
void set_ping_targets_override(std::string_view spec);

// The targets of the next ladder run (before the gateway is put in front):
// the configured ones when QX_PING_LOCK is exactly "1" or no override is
// set; else the override's list ("only:" alone, or the defaults followed by
// up to 12 entries, so up to 15 targets before the ladder's own cut).
std::vector<PingTarget> ladder_ping_targets(const std::vector<PingTarget>& configured,
                                            std::string_view dish_address);

}  // namespace qx
