/*
 * Finds qx-collector daemons and the data directories they lock, from /proc alone. flock_holders
 * parses /proc/locks into each pid holding an exclusive FLOCK and the inode numbers it locks.
 * seen_collector_daemons keeps the pids whose /proc/<pid>/cmdline passes
 * collector_daemon_command_line. It then walks each one's /proc/<pid>/fd, keeps the descriptors
 * that lead to a directory whose inode that pid locked, and reads the link's target as the data
 * directory's path.
 */
#include "collector/service/seen_daemons.hpp"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr size_t kMaxLockTable = 4 * 1024 * 1024;
constexpr size_t kMaxCommandLine = 4096;
// The most of one daemon's open files looked at.
constexpr int kMaxFilesLooked = 4096;
// The suffix Linux puts on an fd link's target whose file has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";

// The processes holding an exclusive flock, and the numbers of the files they hold.
std::map<pid_t, std::set<unsigned long long>> flock_holders() {
    std::map<pid_t, std::set<unsigned long long>> out;
    auto table = fs::read_regular_file("/proc/locks", kMaxLockTable);
    if (!table) return out;
    for (std::string_view line : text::split_lines(*table)) {
        const std::vector<std::string_view> fields = text::split_fields(line);
        // A /proc/locks line reads like "1: FLOCK ADVISORY WRITE 1234 08:02:5678 0 EOF": the type
        // is second, the mode fourth, the pid fifth and major:minor:inode sixth, so shared (READ)
        // and POSIX locks are skipped.
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
        const std::string_view id = fields[5];
        // The last colon comes before the inode, past the device's major and minor numbers.
        const size_t colon = id.rfind(':');
        if (colon == std::string_view::npos) continue;
        pid_t pid = 0;
        unsigned long long ino = 0;
        const std::string_view ino_text = id.substr(colon + 1);
        // A pid or inode that does not start with digits, or a pid of 0 or below, drops the line.
        if (std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid).ec != std::errc() ||
            std::from_chars(ino_text.data(), ino_text.data() + ino_text.size(), ino).ec != std::errc() || pid <= 0)
            continue;
        // One pid may hold several locks; each inode goes into its set.
        out[pid].insert(ino);
    }
    return out;
}

std::optional<std::string> command_line(pid_t pid) {
    fs::UniqueFd fd(::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[kMaxCommandLine];
    ssize_t n;
    // A single pread from offset 0, retried on EINTR; a longer command line is cut at
    // kMaxCommandLine bytes, and the check needs only its first two words.
    while ((n = ::pread(fd.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    // An empty command line, as a kernel thread or an exited process shows, gives nothing.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool collector_daemon_command_line(std::string_view args) {
    // With no NUL, the whole text is the program.
    const std::string_view program = args.substr(0, args.find('\0'));
    const size_t slash = program.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    if (name != "qx-collector") return false;
    // No word after the program means a daemon: "/usr/bin/qx-collector" and
    // "/usr/bin/qx-collector\0" both give true, since the first has no NUL and the second leaves
    // an empty first word; "qx-collector\0status\0" gives false.
    if (program.size() >= args.size()) return true;
    const std::string_view rest = args.substr(program.size() + 1);
    const std::string_view first = rest.substr(0, rest.find('\0'));
    return first != "status" && first != "diagnose" && first != "enrol" && first != "reset" && first != "help" &&
           first != "-h" && first != "--help" && first != "-V" && first != "--version";
}

std::vector<SeenDaemon> seen_collector_daemons() {
    std::vector<SeenDaemon> out;
    for (const auto& [pid, inodes] : flock_holders()) {
        const auto args = command_line(pid);
        if (!args || !collector_daemon_command_line(*args)) continue;
        const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
        DIR* dir = ::opendir(fd_dir.c_str());
        if (!dir) continue;
        int looked = 0;
        while (dirent* e = ::readdir(dir)) {
            // Dot entries are skipped, and past kMaxFilesLooked descriptors the rest are read but
            // not looked at.
            if (e->d_name[0] == '.' || ++looked > kMaxFilesLooked) continue;
            const std::string link = fd_dir + "/" + e->d_name;
            struct stat st {};
            // stat follows the fd link to the open directory itself, so the match holds by inode
            // even when its path has changed.
            if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !inodes.contains(st.st_ino)) continue;
            std::error_code ec;
            std::string target = std::filesystem::read_symlink(link, ec).string();
            if (ec || target.empty()) continue;
            SeenDaemon d;
            d.pid = pid;
            // The suffix comes off only when no path with the suffix itself exists, so a directory
            // truly named with " (deleted)" stays as it is.
            if (target.ends_with(kDeleted) && ::access(target.c_str(), F_OK) != 0) {
                target.resize(target.size() - kDeleted.size());
                d.deleted = true;
            }
            d.data_dir = target;
            // A directory held through more than one descriptor is listed once.
            if (std::ranges::find(out, d) == out.end()) out.push_back(std::move(d));
        }
        ::closedir(dir);
    }
    return out;
}

}  // namespace qx::collector
