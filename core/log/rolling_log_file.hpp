// collector.log and its backups collector.log.1 (newest) to .4 (oldest): a
// size-capped append-only writer owned by the log writer's worker thread.
// When the next line would push the live file past the cap, the files roll
// over first. Failures of the disk or the directory are reported once on
// standard error and retried on every later line. A line that a failed write
// cut short is cut off again before the next line is written (or, where the
// file cannot be cut, ended there), so every line in the file stays whole.
//
// The lines that could not be written are counted, and the first line
// written after them says how many. At most once per
// log_file_check_interval (on a line, or on the worker's idle wake) the
// live path is compared with the open file: a file removed, moved away or
// replaced, or a log directory removed (made again, owner only), makes the
// writer open collector.log afresh where it belongs, and the first line
// there says what happened. Those note lines are JSON log lines of their
// own (WARN, target qx_core::logging), written whatever the filter passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log/log_writer.hpp"

namespace qx::log {

inline constexpr std::string_view log_file_name = "collector.log";
inline constexpr uint64_t log_file_max_bytes = 10'485'760;  // 10 MiB
inline constexpr uint64_t log_files_kept = 5;               // the live file and four backups
// How often, at most, the live path is compared with the open file.
inline constexpr std::chrono::seconds log_file_check_interval{10};

// An owned file descriptor.
struct OpenedLogFile {
    fs::UniqueFd file;
    uint64_t size = 0;  // bytes in the file after the open
};

// Opens dir/name for writing, created when absent (mode 0666 less the umask),
// appending or truncated, then restricts it to its owner (0600).
std::error_code open_log_file(const std::filesystem::path& dir, std::string_view name, bool truncate,
                              OpenedLogFile& out);

// Who asks what stands at the log file's path: the process that would
// write the log there, or one that reads what another process wrote. A link
// to /dev/stdout leads to each process's own output, so only the writer
// sees where it leads for the writer.
enum class LogFileView { Writer, Reader };

// What stands at the log file's path `file` instead of a regular file, for
// the notes that say why nothing is logged there: "{file} is a FIFO, not a
// regular file", or through a symbolic link "{file} is a symbolic link to
// /dev/stdout, a FIFO, not a regular file" (the link as written, then the
// kind of what it leads to). A reader is not told the kind at a link's end,
// and takes a link into /dev or /proc as no regular file whatever it leads
// to for the reader itself. None when nothing is there, a regular file is
// (through links too), or it cannot be examined.
std::optional<std::string> log_file_not_regular(const std::filesystem::path& file,
                                                LogFileView view = LogFileView::Writer);

class RollingLogFile final : public LineSink {
public:
    // Receives each notice line (newline included); standard error by default.
    using NoticeWriter = std::function<void(std::string_view)>;

    // `steady` paces the checks of the live path; `wall` dates the note
    // lines. Both are used by the worker thread alone.
    RollingLogFile(std::filesystem::path dir, std::string file_name, uint64_t max_bytes, uint64_t max_files,
                   OpenedLogFile opened, NoticeWriter notice = {}, const SteadyClock& steady = system_steady_clock(),
                   const WallClock& wall = system_wall_clock());

    // Writes every byte of `line`, rolling the files over first when needed,
    // after the note lines that are due. An empty buffer succeeds without
    // touching the file.
    std::error_code write_all(std::string_view line) override;
    // The check of the live path, and the file opened afresh with its note
    // line at once when it went, also while no line comes.
    SteadyClock::duration idle_period() const override { return log_file_check_interval; }
    void on_idle() override;
    // Nothing is buffered here, and nothing is synced to disk.
    std::error_code flush() { return {}; }

    uint64_t size() const { return size_; }
    bool degraded() const { return degraded_; }

private:
    std::error_code rotate();
    // The line bytes as written: the note lines that are due, then `line`.
    std::error_code write_bytes(std::string_view line);
    // Compares the live path with the open file when a check is due; a file
    // gone or replaced is closed, a missing directory made again.
    void check_live_path();
    // The note lines owed to the file, as JSON log lines; empty when none.
    std::string due_notes() const;
    // Cuts the file back to whole_size_ when a fragment of a line follows it.
    std::error_code drop_fragment();
    std::filesystem::path backup_path(uint64_t n) const;
    void notice(const std::string& text) const;

    std::filesystem::path dir_;
    std::string file_name_;
    uint64_t max_bytes_;
    uint64_t max_files_;
    uint64_t size_;
    uint64_t whole_size_;  // the size up to the end of the last line written whole
    fs::UniqueFd file_;
    bool degraded_ = false;
    std::filesystem::path live_path_;
    NoticeWriter notice_;
    const SteadyClock& steady_;
    const WallClock& wall_;
    SteadyClock::time_point next_check_;
    // What made the writer open the file afresh, for the next line; empty when nothing.
    std::string reopened_;
    // Lines lost since the last line written, and the first failure's reason.
    uint64_t lost_ = 0;
    std::string lost_reason_;
};

}  // namespace qx::log
