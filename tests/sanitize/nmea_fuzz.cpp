// Feeds arbitrary bytes to the NMEA decoder as one line. A position comes
// whole (latitude and longitude both), finite and within range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/location/nmea.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto s = qx::collector::parse_nmea_sentence(line);
    if (!s) return 0;
    if (s->lat.has_value() != s->lon.has_value()) std::abort();
    if (s->lat && (!std::isfinite(*s->lat) || std::fabs(*s->lat) > 90 || !std::isfinite(*s->lon) ||
                   std::fabs(*s->lon) > 180))
        std::abort();
    return 0;
}
