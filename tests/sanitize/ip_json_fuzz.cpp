// Feeds arbitrary bytes to the readers of `ip -j` output: the default
// routes (and the probe and uplink choice made from them) and an
// interface's addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "source/network/failover.hpp"
#include "source/network/link_decision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto routes = qx::parse_ip_routes(text)) {
        auto probe = qx::probe_from_routes(*routes);
        if (probe.default_routes != routes->size()) std::abort();
        (void)qx::choose_uplink(*routes);
        (void)qx::link_fingerprint(probe, std::nullopt);
    }
    (void)qx::parse_ip_addr_json(text);
    return 0;
}
