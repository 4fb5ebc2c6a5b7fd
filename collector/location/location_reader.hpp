// The external GPS readers: at most one background reader per process for
// the effective receiver (gpsd, NMEA over TCP or UDP, serial), storing its
// latest fix in the shared ExternalFixSlot.
//
// Each reader runs on a detached thread of its own and ends only when asked
// to: through its handle's abort_handle (which wakes it at once wherever it
// waits, closing its socket or port) and, for the serial reader, its
// stop_flag too. start_gps_reader and replace_gps_reader are safe from any
// thread; replace_gps_reader serialises on the cell's lock and never waits
// for the old reader to end. store_external_fix and handle_nmea_line take
// only the slot's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "collector/location/location.hpp"
#include "collector/location/serial_port.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"

namespace qx::collector {

struct GpsReaderHandle {
    std::stop_source abort_handle;                 // cancels the reader
    std::shared_ptr<std::atomic<bool>> stop_flag;  // read before each blocking serial step
    std::shared_ptr<Latch> finished;               // raised once the reader's thread has ended
};

// What the readers take from their surroundings; tests shorten the pause
// and stand in for the serial devices.
struct GpsReaderOptions {
    // Pause between a failed or ended connection (bind, port) and the next try.
    std::chrono::milliseconds retry_delay{5000};
    // The clock that pause runs on.
    const SteadyClock* pause_clock = &system_steady_clock();
    // The serial device candidates, in probe order.
    std::function<Result<std::vector<std::string>>()> enumerate_serial_ports = enumerate_serial_ports_default;
    // Opens a port with the line settings at a baud and read timeout.
    SerialOpener open_serial_port = open_serial_port_checked;
};

// Starts the reader for a receiver source on its own thread and returns its
// handle; nothing for the dish, a fixed coordinate and off.
std::optional<GpsReaderHandle> start_gps_reader(const LocationSource& source, std::shared_ptr<ExternalFixSlot> slot,
                                                const GpsReaderOptions& options = {});

// Under the cell's lock: cancels and flags the old reader, empties the cell,
// empties the slot, then starts the reader for `source` (if any) into the cell.
void replace_gps_reader(Guarded<std::optional<GpsReaderHandle>>& cell, const std::optional<LocationSource>& source,
                        const std::shared_ptr<ExternalFixSlot>& slot, const GpsReaderOptions& options = {});

// Stores a fix stamped with the wall and steady clocks. A latitude beyond
// ±90, a longitude beyond ±180 or a non-finite value is refused (false), and
// so is every fix of a reader whose `stop` was requested: checked under the
// slot's lock, so that a reader replaced while it held a decoded line cannot
// fill the slot its replacement has just emptied.
bool store_external_fix(ExternalFixSlot& slot, double lat, double lon, const WallClock& wall = system_wall_clock(),
                        const SteadyClock& steady = system_steady_clock(), const std::stop_token& stop = {});

// Decodes one NMEA line and stores its position, if it has one (not once
// `stop` was requested).
void handle_nmea_line(ExternalFixSlot& slot, std::string_view line, const std::stop_token& stop = {});

// The reader bodies, run on the reader's thread until `stop` is requested.
void gpsd_reader_task(std::stop_token stop, std::string host, uint16_t port, std::shared_ptr<ExternalFixSlot> slot,
                      const GpsReaderOptions& options);
void nmea_tcp_reader_task(std::stop_token stop, std::string host, uint16_t port,
                          std::shared_ptr<ExternalFixSlot> slot, const GpsReaderOptions& options);
void nmea_udp_reader_task(std::stop_token stop, uint16_t port, std::shared_ptr<ExternalFixSlot> slot,
                          const GpsReaderOptions& options);

}  // namespace qx::collector
