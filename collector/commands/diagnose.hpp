// The support bundle: one plain-text file that states what it holds and
// what it leaves out, identifies the build, summarises the configuration
// without secrets, and carries the enrolment identity, the daemon's status
// snapshot and the newest part of the rolling logs, with any coordinates an
// older log still holds replaced by "redacted" and the user information of
// any address in them redacted (core/url.hpp), as is the enrolled stream
// address. It never opens the store, the key or the certificates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "collector/config.hpp"
#include "core/error.hpp"

namespace qx::collector {

// QX_LOG_DIR when set and not blank (unchanged), else <data_dir>/logs.
std::filesystem::path resolve_log_dir(const std::filesystem::path& data_dir, const EnvLookup& env);
std::filesystem::path resolve_log_dir(const std::filesystem::path& data_dir);

// The table of what the bundle includes and what it never collects.
std::string write_data_inventory(uint64_t max_log_mb);

// What the bundle is made from besides the configuration.
struct BundleInputs {
    EnvLookup env;
    int64_t now_ms = 0;
    // Receives the warning when no log file was found.
    std::FILE* warnings = stderr;
};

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

// `args` are the arguments after "diagnose" (parse_diagnose_args): with
// -h/--help prints the help alone; else prints the inventory, writes the
// bundle into a new file in the output directory and returns 0. The file
// is named by bundle_file_name; a name already taken (a bundle of the same
// second) is left as it is and the bundle takes the next of "-2.txt",
// "-3.txt", ... in place of ".txt". A data directory the caller may not
// look into is named, with its remedy, in the bundle (where the enrolment
// would be) and as a warning.
Result<int> run_diagnose_command(const Config& config, std::span<const std::string> args,
                                 const BundleInputs& inputs, std::FILE* out);
Result<int> run_diagnose_command(const Config& config, std::span<const std::string> args);

}  // namespace qx::collector
