#include "collector/data_dir/own_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/data_dir/data_files.hpp"
#include "collector/data_dir/hand_over.hpp"
#include "core/file_owner.hpp"

namespace qx::collector {

Status refuse_foreign_data_dir(const Config& config) {
    const std::filesystem::path dir = config.data_dir;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    // Whoever owns it and whatever its mode, a folder is taken only when
    // everything in it is the collector's: the daemon writes its lock, its
    // record and its logs into it. The store counts as the collector's
    // under the name db_path gives it there, and whatever stands under one
    // of its names as its own: a link, or a file in the wrong shape, is
    // judged by the steps that use it.
    const std::filesystem::path store = absolute_store_path(config.db_path);
    std::error_code ec;
    const std::string store_name = !store.empty() && std::filesystem::equivalent(store.parent_path(), dir, ec)
                                       ? store.filename().string()
                                       : std::string(data_name::kStore);
    const auto foreign = first_foreign_entry(dir, OwnEntries{store_name, true});
    if (!foreign) return {};
    const std::string held =
        *foreign == dir ? std::string("more than can be looked through, or cannot be read")
                        : fmt::format("{}, which is not this collector's", foreign->string());
    return make_error("{} names the data directory {}, a folder that holds {}. The daemon takes for its data "
                      "directory only a new folder, an empty one or one that holds nothing but its own files: it "
                      "stopped before changing or writing anything there. Check {}, or name a new folder",
                      data_dir_setting(config), dir.string(), held, data_dir_setting(config));
}

Status refuse_foreign_configuration(const Config& config, uid_t me) {
    if (me != 0 || !config.config_path) return {};
    struct stat file {};
    if (::stat(config.config_path->c_str(), &file) != 0 || file.st_uid == 0) return {};
    struct stat dir {};
    const bool dir_there = ::stat(config.data_dir.c_str(), &dir) == 0;
    if (dir_there && dir.st_uid == file.st_uid) return {};
    return make_error("The configuration file {} belongs to {}, but this daemon runs as root, and the data "
                      "directory {} {}. A run as root does not take a configuration that a user other than root "
                      "and the data directory's owner could have written: it stopped before changing or writing "
                      "anything. Give the file to root, or start the service, which runs as its own user",
                      *config.config_path, fs::user_name(file.st_uid), config.data_dir,
                      dir_there ? fmt::format("belongs to {}", fs::user_name(dir.st_uid))
                                : std::string("is not there yet"));
}

}  // namespace qx::collector
