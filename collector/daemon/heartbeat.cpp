#include "collector/daemon/heartbeat.hpp"

#include <chrono>

#include "core/log/log.hpp"
#include "core/log/logging.hpp"
#include "core/sync.hpp"

namespace qx::collector {

void run_heartbeat(std::stop_token stop, ShippingContext& shipping, SteadyClock::time_point start_instant,
                   uint64_t period_secs, const SteadyClock& clock) {
    constexpr const char* kTarget = "qx_collector";
    const auto period = std::chrono::seconds(period_secs);
    auto next = clock.now() + period;
    while (sleep_until(stop, next, clock)) {
        // The following tick is one full period after this one, however late it came.
        const auto now = clock.now();
        next = now + period;
        // Taken on every tick, so that each line counts only its own period.
        const auto counts = log::take_warn_error_counts();
        // While the line is filtered out the shipping counters keep counting.
        if (!log::enabled(log::Level::Info, kTarget)) continue;
        const uint64_t beats = shipping.beats_shipped.exchange(0);
        const uint64_t buckets = shipping.buckets_shipped.exchange(0);
        const uint64_t acks = shipping.acks.exchange(0);
        const auto up = now > start_instant
                            ? std::chrono::duration_cast<std::chrono::seconds>(now - start_instant).count()
                            : 0;
        QX_INFO(kTarget, "Collector heartbeat", {"event", "collector.heartbeat"}, {"beats_shipped", beats},
                {"buckets_shipped", buckets}, {"acks", acks}, {"warns", counts.warnings},
                {"errors", counts.errors}, {"uptime_secs", static_cast<uint64_t>(up)});
    }
}

}  // namespace qx::collector
