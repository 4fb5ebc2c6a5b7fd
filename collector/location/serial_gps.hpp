// The serial GPS reader: finds a receiver among the USB serial devices (or
// takes the configured one) and reads its NMEA lines into the fix slot. All
// of it runs on the reader's own thread; warned ports are remembered
// process-wide behind their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "collector/location/location_reader.hpp"

namespace qx::collector {

// The bauds a probe tries, in order.
inline constexpr uint32_t kSerialProbeBauds[] = {9600, 38400, 115200, 4800};

// Discover (or take the configured port), read until it fails or ends, pause, again.
void serial_reader_task(std::stop_token stop, std::optional<std::string> device, std::optional<uint32_t> baud,
                        std::shared_ptr<ExternalFixSlot> slot, std::shared_ptr<std::atomic<bool>> stop_flag,
                        const GpsReaderOptions& options);

// The configured device at its baud (9600 by default) unchanged, or the first
// candidate port and baud at which a position is heard within 2 s.
std::optional<std::pair<std::string, uint32_t>> find_serial_gps(const std::optional<std::string>& device,
                                                                std::optional<uint32_t> baud,
                                                                const GpsReaderOptions& options,
                                                                std::stop_token stop = {});

// Reads lines from the port into the slot until the port fails or ends, or a
// stop is asked for (flag or token); the port is closed on return.
void read_serial_gps(const std::string& path, uint32_t baud, ExternalFixSlot& slot,
                     const std::atomic<bool>& stop_flag, std::stop_token stop, const GpsReaderOptions& options);

}  // namespace qx::collector
