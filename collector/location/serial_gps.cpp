/*
 * Finds and reads a serial GPS. serial_reader_task loops find_serial_gps and then read_serial_gps,
 * pausing retry_delay between rounds. An explicit device is used as given. Otherwise each
 * enumerated port is opened at each probe baud, and probe listens for a sentence with a position;
 * the first hit wins. Lines go to handle_nmea_line with the reader's stop token, and the read loop
 * also watches the shared stop_flag.
 */
#include "collector/location/serial_gps.hpp"


#include "collector/location/gps_io.hpp"
#include "collector/location/gps_line.hpp"
#include "collector/location/nmea.hpp"
#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/log/said_once.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// The read timeout while probing, so a silent port is polled often within the probe window.
constexpr std::chrono::milliseconds kProbeTimeout{500};
// The read timeout of the steady read loop; each timeout returns to the loop head, where the stop
// signals are checked.
constexpr std::chrono::milliseconds kReadTimeout{1000};
constexpr std::chrono::seconds kProbeWindow{2};

log::SaidOncePerKey& warned_serial_ports() {
    static auto* w = new log::SaidOncePerKey;  // lives for the process
    return *w;
}

void warn_probe_open_failed(const std::string& path, const Error& e) {
    // Warns at most once per port path for the life of the process, so a port that keeps failing
    // does not repeat the warning every probe round.
    if (!warned_serial_ports().first(path)) return;
    const std::string message = fmt::format(
        "Serial port could not be opened for GPS probe{}",
        is_permission_error(e) ? " (permission denied \u2014 add the service user to the dialout/uucp group)" : "");
    QX_WARN(log::kLocationReaderLogTarget, message, {"event", "location.serial_open_failed"}, {"port", path},
            {"error", e.compact()});
}

// Listens at one baud for up to 2 s; true on a sentence with a position.
bool probe(SerialPort& port, const StopWake& wake) {
    GpsByteReader reader([&](std::span<char> buf) { return port.read_some(wake, buf); });
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kProbeWindow;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = read_gps_line_blocking(reader, line);
        if (!got) {
            // A timeout only means no bytes have arrived yet; listening goes on until the
            // deadline.
            if (got.error().kind() == ErrorKind::Timeout) continue;
            return false;
        }
        // End of stream ends the probe as a miss, as any non-timeout error does above.
        if (!*got) return false;
        auto s = parse_nmea_sentence(text::trim(**got));
        if (s && s->lat && s->lon) return true;
    }
    return false;
}

}  // namespace

std::optional<std::pair<std::string, uint32_t>> find_serial_gps(const std::optional<std::string>& device,
                                                                std::optional<uint32_t> baud,
                                                                const GpsReaderOptions& options,
                                                                std::stop_token stop) {
    // An explicit device skips probing altogether; the baud falls back to 9600.
    if (device) return std::pair{*device, baud.value_or(9600)};
    auto ports = options.enumerate_serial_ports();
    // A failed enumeration yields nothing, and the task tries again after the pause.
    if (!ports) return std::nullopt;
    const StopWake wake(stop);
    for (const auto& path : *ports) {
        for (uint32_t b : kSerialProbeBauds) {
            // Checked before each open, so a stop during a long scan ends it between probes.
            if (stop.stop_requested()) return std::nullopt;
            auto port = options.open_serial_port(path, b, kProbeTimeout);
            if (!port) {
                // A port that fails to open at one baud is still tried at the others.
                warn_probe_open_failed(path, port.error());
                continue;
            }
            const bool hit = probe(*port, wake);
            *port = SerialPort();  // closed before the next open
            // A stop that cut the probe short ends the search instead of counting as a miss.
            if (wake.stopped()) return std::nullopt;
            if (hit) {
                QX_INFO(log::kLocationReaderLogTarget, "Auto-detected a serial GPS", {"event", "location.serial_detected"},
                        {"port", path}, {"baud", b});
                return std::pair{path, b};
            }
        }
    }
    return std::nullopt;
}

void read_serial_gps(const std::string& path, uint32_t baud, ExternalFixSlot& slot,
                     const std::atomic<bool>& stop_flag, std::stop_token stop, const GpsReaderOptions& options) {
    auto port = options.open_serial_port(path, baud, kReadTimeout);
    // An open failure ends this attempt; serial_reader_task searches again after the pause.
    if (!port) {
        QX_WARN(log::kLocationReaderLogTarget, "serial open failed", {"error", port.error().compact()}, {"port", path});
        return;
    }
    const StopWake wake(stop);
    GpsByteReader reader([&](std::span<char> buf) { return port->read_some(wake, buf); });
    std::string line;
    for (;;) {
        // Both stop signals are checked before every line read, which includes each return after a
        // read timeout.
        if (stop_flag.load() || wake.stopped()) return;
        auto got = read_gps_line_blocking(reader, line);
        if (!got) {
            if (got.error().kind() == ErrorKind::Timeout) continue;
            if (is_stopped(got.error())) return;
            QX_WARN(log::kLocationReaderLogTarget, "serial read error", {"error", got.error().compact()}, {"port", path});
            return;
        }
        // End of stream returns to the task, which searches again after the pause.
        if (!*got) return;
        handle_nmea_line(slot, **got, stop);
    }
}

void serial_reader_task(std::stop_token stop, std::optional<std::string> device, std::optional<uint32_t> baud,
                        std::shared_ptr<ExternalFixSlot> slot, std::shared_ptr<std::atomic<bool>> stop_flag,
                        const GpsReaderOptions& options) {
    QX_INFO(log::kLocationReaderLogTarget, "External GPS reader started", {"event", "location.reader_started"},
            {"source", "serial"}, {"device", device ? *device : std::string("auto")}, {"baud", baud.value_or(9600)});
    for (;;) {
        // A stop between rounds ends the task before any enumeration or open.
        if (stop_flag->load() || stop.stop_requested()) return;
        if (auto found = find_serial_gps(device, baud, options, stop))
            read_serial_gps(found->first, found->second, *slot, *stop_flag, stop, options);
        // Reached after a miss or once reading has ended, so an auto-detected device is searched
        // for again each round.
        if (!sleep_for(stop, options.retry_delay)) return;
    }
}

}  // namespace qx::collector
