// The fleet protocol's wire codec: CollectorMessage out, ServerMessage in.
// The records are the classes generated from proto/fleet.proto; the byte
// layout is ours, so that what goes out and what is refused coming in does
// not depend on the protobuf runtime's choices:
//   - a singular double or float equal to 0.0 (negative zero included) is
//     left out; a set oneof member is always written, its sign kept;
//   - text goes out as valid UTF-8 (each invalid part becomes U+FFFD), since
//     a server refuses a whole message over one bad string;
//   - a known field arriving with another wire type is an error, as are bad
//     keys, wire types 6 and 7, field number 0, overruns, invalid UTF-8 and
//     nesting past 100 levels; nothing is logged.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "proto/fleet.pb.h"

namespace qx::collector {

namespace pb = ::roriridiruri::v1;

// The full name of the one call of the fleet stream.
inline constexpr std::string_view kFleetStreamMethod = "/roriridiruri.v1.FleetStream/Stream";

// Appends the message's encoding to `out`. A message with no payload adds
// nothing.
void encode_collector_message(const pb::CollectorMessage& msg, std::string& out);

// One server message from the body of one gRPC message. The error text is
// "failed to decode Protobuf message: " with one "Message.field: " entry per
// known field enclosing the failure, innermost first, then the reason.
Result<pb::ServerMessage> decode_server_message(std::string_view body);

// Nesting allowed while decoding, ServerMessage counting as the first level.
inline constexpr int kMaxDecodeDepth = 100;

}  // namespace qx::collector
