/*
 * Reads one gpsd JSON line and keeps only a TPV report's numeric lat and lon:
 * {"class":"TPV","lat":1.5,"lon":2.5} gives (1.5, 2.5), while a TPV lacking either number gives
 * nothing.
 */
#include "collector/location/gpsd_report.hpp"

#include "core/json.hpp"

namespace qx::collector {

std::optional<std::pair<double, double>> gpsd_tpv_position(std::string_view line) {
    auto doc = json::parse_strict(line);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* cls = json::find(*doc, "class");
    if (!cls || !cls->is_string() || cls->get_ref<const std::string&>() != "TPV") return std::nullopt;
    const json::Value* lat = json::find(*doc, "lat");
    const json::Value* lon = json::find(*doc, "lon");
    if (!lat || !lon || !lat->is_number() || !lon->is_number()) return std::nullopt;
    return std::pair{lat->get<double>(), lon->get<double>()};
}

}  // namespace qx::collector
