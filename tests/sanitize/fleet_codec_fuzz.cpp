// Feeds arbitrary bytes to the fleet protocol decoder as the body of a
// ServerMessage. What it accepts, written by the protobuf runtime, must be
// accepted again and give the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/fleet/fleet_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto msg = qx::collector::decode_server_message(body);
    if (!msg.ok()) {
        if (msg.error().message().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
        return 0;
    }
    std::string written;
    if (!msg->SerializeToString(&written)) std::abort();
    auto again = qx::collector::decode_server_message(written);
    if (!again.ok() || again->SerializeAsString() != written) std::abort();
    return 0;
}
