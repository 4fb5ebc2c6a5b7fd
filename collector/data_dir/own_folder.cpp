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
    // A folder of this user's that only it may enter already is one the
    // daemon changes nothing of: what it holds besides is that user's
    // business. Any other would be made 0700 and written into.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700) return {};
    // A folder that holds any file of the collector's (its store, its
    // record, its logs, even one in the wrong shape) is a data directory in
    // use: what is wrong in it is said by the steps that follow.
    std::error_code ec;
    size_t seen = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator() && ++seen <= 4096; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == data_name::kLogDir || name == data_name::kCertDir || data_dir_own_name({}, name)) return {};
    }
    const auto foreign = first_foreign_entry(dir);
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
