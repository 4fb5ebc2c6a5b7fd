// The decoder of the gpsd reader's lines: the position of a TPV report.
// Pure function, safe from any thread; the result is the caller's.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace qx::collector {

// A gpsd report with a position, as (lat, lon): a JSON object whose "class"
// is "TPV" and whose "lat" and "lon" are numbers. Nothing for any other
// line; the range of the numbers is not checked here.
std::optional<std::pair<double, double>> gpsd_tpv_position(std::string_view line);

}  // namespace qx::collector
