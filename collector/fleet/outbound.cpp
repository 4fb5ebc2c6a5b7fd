#include "collector/fleet/outbound.hpp"

#include <chrono>

namespace qx::collector {

bool send_outbound(OutboundQueue& queue, pb::CollectorMessage msg, std::stop_token cancel, const SteadyClock& clock) {
    // No deadline of its own: only a close or the cancellation ends the wait.
    const auto never = clock.now() + std::chrono::hours(24 * 365 * 10);
    return queue.push_until(std::move(msg), std::move(cancel), never, clock);
}

bool send_outbound_within(OutboundQueue& queue, pb::CollectorMessage msg, std::stop_token cancel,
                          SteadyClock::duration wait, const SteadyClock& clock) {
    return queue.push_until(std::move(msg), std::move(cancel), clock.now() + wait, clock);
}

}  // namespace qx::collector
