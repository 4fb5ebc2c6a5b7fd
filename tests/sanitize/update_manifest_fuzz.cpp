// Feeds arbitrary bytes to the self-update's manifest reader as the body the
// update server sent, for the version its seeds announce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/fleet/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto artefact = qx::collector::read_update_manifest(body, "2.4.1");
    if (artefact.ok() && (artefact->url.empty() || artefact->sha256.size() != 64)) std::abort();
    return 0;
}
