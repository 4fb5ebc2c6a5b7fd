/*
 * Turns an update command into a short status word. The version is first cut down to at most 64
 * allowed characters, and an empty result is refused. Then the first route that applies is taken:
 * a shell command from QX_UPDATE_APPLY_CMD run under a time limit, a flag data file when any path
 * unit exists, or the built-in self-update started on the task runner. The shell command is
 * spawned in its own process group and waited for through a pidfd, or by sleeping in short steps
 * when there is none. The whole group is killed once the limit passes.
 */
#include "collector/fleet/update_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/log/log_targets.hpp"
#include "collector/data_dir/data_files.hpp"
#include "core/env.hpp"
#include "core/staged_file.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

extern char** environ;

namespace qx::collector {

namespace {

constexpr size_t kMaxVersion = 64;

bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '~';
}

// Waits for `pid` to end within `limit`; kills its process group past it.
// True when it exited with status 0.
bool wait_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    int status = 0;
    while (true) {
        // The child is reaped here on every pass. The pidfd only wakes the loop, so an exit that
        // falls between checks is still seen on the next pass.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Killing through the negative pid reaches the whole group, since the child leads its own
        // group. The blocking waitpid after it leaves no zombie.
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) ::close(static_cast<int>(pidfd));
            return false;
        }
        if (pidfd >= 0) {
            // The poll timeout is capped at 60 000 ms to fit an int. With 300 000 ms left, the
            // loop polls for 60 s and then checks again.
            pollfd p{static_cast<int>(pidfd), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        } else {
            // A kernel without pidfd: a coarse wait, bounded by the deadline.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
    }
    if (pidfd >= 0) ::close(static_cast<int>(pidfd));
    // An exit by signal, or with any nonzero code, counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// /bin/sh -c `command` with QX_UPDATE_VERSION set, the daemon's standard
// streams, an empty signal mask, default signal actions and a process group
// of its own.
bool run_apply_command(const std::string& command, const std::string& version, std::chrono::milliseconds limit) {
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).substr(0, 18) != "QX_UPDATE_VERSION=") env_text.emplace_back(*e);
    env_text.push_back("QX_UPDATE_VERSION=" + version);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
    char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child's pid its group id, which is the group that wait_within kills.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, sh.c_str(), nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    return wait_within(pid, limit);
}

}  // namespace

std::string sanitise_version(std::string_view version) {
    std::string out;
    for (char c : version) {
        // Disallowed characters are dropped, not replaced: "1.2/../3" becomes "1.2..3".
        if (out.size() == kMaxVersion) break;
        if (allowed(c)) out += c;
    }
    return out;
}

std::string handle_update_command(const std::filesystem::path& data_dir, std::string_view version,
                                  const UpdateCommandOptions& options) {
    const std::string v = sanitise_version(version);
    // An empty version, or one with no allowed characters, is refused before any route is tried.
    if (v.empty()) return "bad-version";

    if (auto cmd = env_non_blank("QX_UPDATE_APPLY_CMD"))
        return run_apply_command(*cmd, v, options.apply_limit) ? "applying" : "apply-command-failed";

    // The first unit that exists wins. An error from exists counts as absent.
    for (const auto& unit : options.path_units) {
        std::error_code ec;
        if (!std::filesystem::exists(unit, ec)) continue;
        // Replaced whole: the unit may fire on a truncation.
        return write_data_file(data_dir, DataFile::UpdateRequested, v + "\n") ? "requested" : "flag-write-failed";
    }

    if (!update_manifest_url()) return "self-update-disabled";
    // The built-in self-update hands the package to the platform's
    // installer; without one it is off.
    const platform::PackageInstaller& installer =
        options.self_update.installer ? *options.self_update.installer : platform::system_package_installer();
    if (!installer.available()) return "self-update-disabled";
    // Without a task runner the failure is only logged, and the reply is still "applying".
    if (!options.tasks) {
        QX_WARN(log::kUpdateLogTarget, "", {"event", "collector.update_failed"}, {"reason", "no-runtime"});
        return "applying";
    }
    options.tasks->start(data_dir, v, options.self_update);
    return "applying";
}

}  // namespace qx::collector
