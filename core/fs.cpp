#include "core/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

namespace qx::fs {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return Error::from_errno();
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return Error::from_errno();
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    // Read straight into the result, sized for the whole file and one byte
    // more so that the end is seen without growing: a file holding a key
    // (dek.key) leaves no copy behind in a bounce buffer or a reallocation,
    // and the caller can wipe the one buffer there is.
    std::string out(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
    size_t len = 0;
    while (true) {
        if (len == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(f.get(), out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno();
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    out.resize(len);
    return out;
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmp;
    UniqueFd f;
    for (int attempt = 0; attempt < 8 && !f; ++attempt) {
        tmp = (dir / fmt::format(".{}.tmp-{:08x}", path.filename().string(), randombytes_random())).string();
        f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!f && errno != EEXIST) return Error::from_errno();
    }
    if (!f) return Error::from_errno(EEXIST);
    auto fail = [&](Error e) -> Status {
        ::unlink(tmp.c_str());
        return e;
    };
    // The umask may have narrowed the mode; state it exactly.
    if (::fchmod(f.get(), mode) != 0) return fail(Error::from_errno());
    if (auto st = write_all(f.get(), bytes); !st) return fail(std::move(st).error());
    if (::fsync(f.get()) != 0) return fail(Error::from_errno());
    if (::close(f.release()) != 0) return fail(Error::from_errno());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::from_errno());
    return {};
}

}  // namespace qx::fs
