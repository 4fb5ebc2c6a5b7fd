/*
 * Maps each DataFile to its name relative to the data directory, with certificate files placed in
 * the kCertDir subfolder. Reads and writes go through those names and add the full path to any
 * error.
 */
#include "collector/state/data_files.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/staged_file.hpp"

namespace qx::collector {

namespace {

std::filesystem::path in_cert_dir(std::string_view name) {
    return std::filesystem::path(data_name::kCertDir) / name;
}

}  // namespace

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
    // Reached only for a value outside the enumerators; the empty path it returns names no file.
    return {};
}

std::filesystem::path data_file_path(const std::filesystem::path& data_dir, DataFile file) {
    return data_dir / data_file_name(file);
}

Result<std::string> read_data_file(const std::filesystem::path& data_dir, DataFile file, size_t max_bytes) {
    // The read is given the directory and the relative name separately, not the joined path, and
    // is bounded by max_bytes.
    auto bytes = fs::read_beneath(data_dir, data_file_name(file), max_bytes);
    if (!bytes)
        return std::move(bytes).error().context(
            fmt::format("Failed to read {}", data_file_path(data_dir, file).string()));
    return bytes;
}

Status write_data_file(const std::filesystem::path& data_dir, DataFile file, std::string_view bytes, mode_t mode) {
    const std::filesystem::path target = data_file_path(data_dir, file);
    // The file is replaced atomically. The umask is applied to `mode`, so the mode asked for is
    // the most the file gets.
    if (auto st = fs::write_atomic(target, bytes, {.mode = mode, .apply_umask = true}); !st)
        return std::move(st).error().context(fmt::format("Failed to write {}", target.string()));
    return {};
}

}  // namespace qx::collector
