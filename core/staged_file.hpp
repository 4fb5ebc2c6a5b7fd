// Putting a file in place whole: a staged file written beside its target
// and renamed over it, so that a reader sees the old content or the new,
// never a part. Every writer of this system that replaces a file does it
// through StagedFile (or write_atomic, its one-call form); the identity's
// swap of several files stages its files here and renames them itself.
//
// Names, defined here and nowhere else:
// - a staged file of its own: ".{target}.{tag}-{8 hex}" beside its target
//   (".collector.toml.tmp-1a2b3c4d"), hidden, random, created exclusively
//   and never through a link. The tag says whose it is: "tmp" for a
//   StagedFile; others belong to callers that take the file over
//   (release()) and look for their own leftovers with parse_staged_name.
// - a fixed name, "{target}.tmp" (StageOptions::fixed_name), for files
//   whose name others know and whose writers the caller serialises: created
//   or truncated, never through a link, never a FIFO or a device; left
//   behind on failure, for the next write to truncate.
//
// Leftovers. While a StagedFile of its own lives, its descriptor holds an
// flock of it, which the kernel drops when the process ends however it
// ends (a kill -9 included). A staged file that can be locked is therefore
// no live writer's: it is abandoned, and each new StagedFile of the same
// target removes the abandoned "tmp" ones first (remove_abandoned). An age
// rule could not tell a slow writer (a download stalled for minutes, a
// process stopped by SIGSTOP) from a dead one, and would remove the file
// under a live writer; the lock can. A child forked while a file is staged
// shares the lock, which only delays the removal.
//
// What a placement guarantees, by StageOptions:
// - mode: the new file's permission bits, exactly (fchmod after creation),
//   or less the process umask with apply_umask;
// - keep: the attributes of the file it replaces (owner and group, mode,
//   every extended attribute and no others: its ACL, security label ...),
//   given after the text is written, since a write may clear set-id bits;
// - durable: the file is flushed to disk before the rename and the folder
//   after it, so that after a power cut the name holds the old file or the
//   whole new one. Without it (a report rewritten every few seconds) no
//   flush is made.
// And by the commit chosen:
// - commit(): over whatever is at the target;
// - commit_new(): only while nothing is there (renameat2 RENAME_NOREPLACE);
// - commit_over(read): only while the file there is still the one read
//   (device, inode, size, modification time to the nanosecond). Linux has
//   no compare-and-rename. The target is compared right before the rename
//   (after the flush, so that the moment between is a few microseconds),
//   and the file is then exchanged with the target (RENAME_EXCHANGE), so
//   that the one that comes out can be compared again: when a change
//   landed between the two it is put back at once, and not lost. What
//   remains: a change made in place (the same inode) within the clock
//   tick of the read and of the same size looks unchanged (the kernel
//   stamps files with a coarse clock); a writer that read the target in
//   the instant this text stood there before being taken back may carry
//   this text, without the change put back, into its own replacement; on
//   a file system without RENAME_EXCHANGE a replacement landing between
//   the compare and the rename is lost.
// The two checked commits answer false, placing nothing, when the target
// changed; the caller reads it again and stages anew.
//
// Errors carry the OS error alone; callers name the file in their context.
//
// Thread contract: a StagedFile belongs to one thread at a time; distinct
// StagedFiles, in threads or processes, never share a name and may stage
// the same target at once (the last commit wins, or the checked ones tell).
// Fixed names are the exception: their writers must not overlap. The free
// functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::fs {

// The tag of a StagedFile's own name.
inline constexpr std::string_view kStageTag = "tmp";

// ".{target}.{tag}-{nonce as 8 lower-case hex digits}".
std::string staged_name(std::string_view target, std::string_view tag, uint32_t nonce);

// The target's name and the tag of a name staged_name makes; nothing for
// any other name.
struct StagedName {
    std::string target;
    std::string tag;
    bool operator==(const StagedName&) const = default;
};
std::optional<StagedName> parse_staged_name(std::string_view name);

// "{target}.tmp".
std::string fixed_staged_name(std::string_view target);

// What a file has besides its text, as a replacement keeps it.
struct FileAttributes {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // permission bits with set-id and sticky
    nlink_t links = 1;
    // Every extended attribute by name (system.posix_acl_access,
    // security.*, user.* ...).
    std::vector<std::pair<std::string, std::string>> xattrs;
};

// The attributes of the file open at `fd`, named `name` in errors
// ("read the extended attribute {attr} of {name}").
Result<FileAttributes> file_attributes(int fd, const std::filesystem::path& name);

// A file at a name as it was read: it is another file, or was changed,
// when any of these differ.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileStamp stamp_of(const struct stat& st);

struct StageOptions {
    mode_t mode = 0600;
    bool apply_umask = false;
    // Overrides mode: the attributes of the file replaced.
    std::optional<FileAttributes> keep = std::nullopt;
    bool durable = true;
    bool fixed_name = false;
    // The tag of a name of its own (not with fixed_name).
    std::string_view tag = kStageTag;
};

class StagedFile {
public:
    // Stages a new file beside `target` (first removing the abandoned
    // "tmp" files of that target).
    static Result<StagedFile> create(std::filesystem::path target, StageOptions options = {});

    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // A file of its own not placed or released is removed.
    ~StagedFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }

    Status write(std::string_view bytes);
    // Gives the file its attributes and flushes it (durable): everything
    // before the rename, so that a caller can tell writing from placing.
    // The commits call it when the caller has not.
    Status finish();

    Status commit();
    Result<bool> commit_new();
    Result<bool> commit_over(const FileStamp& read);

    // Finishes the file and hands it to the caller, who renames or removes
    // it: its path, no longer removed when this goes.
    Result<std::filesystem::path> release();

private:
    StagedFile() = default;
    void discard();
    Status placed();

    UniqueFd fd_;
    std::filesystem::path path_, target_;
    StageOptions options_;
    bool finished_ = false;
    bool owned_ = false;  // a name of its own, removed unless placed
};

// Replaces `target` with `bytes` through a StagedFile.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, const StageOptions& options = {});

// The lock held across an edit's read and its replacement: `file` open
// and flock'ed (every edit of it takes the lock), waiting for another edit
// until `deadline`, `wait` after the edit began; the descriptor holds the
// lock until closed. Nothing when there is no file. A file that another
// edit replaced or removed while this one waited is opened again, so the
// lock held is that of the file now at the name, and what is read through
// it is the other edit's text. A writer that takes no lock (a person's
// editor) is not held off: commit_over tells when it came between.
// Errors: the OS error of the open, "not a regular file"; a wait past the
// deadline as "lock {file}: another edit has held it for more than {wait}
// ms; nothing was written", of kind Timeout.
Result<std::optional<UniqueFd>> lock_for_edit(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                              SteadyClock::time_point deadline, const SteadyClock& clock);

// Removes the abandoned "tmp" staged files in `dir` whose target's name
// `of` accepts (every one without it): the regular files no live writer
// holds locked. Returns what was removed, in name order.
std::vector<std::filesystem::path> remove_abandoned(const std::filesystem::path& dir,
                                                    const std::function<bool(std::string_view target)>& of = {});

}  // namespace qx::fs
