// The external GPS readers are not part of this build: a receiver setting is
// reported once and no fix is ever read.
#include "collector/location/location_reader.hpp"

#include "core/log/log.hpp"

namespace qx::collector {

std::optional<GpsReaderHandle> start_gps_reader(const LocationSource& source,
                                                std::shared_ptr<ExternalFixSlot>) {
    if (is_receiver(source))
        QX_WARN("qx_collector::location_reader",
                "External GPS readers are not available in this build — no external fix will be read",
                {"source", location_source_name(source)});
    return std::nullopt;
}

}  // namespace qx::collector
