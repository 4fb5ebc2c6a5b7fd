// Injectable clocks. Wall time is milliseconds since the Unix epoch; steady
// time drives deadlines and cadence and never goes back.
//
// Thread contract: every method of every clock is safe from any thread; a
// ManualClock's moves wake the waits in progress on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

namespace qx {

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual int64_t now_ms() const = 0;
};

class SteadyClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SteadyClock() = default;
    virtual time_point now() const = 0;

    // Waits on `cv` (with `lock` held) until `ready()` holds, `deadline` has
    // passed on this clock, or a stop is requested. Returns `ready()`.
    virtual bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            std::stop_token stop, time_point deadline,
                            const std::function<bool()>& ready) const = 0;
};

// The time since this machine started, suspend included (CLOCK_BOOTTIME),
// in milliseconds: one count for every process on the machine, which no one
// sets, so that two readings tell how much time truly passed between them
// where the wall clock may have been set meanwhile. `boot_id` names the
// machine's start (empty when unknown): readings of two starts are not
// compared.
class BootClock {
public:
    virtual ~BootClock() = default;
    virtual int64_t boot_ms() const = 0;
    virtual std::string boot_id() const = 0;
};

// A Unix-ms time as UTC to the minute, "%Y-%m-%d %H:%M UTC" (13:45:59 on 2
// March 2026 gives "2026-03-02 13:45 UTC"), or "—" outside the calendar's range.
std::string format_utc_minute(int64_t ms);

// The process's real clocks. Never destroyed: safe from any thread until the
// process has ended, static destruction included.
const WallClock& system_wall_clock();
const SteadyClock& system_steady_clock();
const BootClock& system_boot_clock();

// A clock for tests: wall, steady and boot time move only when the test says
// so (boot time with steady time, in one start named kManualBootId).
// Waiters on this clock are woken whenever it moves.
class ManualClock final : public WallClock, public SteadyClock, public BootClock {
public:
    static constexpr const char* kManualBootId = "manual-clock";
    explicit ManualClock(int64_t wall_ms = 1'700'000'000'000);

    int64_t now_ms() const override;
    time_point now() const override;
    int64_t boot_ms() const override;
    std::string boot_id() const override { return kManualBootId; }
    bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop, time_point deadline,
                    const std::function<bool()>& ready) const override;

    // Moves both clocks forward.
    void advance(std::chrono::milliseconds d);
    // How many condition variables are waited on through this clock now: a
    // test moves the clock once the wait it means to end has begun (and has
    // taken its deadline from the clock).
    size_t waiters() const;
    // How many waits have begun through this clock so far: a test that
    // moves the clock under a loop waits for the next one to begin, which
    // tells it the loop has looked at what the move brought.
    uint64_t waits_begun() const;
    // How many times the waits through this clock have compared its time
    // with their deadlines so far (each reads the time and counts at once).
    // With one wait in progress, a test that moved the clock and then took
    // this count knows, once it has grown by one, that the wait has seen the
    // move; by two, that what the move led to is done where the waiter
    // waits again after it (a tick's work, and the next wait begun).
    uint64_t deadline_checks() const;
    // Sets the wall clock alone (it may go back), as a clock is set; steady
    // and boot time are unchanged.
    void set_wall_ms(int64_t ms);

private:
    void wake_all() const;

    mutable std::mutex mu_;
    int64_t wall_ms_;
    time_point steady_;
    mutable std::set<std::condition_variable_any*> waiting_;
    mutable uint64_t waits_begun_ = 0;
    mutable uint64_t deadline_checks_ = 0;
};

}  // namespace qx
