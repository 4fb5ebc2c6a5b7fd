/*
 * Keeps the daemon's run record in step with what it does, through one process-wide Recorded that
 * holds the last record written and whether the run is ending. Each entry point takes the mutex
 * and builds the next record, either fresh (its pid and wall-clock time from new_record) or from
 * the last one. It then hands the record to write_locked, which writes the file and keeps the
 * record in memory. record_run_stop and record_start_failed set `ending`; after that,
 * record_run_phase, the enrolment updates and record_run_stop return without writing.
 */
#include "collector/service/run_recorder.hpp"

#include <unistd.h>

#include "core/clock.hpp"
#include "core/log/log.hpp"
#include "core/log/log_targets.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace {

// The record last written: once a stop or a failed start is recorded,
// nothing replaces it.
struct Recorded {
    Mutex mu;
    std::optional<RunRecord> last QX_GUARDED_BY(mu);
    // Set by a stop or a failed start; while it is true, only record_start_failed still writes.
    bool ending QX_GUARDED_BY(mu) = false;
};

Recorded& recorded() {
    static auto* r = new Recorded;  // never destroyed: the stop watcher may use it at the process's end
    return *r;
}

// Writes `record` as the last one.
void write_locked(Recorded& r, const std::filesystem::path& data_dir, RunRecord record) QX_REQUIRES(r.mu) {
    if (auto st = write_run_record(data_dir, record); !st)
        QX_WARN(log::kCollectorLogTarget, "Could not record the daemon's state for `status`",
                {"error", st.error().compact()});
    // Kept even when the write failed, so the next step builds on the phase the daemon is in.
    r.last = std::move(record);
}

RunRecord new_record(RunPhase phase) {
    RunRecord record;
    record.phase = phase;
    record.pid = ::getpid();
    record.since_ms = system_wall_clock().now_ms();
    return record;
}

}  // namespace

void record_run_phase(const std::filesystem::path& data_dir, RunPhase phase, std::optional<std::string> setup_page) {
    Recorded& r = recorded();
    MutexLock lock(r.mu);
    if (r.ending) return;
    RunRecord record = new_record(phase);
    record.setup_page = std::move(setup_page);
    write_locked(r, data_dir, std::move(record));
}

void record_enrol_attempt(const std::filesystem::path& data_dir, int attempt, const std::string& cause) {
    Recorded& r = recorded();
    MutexLock lock(r.mu);
    // No record yet, or a phase other than SetupPage or Enrolling (Running, say), leaves the
    // record as it is.
    if (r.ending || !r.last || (r.last->phase != RunPhase::Enrolling && r.last->phase != RunPhase::SetupPage)) return;
    // A further attempt keeps the Enrolling record's since_ms, while the first attempt after the
    // setup page starts Enrolling from now: SetupPage at T, then attempt 1 at T+5s, gives
    // Enrolling since T+5s, and attempt 2 keeps T+5s.
    RunRecord record = r.last->phase == RunPhase::Enrolling ? *r.last : new_record(RunPhase::Enrolling);
    // The page's address is carried over, so record_page_enrolment_failed can tell a page's
    // submission from another enrolment.
    record.setup_page = r.last->setup_page;
    record.attempts = attempt;
    record.error = cause;
    write_locked(r, data_dir, std::move(record));
}

void record_page_enrolment_failed(const std::filesystem::path& data_dir) {
    Recorded& r = recorded();
    MutexLock lock(r.mu);
    // Only an enrolment that came from the setup page (its address kept) goes back to SetupPage.
    if (r.ending || !r.last || r.last->phase != RunPhase::Enrolling || !r.last->setup_page) return;
    // The copy keeps attempts and error, so `status` still shows the last failure while the page
    // waits again.
    RunRecord record = *r.last;
    record.phase = RunPhase::SetupPage;
    record.since_ms = system_wall_clock().now_ms();
    write_locked(r, data_dir, std::move(record));
}

void record_run_stop(const std::filesystem::path& data_dir) {
    Recorded& r = recorded();
    MutexLock lock(r.mu);
    // A stop that comes before any record was written writes nothing and leaves `ending` unset.
    if (r.ending || !r.last) return;
    r.ending = true;
    // Copied before write_locked replaces r.last.
    const RunRecord was = *r.last;
    RunRecord record = new_record(RunPhase::Stopped);
    record.setup_page = was.setup_page;
    record.was = was.phase;
    record.was_since_ms = was.since_ms;
    write_locked(r, data_dir, std::move(record));
}

void record_start_failed(const std::filesystem::path& data_dir, const std::string& words) {
    Recorded& r = recorded();
    MutexLock lock(r.mu);
    // It writes even when no record came before it.
    r.ending = true;
    RunRecord record = new_record(RunPhase::StartFailed);
    record.error = words;
    write_locked(r, data_dir, std::move(record));
}

}  // namespace qx::collector
