// What `status` says of the daemon on its one Daemon line: the daemon
// holding the data directory and what it does by its run record
// (service/run_record.hpp), or, with none holding it, what the last run was
// doing, since when, and how it ended: stopped, its start failed (in its own
// words), or ended without a stop (a record whose process no longer holds
// the directory). The record is the service user's file: its words are
// quoted on one line as what the service wrote.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "collector/service/run_record.hpp"
#include "core/said.hpp"

namespace qx::collector {

struct DaemonFacts {
    // The daemon holding the data directory; none when none does.
    std::optional<pid_t> holder;
    // The run record as read, whoever wrote it.
    std::optional<RunRecord> record;
    int64_t now_ms = 0;
};

// How the run the record speaks for ended.
enum class RunEnd {
    NotEnded,     // its process holds the data directory (or nothing is recorded)
    Stopped,      // by a stop signal
    StartFailed,  // its start failed
    WithoutStop,  // its process no longer holds the directory, and it recorded no end
};

RunEnd run_end(const DaemonFacts& facts);
// "stopped", "start_failed", "without_stop"; empty for NotEnded.
std::string_view run_end_word(RunEnd end);

// The record of the run that ended; none while a daemon holds the directory.
const RunRecord* ended_run(const DaemonFacts& facts);

// The line after "Daemon        ", ending in a line feed (a failed start's
// words follow on a line of their own, quoted as the service's).
Said daemon_line_text(const DaemonFacts& facts);

// "12s ago", "3m 5s ago"; "just now" for a time not past.
std::string ago_text(int64_t now_ms, int64_t then_ms);
// "for 12s"; "for under a second" (a clock set back included).
std::string for_text(int64_t now_ms, int64_t since_ms);
// "12s", "3m 5s", "2h 4m", "1d 3h".
std::string format_gap(int64_t gap_ms);

}  // namespace qx::collector
