#include "collector/config_edit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "collector/config.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr std::string_view kKey = "starlink_addr";

// A configuration file that does not exist yet is created readable by all:
// it holds no secret.
constexpr mode_t kNewFileMode = 0644;

std::string_view skip_blanks(std::string_view s) {
    size_t i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

// The line `starlink_addr = "<addr>"` with addr as a TOML basic string.
std::string key_line(std::string_view addr) {
    std::string out(kKey);
    out += " = \"";
    for (char c : addr) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // TOML forbids other control characters inside a basic string.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

bool is_key_line(std::string_view line) {
    std::string_view s = skip_blanks(line);
    if (!s.starts_with(kKey)) return false;
    return skip_blanks(s.substr(kKey.size())).starts_with('=');
}

// How often a wait for another edit's lock looks again.
constexpr std::chrono::milliseconds kEditLockPoll{20};

// A name for a temporary file beside `file`, of its own:
// ".collector.toml.tmp-1a2b3c4d" for collector.toml.
std::filesystem::path temp_name(const std::filesystem::path& file) {
    return file.parent_path() / fmt::format(".{}.tmp-{:08x}", file.filename().string(), randombytes_random());
}

// What a replacement of the file must keep of it besides its text.
struct Kept {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t links = 1;
    // Every extended attribute by name: the ACL (system.posix_acl_access),
    // a security label (security.*), the user's own (user.*), ...
    std::vector<std::pair<std::string, std::string>> xattrs;
};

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

// The names of the extended attributes `list(buf, size)` lists; none on a
// file system that keeps none.
template <typename List>
Result<std::vector<std::string>> xattr_names(List list) {
    auto names = sized_read(list);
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

// What the file open at `fd` (named `file`) has besides its text.
Result<Kept> kept_of(int fd, const std::filesystem::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno();
    Kept k{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_nlink, {}};
    auto names = xattr_names([&](char* buf, size_t n) { return ::flistxattr(fd, buf, n); });
    if (!names)
        return std::move(names).error().context(fmt::format("read the extended attributes of {}", file.string()));
    for (const std::string& name : *names) {
        auto value = sized_read([&](char* buf, size_t n) { return ::fgetxattr(fd, name.c_str(), buf, n); });
        // One removed since it was listed is not there to keep.
        if (!value && value.error().code() == ENODATA) continue;
        if (!value)
            return std::move(value).error().context(
                fmt::format("read the extended attribute {} of {}", name, file.string()));
        k.xattrs.emplace_back(name, std::move(*value));
    }
    return k;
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
Status keep_attributes(int fd, const Kept& k, const std::filesystem::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno();
    if ((st.st_uid != k.uid || st.st_gid != k.gid) && ::fchown(fd, k.uid, k.gid) != 0)
        return Error::from_errno().context(
            fmt::format("give it the owner and group of {}, {}", file.string(), owner_text(k.uid, k.gid)));
    // A temporary file left by an earlier edit, or one that took its
    // folder's default ACL, sheds what the file does not have.
    auto names = xattr_names([&](char* buf, size_t n) { return ::flistxattr(fd, buf, n); });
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

// Creates a new file of its own beside `file` (never one that is there
// already, never through a link) and names it in `tmp`, writes `bytes` to
// it, gives it what `kept` says the file it replaces has (a new file: the
// mode kNewFileMode), and flushes it to disk, so the rename that follows
// exposes a whole file. On failure nothing is left at `tmp`.
Status write_temp(std::filesystem::path& tmp, std::string_view bytes, const std::optional<Kept>& kept,
                  const std::filesystem::path& file) {
    const mode_t mode = kept ? kept->mode : kNewFileMode;
    fs::UniqueFd f;
    for (int attempt = 0; attempt < 8 && !f; ++attempt) {
        tmp = temp_name(file);
        f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
        if (!f && errno != EEXIST) return Error::from_errno();
    }
    if (!f) return Error::from_errno(EEXIST);
    auto done = [&]() -> Status {
        QX_TRY(fs::write_all(f.get(), bytes));
        if (kept) {
            QX_TRY(keep_attributes(f.get(), *kept, file));
        } else if (::fchmod(f.get(), mode) != 0) {
            // The umask may have narrowed the mode; state it exactly.
            return Error::from_errno();
        }
        if (::fsync(f.get()) != 0) return Error::from_errno();
        if (::close(f.release()) != 0) return Error::from_errno();
        return {};
    }();
    if (!done) ::unlink(tmp.c_str());
    return done;
}

// The file an edit of `path` replaces: `path` itself, or the file at the
// end of its symbolic links. A missing `path` is itself (it is created);
// a link to nothing and a loop of links are errors. Other failures to
// examine a name stop the walk there, for the read to report.
Result<std::filesystem::path> edited_file(const std::filesystem::path& path) {
    fs::LinkEnd end = fs::follow_links(path);
    if (end.loop) return make_error("a loop of symbolic links, more than {} followed", fs::kMaxLinks);
    if (end.links > 0 && (end.lstat_errno == ENOENT || end.lstat_errno == ENOTDIR))
        return make_error("a symbolic link to {}, which does not exist", end.at.string());
    return std::move(end.at);
}

// `file` open and locked (an flock of the file itself, which every edit
// takes), waiting for another edit until `deadline` (`wait` after the edit
// began): the descriptor holds the lock until it is closed. Nothing when
// there is no file. A file that another edit replaced (or removed) while
// this one waited is opened again, so the lock held is that of the file now
// at the name, and what is read through it is the other edit's text.
// Errors: "read {path}" for what cannot be opened or is no regular file; a
// wait past the deadline as "lock {file}", of kind Timeout.
Result<std::optional<fs::UniqueFd>> open_locked(const std::filesystem::path& file, const std::filesystem::path& path,
                                                std::chrono::milliseconds wait, SteadyClock::time_point deadline,
                                                const SteadyClock& clock) {
    const auto read_error = [&](Error e) { return std::move(e).context(fmt::format("read {}", path.string())); };
    for (;;) {
        // Non-blocking, so that a FIFO found there does not wait for a writer.
        fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd && errno == ENOENT) return std::optional<fs::UniqueFd>();
        if (!fd) return read_error(Error::from_errno());
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return read_error(Error::from_errno());
        if (!S_ISREG(held.st_mode)) return read_error(Error("not a regular file"));
        // flock has no timed form: try, and sleep a little between tries.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return read_error(Error::from_errno());
            if (clock.now() >= deadline)
                return Error(fmt::format("another edit has held it for more than {} ms; nothing was written",
                                         wait.count()),
                             ErrorKind::Timeout)
                    .context(fmt::format("lock {}", file.string()));
            sleep_for(std::stop_token{}, kEditLockPoll, clock);
        }
        struct stat now {};
        if (::stat(file.c_str(), &now) == 0) {
            if (now.st_dev == held.st_dev && now.st_ino == held.st_ino)
                return std::optional<fs::UniqueFd>(std::move(fd));
        } else if (errno != ENOENT) {
            return read_error(Error::from_errno());
        }
    }
}

// The text of the configuration `text` with its root starlink_addr set to
// `addr`.
std::string with_starlink_addr(std::string_view text, std::string_view addr) {
    const std::string new_line = key_line(addr);
    std::vector<std::string_view> lines = text::split_lines(text);
    bool in_root = true, replaced = false;
    std::optional<size_t> first_header;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (skip_blanks(lines[i]).starts_with('[')) {
            if (!first_header) first_header = i;
            in_root = false;
        } else if (in_root && !replaced && is_key_line(lines[i])) {
            lines[i] = new_line;
            replaced = true;
        }
    }
    if (!replaced)
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(first_header.value_or(lines.size())), new_line);

    std::string out;
    out.reserve(text.size() + new_line.size() + 1);
    for (std::string_view line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr,
                             std::chrono::milliseconds lock_wait) {
    auto edited = edited_file(path);
    if (!edited) return std::move(edited).error().context(fmt::format("read {}", path.string()));
    const std::filesystem::path& file = *edited;
    const SteadyClock& clock = system_steady_clock();
    const auto deadline = clock.now() + lock_wait;
    for (;;) {
        auto locked = open_locked(file, path, lock_wait, deadline, clock);
        if (!locked) return std::move(locked).error();
        std::string text;
        std::optional<Kept> kept;  // none: a new file
        if (*locked) {
            const int fd = (*locked)->get();
            auto bytes = fs::read_regular_fd(fd, kMaxConfigBytes);
            if (!bytes) return std::move(bytes).error().context(fmt::format("read {}", path.string()));
            if (!text::valid_utf8(*bytes))
                return Error("stream did not contain valid UTF-8").context(fmt::format("read {}", path.string()));
            text = std::move(*bytes);
            auto k = kept_of(fd, file);
            if (!k) return std::move(k).error().context(fmt::format("read {}", path.string()));
            kept = std::move(*k);
            // A new file in its place would part it from its other names.
            if (kept->links > 1)
                return make_error("it has {} hard links, and a new file in its place would leave the others with "
                                  "the old text; nothing was written",
                                  kept->links)
                    .context(fmt::format("replace {}", file.string()));
        }

        // Its random name would only send the reader looking for a file
        // that is not there: the folder is named.
        std::filesystem::path tmp;
        if (auto st = write_temp(tmp, with_starlink_addr(text, addr), kept, file); !st)
            return std::move(st).error().context(
                fmt::format("write a temporary file in {}", file.parent_path().string()));
        // Over the file this edit holds locked; a file that was not there is
        // put in place only while it is still not there: one that another
        // edit made meanwhile is edited again, with its text.
        const int renamed = kept ? ::rename(tmp.c_str(), file.c_str())
                                 : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
        if (renamed == 0) return {};
        const int err = errno;
        ::unlink(tmp.c_str());
        if (!kept && err == EEXIST) continue;
        return Error::from_errno(err).context(fmt::format("replace {}", file.string()));
    }
}

}  // namespace qx::collector
