// The external GPS readers: one background reader per external receiver,
// storing its latest fix in the shared ExternalFixSlot.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "collector/location/location.hpp"

namespace qx::collector {

struct GpsReaderHandle {
    std::stop_source abort_handle;                 // cancels the reader task
    std::shared_ptr<std::atomic<bool>> stop_flag;  // read by the serial reader's blocking work
};

// Starts the reader for a receiver source; nothing for the other sources.
std::optional<GpsReaderHandle> start_gps_reader(const LocationSource& source,
                                                std::shared_ptr<ExternalFixSlot> slot);

}  // namespace qx::collector
