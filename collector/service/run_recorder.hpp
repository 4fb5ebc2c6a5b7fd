// The daemon's one writer of its run record (service/run_record.hpp): each
// phase as the daemon enters it, each failed attempt of an enrolment under
// way (its count and cause), the stop a signal brings, and a failed start.
// Once a stop or a failed start is recorded, nothing replaces it: the
// record then speaks for a run that is ending. A record that cannot be
// written is logged, and the daemon goes on.
//
// Thread contract: safe from any thread (the start-up thread, the setup
// page's, the stop watcher's); one mutex orders the writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "collector/service/run_record.hpp"

namespace qx::collector {

// Enters `phase` (since now), with the setup page's address for SetupPage.
void record_run_phase(const std::filesystem::path& data_dir, RunPhase phase,
                      std::optional<std::string> setup_page = std::nullopt);

// An enrolment's failed attempt, `attempt` counted from 1, and its cause
// (shown by `status`), while the daemon enrols or waits on its setup page
// (whose submission it then is: the phase becomes Enrolling, the page's
// address kept). A running daemon's record is left as it is.
void record_enrol_attempt(const std::filesystem::path& data_dir, int attempt, const std::string& cause);

// The setup page's enrolment ended without an identity: the daemon waits
// on its page again, the last attempts' count and cause kept.
void record_page_enrolment_failed(const std::filesystem::path& data_dir);

// A stop signal came: the record says in which phase and since when.
void record_run_stop(const std::filesystem::path& data_dir);

// The start failed, in `words` (already redacted).
void record_start_failed(const std::filesystem::path& data_dir, const std::string& words);

}  // namespace qx::collector
