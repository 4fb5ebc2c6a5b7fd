// The support bundle: one plain-text file that states what it holds and
// what it leaves out, identifies the build, summarises the configuration
// without secrets, and carries the enrolment identity, the daemon's status
// snapshot and the newest part of the rolling logs, with any coordinates an
// older log still holds replaced by "redacted" and the user information of
// any address in them redacted (core/url.hpp), as is the enrolled stream
// address. It never opens the store, the key or the certificates. The `diagnose`
// command writes it to a file (commands/diagnose.hpp); the setup page serves
// it for download.
//
// Thread contract: plain functions on the calling thread, safe from any
// thread; they read the data directory and the logs and lock nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "collector/config.hpp"
#include "collector/service/service_environment.hpp"
#include "core/error.hpp"

namespace qx::collector {

// QX_LOG_DIR when set and not blank (unchanged), else <data_dir>/logs.
std::filesystem::path resolve_log_dir(const std::filesystem::path& data_dir, const EnvLookup& env);
std::filesystem::path resolve_log_dir(const std::filesystem::path& data_dir);

// The table of what the bundle includes and what it never collects.
std::string write_data_inventory(uint64_t max_log_mb);
// The same as the command prints it.
Said said_data_inventory(uint64_t max_log_mb);

// What the bundle is made from besides the configuration.
// Whether `name` (a column's, a log field's) holds a position: latitude,
// longitude or altitude, which no report shows.
bool is_position_key(std::string_view name);

struct BundleInputs {
    EnvLookup env;
    int64_t now_ms = 0;
    // Receives the warning when no log file was found.
    std::FILE* warnings = stderr;
    // The environment of the daemon holding a data directory, whose
    // settings the bundle shows; without it (or where it cannot be read)
    // the settings are `env`'s, marked as this shell's.
    std::function<std::optional<ServiceEnvironment>(const std::filesystem::path&)> service_environment;
    // Why the configuration file did not parse, when it did not: the
    // bundle names it before the settings read past it.
    std::optional<std::string> config_error;
};

// The process's environment, the wall clock's time and standard error.
BundleInputs process_bundle_inputs();

// The bundle's text. It does not fail: every problem it meets is written
// into the text.
std::string write_diagnose_bundle(const Config& config, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& log_dir, uint64_t max_log_mb,
                                  const BundleInputs& inputs);
std::string write_diagnose_bundle(const Config& config, const std::filesystem::path& data_dir,
                                  const std::filesystem::path& log_dir, uint64_t max_log_mb);

// The bundle served by the setup page for download: logs capped at 2 MB.
std::string bundle_for_download(Config config, std::filesystem::path data_dir);

// "qx-diagnose-<UTC %Y%m%d-%H%M%S>.txt".
std::string bundle_file_name(int64_t now_ms);

}  // namespace qx::collector
