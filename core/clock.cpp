/*
 * Binds the clock interfaces to the real clocks and supplies ManualClock for tests. The system
 * clocks are never-freed singletons over system_clock, steady_clock and CLOCK_BOOTTIME, and the
 * boot id is read once from /proc. ManualClock keeps wall and steady time under one mutex and
 * records each condition variable that a wait_until is using, so that advance can notify every
 * waiter. Its waits loop over the predicate, the stop token and the manual deadline, using real
 * time only as a short poll bound.
 */
#include "core/clock.hpp"

#include <time.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

class SystemWallClock final : public WallClock {
public:
    int64_t now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};

class SystemSteadyClock final : public SteadyClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    std::stop_token stop, time_point deadline,
                    const std::function<bool()>& ready) const override {
        return cv.wait_until(lock, stop, deadline, ready);
    }
};

class SystemBootClock final : public BootClock {
public:
    int64_t boot_ms() const override {
        timespec ts{};
        // A clock that cannot be read yields 0 rather than an error.
        if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
        // Seconds and nanoseconds become milliseconds: tv_sec 12 with tv_nsec 345,678,901 gives
        // 12,345.
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    }
    std::string boot_id() const override {
        // The kernel's name for this start, the same for the process's life.
        static const std::string id = [] {
            auto text = fs::read_regular_file("/proc/sys/kernel/random/boot_id", 64);
            // At most 64 bytes are read; an unreadable file leaves the id empty, the value
            // BootClock documents as unknown.
            return text ? std::string(text::trim(*text)) : std::string();
        }();
        return id;
    }
};

}  // namespace

std::string format_utc_minute(int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{ms}};
    const auto day = floor<days>(t);
    // Days outside chrono's year range are refused before year_month_day is built from them.
    if (day < sys_days{year::min() / January / 1} || day > sys_days{year::max() / December / 31}) return "\u2014";
    const year_month_day ymd{day};
    // Minutes since midnight: 13:45:59 gives 825, printed as 13:45, so the seconds are dropped,
    // not rounded.
    const auto minutes_of_day = duration_cast<minutes>(t - day).count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), minutes_of_day / 60,
                       minutes_of_day % 60);
}

// Never destroyed: threads that are still running while the process exits
// (a log worker, a detached watcher) keep reading them after static
// destruction has begun.
const WallClock& system_wall_clock() {
    static const auto* c = new SystemWallClock;
    return *c;
}

const SteadyClock& system_steady_clock() {
    static const auto* c = new SystemSteadyClock;
    return *c;
}

const BootClock& system_boot_clock() {
    static const auto* c = new SystemBootClock;
    return *c;
}

// Steady time starts one hour past the steady epoch, so boot_ms begins at 3,600,000.
ManualClock::ManualClock(int64_t wall_ms) : wall_ms_(wall_ms), steady_(time_point{} + std::chrono::hours(1)) {}

int64_t ManualClock::now_ms() const {
    std::lock_guard g(mu_);
    return wall_ms_;
}

SteadyClock::time_point ManualClock::now() const {
    std::lock_guard g(mu_);
    return steady_;
}

int64_t ManualClock::boot_ms() const {
    std::lock_guard g(mu_);
    // Boot time is read from steady time, so advance moves both alike.
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_.time_since_epoch()).count();
}

bool ManualClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             std::stop_token stop, time_point deadline,
                             const std::function<bool()>& ready) const {
    {
        // Registering before the first check means any advance from here on notifies this cv, and
        // waits_begun counts the wait at once.
        std::lock_guard g(mu_);
        waiting_.insert(&cv);
        ++waits_begun_;
    }
    bool result = false;
    while (true) {
        if (ready()) { result = true; break; }
        if (stop.stop_requested()) break;
        {
            std::lock_guard g(mu_);
            ++deadline_checks_;
            // The deadline is compared with manual time under mu_, in the same step that counts
            // the check.
            if (steady_ >= deadline) break;
        }
        // A short real-time bound covers a clock move that raced with this wait.
        cv.wait_for(lock, stop, std::chrono::milliseconds(2), ready);
    }
    std::lock_guard g(mu_);
    // Removed before returning, so wake_all no longer notifies this cv once the wait is over.
    waiting_.erase(&cv);
    return result;
}

void ManualClock::advance(std::chrono::milliseconds d) {
    {
        std::lock_guard g(mu_);
        wall_ms_ += d.count();
        steady_ += d;
    }
    // Called after the block has released mu_: wake_all locks mu_ itself, and std::mutex is not
    // recursive.
    wake_all();
}

uint64_t ManualClock::deadline_checks() const {
    std::lock_guard g(mu_);
    return deadline_checks_;
}

size_t ManualClock::waiters() const {
    std::lock_guard g(mu_);
    return waiting_.size();
}

uint64_t ManualClock::waits_begun() const {
    std::lock_guard g(mu_);
    return waits_begun_;
}

// No waiter is woken, because waits compare only steady time with their deadlines.
void ManualClock::set_wall_ms(int64_t ms) {
    std::lock_guard g(mu_);
    wall_ms_ = ms;
}

void ManualClock::wake_all() const {
    std::lock_guard g(mu_);
    // Notifying under mu_ keeps waiting_ from changing while it is walked.
    for (auto* cv : waiting_) cv->notify_all();
}

}  // namespace qx
