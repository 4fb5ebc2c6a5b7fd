// collector.log and its backups collector.log.1 (newest) to .4 (oldest): a
// size-capped append-only writer owned by the log writer's worker thread.
// When the next line would push the live file past the cap, the files roll
// over first. Failures of the disk or the directory are reported once on
// standard error and retried on every later line. A line that a failed write
// cut short is cut off again before the next line is written (or, where the
// file cannot be cut, ended there), so every line in the file stays whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs.hpp"
#include "core/log/log_writer.hpp"

namespace qx::log {

inline constexpr std::string_view log_file_name = "collector.log";
inline constexpr uint64_t log_file_max_bytes = 10'485'760;  // 10 MiB
inline constexpr uint64_t log_files_kept = 5;               // the live file and four backups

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

    RollingLogFile(std::filesystem::path dir, std::string file_name, uint64_t max_bytes, uint64_t max_files,
                   OpenedLogFile opened, NoticeWriter notice = {});

    // Writes every byte of `line`, rolling the files over first when needed.
    // An empty buffer succeeds without touching the file.
    std::error_code write_all(std::string_view line) override;
    // Nothing is buffered here, and nothing is synced to disk.
    std::error_code flush() { return {}; }

    uint64_t size() const { return size_; }
    bool degraded() const { return degraded_; }

private:
    std::error_code rotate();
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
};

}  // namespace qx::log
