/*
 * Mounts a FUSE file system that passes each operation to the same path under a backing directory,
 * and fails chosen kinds of operation on demand, as a failing card would. fail arms a set of Fault
 * bits, a failure value, a time window and an optional name suffix; each handler asks fails_now
 * first, which counts every failure by kind. With lose_failed_syncs on, writing saves each page's
 * old bytes before its first write since the last good sync. synced then forgets those pages or
 * marks them lost, truncated drops pages past the new end, and drop_held_writes later writes lost
 * pages' old bytes back. start mounts and serves on its own thread; the destructor unmounts.
 * Without libfuse3, start only reports why it cannot.
 */
#include "tests/support/fault_fs.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store/brownout_vfs.hpp"

#if QX_HAVE_FUSE3

// Selects the libfuse 3 high-level API, whose handlers take the fuse_file_info argument used
// below.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#endif

namespace qx::test {

namespace {

// Every operation that is none of the named kinds: fails under All alone.
constexpr uint32_t kOther = 16;

// Monotonic nanoseconds, so the failure window is unaffected by changes to the wall clock.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StorePatience::StorePatience(std::chrono::milliseconds patience, std::chrono::milliseconds steady_after) {
    // The patience holds for this object's lifetime. The destructor puts kCommandPatience back.
    set_io_patience(patience, steady_after);
}

StorePatience::~StorePatience() { set_io_patience(kCommandPatience); }

FaultFs::FaultFs(std::filesystem::path backing, std::filesystem::path mount_point)
    : backing_(std::move(backing)), mount_point_(std::move(mount_point)) {}

// The suffix, failure value and deadline are stored before the kinds, so a handler that sees the
// new kinds also sees the window they go with. For example, fail(Fault::Write, 200ms, "-wal", ...)
// fails writes to paths ending in "-wal" for the next 200 ms.
void FaultFs::fail(Fault what, std::chrono::milliseconds window, std::string name_suffix, int error) {
    {
        std::lock_guard lock(suffix_mu_);
        suffix_ = std::move(name_suffix);
    }
    error_.store(error);
    until_ns_.store(steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(window).count());
    what_.store(static_cast<uint32_t>(what));
}

// Clears only the kinds; the counts and the suffix stay.
void FaultFs::heal() { what_.store(0); }

// True only while some kind is armed and the deadline has not passed.
bool FaultFs::failing() const { return what_.load() != 0 && steady_ns() < until_ns_.load(); }

uint64_t FaultFs::failed(Fault what) const {
    switch (what) {
    case Fault::Read: return failed_read_.load();
    case Fault::Write: return failed_write_.load();
    case Fault::Sync: return failed_sync_.load();
    case Fault::Rename: return failed_rename_.load();
    // Any other value, combined bits included, sums every counter, kOther's too.
    default:
        return failed_read_.load() + failed_write_.load() + failed_sync_.load() + failed_rename_.load() +
               failed_other_.load();
    }
}

bool FaultFs::fails_now(Fault what, const char* path) {
    const uint32_t kinds = what_.load();
    // Fault is used as a bit mask here. An operation whose bit is not armed, or that comes at or
    // after the deadline, passes.
    if ((kinds & static_cast<uint32_t>(what)) == 0 || steady_ns() >= until_ns_.load()) return false;
    {
        std::lock_guard lock(suffix_mu_);
        // With a suffix set, an operation with no path passes. Such operations arrive, for
        // example, on a file removed while open.
        if (!suffix_.empty() && (path == nullptr || !std::string_view(path).ends_with(suffix_))) return false;
    }
    // Counted only when the operation is actually failed, so failed() reports failures, not
    // checks.
    switch (what) {
    case Fault::Read: ++failed_read_; break;
    case Fault::Write: ++failed_write_; break;
    case Fault::Sync: ++failed_sync_; break;
    case Fault::Rename: ++failed_rename_; break;
    default: ++failed_other_; break;
    }
    return true;
}

void FaultFs::lose_failed_syncs() {
    // From now on writes are tracked. Pages written earlier are not.
    std::lock_guard lock(cache_mu_);
    lose_failed_syncs_ = true;
}

void FaultFs::writing(const char* path, int fd, int64_t offset, uint64_t size) {
    std::lock_guard lock(cache_mu_);
    // A file removed while open has no name left: nothing to read again.
    if (!lose_failed_syncs_ || size == 0 || path == nullptr) return;
    auto& pages = unsynced_[path];
    // A write of size bytes at offset touches pages offset / kCachePage through (offset + size -
    // 1) / kCachePage. If kCachePage were 4096, 100 bytes at 4090 would span pages 0 and 1.
    const int64_t last = (offset + static_cast<int64_t>(size) - 1) / kCachePage;
    for (int64_t page = offset / kCachePage; page <= last; ++page) {
        // Only the first write to a page since it was last forgotten saves bytes, so held keeps
        // what the page held at the last good sync.
        auto [at, added] = pages.try_emplace(page);
        if (!added) {
            // Written again after a sync lost it: the card still holds
            // what it held, and a sync may make the new bytes last.
            at->second.lost = false;
            continue;
        }
        at->second.held.resize(kCachePage);
        // Reads through the backing descriptor before the write lands, so held is the page's old
        // content. A short or failed read at the end of the file keeps fewer bytes or none.
        const ssize_t n = ::pread(fd, at->second.held.data(), kCachePage, page * kCachePage);
        at->second.held.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
}

void FaultFs::truncated(const char* path, int64_t size) {
    if (path == nullptr) return;
    std::lock_guard lock(cache_mu_);
    auto found = unsynced_.find(path);
    if (found == unsynced_.end()) return;
    // Pages that start at or past the new size are forgotten. A page straddling the new end stays.
    std::erase_if(found->second, [&](const auto& page) { return page.first * kCachePage >= size; });
}

void FaultFs::synced(const char* path, bool ok) {
    if (path == nullptr) return;
    std::lock_guard lock(cache_mu_);
    auto found = unsynced_.find(path);
    if (found == unsynced_.end()) return;
    // A sync that succeeds makes lasting what was written since the last
    // one; one that fails loses it, and no later sync brings it back.
    if (ok) std::erase_if(found->second, [](const auto& page) { return !page.second.lost; });
    else for (auto& [page, unsynced] : found->second) unsynced.lost = true;
}

void FaultFs::drop_cache() {
    // Held writes are undone first, so the kernel cache dropped next cannot go on serving the
    // bytes being undone.
    drop_held_writes();
    drop_kernel_cache();
}

void FaultFs::drop_held_writes() {
    std::lock_guard lock(cache_mu_);
    for (auto& [path, pages] : unsynced_) {
        // Opens the backing file directly rather than through the mount, so the restore is neither
        // faulted nor tracked. A path that no longer opens is skipped, and its pages are kept.
        const int fd = ::open((backing_.string() + path).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const int64_t file_size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        for (const auto& [page, unsynced] : pages) {
            if (!unsynced.lost) continue;
            // Past what the card held, the page reads as nothing written.
            std::vector<char> bytes = unsynced.held;
            const int64_t begin = page * kCachePage;
            // The restore never grows the file. With file_size 5000 and a 4096-byte page 1, begin
            // is 4096 and at most 904 bytes go back. A held copy shorter than that is padded with
            // zeros.
            bytes.resize(static_cast<size_t>(std::clamp<int64_t>(file_size - begin, 0, kCachePage)));
            if (!bytes.empty()) (void)!::pwrite(fd, bytes.data(), bytes.size(), begin);
        }
        ::close(fd);
        // Restored pages are forgotten. Pages not marked lost stay tracked for the next sync.
        std::erase_if(pages, [](const auto& page) { return page.second.lost; });
    }
}

#if QX_HAVE_FUSE3

namespace {

// Each handler finds its FaultFs through the private data given to fuse_new and returned by
// fs_init.
FaultFs& self() { return *static_cast<FaultFs*>(fuse_get_context()->private_data); }

// FUSE paths begin with '/', so appending the path gives the matching path under the backing
// directory.
std::string real(const char* path) { return self().backing().string() + path; }

// Turns a system call's -1 into the negative errno that FUSE expects.
int err(int rc) { return rc < 0 ? -errno : rc; }

// Whether the operation fails now; `kind` one of Fault's bits or kOther.
bool fault(uint32_t kind, const char* path) { return self().fails_now(static_cast<Fault>(kind), path); }

// Makes the handler return the negated failure() when the check fails the operation.
#define QX_FAULT(kind, path)                                                                                           \
    if (fault(kind, path)) return -self().failure()

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing cached of names or attributes: each is asked, and may fail.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Unlinking an open file removes it at once instead of hiding it under another name, so later
    // operations on it arrive with no path.
    cfg->hard_remove = 1;
    // Each file's inode number is the backing file's, as the card's own
    // file system gives it: a lookup that failed hands out no new one.
    cfg->use_ino = 1;
    // The returned value becomes private_data for every later handler.
    return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    QX_FAULT(kOther, path);
    // With an open handle, the descriptor answers, which still works for a file removed while
    // open.
    if (fi != nullptr) return err(::fstat(static_cast<int>(fi->fh), st));
    return err(::lstat(real(path).c_str(), st));
}

int fs_access(const char* path, int mask) {
    QX_FAULT(kOther, path);
    return err(::access(real(path).c_str(), mask));
}

int fs_readlink(const char* path, char* buf, size_t size) {
    QX_FAULT(kOther, path);
    // Leaves room for the terminating NUL. A longer target is cut short without an error.
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    QX_FAULT(kOther, path);
    DIR* dir = ::opendir(real(path).c_str());
    if (dir == nullptr) return -errno;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // Only the inode and type are passed, and with offset 0 for every entry the whole
        // directory is listed in one call.
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(dir);
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
    // Operations that change names or metadata are failed as writes.
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    return err(::mkdir(real(path).c_str(), mode));
}

int fs_unlink(const char* path) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    return err(::unlink(real(path).c_str()));
}

int fs_rmdir(const char* path) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    return err(::rmdir(real(path).c_str()));
}

int fs_symlink(const char* to, const char* path) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    return err(::symlink(to, real(path).c_str()));
}

int fs_link(const char* from, const char* to) {
    // A link is checked against the new name only.
    QX_FAULT(static_cast<uint32_t>(Fault::Write), to);
    return err(::link(real(from).c_str(), real(to).c_str()));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    // Either name can trigger the fault. If the first check fails, the second is not made, so one
    // rename counts at most once.
    if (fault(static_cast<uint32_t>(Fault::Rename), from) || fault(static_cast<uint32_t>(Fault::Rename), to))
        return -self().failure();
    // The flags pass straight through, so RENAME_NOREPLACE and RENAME_EXCHANGE behave as on the
    // backing file system.
    return err(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    if (fi != nullptr) return err(::fchmod(static_cast<int>(fi->fh), mode));
    return err(::chmod(real(path).c_str(), mode));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    if (fi != nullptr) return err(::fchown(static_cast<int>(fi->fh), uid, gid));
    // lchown does not follow a symlink, matching the lstat in getattr.
    return err(::lchown(real(path).c_str(), uid, gid));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    const int rc = fi != nullptr ? err(::ftruncate(static_cast<int>(fi->fh), size))
                                 : err(::truncate(real(path).c_str(), size));
    // Tracked pages past the new size are forgotten only once the truncate has succeeded.
    if (rc == 0) self().truncated(path, size);
    return rc;
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    if (fi != nullptr) return err(::futimens(static_cast<int>(fi->fh), tv));
    // AT_SYMLINK_NOFOLLOW sets a symlink's own times, not its target's.
    return err(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

// Past the page cache, but for SQLite's -shm, which it maps into memory.
void direct(const char* path, fuse_file_info* fi) { fi->direct_io = std::string_view(path).ends_with("-shm") ? 0 : 1; }

int fs_open(const char* path, fuse_file_info* fi) {
    QX_FAULT(kOther, path);
    // O_DIRECT is stripped before the backing file is opened; uncached access comes from direct_io
    // instead.
    const int fd = ::open(real(path).c_str(), fi->flags & ~O_DIRECT);
    if (fd < 0) return -errno;
    // fh carries the backing descriptor to read, write, fsync and release.
    fi->fh = static_cast<uint64_t>(fd);
    direct(path, fi);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    // Creation is failed as a write, and it opens the file just as fs_open does.
    const int fd = ::open(real(path).c_str(), (fi->flags & ~O_DIRECT) | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    direct(path, fi);
    return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Read), path);
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    // Old page contents are saved before the write changes them. A write failed by the fault saves
    // nothing.
    self().writing(path, static_cast<int>(fi->fh), offset, size);
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    // A short write returns its byte count, as pwrite gave it.
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_statfs(const char* path, struct statvfs* st) {
    QX_FAULT(kOther, path);
    return err(::statvfs(real(path).c_str(), st));
}

int fs_flush(const char* path, fuse_file_info*) {
    // Does nothing beyond offering a point where a close can fail.
    QX_FAULT(kOther, path);
    return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fs_fsync(const char* path, int datasync, fuse_file_info* fi) {
    // A faulted sync also marks the file's held pages lost, as a failed real sync does, so
    // drop_held_writes can later undo them.
    if (fault(static_cast<uint32_t>(Fault::Sync), path)) {
        self().synced(path, false);
        return -self().failure();
    }
    const int rc = err(datasync != 0 ? ::fdatasync(static_cast<int>(fi->fh)) : ::fsync(static_cast<int>(fi->fh)));
    // The result of the real sync decides whether held pages are forgotten or lost.
    self().synced(path, rc == 0);
    return rc;
}

int fs_fsyncdir(const char* path, int, fuse_file_info*) {
    // Does nothing beyond offering a point where a directory sync can fail.
    QX_FAULT(static_cast<uint32_t>(Fault::Sync), path);
    return 0;
}

int fs_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    QX_FAULT(static_cast<uint32_t>(Fault::Write), path);
    return err(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

const fuse_operations& operations() {
    // Built once, on first use. Handlers not set here stay null, which FUSE answers as
    // unsupported.
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = fs_init;
        o.getattr = fs_getattr;
        o.access = fs_access;
        o.readlink = fs_readlink;
        o.readdir = fs_readdir;
        o.mkdir = fs_mkdir;
        o.unlink = fs_unlink;
        o.rmdir = fs_rmdir;
        o.symlink = fs_symlink;
        o.link = fs_link;
        o.rename = fs_rename;
        o.chmod = fs_chmod;
        o.chown = fs_chown;
        o.truncate = fs_truncate;
        o.utimens = fs_utimens;
        o.open = fs_open;
        o.create = fs_create;
        o.read = fs_read;
        o.write = fs_write;
        o.statfs = fs_statfs;
        o.flush = fs_flush;
        o.release = fs_release;
        o.fsync = fs_fsync;
        o.fsyncdir = fs_fsyncdir;
        o.fallocate = fs_fallocate;
        return o;
    }();
    return ops;
}

}  // namespace

void FaultFs::drop_kernel_cache() {
    // Without a mount there is no kernel cache to drop.
    if (!mounted_) return;
    std::error_code ec;
    // Walks the backing tree rather than the mount, so the walk is not faulted. An error ends it
    // quietly through ec.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(backing_, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        // A name the kernel has not looked up has nothing cached.
        (void)fuse_invalidate_path(fuse_, ("/" + entry.path().lexically_relative(backing_).string()).c_str());
    }
}

std::optional<std::string> FaultFs::start() {
    // Checked first, so a missing device yields a clear reason instead of a failed mount.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount a file system through here";
    char name[] = "qx-fault-fs";
    char* argv[] = {name, nullptr};
    // argv holds only a program name, so no mount options are passed.
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    // `this` becomes the private data each handler reaches through self().
    fuse_ = fuse_new(&args, &operations(), sizeof(fuse_operations), this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) return "libfuse3 could not make a file system here";
    // On failure the half-made file system is destroyed and fuse_ reset, so the destructor, seeing
    // mounted_ false, touches nothing.
    if (fuse_mount(fuse_, mount_point_.c_str()) != 0) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return "a FUSE file system cannot be mounted here (mounting needs root and /dev/fuse)";
    }
    mounted_ = true;
    // fuse_loop serves requests on this thread, where the handlers run, until fuse_exit or the
    // unmount ends it.
    serving_ = std::jthread([f = fuse_] { fuse_loop(f); });
    return std::nullopt;
}

FaultFs::~FaultFs() {
    // Disarmed first, so nothing fails during teardown.
    heal();
    if (!mounted_) return;
    fuse_exit(fuse_);
    // A forced unmount ends the connection even while a file is still
    // open, so that the serving thread returns; the lazy one takes the
    // mount away then.
    if (::umount2(mount_point_.c_str(), MNT_FORCE) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (serving_.joinable()) serving_.join();
    // Runs only after the serving thread has returned, so no handler is still using fuse_.
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
}

#else

void FaultFs::drop_kernel_cache() {}

// Always reports why no mount is possible in this build.
std::optional<std::string> FaultFs::start() {
    return "built without libfuse3 (libfuse3-dev and fuse3, which scripts/setup installs)";
}

FaultFs::~FaultFs() = default;

#endif

// Creates dir/card as the backing directory and dir/mnt as the mount point, then mounts. fs is set
// even when start fails, and the reason is returned.
std::optional<std::string> start_card(const std::filesystem::path& dir, std::unique_ptr<FaultFs>& fs) {
    std::filesystem::create_directories(dir / "card");
    std::filesystem::create_directories(dir / "mnt");
    fs = std::make_unique<FaultFs>(dir / "card", dir / "mnt");
    return fs->start();
}

}  // namespace qx::test
