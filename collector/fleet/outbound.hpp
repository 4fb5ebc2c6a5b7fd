// The session's outbound queue of protocol messages: bounded, in wire
// order, shared by the beat sender and the command replies.
//
// Thread contract: the queue is safe from any thread; a send waits for room
// and fails once the queue is closed or the sender is cancelled, and a send
// given a bound also once the bound has passed without room.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "collector/fleet/fleet_codec.hpp"
#include "core/sync.hpp"

namespace qx::collector {

inline constexpr size_t kOutboundCapacity = 32;

using OutboundQueue = BoundedQueue<pb::CollectorMessage>;

// Sends one message, waiting while the queue is full; false when the queue
// is closed or `cancel` is requested first (the message is then dropped).
bool send_outbound(OutboundQueue& queue, pb::CollectorMessage msg, std::stop_token cancel,
                   const SteadyClock& clock = system_steady_clock());

// As send_outbound, giving up (and dropping the message) when no room came
// within `wait`.
bool send_outbound_within(OutboundQueue& queue, pb::CollectorMessage msg, std::stop_token cancel,
                          SteadyClock::duration wait, const SteadyClock& clock = system_steady_clock());

// A sending handle as the relay and the beat sender use it.
using SendFn = std::function<bool(pb::CollectorMessage)>;

}  // namespace qx::collector
