// Feeds arbitrary bytes to the reader of ping's output. The loss is a share
// from 0 to 100 and a round trip, when there is one, a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source/network/ping_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = qx::parse_ping_output(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!(r.loss_pct >= 0.0 && r.loss_pct <= 100.0)) std::abort();
    if (r.latency_ms && !std::isfinite(*r.latency_ms)) std::abort();
    return 0;
}
