// Where the site's position comes from: the configured and pushed location
// inputs, their JSON form, and the location state shared by the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace location {
struct Dish {
    bool operator==(const Dish&) const = default;
};
struct Fixed {
    double lat = 0;
    double lon = 0;
    bool operator==(const Fixed&) const = default;  // a NaN is never equal
};
struct Off {
    bool operator==(const Off&) const = default;
};
struct Serial {
    std::optional<std::string> device;
    std::optional<uint32_t> baud;
    bool operator==(const Serial&) const = default;
};
struct NmeaTcp {
    std::string host;
    uint16_t port = 0;
    bool operator==(const NmeaTcp&) const = default;
};
struct NmeaUdp {
    uint16_t port = 0;
    bool operator==(const NmeaUdp&) const = default;
};
struct Gpsd {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Gpsd&) const = default;
};
}  // namespace location

// The variants in their fixed order (the order numbers them).
using LocationSource = std::variant<location::Dish, location::Fixed, location::Off, location::Serial,
                                    location::NmeaTcp, location::NmeaUdp, location::Gpsd>;

// The `source` name of a variant ("dish", "nmea_tcp", ...).
std::string_view location_source_name(const LocationSource& s);
// An external receiver: serial, NMEA over TCP or UDP, or gpsd.
bool is_receiver(const LocationSource& s);

// The compact JSON form: "source" first, then the variant's fields.
json::Value location_source_to_json(const LocationSource& s);
std::string write_location_source(const LocationSource& s);
// Reads the object form or the array form [name, fields...].
Result<LocationSource> location_source_from_json(const json::Value& v);
Result<LocationSource> parse_location_source(std::string_view text);

struct ConfiguredLocation {
    LocationSource source;
    std::vector<std::string> warnings;  // at most one
};

// The configured input from the configuration's location settings.
ConfiguredLocation configured_location_source(const Config& config);

// The override stored in <data_dir>/location.json; nothing when the file is
// missing or unreadable, and nothing after a warning when it is malformed.
// The most of location.json that is read.
inline constexpr size_t kLocationOverrideMaxBytes = 64 * 1024;

std::optional<LocationSource> load_location_override(const std::filesystem::path& data_dir);

struct ExternalFix {
    double lat = 0;
    double lon = 0;
    int64_t at_ms = 0;  // wall-clock Unix ms of the store
    // Steady time of the store: the age is judged on it, so a wall clock set
    // back does not keep an old fix current.
    std::optional<std::chrono::steady_clock::time_point> stored_at;
};

// The latest position of the running GPS reader; shared with the reader.
struct ExternalFixSlot {
    Mutex mu;
    std::optional<ExternalFix> fix QX_GUARDED_BY(mu);
};

struct LatLon {
    double lat = 0;
    double lon = 0;
};

// The location part of the daemon state, guarded by one lock (held by the
// owner of the state).
struct LocationState {
    std::optional<LatLon> last_dish_fix;
    std::optional<LatLon> last_external_fix;
    LocationSource configured;
    bool locked = false;
    std::optional<LocationSource> override;
    std::shared_ptr<ExternalFixSlot> fix_slot = std::make_shared<ExternalFixSlot>();
    uint32_t dish_failures = 0;
    bool dish_backoff_logged = false;
};

// Stores the override in <data_dir>/location.json (compact JSON, no line
// feed, written to location.json.tmp and renamed into place), or deletes the
// file for none; a file already gone counts as deleted. A failure is logged
// as a warning and returned; the caller decides what to tell.
Status save_location_override(const std::filesystem::path& data_dir, const std::optional<LocationSource>& source);

struct LocationApplyResult {
    std::string detail;  // the outcome told to the fleet
    bool reader_changed = false;
    std::optional<LocationSource> reader_source;  // the receiver to run now, for a changed override
};

// Applies a location pushed by the fleet (JSON of a source, null or blank)
// to the state, whose lock the caller holds, and persists it in `data_dir`.
LocationApplyResult apply_pushed_location(LocationState& state, const std::filesystem::path& data_dir,
                                          std::string_view text);

// The override unless it is absent or the local lock is set, else the configured source.
const LocationSource& effective_source(const LocationState& s);
// The effective source when it is an external receiver.
std::optional<LocationSource> effective_reader_source(const LocationState& s);

}  // namespace qx::collector
