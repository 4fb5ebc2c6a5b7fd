/*
 * Refuses to start on a store whose key is gone. When the database file exists but reading its key
 * reports not found, it builds an error that tells the user to restore the key or reset, and
 * prints the exact command to run. own_command_line rebuilds this process's invocation with
 * absolute, quoted paths, so the printed line works from any folder.
 */
#include "collector/state/store_key.hpp"

#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "collector/state/store_lock.hpp"
#include "core/env.hpp"
#include "core/keys/dek.hpp"
#include "core/text.hpp"

namespace qx::collector {

// Any successful stat counts, whatever the path's type. An empty path is never present.
bool store_present(const std::string& db_path) {
    struct stat st {};
    return !db_path.empty() && ::stat(db_path.c_str(), &st) == 0;
}

std::string own_command_line(const Config& config, std::string_view args) {
    // If the path cannot be made absolute, it is quoted as given.
    auto absolute = [](const std::string& p) {
        std::error_code ec;
        std::filesystem::path a = std::filesystem::absolute(p, ec);
        return text::shell_quote(ec ? p : a.string());
    };
    std::string line = fmt::format("qx-collector{}", args);
    // QX_DATA_DIR is put in front only when this process's environment has it.
    if (env_utf8("QX_DATA_DIR")) line = "QX_DATA_DIR=" + absolute(config.data_dir) + " " + line;
    if (config.config_path) line += " --config " + absolute(*config.config_path);
    return line;
}

Error store_key_missing(const Config& config, const Error& not_found) {
    return make_error(
        "The database {} is there, but not its key.\n"
        "{}.\n"
        "A new key would not open the database, so none was made. Restore the key\n"
        "from a backup, or start again with a new, empty database (the data in it\n"
        "is lost, and the collector enrols again):\n"
        "  {}",
        absolute_store_path(config.db_path).string(), not_found.message(),
        own_command_line(config, " reset --keep-data=false"));
}

Status refuse_store_without_key(const Config& config, const std::filesystem::path& dek_path,
                                DekKeystore& keystore) {
    if (!store_present(config.db_path)) return {};
    auto key = read_dek(dek_path, keystore);
    // Only a key reported not found is refused; any other failure to read it lets the start go on.
    if (!key && key.error().kind() == ErrorKind::NotFound) return store_key_missing(config, key.error());
    return {};
}

}  // namespace qx::collector
