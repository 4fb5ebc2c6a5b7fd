// The collector's settings: collector.toml overridden by QX_ environment variables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qx::collector {

struct Config {
    // The keys of collector.toml, in file order.
    uint64_t poll_interval_secs = 10;
    std::string db_path = "./data/collector.db";
    std::string data_dir = "./data";
    std::optional<std::string> local_status;
    std::optional<std::string> site_name;
    std::optional<std::string> location_source;
    std::optional<std::vector<std::string>> sources;
    std::optional<double> location_lat;
    std::optional<double> location_lon;
    std::optional<std::string> location_host;
    std::optional<uint16_t> location_port;
    std::optional<std::string> location_device;
    std::optional<uint32_t> location_baud;
    bool location_lock = false;
    std::optional<std::string> setup_page;
    std::optional<std::string> starlink_addr;

    // The file that was read; none when no file was found.
    std::optional<std::string> config_path;
    // The local poll interval wins over the one the fleet sends at enrolment.
    bool poll_interval_pinned = false;
};

struct LoadedConfig {
    Config config;
    // Fallback warnings gathered before logging exists; the daemon logs them.
    std::vector<std::string> config_warnings;
};

// Reads one environment variable: its value when set, nothing when unset.
// A value that is not valid UTF-8 counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The keys of a collector.toml text (valid UTF-8); an error names the first
// fault, with its line and column for one of TOML itself.
Result<Config> parse_config(std::string_view text);

// The largest configuration file read (1 MiB); a larger one is refused.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Where the configuration file is looked for when the command line names none.
std::span<const std::filesystem::path> default_config_paths();

// `args` are the command-line arguments after the program name.
Result<LoadedConfig> load_config(std::span<const std::string> args, const EnvLookup& env,
                                 std::span<const std::filesystem::path> search_paths);

// The same with the process's own arguments (see remember_process_args),
// environment and search paths.
Result<LoadedConfig> load_config();

// Records the process's arguments after the program name for load_config();
// the entry does this once before dispatching.
void remember_process_args(std::vector<std::string> args);

}  // namespace qx::collector
