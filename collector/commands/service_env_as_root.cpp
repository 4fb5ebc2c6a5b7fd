#include "collector/commands/service_env_as_root.hpp"

#include <unistd.h>

#include "collector/store_care/store_lock.hpp"

namespace qx::collector {

std::optional<ServiceEnvironment> read_service_environment_as_root(const std::filesystem::path& data_dir,
                                                                   ActingUser& acting) {
    if (::getuid() != 0 || !acting.owner()) return std::nullopt;
    // Found as the owner: the data directory is the owner's to look into.
    const auto holder = lock_holder(data_dir);
    if (!holder || holder->kind != LockHolder::Kind::Daemon) return std::nullopt;
    if (!acting.as_caller()) return std::nullopt;
    ServiceEnvironment env = process_environment(holder->pid, acting.owner()->uid);
    if (!acting.as_owner()) return std::nullopt;
    // Read from the process that held it before and after: a process that
    // ended meanwhile, its number taken by another, speaks for no daemon.
    const auto again = lock_holder(data_dir);
    if (!again || again->pid != holder->pid || again->kind != LockHolder::Kind::Daemon) return std::nullopt;
    return env;
}

ServiceEnvironment environment_read_before(const std::optional<ServiceEnvironment>& read, pid_t pid) {
    if (read && read->pid == pid && read->variables) return *read;
    return process_environment(pid);
}

std::vector<SeenDaemon> seen_daemons_as_root(ActingUser& acting) {
    if (::getuid() != 0 || !acting.owner()) return seen_collector_daemons();
    if (!acting.as_caller()) return {};
    std::vector<SeenDaemon> seen = seen_collector_daemons();
    if (!acting.as_owner()) return {};
    return seen;
}

std::optional<ServiceEnvironment> service_environment_read_before(const std::optional<ServiceEnvironment>& read,
                                                                  const std::filesystem::path& data_dir) {
    auto now = service_environment(data_dir);
    if (now && read && read->pid == now->pid && read->variables && !now->variables) return *read;
    return now;
}

}  // namespace qx::collector
