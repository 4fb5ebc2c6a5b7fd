// The operator's actions on the site's devices: a speed test run by the site
// router, and a reboot of the dish. Both make their own channels for each
// run and drop them on return, and neither fails: every outcome, good or
// bad, is a text for the operator.
//
// Thread contract: both block the calling thread (the speed test for up to
// about 90 s plus one status round); they share nothing with other callers,
// so several may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace qx {

inline constexpr std::chrono::seconds kSpeedTestPollEvery{3};
inline constexpr std::chrono::seconds kSpeedTestGiveUpAfter{90};

struct SpeedTestTiming {
    const SteadyClock* clock = &system_steady_clock();
    // Waits the given time; empty: a real wait on `clock`.
    std::function<void(SteadyClock::duration)> sleep;
};

// Starts a speed test on the router (connect_router_channel) and polls its
// status every 3 s until it ends, fails, or 90 s have passed since the start
// was accepted. Outcomes: "no router to test through: {}", "could not start:
// {}", "lost the router mid-test: {}", "unreadable status: {}", "the router
// returned no test status", "the router reported: {}", "down {:.1f} Mbps, up
// {:.1f} Mbps", "still running after 90s — best so far down {:.1f}, up {:.1f}
// Mbps". An error in "{}" is its whole chain joined by ": ".
std::string run_speed_test(const SpeedTestTiming& timing = {});

// Reboots the dish at `dish_address` (the resolved address, as the starlink
// source polls it; resolve_dish_address), after asking the router for its
// status to learn whether one stands in front of the dish. Outcomes: "no dish
// to reboot: {}", or "reboot accepted" / "reboot sent, no confirmation"
// followed by " — behind a router, so the site network stays up" or " — no
// router: this terminal is the network, and the site is unreachable until it
// returns".
std::string reboot_dish(std::string_view dish_address);

}  // namespace qx
