// NMEA lines for the location tests.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qx::test {

// "$body*XX" with the body's checksum.
inline std::string nmea(std::string_view body) {
    unsigned x = 0;
    for (char c : body) x ^= static_cast<unsigned char>(c);
    return fmt::format("${}*{:02X}", body, x);
}

// An RMC with status A at `lat_ddmm` N / `lon_dddmm` E, ended by CR LF.
inline std::string rmc_line(std::string_view lat_ddmm = "4807.038", std::string_view lon_dddmm = "01131.000") {
    return nmea(fmt::format("GPRMC,123519,A,{},N,{},E,022.4,084.4,230394,003.1,W", lat_ddmm, lon_dddmm)) + "\r\n";
}

}  // namespace qx::test
