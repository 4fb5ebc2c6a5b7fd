// One probe of one reachability target: an ICMP echo through the system's
// ping (ping6 for an address holding ":"), whose summary gives the average
// round trip and the loss, or one timed TCP connect. A probe never fails:
// whatever goes wrong reads as unreachable (no latency, 100 % loss).
//
// Thread contract: probe_target blocks its caller for at most 10 s (ICMP)
// or 5 s (TCP), or until `stop` is requested; probes may run on many threads
// at once, each owning its child process or socket. The only shared state
// is the once-per-process "ping.unavailable" flag.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "source/network/ping_targets.hpp"

namespace qx {

inline constexpr std::chrono::milliseconds kIcmpProbeLimit{10'000};
inline constexpr std::chrono::milliseconds kTcpProbeLimit{5'000};

struct PingProbeResult {
    std::string address;                // the target's address
    std::optional<double> latency_ms;   // finite when present
    double loss_pct = 100.0;            // 0..100
    bool operator==(const PingProbeResult&) const = default;
};

struct PingReading {
    std::optional<double> latency_ms;
    double loss_pct = 100.0;
    bool operator==(const PingReading&) const = default;
};

// The program and arguments that probe an ICMP target: ping -c 3 -W 2 --
// <address>, or ping6 -c 3 -- <address> when the address holds ":".
std::vector<std::string> icmp_probe_command(std::string_view address);

PingProbeResult probe_target(const PingTarget& target, std::stop_token stop = {});

// The average round trip and the loss of a ping summary (the Linux, macOS
// and Windows forms).
PingReading parse_ping_output(std::string_view out);

// After leading white space, the longest run of ASCII digits and "." read
// as a plain decimal (digits with at most one "."); none when the run is
// empty, has two points, or is too long to be finite.
std::optional<double> leading_number(std::string_view s);

// Logs "ping.unavailable" the first time in the process.
void warn_ping_unavailable(std::string_view command, std::string_view detail);

}  // namespace qx
