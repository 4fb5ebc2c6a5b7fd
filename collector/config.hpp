// The collector's settings: collector.toml overridden by QX_ environment variables.
//
// Thread contract: the functions are safe from any thread and return values
// the caller owns; load_config(named_path) reads the process's environment,
// which nothing changes once threads run.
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
    // data_dir was set by QX_DATA_DIR (else by the file, or the default).
    bool data_dir_from_env = false;
    // The file's data_dir key gave data_dir (QX_DATA_DIR set overrides it).
    bool data_dir_from_file = false;
    // The local poll interval wins over the one the fleet sends at enrolment.
    bool poll_interval_pinned = false;
    // The keys above that the file sets, in the order above.
    std::vector<std::string> file_keys;
    // The file's top-level keys that are none of the above (tables
    // included), in file order: ignored, and warned about.
    std::vector<std::string> unknown_keys;
    // The keys found in those that are tables, as (table, key), in file
    // order: each warned about, as meant for the root most often.
    std::vector<std::pair<std::string, std::string>> keys_in_tables;
    // The environment's QX_ variables that nothing in the program reads, in
    // name order: ignored, and warned about.
    std::vector<std::string> unknown_variables;
    // One warning for each yes/no setting of the environment set to a value
    // it does not take (switch_value_warning).
    std::vector<std::string> switch_warnings;
};

struct LoadedConfig {
    Config config;
    // Warnings gathered before logging exists, the unknown names first
    // (unknown_setting_warnings); the daemon logs them.
    std::vector<std::string> config_warnings;
    // One line for each QX_ variable that overrides a key the file sets
    // (environment_overrides); the daemon logs them at start.
    std::vector<std::string> overrides;
};

// Reads one environment variable: its value when set, nothing when unset.
// A value that is not valid UTF-8 counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// For each key that `file_config` (the file's settings alone, before the
// environment's) sets and a QX_ variable of `env` overrides, one line:
// `QX_POLL_INTERVAL "10" overrides poll_interval_secs in /etc/…/collector.toml`,
// the value shown visibly (a coordinate's never shown: "(a position, not
// shown)"). A blank QX_STARLINK_ADDR overrides nothing. None without a file.
std::vector<std::string> environment_overrides(const Config& file_config, const EnvLookup& env);

// The keys of a collector.toml text (valid UTF-8); an error names the first
// fault, with its line and column for one of TOML itself.
Result<Config> parse_config(std::string_view text);

// Where the data directory was set: "QX_DATA_DIR", or "data_dir in
// {file}" (also for the default, which the file leaves in place).
std::string data_dir_setting(const Config& config);

// The refusal of a path that begins with "~", naming where it was given
// (`setting`: "--config", "data_dir in /etc/x.toml", "QX_DATA_DIR"): no
// shell expanded it, and taken as written it names a folder called "~".
// Nothing for any other path.
Status check_unexpanded_home(std::string_view setting, std::string_view path);

// The known key nearest to an unknown one, when one is close: the same but
// for letter case, "-" for "_" or a few typing slips ("poll_intervall_secs"),
// or the start or end of a known key at a "_" ("poll_interval", "lat").
// None when nothing is close, or when two keys are equally close.
std::optional<std::string_view> nearest_config_key(std::string_view key);

// Every QX_ variable the program reads, wherever it is read (aliases such
// as QX_LINK_TARGETS included), in name order.
std::span<const std::string_view> known_environment_variables();

// The known variable nearest to an unknown one, by the rules of
// nearest_config_key: `QX_POLL_INTERVAL_SECS` gives `QX_POLL_INTERVAL`.
std::optional<std::string_view> nearest_environment_variable(std::string_view name);

// One warning per unknown key of the configuration file: "Unknown key
// `poll_interval` in /etc/…/collector.toml — ignored; did you mean
// `poll_interval_secs`?" (without the question when no key is close). A key
// that is not a bare TOML key is shown quoted, as TOML writes it. Then one
// per unknown QX_ variable: "Unknown variable `QX_POLL_INTERVAL_SECS` in the
// environment — ignored; did you mean `QX_POLL_INTERVAL`?". Then one per
// yes/no setting set to a value it does not take (Config::switch_warnings).
std::vector<std::string> unknown_setting_warnings(const Config& config);

// The largest configuration file read (1 MiB); a larger one is refused.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

// The words for a number written with a decimal comma ("51,4769", as many
// languages write it), wherever a coordinate is given: the setup page, a
// QX_ variable, the file.
inline constexpr std::string_view kDecimalPointWords = "Write the decimals with a point, as in 51.4769, not a comma.";

// Where the configuration file is looked for when the command line names none,
// for every platform; only the ones absolute on this platform are searched.
std::span<const std::filesystem::path> default_config_paths();

// `named_path` is the file the command line named (a first word that is a
// path, or --config); without one, the first of `search_paths` that is
// absolute and exists, else no file. `env` reads one variable; `env_names` are the names of every
// variable set, of which the unknown QX_ ones are warned about. Errors:
// "Failed to read config from {path}" and "Failed to parse config from
// {path}", over their cause.
Result<LoadedConfig> load_config(const std::optional<std::string>& named_path, const EnvLookup& env,
                                 std::span<const std::string> env_names,
                                 std::span<const std::filesystem::path> search_paths);

// The same with the process's environment and the default search paths.
Result<LoadedConfig> load_config(const std::optional<std::string>& named_path);

// The configuration as load_config makes it from `file_config`, the
// settings of a file already read (or the defaults), with the process's
// environment over them.
LoadedConfig load_config_over(Config file_config);

// The file load_config(named_path) reads: the one named, else the first of
// the default search paths that exists; none when there is none.
std::optional<std::string> config_file_to_read(const std::optional<std::string>& named_path);

// How a command loads its configuration, given the file its command line
// named; tests replace it.
using ConfigLoader = std::function<Result<LoadedConfig>(const std::optional<std::string>& named_path)>;


// The setting that gave the data directory, and the file it is in:
// "QX_DATA_DIR", or "data_dir in /etc/quarvel-fleet/collector.toml".
std::string data_dir_setting(const Config& config);
// The same for the store: "db_path in /etc/quarvel-fleet/collector.toml".
std::string db_path_setting(const Config& config);

// Ok, or why `data_dir` as set cannot name the data directory, naming the
// setting it came from (QX_DATA_DIR, or data_dir in the file) and what to
// do: an empty path ("QX_DATA_DIR is set, but empty: …"), or one holding a
// control character, shown as an escape ("\r" of a CRLF line end). Every
// command and the daemon refuse such a setting before they use the path.
Status check_data_dir_setting(const Config& config);

// QX_SOURCES (when set, even empty) or else the configured list, trimmed,
// blanks dropped, "link" read as "connection"; "host" when nothing is left.
std::vector<std::string> resolve_source_names(const std::optional<std::string>& qx_sources,
                                              const std::optional<std::vector<std::string>>& configured);

// The source names in effect (resolve_source_names) and where they came
// from: the configuration file when its `sources` gave them, else QX_SOURCES
// or the default.
struct SourceNames {
    std::vector<std::string> names;
    // config_path when the file's `sources` gave the names.
    std::optional<std::string> file;
};
SourceNames source_names_in_effect(const std::optional<std::string>& qx_sources, const Config& config);

// Ok, or the first unknown name, named where it was written: "Unknown
// `sources` entry 'hots' in /etc/…/collector.toml (known: host, starlink,
// connection, ping)" for the file's key, else validate_source_names's
// "Unknown QX_SOURCES entry …".
Status check_source_names(const SourceNames& names);

}  // namespace qx::collector
