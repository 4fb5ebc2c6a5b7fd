#include "collector/state/data_dir_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qx::collector {

Result<std::optional<fs::UniqueFd>> try_lock_data_dir(const std::filesystem::path& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno().context(fmt::format("Failed to open data directory: {}", dir.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<fs::UniqueFd>();
        return Error::from_errno().context(fmt::format("Failed to lock data directory: {}", dir.string()));
    }
    return std::optional<fs::UniqueFd>(std::move(fd));
}

}  // namespace qx::collector
