/*
 * Writes the size-capped JSON log file and its numbered backups through POSIX calls. write_all
 * handles each line: it runs the paced check of the live path, then write_bytes puts any due note
 * lines in front of the line. It then cuts off a fragment left by an earlier failed write, rolls
 * the files over when the line would pass the cap, opens the file when it is closed, and writes
 * until every byte is out. size_ counts the bytes written and whole_size_ marks the end of the
 * last whole line; the gap between them is what drop_fragment removes.
 */
#include "core/log/rolling_log_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log/json_log_format.hpp"

namespace qx::log {

namespace {

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The failure to open a log file that is not a regular file; the value is
// the file's type (st_mode & S_IFMT).
const std::error_category& not_regular_category() {
    // Held in a function-local static, so every error code of this category refers to one object,
    // and categories compare by address.
    struct Category : std::error_category {
        const char* name() const noexcept override { return "file type"; }
        std::string message(int type) const override {
            return fmt::format("{}, not a regular file", fs::file_kind(static_cast<mode_t>(type)));
        }
    };
    static const Category category;
    return category;
}

// Only reports whether the path resolves; the result goes to a scratch buffer unless the caller
// asks for it.
bool stat_ok(const std::filesystem::path& p, struct stat* st = nullptr) {
    struct stat tmp;
    return ::stat(p.c_str(), st ? st : &tmp) == 0;
}

// ENOTDIR counts too: a path component that is no longer a directory means the path is gone.
bool log_path_gone(int err) { return err == ENOENT || err == ENOTDIR; }

// One WARN line of the writer's own, as the logging set-up writes events.
void append_log_note(std::string& out, int64_t now_ms, std::string_view event, std::string_view message,
                 std::initializer_list<Field> more = {}) {
    // The event field comes first, then the caller's extra fields in their order.
    std::vector<Field> fields = {{"event", event}};
    fields.insert(fields.end(), more.begin(), more.end());
    JsonEventFormatter::format(out, Event{Level::Warn, "qx_core::logging", message, fields, nullptr, now_ms});
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        // Short writes are resumed and EINTR is retried; any other failure or a zero-byte write
        // drops the rest, since there is nowhere left to report it.
        ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::error_code open_log_file(const std::filesystem::path& dir, std::string_view name, bool truncate,
                              OpenedLogFile& out) {
    std::filesystem::path path = dir / name;
    int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
    // A FIFO or a device at the log's path is refused at once, never
    // waited on nor given the log's mode.
    auto fd = fs::open_regular(path, flags, 0666);
    if (!fd) {
        // A nonzero code is the errno of the failed open.
        if (const int err = fd.error().code()) return {err, std::generic_category()};
        // Otherwise the open was refused for the file's type, and stat reads the type back for the
        // message; if the path has since gone or become a regular file, EINVAL is returned
        // instead.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {EINVAL, std::generic_category()};
        return {static_cast<int>(st.st_mode & S_IFMT), not_regular_category()};
    }
    // Applied after the open, so a file that already existed with wider permissions is narrowed
    // too.
    if (::fchmod(fd->get(), 0600) != 0) return last_error();
    struct stat st;
    // The size read after opening is where appending starts, and it becomes the last whole-line
    // boundary.
    if (::fstat(fd->get(), &st) != 0) return last_error();
    out.file = std::move(*fd);
    out.size = static_cast<uint64_t>(st.st_size);
    return {};
}

std::optional<std::string> log_file_not_regular(const std::filesystem::path& file, LogFileView view) {
    struct stat at;
    // lstat first, so a symbolic link is seen as a link rather than followed.
    if (::lstat(file.c_str(), &at) != 0) return std::nullopt;
    if (!S_ISLNK(at.st_mode)) {
        if (S_ISREG(at.st_mode)) return std::nullopt;
        return fmt::format("{} is {}, not a regular file", file.string(), fs::file_kind(at.st_mode));
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    if (ec) return std::nullopt;
    if (view == LogFileView::Reader) {
        // The target is resolved against the link's folder, and an absolute target replaces that
        // folder, so a link to /dev/stdout gives /dev/stdout. Only the text is checked here.
        const std::string lands = (file.parent_path() / target).lexically_normal().string();
        if (lands.starts_with("/dev/") || lands.starts_with("/proc/"))
            return fmt::format("{} is a symbolic link to {}, not a regular file", file.string(), target.string());
    }
    struct stat end;
    // Following the link, a target that is missing or regular gives no note.
    if (::stat(file.c_str(), &end) != 0 || S_ISREG(end.st_mode)) return std::nullopt;
    if (view == LogFileView::Reader)
        return fmt::format("{} is a symbolic link to {}, not a regular file", file.string(), target.string());
    return fmt::format("{} is a symbolic link to {}, {}, not a regular file", file.string(), target.string(),
                       fs::file_kind(end.st_mode));
}

RollingLogFile::RollingLogFile(std::filesystem::path dir, std::string file_name, uint64_t max_bytes,
                               uint64_t max_files, OpenedLogFile opened, NoticeWriter notice,
                               const SteadyClock& steady, const WallClock& wall)
    : dir_(std::move(dir)),
      file_name_(std::move(file_name)),
      max_bytes_(max_bytes),
      max_files_(max_files),
      size_(opened.size),
      whole_size_(opened.size),
      file_(std::move(opened.file)),
      live_path_(dir_ / file_name_),
      notice_(notice ? std::move(notice) : NoticeWriter(write_stderr)),
      steady_(steady),
      wall_(wall),
      next_check_(steady.now() + log_file_check_interval) {}

std::filesystem::path RollingLogFile::backup_path(uint64_t n) const {
    // 0 is the live file; 1 is the newest backup, such as collector.log.1.
    if (n == 0) return live_path_;
    return dir_ / fmt::format("{}.{}", file_name_, n);
}

void RollingLogFile::notice(const std::string& text) const { notice_(text + "\n"); }

std::error_code RollingLogFile::rotate() {
    file_.reset();
    size_ = 0;

    // With five files kept, collector.log.4 is deleted, then .3 becomes .4, .2 becomes .3, .1
    // becomes .2 and the live file becomes .1. With one file kept, the live file itself is deleted
    // and nothing is renamed.
    std::filesystem::path oldest = backup_path(max_files_ > 1 ? max_files_ - 1 : 0);
    if (stat_ok(oldest)) (void)::unlink(oldest.c_str());
    for (uint64_t n = max_files_ > 1 ? max_files_ - 1 : 0; n-- > 0;) {
        std::filesystem::path from = backup_path(n);
        if (stat_ok(from)) (void)::rename(from.c_str(), backup_path(n + 1).c_str());
    }

    // The live file is still there with content only when its rename failed;
    // emptying it is then the only way to hold the size cap.
    struct stat st;
    bool blocked = stat_ok(live_path_, &st) && st.st_size > 0;
    if (blocked)
        notice(fmt::format(
            "qx-logging: log rotation blocked in {} — truncating the active file to hold the size cap",
            dir_.string()));
    OpenedLogFile opened;
    // Truncates only when blocked; otherwise a fresh file is created, or whatever now has the name
    // is appended to.
    if (auto err = open_log_file(dir_, file_name_, blocked, opened)) return err;
    file_ = std::move(opened.file);
    size_ = whole_size_ = opened.size;
    return {};
}

std::error_code RollingLogFile::drop_fragment() {
    // Nothing to do without an open file, or when the last write ended on a line boundary.
    if (!file_ || size_ == whole_size_) return {};
    // Cuts back to the end of the last whole line, for example from 1,050 bytes to 1,000 after a
    // 50-byte partial write.
    if (::ftruncate(file_.get(), static_cast<off_t>(whole_size_)) == 0) {
        size_ = whole_size_;
        return {};
    }
    // The fragment cannot be cut off: it ends where it is instead.
    ssize_t n;
    do n = ::write(file_.get(), "\n", 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // The newline is now the end of the last whole line.
    whole_size_ = ++size_;
    return {};
}

void RollingLogFile::check_live_path() {
    const auto now = steady_.now();
    // At most one check per log_file_check_interval, whichever caller asks.
    if (now < next_check_) return;
    next_check_ = now + log_file_check_interval;
    struct stat dir_st;
    // Taken before the file check, so that the note can name the removed folder rather than the
    // file.
    const bool dir_gone = ::stat(dir_.c_str(), &dir_st) != 0 && log_path_gone(errno);
    if (file_) {
        struct stat open_st, at;
        // When the open file cannot be examined, nothing is decided, and the folder is not made
        // again on this check.
        if (::fstat(file_.get(), &open_st) != 0) return;
        std::string what;
        if (::stat(live_path_.c_str(), &at) == 0) {
            // Same device and inode: the path still names the open file.
            if (at.st_dev == open_st.st_dev && at.st_ino == open_st.st_ino) return;
            what = "had been replaced by another file";
        } else if (log_path_gone(errno)) {
            // A link count of 0 means the open file was unlinked; otherwise it lives on under
            // another name.
            what = open_st.st_nlink == 0 ? "had been removed" : "had been moved away";
        } else {
            return;  // nothing to tell by: the file stays
        }
        reopened_ = dir_gone ? fmt::format("the log folder {} had been removed", dir_.string())
                             : fmt::format("{} {}", live_path_.string(), what);
        // Closing makes the next write open the path afresh; both sizes go to 0, so no fragment is
        // cut from the new file.
        file_.reset();
        size_ = whole_size_ = 0;
    }
    if (dir_gone) {
        // Where the logging set-up made it, as it made it: owner only.
        if (::mkdir(dir_.c_str(), 0700) == 0 && reopened_.empty())
            reopened_ = fmt::format("the log folder {} had been removed", dir_.string());
    }
}

std::string RollingLogFile::due_notes() const {
    std::string notes;
    // Both notes stay due until a buffer carrying them has been written whole.
    if (reopened_.empty() && lost_ == 0) return notes;
    const int64_t now_ms = wall_.now_ms();
    if (!reopened_.empty())
        append_log_note(notes, now_ms, "log.reopened",
                    fmt::format("Log file opened afresh: {}; lines logged in the seconds before this may be "
                                "missing from it",
                                reopened_));
    // For example, lost_ of 3 gives "3 log lines could not be written to … and are missing from
    // it", with a lines field of 3.
    if (lost_ > 0)
        append_log_note(notes, now_ms, "log.lines_lost",
                    fmt::format("{} log line{} could not be written to {} ({}) and {} missing from it", lost_,
                                lost_ == 1 ? "" : "s", live_path_.string(), lost_reason_,
                                lost_ == 1 ? "is" : "are"),
                    {{"lines", lost_}});
    return notes;
}

void RollingLogFile::on_idle() {
    check_live_path();
    // A file that went is opened afresh now, and says why, rather than at
    // the next line; nothing else is written while no line comes.
    if (!file_ && !reopened_.empty()) (void)write_bytes({});
}

std::error_code RollingLogFile::write_all(std::string_view line) {
    // Returns before the path check, so an empty line never causes one.
    if (line.empty()) return {};
    check_live_path();
    std::error_code err = write_bytes(line);
    // Each failed line adds one to the count; only the first failure's reason is kept.
    if (err && lost_++ == 0) lost_reason_ = err.message();
    return err;
}

std::error_code RollingLogFile::write_bytes(std::string_view line) {
    // The notes share one buffer with the line, so they are rolled over with it and written just
    // before it; if the write fails, they stay due for the next line.
    std::string with_notes = due_notes();
    const bool noted = !with_notes.empty();
    if (noted) with_notes.append(line);
    std::string_view buf = noted ? std::string_view(with_notes) : line;
    if (buf.empty()) return {};
    // A line cut short by an earlier failure (a full disk) must not run
    // into this one.
    std::error_code first = drop_fragment();
    while (!buf.empty()) {
        std::error_code err = std::exchange(first, {});
        // Rolled over only between lines, never inside one.
        if (!err && size_ != 0 && size_ == whole_size_ && size_ + buf.size() > max_bytes_) err = rotate();
        if (!err && !file_) {
            OpenedLogFile opened;
            err = open_log_file(dir_, file_name_, false, opened);
            if (!err) {
                file_ = std::move(opened.file);
                size_ = whole_size_ = opened.size;
            }
        }
        if (!err) {
            // One write call takes at most INT_MAX bytes; the loop writes the rest.
            size_t want = std::min<size_t>(buf.size(), INT_MAX);
            ssize_t n = ::write(file_.get(), buf.data(), want);
            if (n >= 0) {
                // size_ counts partial writes, so after a later error the gap to whole_size_ is
                // the fragment that drop_fragment cuts off next time.
                size_ += static_cast<uint64_t>(n);
                if (n == 0) return std::make_error_code(std::errc::io_error);  // wrote nothing
                buf.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            err = last_error();
        }
        // The degraded notice is written once per run of failures.
        if (!degraded_) {
            degraded_ = true;
            notice(fmt::format(
                "qx-logging: rolling log file write failed ({}) — file logging degraded until it recovers: {}",
                err.message(), live_path_.string()));
        }
        // Only an interrupted write is retried in the loop; any other error leaves the partial
        // line for drop_fragment to remove on the next call.
        if (err != std::errc::interrupted) return err;
    }
    // Every byte is out, so the end of the file is a line boundary again.
    whole_size_ = size_;
    if (noted) {
        reopened_.clear();
        lost_ = 0;
    }
    if (degraded_) {
        degraded_ = false;
        notice(fmt::format("qx-logging: rolling log file recovered: {}", live_path_.string()));
    }
    return {};
}

}  // namespace qx::log
