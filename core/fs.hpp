// File helpers: whole-file reads (bounded ones for files that must be regular),
// reads of a file's tail,
// directory flushes and where symbolic links lead; replacing a file whole is
// core/staged_file.hpp's. Plain functions on the caller's descriptors and
// paths, safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace qx::fs {

// A rename as ::rename does it (0, or -1 and errno set), for the callers
// that rename files into place or aside and let a test fail a rename of
// its choice.
using RenameFile = std::function<int(const char* from, const char* to)>;

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// What a file of `mode` (st_mode) is, for a message: "a regular file", "a
// directory", "a symbolic link", "a FIFO", "a character device", "a block
// device" or "a socket".
const char* file_kind(mode_t mode);

// Opens `path` with open(2)'s `flags` and `mode` (O_CLOEXEC, O_NOCTTY and
// O_NONBLOCK added) when a regular file is there, or is created there:
// the open never waits on a FIFO or a device found at the path, and
// anything but a regular file is refused with "{kind}, not a regular file"
// ("a FIFO, not a regular file"), a symbolic link too when `flags` has
// O_NOFOLLOW. Other errors carry the OS error (kind NotFound when absent).
// The descriptor keeps O_NONBLOCK, which a regular file ignores.
Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The whole file as bytes, read through open_regular: a directory, a FIFO
// or a device is refused at once. Errors carry the OS error (kind NotFound
// when absent).
Result<std::string> read_file(const std::filesystem::path& path);

// The last `max_bytes` bytes of a file (all of it when it is smaller), read
// through open_regular with positioned reads from where they start: only
// what is kept is read and held, whatever the file's size. What is appended
// after the file's size is taken is left out.
Result<std::string> read_file_tail(const std::filesystem::path& path, size_t max_bytes);

// As read_file, for a file that must be a regular file of at most `max_bytes`:
// anything else (a directory, a FIFO, a device such as /dev/zero) is refused
// with "not a regular file" without blocking, and a larger file with "larger
// than N bytes".
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// As read_regular_file, for a file the caller has open at `fd` (read from
// its current offset on); the descriptor stays the caller's.
Result<std::string> read_regular_fd(int fd, size_t max_bytes);

// read_regular_file for the files a program keeps for itself (state,
// identity, settings), which another program or a person may have replaced
// by something else: every error's outermost message names the file,
// "Failed to read {path}", and the kind stays NotFound when it is absent.
Result<std::string> read_bounded_file(const std::filesystem::path& path, size_t max_bytes);

// Opens `relative` (a name, or names joined by "/") beneath the folder
// `dir`, none of its names followed where it is a symbolic link: each
// folder is opened from the descriptor of the one before it, and the last
// name with open(2)'s `flags` (O_NOFOLLOW, O_CLOEXEC, O_NOCTTY and
// O_NONBLOCK added), so that a link at any of them is refused, never
// followed, with what to do: "{folder} is a symbolic link, which is not
// followed here: put the folder itself in its place, or remove the link",
// or for the last name "a symbolic link, which is not followed here: put
// the file itself in its place, or remove the link". `dir` itself is
// opened as it is named. The file must be a regular one ("{kind}, not a regular file"
// otherwise, without waiting on a FIFO or a device). Other errors carry the OS error
// (kind NotFound when a name is absent).
Result<UniqueFd> open_beneath(const std::filesystem::path& dir, const std::filesystem::path& relative, int flags,
                              mode_t mode = 0);

// As read_regular_file, for `relative` opened beneath `dir` by open_beneath.
Result<std::string> read_beneath(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                 size_t max_bytes);

// Flushes a directory's entries (the renames and removals in it) to disk.
Status sync_dir(const std::filesystem::path& dir);

// As many symbolic links as the kernel follows in one path.
inline constexpr int kMaxLinks = 40;

// Where `path` leads, its symbolic links followed one at a time, so that a
// link to a name that does not exist yet leads to that name: the last name
// reached, how many links led there, and why the walk ended there: not a
// link (lstat_errno 0), nothing to examine (lstat's errno), an unreadable
// link (lstat_errno 0, still a link), or more than kMaxLinks links (loop).
struct LinkEnd {
    std::filesystem::path at;
    int links = 0;
    int lstat_errno = 0;
    bool loop = false;
};
LinkEnd follow_links(const std::filesystem::path& path);

}  // namespace qx::fs
