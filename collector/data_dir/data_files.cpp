/*
 * Maps the data directory's own files to their relative names, reads and writes them, and tells
 * which directory entries the collector itself creates. read_data_file and write_data_file both go
 * through data_file_name, so certificates land under certs/ and the rest at the top.
 * data_dir_own_name accepts a plain own name, or a staged name whose target or fixed-suffix stem
 * is one. data_dir_plain_own_name checks log files, certificate files, top-level names, update
 * packages, and the store with its companions and damaged copies. absolute_store_path normalises
 * db_path only when no ".." part is present.
 */
#include "collector/data_dir/data_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log/rolling_log_file.hpp"
#include "core/staged_file.hpp"

namespace qx::collector {

namespace {

// For example, ca.crt gives certs/ca.crt.
std::filesystem::path in_cert_dir(std::string_view name) {
    return std::filesystem::path(data_name::kCertDir) / name;
}

// A name the collector gives a file of its own, a staged one aside.
bool data_dir_plain_own_name(std::string_view folder, std::string_view name) {
    using namespace data_name;
    if (folder == kLogDir) {
        const std::string_view log = log::log_file_name;
        // The log name itself, or it followed by "." and one or more digits only: "<log>.12"
        // passes, "<log>." and "<log>.1a" do not.
        return name == log || (name.starts_with(log) && name.size() > log.size() + 1 && name[log.size()] == '.' &&
                               name.substr(log.size() + 1).find_first_not_of("0123456789") == std::string_view::npos);
    }
    if (folder == kCertDir)
        return name == kCollectorCrt || name == kCollectorKeyEnc || name == kCaCrt || name == kTransportRootCrt ||
               name == kDenyList || name == kDenyListFloor;
    // Any other non-empty folder holds nothing the collector names.
    if (!folder.empty()) return false;
    for (const std::string_view own : {kDeviceId, kDek, kEnrolledConfig, kStatusSnapshot, kRunRecord, kPingTargets,
                                       kLocationOverride, kRemoteSetting, kUpdateRequested, kEnrolLock})
        if (name == own) return true;
    // Whatever follows the update prefix, the name counts as own.
    if (name.starts_with(kUpdatePackagePrefix)) return true;
    if (!name.starts_with(kStore)) return false;
    // rest is what follows "collector.db"; an empty rest is the store itself.
    std::string_view rest = name.substr(kStore.size());
    // A damaged copy's name goes on as the store's own: its -wal and -shm.
    if (rest.starts_with(kDamagedInfix)) {
        rest.remove_prefix(kDamagedInfix.size());
        // "<n>-<UTC time>", or "<UTC time>" with "-<k>" after it in names
        // of earlier versions: what follows the time is the suffix.
        const size_t digits = rest.find_first_not_of("0123456789");
        // Drops a leading count and its dash only when at least one digit comes before the dash:
        // "3-20261216T093512Z-wal" becomes "20261216T093512Z-wal".
        if (digits != std::string_view::npos && digits > 0 && rest[digits] == '-') rest.remove_prefix(digits + 1);
        constexpr size_t kStamp = 16;  // 20261216T093512Z
        // Only the length and the "Z" in the sixteenth place are checked, not the digits before
        // it.
        if (rest.size() < kStamp || rest[kStamp - 1] != 'Z') return false;
        rest.remove_prefix(kStamp);
        // A "-<k>" of digits after the stamp is dropped whole, so
        // "collector.db.damaged-20261216T093512Z-2" is own, while "-wal" is kept for the check
        // below.
        if (rest.size() > 1 && rest[0] == '-' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos)
            rest = {};
    }
    // "-move": the record of a damaged store's move aside (store_care/store_move_record).
    return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal" || rest == "-lock" ||
           rest == "-move";
}

}  // namespace

std::filesystem::path absolute_store_path(const std::string& db_path) {
    // An empty db_path gives an empty path.
    if (db_path.empty()) return {};
    std::error_code ec;
    std::filesystem::path store = std::filesystem::absolute(db_path, ec);
    // When absolute fails, the path is used as given.
    if (ec) store = db_path;
    // With no ".." part, only "." parts and doubled separators change; "a/link/../b" is left as it
    // is, since normalising it to "a/b" would skip the link.
    if (std::none_of(store.begin(), store.end(), [](const std::filesystem::path& part) { return part == ".."; }))
        store = store.lexically_normal();
    return store;
}

bool data_dir_own_name(std::string_view folder, std::string_view name) {
    if (data_dir_plain_own_name(folder, name)) return true;
    // A staged file is own when the name it is staged for is.
    if (const auto staged = fs::parse_staged_name(name)) return data_dir_plain_own_name(folder, staged->target);
    // fixed_staged_name("") gives the bare suffix of a fixed staging name; a name ending in it,
    // with something before, counts when that stem is own.
    const std::string fixed = fs::fixed_staged_name("");
    return name.ends_with(fixed) && name.size() > fixed.size() &&
           data_dir_plain_own_name(folder, name.substr(0, name.size() - fixed.size()));
}

std::filesystem::path data_file_name(DataFile file) {
    using namespace data_name;
    switch (file) {
        case DataFile::DeviceId: return kDeviceId;
        case DataFile::Dek: return kDek;
        case DataFile::EnrolledConfig: return kEnrolledConfig;
        case DataFile::StatusSnapshot: return kStatusSnapshot;
        case DataFile::RunRecord: return kRunRecord;
        case DataFile::PingTargets: return kPingTargets;
        case DataFile::LocationOverride: return kLocationOverride;
        case DataFile::RemoteSetting: return kRemoteSetting;
        case DataFile::UpdateRequested: return kUpdateRequested;
        case DataFile::CollectorCrt: return in_cert_dir(kCollectorCrt);
        case DataFile::CollectorKeyEnc: return in_cert_dir(kCollectorKeyEnc);
        case DataFile::CaCrt: return in_cert_dir(kCaCrt);
        case DataFile::TransportRootCrt: return in_cert_dir(kTransportRootCrt);
    }
    // Reached only for a value outside the enumerators, and gives an empty path.
    return {};
}

std::filesystem::path data_file_path(const std::filesystem::path& data_dir, DataFile file) {
    return data_dir / data_file_name(file);
}

Result<std::string> read_data_file(const std::filesystem::path& data_dir, DataFile file, size_t max_bytes) {
    // read_beneath gets data_dir and the relative name separately; the joined path is built only
    // for the error message.
    auto bytes = fs::read_beneath(data_dir, data_file_name(file), max_bytes);
    if (!bytes)
        return std::move(bytes).error().context(
            fmt::format("Failed to read {}", data_file_path(data_dir, file).string()));
    return bytes;
}

Status write_data_file(const std::filesystem::path& data_dir, DataFile file, std::string_view bytes, mode_t mode) {
    const std::filesystem::path target = data_file_path(data_dir, file);
    // With apply_umask, the process umask lowers mode: the default 0666 ends as 0644 under umask
    // 022.
    if (auto st = fs::write_atomic(target, bytes, {.mode = mode, .apply_umask = true}); !st)
        return std::move(st).error().context(fmt::format("Failed to write {}", target.string()));
    return {};
}

}  // namespace qx::collector
