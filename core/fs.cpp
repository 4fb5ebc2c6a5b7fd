/*
 * File-system helpers over raw descriptors. UniqueFd owns one descriptor, and open_regular and
 * open_beneath hand back only regular files, turning refusals into text that says what is there.
 * read_regular_file, read_beneath and read_file all end in read_all, which fills a single buffer;
 * read_regular_fd first checks type and size against a bound, and read_file_tail reads only a
 * trailing window with pread. open_beneath walks a relative path one folder at a time through
 * O_PATH handles and follows no link, and follow_links reports where a chain of symbolic links
 * ends.
 */
#include "core/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qx::fs {

namespace {

Error too_large(size_t max_bytes) { return make_error("larger than {} bytes", max_bytes); }

}  // namespace

// The held descriptor is closed before the new one is taken, so reset(-1) simply closes.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked; the loop drops what was written and retries on
        // EINTR until the view is empty.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

// Reads `f` to its end; with `max_bytes`, fails once more than that is read.
Result<std::string> read_all(int fd, const struct stat& st, std::optional<size_t> max_bytes) {
    // Read straight into the result, sized for the whole file and one byte
    // more so that the end is seen without growing: a file holding a key
    // (dek.key) leaves no copy behind in a bounce buffer or a reallocation,
    // and the caller can wipe the one buffer there is.
    size_t initial = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    // With a bound the buffer is capped at max_bytes + 1, so one extra byte reveals overflow:
    // st_size 10 with max 4 gives 5.
    if (max_bytes) initial = std::min(initial, *max_bytes + 1);
    std::string out(initial, '\0');
    size_t len = 0;
    while (true) {
        if (len == out.size()) {
            // A full buffer already past the bound fails. A file reporting size 0 with max 64
            // starts at 65 bytes; a 65th byte read fails here.
            if (max_bytes && len > *max_bytes) return too_large(*max_bytes);
            // Growth doubles the buffer, capped at max_bytes + 1 when bounded.
            out.resize(max_bytes ? std::min(out.size() * 2, *max_bytes + 1) : out.size() * 2);
        }
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno();
        }
        // A read of 0 is end of file.
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    if (max_bytes && len > *max_bytes) return too_large(*max_bytes);
    // The unused tail of the buffer is cut off.
    out.resize(len);
    return out;
}

}  // namespace

// Maps the file-type bits of a mode to the phrase that error messages use.
const char* file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "a special file";
    }
}

namespace {

Error not_regular(mode_t mode) { return make_error("{}, not a regular file", file_kind(mode)); }

}  // namespace

Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
    // the controlling terminal.
    UniqueFd f(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!f) {
        // errno is saved before the stat calls below can overwrite it.
        const int err = errno;
        // A FIFO without a reader (ENXIO for a writer), a link refused by
        // O_NOFOLLOW (ELOOP), a directory opened for writing (EISDIR): say
        // what is there.
        struct stat st {};
        // With O_NOFOLLOW the path is lstat'ed, so the link itself is described.
        const bool follow = !(flags & O_NOFOLLOW);
        // Only something that exists and is not regular is described; every other failure keeps
        // its errno.
        if ((err == ENXIO || err == ELOOP || err == EISDIR || err == EWOULDBLOCK) &&
            (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode))
            return not_regular(st.st_mode);
        return Error::from_errno(err);
    }
    struct stat st {};
    // The type is taken from the descriptor that was opened, not from the path.
    if (::fstat(f.get(), &st) != 0) return Error::from_errno();
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    return f;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    auto f = open_regular(path, O_RDONLY);
    if (!f) return std::move(f).error();
    struct stat st {};
    // The size serves only as read_all's first buffer size; reading goes on to end of file.
    if (::fstat(f->get(), &st) != 0) return Error::from_errno();
    return read_all(f->get(), st, std::nullopt);
}

Result<std::string> read_file_tail(const std::filesystem::path& path, size_t max_bytes) {
    auto f = open_regular(path, O_RDONLY);
    if (!f) return std::move(f).error();
    struct stat st {};
    if (::fstat(f->get(), &st) != 0) return Error::from_errno();
    // A negative size is clamped to 0.
    const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    // For a size of 10,000 and max_bytes 4,096, reading starts at 5,904 and takes 4,096 bytes.
    const uint64_t start = size > max_bytes ? size - max_bytes : 0;
    std::string out(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(f->get(), out.data() + got, out.size() - got, static_cast<off_t>(start + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno();
        }
        if (n == 0) break;  // cut short meanwhile
        got += static_cast<size_t>(n);
    }
    // A file that shrank while being read gives only what was there.
    out.resize(got);
    return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f) return Error::from_errno();
    return read_regular_fd(f.get(), max_bytes);
}

Result<std::string> read_regular_fd(int fd, size_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno();
    // The type and the reported size are checked before reading; read_all still enforces the bound
    // for a file whose size grows or reads as 0.
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
    return read_all(fd, st, max_bytes);
}

Result<std::string> read_bounded_file(const std::filesystem::path& path, size_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    // The path is added as outer context.
    if (!bytes) return std::move(bytes).error().context(fmt::format("Failed to read {}", path.string()));
    return bytes;
}

namespace {

// A link where a file or folder of its own belongs, with what to do.
Error folder_link_refused(const std::filesystem::path& at) {
    return make_error("{} is a symbolic link, which is not followed here: put the folder itself in its place, or "
                      "remove the link",
                      at.string());
}

Error file_link_refused() {
    return Error("a symbolic link, which is not followed here: put the file itself in its place, or remove the link");
}

}  // namespace

Result<UniqueFd> open_beneath(const std::filesystem::path& dir, const std::filesystem::path& relative, int flags,
                              mode_t mode) {
    // An empty dir opens the current folder, while messages still use the empty dir as their
    // prefix.
    const std::filesystem::path top = dir.empty() ? std::filesystem::path(".") : dir;
    // Folders are only passed through: opened as paths, they need no more
    // than the search permission a path through them needs.
    UniqueFd folder(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Error::from_errno();
    std::filesystem::path at = dir;
    std::vector<std::filesystem::path> names(relative.begin(), relative.end());
    // An empty relative path is refused with EINVAL.
    if (names.empty()) return Error::from_errno(EINVAL);
    // Every component but the last must be a real folder.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        at /= names[i];
        // O_NOFOLLOW makes a link in folder position fail instead of being followed.
        UniqueFd next(::openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = errno;
            struct stat st {};
            // ELOOP or ENOTDIR is reported as a refused link only when fstatat confirms a link is
            // there.
            if ((err == ELOOP || err == ENOTDIR) && ::fstatat(folder.get(), names[i].c_str(), &st,
                                                             AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return folder_link_refused(at);
            return Error::from_errno(err);
        }
        // The walk descends one folder, and the next name is opened relative to it.
        folder = std::move(next);
    }
    const char* name = names.back().c_str();
    // O_NOFOLLOW is forced on the final name whatever the caller's flags are, and O_NONBLOCK keeps
    // a FIFO from blocking.
    UniqueFd f(::openat(folder.get(), name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
    if (!f) {
        const int err = errno;
        struct stat st {};
        if ((err == ELOOP || err == ENXIO || err == EISDIR || err == EWOULDBLOCK) &&
            ::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A link gets its own message, ahead of any other non-regular thing.
            if (S_ISLNK(st.st_mode)) return file_link_refused();
            if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
        }
        return Error::from_errno(err);
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return Error::from_errno();
    // What was opened is checked again, since flags such as O_CREAT can open without the checks
    // above.
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    return f;
}

Result<std::string> read_beneath(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                 size_t max_bytes) {
    auto f = open_beneath(dir, relative, O_RDONLY);
    if (!f) return std::move(f).error();
    return read_regular_fd(f->get(), max_bytes);
}

Status sync_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::from_errno();
    // Fsyncing the folder itself persists its entries, such as a created or renamed name.
    if (::fsync(fd.get()) != 0) return Error::from_errno();
    return {};
}

LinkEnd follow_links(const std::filesystem::path& path) {
    LinkEnd end{path};
    // links counts the hops taken so far.
    for (;; ++end.links) {
        struct stat st {};
        if (::lstat(end.at.c_str(), &st) != 0) {
            // A failed lstat stores its errno; `at` is the path that failed.
            end.lstat_errno = errno;
            return end;
        }
        if (!S_ISLNK(st.st_mode)) return end;
        // After kMaxLinks hops that still land on a link, the chain is flagged as a loop.
        if (end.links == kMaxLinks) {
            end.loop = true;
            return end;
        }
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(end.at, ec);
        // A link that cannot be read ends the walk at that link, with no errno stored.
        if (ec) return end;
        // A relative target resolves against the link's folder: /etc/a pointing to b gives /etc/b.
        end.at = target.is_absolute() ? target : end.at.parent_path() / target;
    }
}

}  // namespace qx::fs
