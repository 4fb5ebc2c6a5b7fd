// Feeds arbitrary bytes to the gpsd reader's decoder as one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/location/gpsd_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)qx::collector::gpsd_tpv_position(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
