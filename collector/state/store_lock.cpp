#include "collector/state/store_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qx::collector {

namespace {

// A holder that removes the lock file makes a waiting claimer start again;
// this many rounds in a row mean something keeps replacing the file.
constexpr int kStoreLockRounds = 64;
// The most of the kernel's table of locks read.
constexpr size_t kMaxLockTable = 4 << 20;

std::string lock_file_open_context(const std::filesystem::path& lock) {
    return fmt::format("Failed to open the database's lock file: {}", lock.string());
}

// A failure to open or make a file for writing where this user may not
// write: a read-only file system, or a file or folder of another user.
bool cannot_write(const Error& e) { return e.code() == EROFS || e.code() == EACCES || e.code() == EPERM; }

// The words a holder writes into its lock file: "daemon 1234\n".
constexpr const char* kHolderWords[] = {"daemon", "reset"};
// No description is longer.
constexpr size_t kMaxHolderWords = 64;

// Replaces the lock file's words with this process's. The words only
// help a refused claimer: a failure to write them is no failure of the claim.
void describe_holder(int fd, LockHolder::Kind as) {
    const std::string words = fmt::format("{} {}\n", kHolderWords[static_cast<int>(as)], ::getpid());
    if (::pwrite(fd, words.data(), words.size(), 0) == static_cast<ssize_t>(words.size()))
        (void)::ftruncate(fd, static_cast<off_t>(words.size()));
}

// The holder a lock file's words name: "daemon 1234" or "reset 1234" and a
// line end, nothing else.
std::optional<LockHolder> parse_holder(std::string_view words) {
    if (!words.ends_with('\n')) return std::nullopt;
    words.remove_suffix(1);
    const size_t blank = words.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    LockHolder holder;
    if (words.substr(0, blank) == kHolderWords[0]) holder.kind = LockHolder::Kind::Daemon;
    else if (words.substr(0, blank) == kHolderWords[1]) holder.kind = LockHolder::Kind::Reset;
    else return std::nullopt;
    const std::string_view digits = words.substr(blank + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), holder.pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || holder.pid <= 0) return std::nullopt;
    return holder;
}

// Whether the kernel's table of locks shows `pid` holding an flock of the
// file numbered `ino`. Lines read "1: FLOCK  ADVISORY  WRITE 1234
// fe:00:5678 0 EOF" ("1: -> FLOCK ..." for a waiter). The device is not
// compared: some file systems (btrfs, overlayfs) show stat another device
// number than this table; the process and the file's number together are
// specific enough.
bool holds_flock(pid_t pid, ino_t ino) {
    auto table = fs::read_regular_file("/proc/locks", kMaxLockTable);
    if (!table) return false;
    for (std::string_view line : text::split_lines(*table)) {
        std::vector<std::string_view> fields;
        while (!(line = text::trim(line)).empty()) {
            const size_t blank = line.find_first_of(" \t");
            fields.push_back(line.substr(0, blank));
            line = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
        }
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
        const std::string_view id = fields[5].substr(fields[5].rfind(':') + 1);
        pid_t p = 0;
        unsigned long long i = 0;
        if (std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), p).ec != std::errc() ||
            std::from_chars(id.data(), id.data() + id.size(), i).ec != std::errc())
            continue;
        if (p == pid && i == ino) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path absolute_store_path(const std::string& db_path) {
    if (db_path.empty()) return {};
    std::error_code ec;
    std::filesystem::path store = std::filesystem::absolute(db_path, ec);
    if (ec) store = db_path;
    if (std::none_of(store.begin(), store.end(), [](const std::filesystem::path& part) { return part == ".."; }))
        store = store.lexically_normal();
    return store;
}

std::filesystem::path store_lock_path(const std::filesystem::path& store) {
    // Followed link by link, so that a link whose store does not exist yet
    // leads where SQLite will create it.
    return fs::follow_links(store).at.string() + "-lock";
}

Result<std::optional<StoreClaim>> try_lock_store(const std::filesystem::path& store, LockHolder::Kind as,
                                                 bool free_without_file) {
    const std::filesystem::path lock = store_lock_path(store);
    for (int round = 0; round < kStoreLockRounds; ++round) {
        bool created = false;
        // Writable to carry the holder's words; only readable, and silent,
        // where this user may not write it (a file left by another user, a
        // read-only file system).
        auto fd = fs::open_regular(lock, O_RDWR | O_NOFOLLOW);
        bool writable = fd.ok();
        if (!fd && cannot_write(fd.error())) fd = fs::open_regular(lock, O_RDONLY | O_NOFOLLOW);
        if (!fd && fd.error().kind() == ErrorKind::NotFound) {
            fd = fs::open_regular(lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            if (!fd && fd.error().code() == EEXIST) continue;  // another claimer made it first
            if (!fd && free_without_file && cannot_write(fd.error()))
                return std::optional<StoreClaim>(StoreClaim{fs::UniqueFd(), lock, false});
            created = writable = fd.ok();
        }
        if (!fd) return std::move(fd).error().context(lock_file_open_context(lock));
        while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::optional<StoreClaim>();
            return Error::from_errno().context(fmt::format("Failed to lock the database: {}", lock.string()));
        }
        // The previous holder may have removed the file between our open and
        // our lock: a lock of a file no longer at the path claims nothing.
        struct stat held {}, named {};
        if (::fstat(fd->get(), &held) != 0)
            return Error::from_errno().context(fmt::format("Failed to lock the database: {}", lock.string()));
        if (::lstat(lock.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            return Error::from_errno().context(lock_file_open_context(lock));
        }
        if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
        if (writable) describe_holder(fd->get(), as);
        return std::optional<StoreClaim>(StoreClaim{std::move(*fd), lock, created});
    }
    return make_error("Failed to lock the database: {}: the lock file keeps being replaced", lock.string());
}

std::optional<LockHolder> lock_holder(const std::filesystem::path& lock_file, const std::filesystem::path& held) {
    auto fd = fs::open_regular(lock_file, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    char buf[kMaxHolderWords];
    const ssize_t n = ::pread(fd->get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;  // an older release's file says nothing
    auto holder = parse_holder(std::string_view(buf, static_cast<size_t>(n)));
    struct stat st {};
    if (!holder || ::stat(held.c_str(), &st) != 0 || !holds_flock(holder->pid, st.st_ino)) return std::nullopt;
    return holder;
}

Status remove_store_lock_file(const StoreClaim& claim) {
    if (::unlink(claim.lock_file.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno().context(
            fmt::format("Failed to remove the database's lock file: {}", claim.lock_file.string()));
    return {};
}

}  // namespace qx::collector
