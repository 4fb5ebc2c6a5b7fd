// The files of the data directory by name: the one place that spells them,
// and that opens those which must never be a symbolic link so that a link
// there is refused or replaced, never followed.
//
// Two of the data directory's entries may lead elsewhere, and are reached
// through their own settings: the store (db_path, "collector.db" by
// default, which may be a link to a store moved to another disk) and the
// log folder ("logs", or QX_LOG_DIR). Every other file here is this
// system's own and is never a link: it is read through read_data_file,
// which opens each of its names from the descriptor of the folder before
// it with O_NOFOLLOW, and replaced through a staged file
// (core/staged_file.hpp, write_data_file), whose rename replaces a link at
// the name rather than writing where it leads.
//
// Thread contract: constants and plain functions of the file system, safe
// from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/keys/dek.hpp"

namespace qx::collector {

// The names, relative to the data directory.
namespace data_name {
inline constexpr std::string_view kDeviceId = "device.id";
inline constexpr std::string_view kDek = kDekFileName;  // the key's module names its file
inline constexpr std::string_view kEnrolledConfig = "enrolled.json";
inline constexpr std::string_view kStatusSnapshot = "status.json";
inline constexpr std::string_view kRunRecord = "run-state.json";
inline constexpr std::string_view kPingTargets = "ping-targets.txt";
inline constexpr std::string_view kLocationOverride = "location.json";
inline constexpr std::string_view kRemoteSetting = "local_status.json";
inline constexpr std::string_view kUpdateRequested = "update-requested";
inline constexpr std::string_view kLogDir = "logs";
inline constexpr std::string_view kCertDir = "certs";
// In kCertDir.
inline constexpr std::string_view kCollectorCrt = "collector.crt";
inline constexpr std::string_view kCollectorKeyEnc = "collector.key.enc";
inline constexpr std::string_view kCaCrt = "ca.crt";
inline constexpr std::string_view kTransportRootCrt = "transport-root.crt";
inline constexpr std::string_view kDenyList = "deny-list.json";
inline constexpr std::string_view kDenyListFloor = "deny-list-floor";
// The store's file where db_path is not set apart, and the infix of its
// damaged copies beside it ("collector.db.damaged-<UTC time>").
inline constexpr std::string_view kStore = "collector.db";
inline constexpr std::string_view kDamagedInfix = ".damaged-";
// The lock an enrolment holds (enrolment/enrol_lock.hpp).
inline constexpr std::string_view kEnrolLock = "enrol.lock";
// How an update package downloaded into the data directory is named, and
// what is left of a download cut short (fleet/self_update.cpp).
inline constexpr std::string_view kUpdatePackagePrefix = "qx-collector-update-";
}  // namespace data_name

// The store's path as the daemon takes db_path: a relative path from the
// working directory. "." parts go; a ".." stays, since after a symbolic link
// it leads elsewhere than the lexical form says. Empty for an empty db_path.
std::filesystem::path absolute_store_path(const std::string& db_path);

// The files of the data directory that are never a link.
enum class DataFile {
    DeviceId,
    Dek,
    EnrolledConfig,
    StatusSnapshot,
    RunRecord,
    PingTargets,
    LocationOverride,
    RemoteSetting,
    UpdateRequested,
    CollectorCrt,
    CollectorKeyEnc,
    CaCrt,
    TransportRootCrt,
};

// Whether `name`, an entry of the data directory (`folder` empty) or of its
// logs/ or certs/ folder (`folder` the folder's name), is one this
// collector makes there: the names above, the store's files and locks and
// its damaged copies, the log files, and what a replacement stages beside
// its target (core/staged_file.hpp). A folder holding only such names holds
// nothing but this collector's own.
bool data_dir_own_name(std::string_view folder, std::string_view name);

// Where `file` is, relative to the data directory ("certs/collector.crt").
std::filesystem::path data_file_name(DataFile file);
// <data_dir>/<data_file_name>.
std::filesystem::path data_file_path(const std::filesystem::path& data_dir, DataFile file);

// The whole of `file`, a regular file of at most `max_bytes`, each of its
// names opened beneath `data_dir` without following a link: a link, a
// FIFO, a device, a folder or a larger file is refused, without waiting.
// Every error's outermost message names it, "Failed to read {path}", and
// the kind stays NotFound when it is absent.
Result<std::string> read_data_file(const std::filesystem::path& data_dir, DataFile file, size_t max_bytes);

// Replaces `file` with `bytes` whole, durably (flushed, and its folder
// flushed after the rename), through a staged file beside it: a link at its
// name is replaced, never written through. Its mode is `mode` less the
// umask. Errors name it, "Failed to write {path}".
Status write_data_file(const std::filesystem::path& data_dir, DataFile file, std::string_view bytes,
                       mode_t mode = 0666);

}  // namespace qx::collector
