/*
 * Runs the external GPS readers. start_gps_reader spawns a detached thread that dispatches on the
 * receiver kind to the gpsd, NMEA TCP, NMEA UDP or serial task. Each task loops through connect,
 * read, decode and store, pausing options.retry_delay between attempts. Positions reach the shared
 * ExternalFixSlot only through store_external_fix, which refuses them once the reader's stop token
 * is set. replace_gps_reader stops the old reader, then empties the slot, then starts the new one,
 * so no fix from the old receiver survives the switch.
 */
#include "collector/location/location_reader.hpp"

#include <cmath>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "collector/location/gps_io.hpp"
#include "collector/location/gps_line.hpp"
#include "collector/location/gpsd_report.hpp"
#include "collector/location/nmea.hpp"
#include "collector/location/serial_gps.hpp"
#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// The gpsd handshake, sent once per connection; it turns on JSON reports, whose lines the read
// loop hands to gpsd_tpv_position.
constexpr std::string_view kWatch = "?WATCH={\"enable\":true,\"json\":true}\n";
// Pins the literal's length, so an edit to the text or its trailing line feed is caught at compile
// time.
static_assert(kWatch.size() == 35);
constexpr size_t kDatagramSize = 2048;

// Reads lines from a connected socket into `on_line` until end of stream,
// an error or the stop.
template <typename OnLine>
Status read_lines(const StopWake& wake, int fd, OnLine on_line) {
    // recv_some is given the StopWake, so a stop reaches the reader while it waits on the socket.
    GpsByteReader reader([&](std::span<char> buf) { return recv_some(wake, fd, buf.data(), buf.size()); });
    std::string line;
    for (;;) {
        // `line` is reused as the buffer across calls. The result is an error, an empty optional
        // for end of stream, or the next line.
        auto got = read_gps_line(reader, line);
        if (!got) return std::move(got).error();
        // End of stream counts as success, so the caller pauses and reconnects without a warning.
        if (!*got) return {};
        on_line(**got);
    }
}

}  // namespace

bool store_external_fix(ExternalFixSlot& slot, double lat, double lon, const WallClock& wall,
                        const SteadyClock& steady, const std::stop_token& stop) {
    // The range check and both clock reads happen before the lock, so the critical section is only
    // the stop check and the store.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) return false;
    ExternalFix fix{lat, lon, wall.now_ms(), steady.now()};
    MutexLock g(slot.mu);
    // replace_gps_reader asks the old reader to stop before it takes this
    // lock to empty the slot.
    if (stop.stop_requested()) return false;
    // A store that took the lock before replace_gps_reader emptied the slot is wiped by that
    // emptying. One that takes the lock after it sees the stop above.
    slot.fix = fix;
    return true;
}

void handle_nmea_line(ExternalFixSlot& slot, std::string_view line, const std::stop_token& stop) {
    auto s = parse_nmea_sentence(line);
    // Sentences without a position, such as an RMC whose status is not A, leave the slot
    // untouched.
    if (!s || !s->lat || !s->lon) return;
    if (store_external_fix(slot, *s->lat, *s->lon, system_wall_clock(), system_steady_clock(), stop))
        QX_DEBUG(log::kLocationReaderLogTarget, "external fix", {"source", "nmea"});
}

void gpsd_reader_task(std::stop_token stop, std::string host, uint16_t port, std::shared_ptr<ExternalFixSlot> slot,
                      const GpsReaderOptions& options) {
    QX_INFO(log::kLocationReaderLogTarget, "External GPS reader started", {"event", "location.reader_started"},
            {"source", "gpsd"}, {"host", host}, {"port", port});
    // One wake serves connect, send and every read, so a stop interrupts whichever of them is
    // waiting.
    const StopWake wake(stop);
    for (;;) {
        if (auto fd = tcp_connect(wake, host, port); !fd) {
            // A stop during connect ends the task quietly; any other failure is logged and retried
            // after the pause.
            if (is_stopped(fd.error())) return;
            QX_WARN(log::kLocationReaderLogTarget, "gpsd connect failed", {"error", fd.error().compact()}, {"host", host},
                    {"port", port});
        } else if (auto st = send_all(wake, fd->get(), kWatch); !st) {
            if (is_stopped(st.error())) return;
            QX_WARN(log::kLocationReaderLogTarget, "gpsd handshake failed", {"error", st.error().compact()});
        } else {
            // Lines that gpsd_tpv_position turns into no position are ignored.
            auto read = read_lines(wake, fd->get(), [&](std::string_view line) {
                auto pos = gpsd_tpv_position(line);
                if (pos && store_external_fix(*slot, pos->first, pos->second, system_wall_clock(),
                                              system_steady_clock(), stop))
                    QX_DEBUG(log::kLocationReaderLogTarget, "external fix", {"source", "gpsd"});
            });
            if (!read) {
                if (is_stopped(read.error())) return;
                QX_WARN(log::kLocationReaderLogTarget, "gpsd read error", {"error", read.error().compact()});
            }
        }
        // The connected socket belongs to the if-statement's scope and is closed before this
        // pause.
        if (!sleep_for(stop, options.retry_delay, *options.pause_clock)) return;
    }
}

void nmea_tcp_reader_task(std::stop_token stop, std::string host, uint16_t port,
                          std::shared_ptr<ExternalFixSlot> slot, const GpsReaderOptions& options) {
    QX_INFO(log::kLocationReaderLogTarget, "External GPS reader started", {"event", "location.reader_started"},
            {"source", "nmea_tcp"}, {"host", host}, {"port", port});
    const StopWake wake(stop);
    for (;;) {
        if (auto fd = tcp_connect(wake, host, port); !fd) {
            if (is_stopped(fd.error())) return;
            QX_WARN(log::kLocationReaderLogTarget, "nmea_tcp connect failed", {"error", fd.error().compact()},
                    {"host", host}, {"port", port});
        } else {
            // The same loop as the gpsd reader but with no handshake: every line goes straight to
            // the NMEA decoder.
            auto read = read_lines(wake, fd->get(), [&](std::string_view line) { handle_nmea_line(*slot, line, stop); });
            if (!read) {
                if (is_stopped(read.error())) return;
                QX_WARN(log::kLocationReaderLogTarget, "nmea_tcp read error", {"error", read.error().compact()});
            }
        }
        if (!sleep_for(stop, options.retry_delay, *options.pause_clock)) return;
    }
}

void nmea_udp_reader_task(std::stop_token stop, uint16_t port, std::shared_ptr<ExternalFixSlot> slot,
                          const GpsReaderOptions& options) {
    QX_INFO(log::kLocationReaderLogTarget, "External GPS reader started", {"event", "location.reader_started"},
            {"source", "nmea_udp"}, {"port", port});
    const StopWake wake(stop);
    std::array<char, kDatagramSize> buf;
    for (;;) {
        // Each attempt makes a fresh socket bound to every local address on `port`. A failed
        // socket() leaves fd empty and takes the bind-failure branch.
        fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Read at once, so errno still belongs to the failing socket or bind.
            const Error e = Error::from_errno();
            QX_WARN(log::kLocationReaderLogTarget, "nmea_udp bind failed", {"error", e.compact()}, {"port", port});
        } else {
            for (;;) {
                auto got = recv_some(wake, fd.get(), buf.data(), buf.size());
                if (!got) {
                    if (is_stopped(got.error())) return;
                    QX_WARN(log::kLocationReaderLogTarget, "nmea_udp recv error", {"error", got.error().compact()});
                    // Any other receive error drops the socket and rebinds after the pause.
                    break;
                }
                // Every piece between line feeds, the one after the last included.
                std::string_view rest(buf.data(), *got);
                for (;;) {
                    // Example: "X\r\nY" gives the pieces "X\r" and "Y"; the decoder trims the \r.
                    // A datagram ending in \n gives a final empty piece, which the decoder
                    // rejects.
                    const size_t lf = rest.find('\n');
                    const std::string_view piece = rest.substr(0, lf);
                    // Pieces that are not valid UTF-8 are skipped; the decoder itself goes further
                    // and takes only ASCII.
                    if (text::valid_utf8(piece)) handle_nmea_line(*slot, piece, stop);
                    if (lf == std::string_view::npos) break;
                    rest.remove_prefix(lf + 1);
                }
            }
        }
        // Closed before the pause, so the port is free for the next bind.
        fd.reset();
        if (!sleep_for(stop, options.retry_delay, *options.pause_clock)) return;
    }
}

std::optional<GpsReaderHandle> start_gps_reader(const LocationSource& source, std::shared_ptr<ExternalFixSlot> slot,
                                                const GpsReaderOptions& options) {
    // Dish, a fixed coordinate and off get no thread and no handle.
    if (!is_receiver(source)) return std::nullopt;
    // The flag and latch are shared, so the handle and the detached thread each keep them alive.
    GpsReaderHandle handle{std::stop_source{}, std::make_shared<std::atomic<bool>>(false), std::make_shared<Latch>()};
    // The thread holds its own copies of the source and options, plus the token and the shared
    // flag and latch.
    std::thread([source, slot = std::move(slot), options, stop = handle.abort_handle.get_token(),
                 flag = handle.stop_flag, finished = handle.finished]() mutable {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                // Only the four receiver kinds have a task; any other alternative does nothing
                // here.
                if constexpr (std::is_same_v<T, location::Gpsd>)
                    gpsd_reader_task(stop, s.host, s.port, slot, options);
                else if constexpr (std::is_same_v<T, location::NmeaTcp>)
                    nmea_tcp_reader_task(stop, s.host, s.port, slot, options);
                else if constexpr (std::is_same_v<T, location::NmeaUdp>)
                    nmea_udp_reader_task(stop, s.port, slot, options);
                else if constexpr (std::is_same_v<T, location::Serial>)
                    serial_reader_task(stop, s.device, s.baud, slot, flag, options);
            },
            source);
        // Raised after whichever task returned, so `finished` tells when the detached thread's
        // work is done.
        finished->raise();
    }).detach();
    return handle;
}

void replace_gps_reader(Guarded<std::optional<GpsReaderHandle>>& cell, const std::optional<LocationSource>& source,
                        const std::shared_ptr<ExternalFixSlot>& slot, const GpsReaderOptions& options) {
    // The cell's lock is held through the whole swap, so two concurrent replacements cannot both
    // leave a reader in the cell.
    auto held = cell.lock();
    if (std::optional<GpsReaderHandle> old = std::exchange(*held, std::nullopt)) {
        // The old reader is signalled but not waited for. It may still be running when the new one
        // starts, but its stores are refused from here on.
        old->abort_handle.request_stop();
        old->stop_flag->store(true);
    }
    {
        MutexLock g(slot->mu);
        // Emptied after the stop request, so the new source starts without a fix and no late store
        // from the old reader can land.
        slot->fix.reset();
    }
    // With no source the cell stays empty, as it does for a source that is not a receiver.
    if (source) *held = start_gps_reader(*source, slot, options);
}

}  // namespace qx::collector
