#include "collector/data_dir/lock_holder.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// The most of the kernel's table of locks read.
constexpr size_t kMaxLockTable = 4 << 20;
// The most of a process's command line read: enough for its subcommand.
constexpr size_t kMaxCommandLine = 4096;

// What the process `pid` is, by its command line as the kernel shows it to
// everyone: a reset or an enrol when its first argument (the subcommand) is
// "reset" or "enrol", else a daemon, which is all else that takes these
// locks. Nothing when the process has ended meanwhile: no such process, or
// one that has exited and not yet been reaped (its command line reads
// empty). A command line that may not be read (/proc mounted with hidepid)
// is a daemon's.
std::optional<LockHolder::Kind> holder_kind(pid_t pid) {
    fs::UniqueFd fd(::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ESRCH) return std::nullopt;
        return LockHolder::Kind::Daemon;
    }
    char buf[kMaxCommandLine];
    ssize_t n;
    while ((n = ::pread(fd.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n == 0 || (n < 0 && errno == ESRCH)) return std::nullopt;
    if (n < 0) return LockHolder::Kind::Daemon;
    const std::string_view args(buf, static_cast<size_t>(n));
    const size_t first = args.find('\0');
    if (first == std::string_view::npos) return LockHolder::Kind::Daemon;
    const std::string_view rest = args.substr(first + 1);
    const std::string_view command = rest.substr(0, rest.find('\0'));
    if (command == "reset") return LockHolder::Kind::Reset;
    if (command == "enrol") return LockHolder::Kind::Enrol;
    return LockHolder::Kind::Daemon;
}

// The process the kernel's table of locks (/proc/locks) shows holding an
// flock of the file `st` describes. Lines read "1: FLOCK  ADVISORY  WRITE
// 1234 fe:00:5678 0 EOF" ("1: -> FLOCK ..." for a waiter), the device's
// major and minor numbers in hexadecimal. Some file systems (btrfs,
// overlayfs) show another device here than stat gives, so a line of the
// file's number on another device counts too, as long as only one process
// shows holding such a file and it has the file itself open: the number
// alone is no proof (another user may flock a file of the same number on a
// file system of its own).
std::optional<pid_t> flock_holder(const struct stat& st) {
    auto table = fs::read_regular_file("/proc/locks", kMaxLockTable);
    if (!table) return std::nullopt;
    return flock_holder_in(*table, st);
}

}  // namespace

bool process_holds_open(pid_t pid, const struct stat& st) {
    std::error_code ec;
    const std::filesystem::path fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        struct stat open {};
        if (::stat(it->path().c_str(), &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino)
            return true;
    }
    return false;
}

std::optional<pid_t> flock_holder_in(std::string_view table, const struct stat& st) {
    std::optional<pid_t> same_device, other_device;
    bool several_others = false;
    for (std::string_view line : text::split_lines(table)) {
        const std::vector<std::string_view> fields = text::split_fields(line);
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
        // "fe:00:5678": major, minor, the file's number.
        const std::string_view id = fields[5];
        const size_t colon1 = id.find(':'), colon2 = id.rfind(':');
        if (colon1 == std::string_view::npos || colon1 == colon2) continue;
        pid_t pid = 0;
        unsigned long long ino = 0;
        unsigned major_no = 0, minor_no = 0;
        const std::string_view ino_text = id.substr(colon2 + 1), major_text = id.substr(0, colon1),
                               minor_text = id.substr(colon1 + 1, colon2 - colon1 - 1);
        if (std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), pid).ec != std::errc() ||
            std::from_chars(ino_text.data(), ino_text.data() + ino_text.size(), ino).ec != std::errc() ||
            std::from_chars(major_text.data(), major_text.data() + major_text.size(), major_no, 16).ec !=
                std::errc() ||
            std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor_no, 16).ec !=
                std::errc() ||
            pid <= 0 || ino != st.st_ino)
            continue;
        if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) same_device = pid;
        else if (!process_holds_open(pid, st)) continue;
        else if (other_device && *other_device != pid) several_others = true;
        else other_device = pid;
    }
    if (same_device) return same_device;
    if (several_others) return std::nullopt;
    return other_device;
}

std::optional<LockHolder> lock_holder(const std::filesystem::path& held) {
    struct stat st {};
    if (::stat(held.c_str(), &st) != 0) return std::nullopt;
    const std::optional<pid_t> pid = flock_holder(st);
    if (!pid) return std::nullopt;
    const std::optional<LockHolder::Kind> kind = holder_kind(*pid);
    if (!kind) return std::nullopt;
    return LockHolder{*kind, *pid};
}

}  // namespace qx::collector
