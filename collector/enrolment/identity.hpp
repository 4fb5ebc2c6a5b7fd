// The collector's identity files in the data directory: the four certificate
// files (which of them are missing, and the checks they pass before a TLS
// library is given them: each alone, and the certificate against its key),
// the durable device identity and the enrolment record enrolled.json, the
// exclusive lock of certs/ under which they are replaced, and what the
// record decides at start: the identity checked against it, the poll
// interval and the stream address.
//
// Thread contract: plain functions on the files, safe from any thread; the
// lock of certs/ is an flock, held by whoever keeps the returned descriptor
// (in this process or another) and waited for no longer than asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "collector/config.hpp"
#include "collector/data_dir/data_files.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/secret.hpp"

namespace qx::collector {

// The four certificate files, all in <data_dir>/certs.
struct IdentityPaths {
    std::filesystem::path collector_crt;
    std::filesystem::path collector_key_enc;
    std::filesystem::path ca_crt;
    std::filesystem::path transport_root_crt;
};

// <data_dir>/certs, the directory of the four and of the deny list.
std::filesystem::path identity_cert_dir(const std::filesystem::path& data_dir);
IdentityPaths identity_paths(const std::filesystem::path& data_dir);

// The paths when all four files exist; nothing when any is missing or
// cannot be examined (a permission problem looks like a missing identity).
// This decides whether the daemon starts enrolled.
std::optional<IdentityPaths> locate_identity_files(const std::filesystem::path& data_dir);

// The files of the four that `locate_identity_files` finds missing (or
// cannot examine), in the order of IdentityPaths; empty when it finds them all.
std::vector<std::filesystem::path> missing_identity_files(const std::filesystem::path& data_dir);

// The most that is read of each identity file; a larger one is refused
// ("larger than N bytes") like one that is not a regular file.
inline constexpr size_t kCertFileMaxBytes = 1024 * 1024;    // collector.crt, ca.crt, transport-root.crt
inline constexpr size_t kSealedKeyMaxBytes = 64 * 1024;     // collector.key.enc
inline constexpr size_t kEnrolledConfigMaxBytes = 64 * 1024;
inline constexpr size_t kDeviceIdMaxBytes = 4 * 1024;

// The text of a certificate file of the identity (collector.crt, ca.crt,
// transport-root.crt) in `data_dir`, checked before any TLS library is
// given it: a regular file of at most kCertFileMaxBytes, never a link
// (read_data_file), holding certificates that parse. An empty, blank or
// damaged file fails as one that cannot be read, "Failed to read {}" over
// the reason.
Result<std::string> read_identity_cert_file(const std::filesystem::path& data_dir, DataFile file);

// The PEM text of the collector's private key: collector.key.enc of
// `data_dir` read as read_data_file reads it ("read collector key"), unsealed with `dek`
// ("decrypt collector key") and checked to hold a private key that parses
// ("decrypt collector key" over "Failed to read {}" over the reason).
Result<SecretString> load_collector_key(const std::filesystem::path& data_dir, const Dek& dek);

// Whether collector.crt (`crt_file`, its text `cert_pem`) is the certificate
// of the unsealed collector key `key_pem`: a certificate of another key is
// refused before any TLS library is given the pair, "Certificate {} does not
// belong to the collector key" naming the file, over the reason.
Status check_collector_cert_matches_key(const std::filesystem::path& crt_file, std::string_view cert_pem,
                                        std::string_view key_pem);

// How long a writer of the identity waits for the lock of certs/.
inline constexpr std::chrono::milliseconds kCertDirLockWait{30'000};

// An exclusive lock of the certificate directory `dir`, held while the
// returned descriptor stays open. Gives up after `wait` (on `clock`) with an
// error of kind Timeout when another holder keeps it that long; tries again
// every 50 ms until then.
Result<fs::UniqueFd> lock_cert_dir(const std::filesystem::path& dir,
                                   std::chrono::milliseconds wait = kCertDirLockWait,
                                   const SteadyClock& clock = system_steady_clock());

// The durable device identity of device.id (trimmed); a missing, unreadable
// (too large, not UTF-8) or blank file is replaced by a fresh random UUID
// v4, put in place as write_data_file does (staged, flushed, its folder
// flushed). Something other than a regular file there (a link among them),
// or a file that cannot be read (another user's), is an error naming it,
// and is neither read as the id nor written through.
Result<std::string> load_or_create_device_id(const std::filesystem::path& data_dir);

// The id of an enrolment token: its text before the first ".".
std::string_view token_id(std::string_view token);

// The enrolment record of enrolled.json.
struct EnrolledConfig {
    std::string collector_id;
    uint64_t poll_interval = 0;  // seconds; 0 when the fleet sent none
    std::optional<std::string> stream_url;
    std::optional<std::string> enrolled_via_token_id;
    std::optional<std::string> server_url;

    bool operator==(const EnrolledConfig&) const = default;
};

// Pretty JSON, keys in field order, absent fields as null, no final line end.
Result<std::string> serialize_enrolled_config(const EnrolledConfig& cfg);
// Keys in any order, unknown keys ignored, duplicates refused.
Result<EnrolledConfig> parse_enrolled_config(std::string_view text);
// <data_dir>/enrolled.json.
std::filesystem::path enrolled_config_path(const std::filesystem::path& data_dir);
// Nothing when enrolled.json does not exist; an error when it cannot be read
// as a regular file of at most kEnrolledConfigMaxBytes ("Failed to read {}")
// or parsed ("Failed to parse enrolled.json").
Result<std::optional<EnrolledConfig>> load_enrolled_config(const std::filesystem::path& data_dir);

// What tells one enrolment record from the next: enrolled.json's device,
// inode, size and change time (an enrolment renames a new record into
// place). None when it cannot be looked at.
struct EnrolmentStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t ctime_ns = 0;
    bool operator==(const EnrolmentStamp&) const = default;
};
std::optional<EnrolmentStamp> enrolment_stamp(const std::filesystem::path& data_dir);

// A whole identity written in place of the one stamped `at_start` (none:
// there was none), as `enrol --force` writes it beside a running daemon:
// its record, once it loads and every identity file is there; none while
// the record is the same, missing, unreadable or its files not all there.
std::optional<EnrolledConfig> new_enrolment_since(const std::optional<EnrolmentStamp>& at_start,
                                                  const std::filesystem::path& data_dir);

// The identity with its record; an error when the certificates exist but
// enrolled.json does not.
Result<std::pair<IdentityPaths, EnrolledConfig>> check_enrolled_identity(
    const std::filesystem::path& data_dir, const IdentityPaths& identity,
    std::optional<EnrolledConfig> enrolled);

// The fleet's interval unless it is 0 or the local one is pinned.
uint64_t choose_poll_interval(const Config& config, const EnrolledConfig& enrolled);

// QX_STREAM_URL, else the enrolled stream_url, else the local default;
// blank values do not count.
std::string choose_stream_url(const std::optional<std::string>& qx_stream_url,
                              const EnrolledConfig& enrolled);

}  // namespace qx::collector
