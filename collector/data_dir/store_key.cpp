/*
 * Checks, before any key is made, whether a store or a sealed identity exists without the key it
 * needs, and words the refusal. Both refuse_ functions first check that the file is there, then
 * read the key with read_dek. Only a NotFound error becomes a refusal; any other result is Ok
 * here. Every message ends with a collector command, built by own_command_line, that repeats this
 * run's --config and, when the environment set QX_DATA_DIR, its data directory.
 */
#include "collector/data_dir/store_key.hpp"

#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "collector/data_dir/remedy.hpp"
#include "collector/data_dir/data_files.hpp"
#include "core/env.hpp"
#include "core/keys/dek.hpp"
#include "core/text.hpp"

namespace qx::collector {

bool store_present(const std::string& db_path) {
    struct stat st {};
    // An empty db_path counts as no store. stat follows links, so a link that leads nowhere also
    // counts as none.
    return !db_path.empty() && ::stat(db_path.c_str(), &st) == 0;
}

Said own_command_line(const Config& config, const Said& args) {
    // QX_DATA_DIR is repeated only when this run's environment set it, so the pasted command finds
    // the data directory the same way this run did.
    return collector_command(config.config_path,
                             env_utf8("QX_DATA_DIR") ? std::optional<std::string>(config.data_dir) : std::nullopt, args);
}

Error store_key_missing(const Config& config, const Error& not_found) {
    return make_error("The database {} is there, but not its key.", absolute_store_path(config.db_path).string())
        .below(said("{}.", Shown(not_found.message())))
        .below("A new key would not open the database, so none was made. Restore the key")
        .below("from a backup, or start again with a new, empty database (the data in it")
        .below("is lost, and the collector enrols again):")
        .below(own_command_line(config, " reset --keep-data=false"));
}

Status refuse_store_without_key(const Config& config, const std::filesystem::path& dek_path,
                                DekKeystore& keystore) {
    if (!store_present(config.db_path)) return {};
    auto key = read_dek(dek_path, keystore);
    // Read failures other than NotFound return Ok, leaving them to the steps that read the key
    // themselves.
    if (!key && key.error().kind() == ErrorKind::NotFound) return store_key_missing(config, key.error());
    return {};
}

Error store_key_wrong(const Config& config, const std::filesystem::path& dek_path, Error wrong) {
    std::error_code ec;
    const std::filesystem::path key_file = std::filesystem::absolute(dek_path, ec);
    const std::string file = (ec ? dek_path : key_file).string();
    const auto mode_setting = env_utf8("QX_DEK_KEYSTORE");
    // When the mode is File, only the key file is named as the source; otherwise the OS keystore
    // is named first and the file second.
    const DekMode mode = dek_mode_from(mode_setting ? std::optional<std::string_view>(*mode_setting) : std::nullopt);
    const std::string source = mode == DekMode::File
                                   ? file
                                   : fmt::format("the OS keystore, or {} (QX_DEK_KEYSTORE)", file);
    const std::string store = absolute_store_path(config.db_path).string();
    // The error from opening the store is kept, with this sentence added as its context.
    return std::move(wrong).context(fmt::format(
        "The database {} does not open with the key read from {}: "
        "that key is not the one it was made with, or the file is not this collector's store (another "
        "program's database). Restore the key that goes with this database, or move the database "
        "aside, with its -wal and -shm files, to start a new one",
        store, source));
}

Error identity_key_missing(const Config& config, const std::filesystem::path& sealed_key,
                           const std::filesystem::path& dek_path, const Error& not_found) {
    std::error_code ec;
    // The path falls back to `dek_path` as given when absolute() fails.
    const std::filesystem::path key_file = std::filesystem::absolute(dek_path, ec);
    return make_error("This collector's identity is there ({}), but not the key it is sealed with ({}).",
                      sealed_key.string(), (ec ? dek_path : key_file).string())
        .below(said("{}.", Shown(not_found.message())))
        .below(said("A new key would not unseal it, so none was made. Restore {} from a backup",
                    Shown((ec ? dek_path : key_file).filename())))
        .below("(with the store it goes with, if any), or enrol again for a new identity:")
        .below(own_command_line(config, " enrol --force --server <url>"));
}

Status refuse_identity_without_key(const Config& config, const std::filesystem::path& sealed_key,
                                   const std::filesystem::path& dek_path, DekKeystore& keystore) {
    struct stat st {};
    // Uses lstat, unlike store_present: a sealed key that is a link counts as there even when it
    // leads nowhere.
    if (::lstat(sealed_key.c_str(), &st) != 0) return {};
    auto key = read_dek(dek_path, keystore);
    if (!key && key.error().kind() == ErrorKind::NotFound)
        return identity_key_missing(config, sealed_key, dek_path, key.error());
    return {};
}

}  // namespace qx::collector
