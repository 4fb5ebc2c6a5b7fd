#include "core/staged_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "core/sync.hpp"

namespace qx::fs {

namespace {

constexpr std::string_view kFixedSuffix = ".tmp";
constexpr size_t kNonceDigits = 8;
// Tries at a name of its own before giving up: a clash of 32 random bits
// eight times over means something else is wrong.
constexpr int kStageAttempts = 8;
// How often a wait for another edit's lock looks again.
constexpr std::chrono::milliseconds kEditLockPoll{20};

bool staged_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a sized query of the kernel returns, asked first for its size and
// asked again while it grows in between. `call(buf, size)` is one of the
// *listxattr or *getxattr calls.
template <typename Call>
Result<std::string> sized_read(Call call) {
    for (;;) {
        ssize_t n = call(nullptr, 0);
        if (n < 0) return Error::from_errno();
        std::string out(static_cast<size_t>(n), '\0');
        n = call(out.data(), out.size());
        // Asked with no room (it was empty), the call gives the size again.
        if (n >= 0 && static_cast<size_t>(n) <= out.size()) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        if (n < 0 && errno != ERANGE) return Error::from_errno();
    }
}

// The names of the extended attributes of the file open at `fd`; none on a
// file system that keeps none.
Result<std::vector<std::string>> xattr_names(int fd) {
    auto names = sized_read([&](char* buf, size_t n) { return ::flistxattr(fd, buf, n); });
    if (!names) {
        if (names.error().code() == ENOTSUP) return std::vector<std::string>{};
        return std::move(names).error();
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < names->size();) {
        out.emplace_back(names->c_str() + i);
        i += out.back().size() + 1;
    }
    return out;
}

// "user:group" by name, or by number where the system has no name.
std::string owner_text(uid_t uid, gid_t gid) {
    std::string text;
    std::vector<char> buf(16384);
    struct passwd pw {}, *p = nullptr;
    text = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &p) == 0 && p ? p->pw_name : std::to_string(uid);
    struct group gr {}, *g = nullptr;
    text += ':';
    text += ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) == 0 && g ? g->gr_name : std::to_string(gid);
    return text;
}

// Gives the new file at `fd` what `file` has besides its text: its owner
// and group, its extended attributes and no others, and its mode. Done
// after the text is written and in this order, since a write and a change
// of owner may clear set-id bits and file capabilities; the mode after the
// ACL, whose mask then follows the mode's group bits as in the original.
Status keep_attributes(int fd, const FileAttributes& k, const std::filesystem::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno();
    if ((st.st_uid != k.uid || st.st_gid != k.gid) && ::fchown(fd, k.uid, k.gid) != 0)
        return Error::from_errno().context(
            fmt::format("give it the owner and group of {}, {}", file.string(), owner_text(k.uid, k.gid)));
    // One that took its folder's default ACL sheds what the file does not have.
    auto names = xattr_names(fd);
    if (!names) return std::move(names).error().context("read its extended attributes");
    for (const std::string& name : *names) {
        bool kept = std::any_of(k.xattrs.begin(), k.xattrs.end(), [&](const auto& x) { return x.first == name; });
        if (!kept && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA)
            return Error::from_errno().context(
                fmt::format("remove its extended attribute {}, which {} does not have", name, file.string()));
    }
    for (const auto& [name, value] : k.xattrs) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return Error::from_errno().context(
                fmt::format("give it the extended attribute {} of {}", name, file.string()));
    }
    const std::string mode_context = fmt::format("give it the mode {:04o} of {}", k.mode, file.string());
    if (::fchmod(fd, k.mode) != 0) return Error::from_errno().context(mode_context);
    if (::fstat(fd, &st) != 0) return Error::from_errno();
    if ((st.st_mode & 07777) != k.mode)
        return make_error("the system left it {:04o}", st.st_mode & 07777).context(mode_context);
    return {};
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
    auto dir = p.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

std::optional<struct stat> lstat_at(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A new file of its own at a staged name beside `target`, locked: the
// name in `path`. A sweep of another writer may lock and remove a file in
// the instant between its creation and its lock; that file is given up
// and another name taken.
Result<UniqueFd> create_own(const std::filesystem::path& target, const StageOptions& o, std::filesystem::path& path) {
    const mode_t mode = (o.keep ? o.keep->mode : o.mode) & 0777;
    const std::string name = target.filename().string();
    for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
        path = target.parent_path() / staged_name(name, o.tag, randombytes_random());
        UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!f) {
            if (errno == EEXIST) continue;
            return Error::from_errno();
        }
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;  // a sweep holds it and removes it
            const int err = errno;
            ::unlink(path.c_str());
            return Error::from_errno(err);
        }
        struct stat st {};
        if (::fstat(f.get(), &st) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return Error::from_errno(err);
        }
        if (st.st_nlink == 0) continue;  // a sweep removed it before the lock
        return f;
    }
    return Error::from_errno(EEXIST);
}

}  // namespace

std::string staged_name(std::string_view target, std::string_view tag, uint32_t nonce) {
    return fmt::format(".{}.{}-{:08x}", target, tag, nonce);
}

std::optional<StagedName> parse_staged_name(std::string_view name) {
    if (name.size() < 1 + kNonceDigits || name.front() != '.') return std::nullopt;
    if (!staged_lower_hex(name.substr(name.size() - kNonceDigits))) return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 1 - kNonceDigits);
    if (!rest.ends_with('-')) return std::nullopt;
    rest.remove_suffix(1);
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
    return StagedName{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

std::string fixed_staged_name(std::string_view target) { return fmt::format("{}{}", target, kFixedSuffix); }

Result<FileAttributes> file_attributes(int fd, const std::filesystem::path& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno();
    FileAttributes k{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_nlink, {}};
    auto names = xattr_names(fd);
    if (!names)
        return std::move(names).error().context(fmt::format("read the extended attributes of {}", name.string()));
    for (const std::string& attr : *names) {
        auto value = sized_read([&](char* buf, size_t n) { return ::fgetxattr(fd, attr.c_str(), buf, n); });
        // One removed since it was listed is not there to keep.
        if (!value && value.error().code() == ENODATA) continue;
        if (!value)
            return std::move(value).error().context(
                fmt::format("read the extended attribute {} of {}", attr, name.string()));
        k.xattrs.emplace_back(attr, std::move(*value));
    }
    return k;
}

FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

Result<StagedFile> StagedFile::create(std::filesystem::path target, StageOptions options) {
    StagedFile s;
    s.target_ = std::move(target);
    s.options_ = std::move(options);
    const StageOptions& o = s.options_;
    if (o.fixed_name) {
        s.path_ = s.target_.parent_path() / fixed_staged_name(s.target_.filename().string());
        const mode_t mode = (o.keep ? o.keep->mode : o.mode) & 0777;
        auto f = open_regular(s.path_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
        if (!f) return std::move(f).error();
        s.fd_ = std::move(*f);
    } else {
        if (o.tag == kStageTag) {
            const std::string name = s.target_.filename().string();
            (void)remove_abandoned(folder_of(s.target_), [&](std::string_view t) { return t == name; });
        }
        auto f = create_own(s.target_, o, s.path_);
        if (!f) return std::move(f).error();
        s.fd_ = std::move(*f);
        s.owned_ = true;
    }
    return s;
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        discard();
        fd_ = std::move(o.fd_);
        path_ = std::move(o.path_);
        target_ = std::move(o.target_);
        options_ = std::move(o.options_);
        finished_ = o.finished_;
        owned_ = std::exchange(o.owned_, false);
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    // Removed while still locked, so that no sweep takes a name that is
    // already another writer's.
    if (owned_) ::unlink(path_.c_str());
    owned_ = false;
    fd_.reset();
}

Status StagedFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Status StagedFile::finish() {
    if (finished_) return {};
    if (options_.keep) {
        QX_TRY(keep_attributes(fd_.get(), *options_.keep, target_));
    } else if (!options_.apply_umask && ::fchmod(fd_.get(), options_.mode) != 0) {
        // The umask may have narrowed the mode; state it exactly.
        return Error::from_errno();
    }
    if (options_.durable && ::fsync(fd_.get()) != 0) return Error::from_errno();
    finished_ = true;
    return {};
}

// After the rename: the name is no longer this file's to remove, and the
// folder's new entry reaches the disk.
Status StagedFile::placed() {
    owned_ = false;
    fd_.reset();
    if (options_.durable) return sync_dir(folder_of(target_));
    return {};
}

Status StagedFile::commit() {
    QX_TRY(finish());
    if (::rename(path_.c_str(), target_.c_str()) != 0) return Error::from_errno();
    return placed();
}

Result<bool> StagedFile::commit_new() {
    QX_TRY(finish());
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return false;
        return Error::from_errno();
    }
    QX_TRY(placed());
    return true;
}

Result<bool> StagedFile::commit_over(const FileStamp& read) {
    QX_TRY(finish());
    const auto is_read = [&](const std::optional<struct stat>& st) {
        return st && S_ISREG(st->st_mode) && stamp_of(*st) == read;
    };
    // Most changes came while the file was written: seen here, they cost
    // no exchange, and a reader never sees this text in their place.
    if (!is_read(lstat_at(target_))) return false;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        // The staged name now holds what was at the target.
        if (is_read(lstat_at(path_))) {
            ::unlink(path_.c_str());
            QX_TRY(placed());
            return true;
        }
        // Another writer's file: it goes back at once.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
            const int err = errno;
            owned_ = false;  // it holds the other writer's file now
            return Error::from_errno(err).context(
                fmt::format("put back the file changed meanwhile, which is kept as {}", path_.string()));
        }
        // The name holds this file again unless yet another writer took it.
        struct stat own {};
        if (::fstat(fd_.get(), &own) != 0 || !lstat_at(path_) || !same_inode(*lstat_at(path_), own)) owned_ = false;
        return false;
    }
    const int err = errno;
    if (err == ENOENT && lstat_at(path_)) return false;  // the target was removed meanwhile
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return Error::from_errno(err);
    // No exchange on this file system: the check made above is the last.
    if (::rename(path_.c_str(), target_.c_str()) != 0) return Error::from_errno();
    QX_TRY(placed());
    return true;
}

Result<std::filesystem::path> StagedFile::release() {
    QX_TRY(finish());
    owned_ = false;
    fd_.reset();
    return path_;
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, const StageOptions& options) {
    auto staged = StagedFile::create(target, options);
    if (!staged) return std::move(staged).error();
    QX_TRY(staged->write(bytes));
    return staged->commit();
}

std::vector<std::filesystem::path> remove_abandoned(const std::filesystem::path& dir,
                                                    const std::function<bool(std::string_view target)>& of) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path p = it->path();
        auto parsed = parse_staged_name(p.filename().string());
        if (!parsed || parsed->tag != kStageTag || (of && !of(parsed->target))) continue;
        auto before = lstat_at(p);
        if (!before || !S_ISREG(before->st_mode)) continue;
        UniqueFd f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!f) continue;  // gone, or not this process's to open
        struct stat held {};
        if (::fstat(f.get(), &held) != 0 || !same_inode(held, *before)) continue;
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
        // Still the file locked at that name: no writer renames it away
        // without holding this lock.
        auto now = lstat_at(p);
        if (!now || !same_inode(*now, held)) continue;
        if (::unlink(p.c_str()) == 0) removed.push_back(p);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

Result<std::optional<UniqueFd>> lock_for_edit(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                              SteadyClock::time_point deadline, const SteadyClock& clock) {
    for (;;) {
        // Non-blocking, so that a FIFO found there does not wait for a writer.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd && errno == ENOENT) return std::optional<UniqueFd>();
        if (!fd) return Error::from_errno();
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return Error::from_errno();
        if (!S_ISREG(held.st_mode)) return Error("not a regular file");
        // flock has no timed form: try, and sleep a little between tries.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return Error::from_errno();
            if (clock.now() >= deadline)
                return Error(fmt::format("another edit has held it for more than {} ms; nothing was written",
                                         wait.count()),
                             ErrorKind::Timeout)
                    .context(fmt::format("lock {}", file.string()));
            sleep_for(std::stop_token{}, kEditLockPoll, clock);
        }
        struct stat now {};
        if (::stat(file.c_str(), &now) == 0) {
            if (same_inode(now, held)) return std::optional<UniqueFd>(std::move(fd));
        } else if (errno != ENOENT) {
            return Error::from_errno();
        }
    }
}

}  // namespace qx::fs
