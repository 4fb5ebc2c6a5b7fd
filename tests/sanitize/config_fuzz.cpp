// Feeds arbitrary bytes to the configuration file reader, as the start-up
// reads collector.toml: valid UTF-8 first, then the TOML and its keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/config.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!qx::text::valid_utf8(text)) return 0;
    (void)qx::collector::parse_config(text);
    return 0;
}
