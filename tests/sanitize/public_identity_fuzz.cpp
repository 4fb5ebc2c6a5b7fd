// Feeds arbitrary bytes to the readers of the public-identity answers: the
// trace endpoint's lines, a bare address and the carrier endpoints' JSON.
// A carrier name is at most 128 bytes and holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "source/network/public_identity.hpp"

namespace {

void check_name(const std::string& name) {
    if (name.size() > 128) std::abort();
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto ip = qx::parse_trace_ip(body)) (void)qx::is_ip_address(*ip);
    (void)qx::is_ip_address(body);
    check_name(qx::split_org_text(body).second);
    for (bool beyond_org : {false, true})
        if (auto carrier = qx::carrier_from_json(body, beyond_org)) check_name(carrier->second);
    return 0;
}
