// The daemon's run record, <data_dir>/run-state.json: what the daemon that
// holds the data directory is doing (starting, serving its setup page while
// it waits for an enrolment, enrolling, running), or how its last start
// ended when that start failed or a stop signal ended it. The daemon writes
// it at each of those steps while it holds the data directory's lock, and at
// a failed start or a stop before it lets the lock go; a record left in any
// other phase by a process that no longer holds the lock is that of a run
// that ended without a stop (killed, or crashed). `status` reads it to tell a waiting or failing daemon
// from a stopped one. Nothing else writes it.
//
// The record is the service user's file: a reader run as another user
// (root) takes it as outside input. It is read bounded and strictly, and a
// record whose process is not the one holding the lock speaks for no
// running daemon.
//
// Thread contract: plain functions, safe from any thread; the daemon writes
// the record from its start-up thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace qx::collector {

enum class RunPhase {
    Starting,     // the data directory claimed, start-up under way
    SetupPage,    // not enrolled: serving the setup page, waiting for an enrolment
    Enrolling,    // enrolling with QX_SERVER and QX_TOKEN
    Running,      // started
    StartFailed,  // the start failed; the process has ended or is ending
    Stopped,      // a stop signal came; the process has ended or is ending
};

struct RunRecord {
    RunPhase phase = RunPhase::Starting;
    pid_t pid = 0;
    // When the daemon entered the phase, Unix ms.
    int64_t since_ms = 0;
    // SetupPage: the address the page serves ("127.0.0.1:41700").
    std::optional<std::string> setup_page;
    // StartFailed: the failure, as the log's "Start-up failed" line gives
    // it; Enrolling: the cause of its last failed attempt.
    std::optional<std::string> error;
    // Enrolling: the failed attempts so far.
    std::optional<int64_t> attempts;
    // Stopped: the phase the stop came in, and since when it was in it.
    std::optional<RunPhase> was;
    std::optional<int64_t> was_since_ms;

    bool operator==(const RunRecord&) const = default;
};

// The phase's word in the record and in `status --json`: "starting",
// "setup_page", "enrolling", "running", "start_failed", "stopped".
std::string_view run_phase_word(RunPhase phase);

// The most of a failure's words kept; a longer one is cut, ending in "…".
inline constexpr size_t kRunRecordErrorMaxBytes = 4096;
// The most of the file that is read; a larger file gives no record.
inline constexpr size_t kRunRecordMaxBytes = 16 * 1024;

// Pretty JSON: phase, pid, since_ms, then setup_page, error, was and
// was_since_ms when set.
std::string serialize_run_record(const RunRecord& record);
// Nothing for anything but one object with a known phase, a positive pid
// and since_ms, and text where setup_page and error are given.
std::optional<RunRecord> parse_run_record(std::string_view text);

// Replaces the record whole (a staged file and a rename), the error cut to
// kRunRecordErrorMaxBytes. Errors: "Failed to write {path}".
Status write_run_record(const std::filesystem::path& data_dir, const RunRecord& record);
// Nothing when the file is missing, unreadable, too large or not a record.
std::optional<RunRecord> read_run_record(const std::filesystem::path& data_dir);

}  // namespace qx::collector
