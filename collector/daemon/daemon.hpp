// The daemon: start-up in its fixed order, then the reconnect loop for ever.
// It owns its data directory for its whole life: an exclusive lock of the
// directory (state/data_dir_lock.hpp), taken right after the directory is
// made, refuses a second daemon on the same directory at start-up, and one
// started while `reset` runs there (the other one-shot commands take no
// lock); only then are the leftovers of a killed earlier run put right.
//
// Thread contract: run_daemon runs on the main thread and returns only when
// start-up fails; the helpers below are plain functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/config.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/error.hpp"

namespace qx {
class DekKeystore;
}

namespace qx::collector {

// Starts the daemon; returns only with the error that ended start-up.
Error run_daemon();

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

// QX_REENROL: "1" or "true" in any letter case (trimmed) asks for a
// re-enrolment; other non-blank values are ignored with a warning.
bool reenrol_requested(const std::optional<std::string>& value);

// A re-enrolment goes ahead only with a token whose id has not enrolled this
// collector already.
bool reenrol_allowed(bool requested, const std::optional<std::string>& token,
                     const std::optional<std::string>& enrolled_via_token_id);

// The identity with its record; an error when the certificates exist but
// enrolled.json does not.
Result<std::pair<IdentityPaths, EnrolledConfig>> check_enrolled_identity(
    const std::filesystem::path& data_dir, const IdentityPaths& identity,
    std::optional<EnrolledConfig> enrolled);

// Whether something is at db_path (its links followed): a store there is
// kept under the key it was made with, and no new key is made for it.
bool store_present(const std::string& db_path);

// The refusal to start a store found without its key: names the store,
// where the key was looked for (`not_found`, read_dek's error) and what to
// do, with the reset command that acts on this store (its configuration,
// and QX_DATA_DIR when the environment sets it), quoted for a shell.
Error store_key_missing(const Config& config, const Error& not_found);

// That refusal when a store is at db_path and read_dek finds no key for it
// (`dek_path`, or the keystore entry); nothing is read without a store.
// What makes or enrols a key checks this first.
Status refuse_store_without_key(const Config& config, const std::filesystem::path& dek_path,
                                DekKeystore& keystore);

// The fleet's interval unless it is 0 or the local one is pinned.
uint64_t choose_poll_interval(const Config& config, const EnrolledConfig& enrolled);

// QX_STREAM_URL, else the enrolled stream_url, else the local default;
// blank values do not count.
std::string choose_stream_url(const std::optional<std::string>& qx_stream_url,
                              const EnrolledConfig& enrolled);

}  // namespace qx::collector
