/*
 * Location sources: a variant of seven kinds, read from and written to JSON, chosen from the
 * collector's configuration, and overridable by a fleet push saved in the data directory. A source
 * reads as an object with "source" and named fields, or as an array of the name then its fields in
 * order; both forms go through build. LocationState holds the configured source, the override and
 * a lock flag: the override is effective unless locked, and only receiver kinds yield a reader
 * source.
 */
#include "collector/location/location.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/data_dir/data_files.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/staged_file.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// location_source_name indexes this by the variant's alternative index, so this order, build's
// switch and field_count's table must all follow the order of LocationSource's alternatives.
constexpr std::array<std::string_view, 7> kNames = {"dish",     "fixed",    "off", "serial",
                                                    "nmea_tcp", "nmea_udp", "gpsd"};

// Merges the lambdas into one callable with every overload, for the std::visit below.
template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
// C++20 deduces this itself; clang before 17 needs the guide.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// An empty optional becomes JSON null, which read_device and read_baud read back as none.
json::Value nullable_json(const auto& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Field readers shared by the object and the array form. `what` names the field.
Result<double> read_f64(const json::Value& v, std::string_view what) { return json::as_f64(v, what); }

Result<std::string> read_string(const json::Value& v, std::string_view what) {
    return json::as_string(v, what);
}

Result<uint64_t> read_uint(const json::Value& v, std::string_view what, uint64_t max, std::string_view type) {
    auto n = json::as_u64(v, what);
    if (!n) return std::move(n).error();
    // Parsed as u64 first, then bounded: a port of 70000 gives "`port`: invalid value 70000,
    // expected u16".
    if (*n > max) return make_error("`{}`: invalid value {}, expected {}", what, *n, type);
    return *n;
}

Result<uint16_t> read_port(const json::Value& v) {
    auto n = read_uint(v, "port", std::numeric_limits<uint16_t>::max(), "u16");
    if (!n) return std::move(n).error();
    return static_cast<uint16_t>(*n);
}

Result<std::optional<std::string>> read_device(const json::Value* v) {
    // Serial's fields are optional: an absent member and null both give none; any other non-string
    // is an error.
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = read_string(*v, "device");
    if (!s) return std::move(s).error();
    return std::optional<std::string>(std::move(*s));
}

Result<std::optional<uint32_t>> read_baud(const json::Value* v) {
    if (!v || v->is_null()) return std::optional<uint32_t>{};
    auto n = read_uint(*v, "baud", std::numeric_limits<uint32_t>::max(), "u32");
    if (!n) return std::move(n).error();
    return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

Result<size_t> variant_index(const json::Value& name) {
    auto s = json::as_string(name, "source");
    if (!s) return std::move(s).error();
    // The match is exact and case-sensitive, unlike configured_location_source, which lower-cases.
    for (size_t i = 0; i < kNames.size(); ++i)
        if (*s == kNames[i]) return i;
    return make_error(
        "unknown variant `{}`, expected one of `dish`, `fixed`, `off`, `serial`, `nmea_tcp`, "
        "`nmea_udp`, `gpsd`",
        *s);
}

// Builds variant `index` from its fields, given in the table's order by
// `field(i, name)` (nullptr when absent).
template <typename FieldAt>
Result<LocationSource> build(size_t index, FieldAt field) {
    // Missing fields are reported by name before any value is read, and in table order: host
    // before port.
    auto need = [&](size_t i, std::string_view name) -> Result<const json::Value*> {
        if (const json::Value* v = field(i, name)) return v;
        return make_error("missing field `{}`", name);
    };
    // Host and port of NmeaTcp and Gpsd.
    auto host_port = [&]() -> Result<std::pair<std::string, uint16_t>> {
        auto host = need(0, "host");
        if (!host) return std::move(host).error();
        auto port = need(1, "port");
        if (!port) return std::move(port).error();
        auto h = read_string(**host, "host");
        if (!h) return std::move(h).error();
        auto p = read_port(**port);
        if (!p) return std::move(p).error();
        return std::pair{std::move(*h), *p};
    };
    // Each case checks every field's presence and type before building; the default case takes
    // index 6, gpsd.
    switch (index) {
        case 0: return LocationSource(location::Dish{});
        case 1: {
            auto lat = need(0, "lat");
            if (!lat) return std::move(lat).error();
            auto lon = need(1, "lon");
            if (!lon) return std::move(lon).error();
            auto la = read_f64(**lat, "lat");
            if (!la) return std::move(la).error();
            auto lo = read_f64(**lon, "lon");
            if (!lo) return std::move(lo).error();
            return LocationSource(location::Fixed{*la, *lo});
        }
        case 2: return LocationSource(location::Off{});
        case 3: {
            // field may return nullptr here, which read_device and read_baud accept as none.
            auto device = read_device(field(0, "device"));
            if (!device) return std::move(device).error();
            auto baud = read_baud(field(1, "baud"));
            if (!baud) return std::move(baud).error();
            return LocationSource(location::Serial{std::move(*device), *baud});
        }
        case 4: {
            auto hp = host_port();
            if (!hp) return std::move(hp).error();
            return LocationSource(location::NmeaTcp{std::move(hp->first), hp->second});
        }
        case 5: {
            auto port = need(0, "port");
            if (!port) return std::move(port).error();
            auto p = read_port(**port);
            if (!p) return std::move(p).error();
            return LocationSource(location::NmeaUdp{*p});
        }
        default: {
            auto hp = host_port();
            if (!hp) return std::move(hp).error();
            return LocationSource(location::Gpsd{std::move(hp->first), hp->second});
        }
    }
}

size_t field_count(size_t index) {
    // Fields after the name in the array form, per index: ["nmea_tcp", host, port] has 2 + 1 = 3
    // elements.
    constexpr std::array<size_t, 7> counts = {0, 2, 0, 2, 2, 1, 2};
    return counts[index];
}

}  // namespace

std::string_view location_source_name(const LocationSource& s) { return kNames[s.index()]; }

bool is_receiver(const LocationSource& s) {
    // The kinds that need a reader; Dish, Fixed and Off are not receivers.
    return std::holds_alternative<location::Serial>(s) || std::holds_alternative<location::NmeaTcp>(s) ||
           std::holds_alternative<location::NmeaUdp>(s) || std::holds_alternative<location::Gpsd>(s);
}

json::Value location_source_to_json(const LocationSource& s) {
    json::Value obj = json::Value::object();
    obj["source"] = std::string(location_source_name(s));
    std::visit(Overload{
                   [](const location::Dish&) {},
                   [](const location::Off&) {},
                   [&](const location::Fixed& f) {
                       obj["lat"] = f.lat;  // a non-finite number is written as null
                       obj["lon"] = f.lon;
                   },
                   [&](const location::Serial& f) {
                       // A serial source with no device or baud writes null, so its JSON form
                       // reads back to the same source.
                       obj["device"] = nullable_json(f.device);
                       obj["baud"] = nullable_json(f.baud);
                   },
                   [&](const location::NmeaTcp& f) {
                       obj["host"] = f.host;
                       obj["port"] = f.port;
                   },
                   [&](const location::NmeaUdp& f) { obj["port"] = f.port; },
                   [&](const location::Gpsd& f) {
                       obj["host"] = f.host;
                       obj["port"] = f.port;
                   },
               },
               s);
    return obj;
}

std::string write_location_source(const LocationSource& s) {
    return json::write_compact(location_source_to_json(s));
}

Result<LocationSource> location_source_from_json(const json::Value& v) {
    if (v.is_object()) {
        auto source = json::member(v, "source");
        if (!source) return std::move(source).error();
        auto index = variant_index(**source);
        if (!index) return std::move(index).error();
        // Members other than the ones the kind reads are not looked at.
        return build(*index, [&](size_t, std::string_view name) { return json::find(v, name); });
    }
    if (v.is_array()) {
        if (v.empty()) return make_error("invalid length 0, expected a location source");
        auto index = variant_index(v[0]);
        if (!index) return std::move(index).error();
        const size_t want = field_count(*index) + 1;
        // The length must be exact even for serial's optional fields, which are passed as null:
        // ["fixed", 1.0] fails with "invalid length 2, expected 3 elements for `fixed`".
        if (v.size() != want)
            return make_error("invalid length {}, expected {} elements for `{}`", v.size(), want,
                              kNames[*index]);
        return build(*index, [&](size_t i, std::string_view) { return &v[i + 1]; });
    }
    return make_error("invalid type: {}, expected a location source", v.type_name());
}

Result<LocationSource> parse_location_source(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::move(doc).error();
    return location_source_from_json(*doc);
}

ConfiguredLocation configured_location_source(const Config& config) {
    // Unset or blank selects the dish; otherwise the value is trimmed and lower-cased, so " Gpsd "
    // picks gpsd. The second part carries a warning and is left empty when the choice stood.
    if (!config.location_source || text::is_blank(*config.location_source)) return {location::Dish{}, {}};
    std::string value(text::trim(*config.location_source));
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    if (value == "dish") return {location::Dish{}, {}};
    if (value == "off" || value == "none") return {location::Off{}, {}};
    if (value == "fixed") {
        if (config.location_lat && config.location_lon && std::isfinite(*config.location_lat) &&
            std::isfinite(*config.location_lon))
            return {location::Fixed{*config.location_lat, *config.location_lon}, {}};
        return {location::Dish{},
                {"QX_LOCATION_SOURCE=fixed needs a finite QX_LOCATION_LAT and QX_LOCATION_LON — falling back "
                 "to the dish"}};
    }
    // Serial is accepted with device and baud unset; they stay none.
    if (value == "serial") return {location::Serial{config.location_device, config.location_baud}, {}};
    if (value == "nmea_tcp") {
        if (config.location_host && !config.location_host->empty() && config.location_port)
            return {location::NmeaTcp{*config.location_host, *config.location_port}, {}};
        return {location::Dish{},
                {"QX_LOCATION_SOURCE=nmea_tcp needs QX_LOCATION_HOST and QX_LOCATION_PORT — falling back to "
                 "the dish"}};
    }
    if (value == "nmea_udp") {
        if (config.location_port) return {location::NmeaUdp{*config.location_port}, {}};
        return {location::Dish{},
                {"QX_LOCATION_SOURCE=nmea_udp needs QX_LOCATION_PORT — falling back to the dish"}};
    }
    if (value == "gpsd") {
        // Gpsd never falls back: the host defaults to localhost and the port to 2947 when unset.
        std::string host =
            config.location_host && !config.location_host->empty() ? *config.location_host : "localhost";
        return {location::Gpsd{std::move(host), config.location_port.value_or(2947)}, {}};
    }
    // The warning quotes the lowered value, so "GPSX" appears as 'gpsx'.
    return {location::Dish{},
            {fmt::format("unknown QX_LOCATION_SOURCE '{}' — falling back to the dish", value)}};
}

std::optional<LocationSource> load_location_override(const std::filesystem::path& data_dir) {
    const auto file = data_file_path(data_dir, DataFile::LocationOverride);
    auto text = read_data_file(data_dir, DataFile::LocationOverride, kLocationOverrideMaxBytes);
    if (!text) {
        // A missing file is the usual no-override case and stays silent; other read errors are
        // logged and also mean no override.
        if (text.error().kind() != ErrorKind::NotFound)
            QX_WARN("qx_collector::location", "Ignoring an unreadable location override",
                    {"error", text.error().compact()}, {"path", file.string()});
        return std::nullopt;
    }
    // Text that is not valid UTF-8 is dropped without a warning.
    if (!text::valid_utf8(*text)) return std::nullopt;
    auto source = parse_location_source(*text);
    if (!source) {
        QX_WARN("qx_collector::location", "Ignoring a malformed location override",
                {"error", source.error().compact()}, {"path", file.string()});
        return std::nullopt;
    }
    return std::move(*source);
}

namespace {

constexpr const char* kLocationTarget = "qx_collector::location";

Status write_override_file(const std::filesystem::path& file, std::string_view bytes) {
    // tmp is used only in the error contexts below.
    const auto tmp = file.parent_path() / fs::fixed_staged_name(file.filename().string());
    // O_NOFOLLOW: a link planted at the staged name is refused, not written through.
    // Nor is a FIFO or a device there waited on.
    auto staged = fs::StagedFile::create(file, {.mode = 0600, .apply_umask = true, .fixed_name = true});
    if (!staged) return std::move(staged).error().context(fmt::format("opening {}", tmp.string()));
    if (auto st = staged->write(bytes); !st) return std::move(st).error().context(fmt::format("writing {}", tmp.string()));
    // The steps run in order: write the bytes, finish, then commit by renaming over the live file,
    // so the override file is replaced only after every earlier step succeeded.
    if (auto st = staged->finish(); !st) return std::move(st).error().context(fmt::format("flushing {}", tmp.string()));
    if (auto st = staged->commit(); !st)
        return std::move(st).error().context(fmt::format("renaming {} to {}", tmp.string(), file.string()));
    return {};
}

// A pushed serial device must name a node under /dev; what it resolves to is
// checked again when the port is opened.
Status check_pushed_device(const LocationSource& source) {
    const auto* serial = std::get_if<location::Serial>(&source);
    if (!serial || !serial->device) return {};
    const std::filesystem::path p(*serial->device);
    auto it = p.begin();
    // The first part of an absolute path is the root, the second must be dev and a third must
    // exist: "/dev/ttyUSB0" passes, "/dev" and "/tmp/x" fail, and any ".." part, as in
    // "/dev/../etc/x", fails too.
    bool ok = p.is_absolute() && std::distance(p.begin(), p.end()) > 2 && *++it == "dev";
    for (const auto& part : p)
        if (part == "..") ok = false;
    if (!ok) return make_error("serial device `{}` is not an absolute path under /dev", *serial->device);
    return {};
}

// Blank text and null: none; otherwise one source.
Result<std::optional<LocationSource>> read_pushed(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    // Blank text and JSON null both mean no override, that is, a revert to the configured source.
    if (trimmed.empty()) return std::optional<LocationSource>{};
    auto doc = json::parse_strict(trimmed);
    if (!doc) return std::move(doc).error();
    if (doc->is_null()) return std::optional<LocationSource>{};
    auto source = location_source_from_json(*doc);
    if (!source) return std::move(source).error();
    // The /dev check applies to pushed sources only; configured_location_source takes the device
    // as given.
    if (auto st = check_pushed_device(*source); !st) return std::move(st).error();
    return std::optional<LocationSource>(std::move(*source));
}

}  // namespace

Status save_location_override(const std::filesystem::path& data_dir, const std::optional<LocationSource>& source) {
    const auto file = data_file_path(data_dir, DataFile::LocationOverride);
    Status st;
    if (source) {
        st = write_override_file(file, write_location_source(*source));
    } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        st = Error::from_errno().context(fmt::format("deleting {}", file.string()));
    }
    // Failures are logged here as well as returned, so callers may act on ok() alone.
    if (!st)
        QX_WARN(kLocationTarget, "Could not save the location override", {"error", st.error().compact()},
                {"path", file.string()});
    return st;
}

LocationApplyResult apply_pushed_location(LocationState& state, const std::filesystem::path& data_dir,
                                          std::string_view text) {
    auto read = read_pushed(text);
    if (!read) {
        QX_WARN(kLocationTarget, "Rejecting a malformed pushed location config", {"error", read.error().compact()});
        // A rejected push leaves the state and the saved file as they were.
        return {"rejected: invalid location config", false, std::nullopt};
    }
    std::optional<LocationSource> pushed = std::move(*read);
    // Pushing none when there is no override, or the same source again, changes nothing and writes
    // nothing.
    if (!pushed && !state.override) return {"unchanged", false, std::nullopt};
    if (pushed && state.override && *pushed == *state.override) return {"unchanged", false, std::nullopt};

    // The reader source is taken before the override is replaced, so old and new can be compared.
    const auto old_reader = effective_reader_source(state);
    // The override is applied in memory even when saving fails; the detail then ends with " (not
    // persisted)".
    const bool persisted = save_location_override(data_dir, pushed).ok();
    state.override = std::move(pushed);
    auto new_reader = effective_reader_source(state);
    // Only the reader source counts as a change: Dish to Fixed gives none both times, so changed
    // is false; while locked the effective source stays the configured one, so a push changes
    // nothing now.
    const bool changed = old_reader.has_value() != new_reader.has_value() ||
                         (old_reader && new_reader && !(*old_reader == *new_reader));
    // A fix from the old reader is dropped so it cannot stand for the new one.
    if (changed) state.last_external_fix.reset();

    std::string detail;
    if (state.locked) {
        QX_INFO(kLocationTarget, "Recorded a fleet location, but a local lock is in charge",
                {"event", "location.locked_ignored"});
        detail = "recorded \u2014 a local lock is in charge";
    } else {
        QX_INFO(kLocationTarget, "Applied a fleet location", {"event", "location.override_applied"});
        detail = state.override ? "applied" : "reverted to the collector's own config";
    }
    if (!persisted) detail += " (not persisted)";
    return {std::move(detail), changed, std::move(new_reader)};
}

const LocationSource& effective_source(const LocationState& s) {
    // A lock makes the configured source win but leaves the override held in the state.
    return s.override && !s.locked ? *s.override : s.configured;
}

std::optional<LocationSource> effective_reader_source(const LocationState& s) {
    const LocationSource& e = effective_source(s);
    // Returns a copy of the source, so it outlives later changes to the state.
    if (!is_receiver(e)) return std::nullopt;
    return e;
}

}  // namespace qx::collector
