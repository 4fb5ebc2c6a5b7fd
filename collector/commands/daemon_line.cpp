/*
 * Turns the facts about the data directory's holder and its run record into the Daemon line's
 * text. run_end classifies how the recorded run ended from whether a process holds the directory
 * and from the record's phase, and ended_run and run_end_word expose that class. daemon_line_text
 * words the line from the holder's record phase, or from that class when nothing holds the
 * directory. The time helpers render the gap between now_ms and a record's time, with a gap under
 * one second given its own words.
 */
#include "collector/commands/daemon_line.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/saturating.hpp"
#include "core/said.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// One day in milliseconds, the bound at which format_gap switches to days and hours.
constexpr int64_t kDaemonLineDayMs = 86'400'000;

// What a run in `phase` was doing, for a run that has ended.
Said was_doing(RunPhase phase, const RunRecord& r) {
    switch (phase) {
    case RunPhase::Starting: return "starting";
    case RunPhase::SetupPage:
        return said("serving its setup page at http://{}/, waiting for an enrolment",
                    Shown(r.setup_page.value_or("127.0.0.1")));
    case RunPhase::Enrolling:
        return r.setup_page ? said("enrolling with the address and token given on its setup page at http://{}/",
                                   Shown(*r.setup_page))
                            : Said("enrolling with QX_SERVER and QX_TOKEN");
    case RunPhase::Running: return "running";
    case RunPhase::StartFailed: return "failing at its start";
    case RunPhase::Stopped: return "stopping";
    }
    // Reached only for a value outside the listed phases.
    return "starting";
}

// A failed start's words: the record is the service user's file, so they
// are quoted on one line as what the service wrote, never laid out as
// lines of status's own, and any command in them is never one of ours.
Said failure_line(const RunRecord& run) {
    if (!run.error) return "              the service wrote no cause\n";
    return said("              the service wrote: {}\n", Outside(*run.error));
}

// An enrolment's failed attempts so far and the last one's cause, on a
// line of their own; nothing before the first failure.
Said attempts_line(const RunRecord& r, const Said& what) {
    // A missing, zero or negative count gives an empty text, so callers can append the result as
    // it is.
    if (!r.attempts || *r.attempts <= 0) return {};
    const Said cause = r.error ? said("{}", Outside(*r.error)) : Said("(no cause recorded)");
    return said("                {} {} attempt{} failed, the last: {}\n", what, *r.attempts,
                *r.attempts == 1 ? Said("") : Said("s"), cause);
}

}  // namespace

// Truncates to whole seconds and keeps the two largest units: 3,725,000 ms is 3725 s, which gives
// "1h 2m", and 90,061,000 ms gives "1d 1h".
std::string format_gap(int64_t gap_ms) {
    int64_t s = gap_ms / 1000;
    if (gap_ms < 60'000) return fmt::format("{}s", s);
    if (gap_ms < 3'600'000) return fmt::format("{}m {}s", s / 60, s % 60);
    if (gap_ms < kDaemonLineDayMs) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
    return fmt::format("{}d {}h", s / 86'400, (s % 86'400) / 3600);
}

std::string ago_text(int64_t now_ms, int64_t then_ms) {
    // A gap under one second reads "just now", and so does a then_ms later than now_ms.
    const int64_t gap = sat_sub(now_ms, then_ms);
    return gap < 1000 ? std::string("just now") : format_gap(gap) + " ago";
}

std::string for_text(int64_t now_ms, int64_t since_ms) {
    const int64_t gap = sat_sub(now_ms, since_ms);
    return gap < 1000 ? std::string("for under a second") : "for " + format_gap(gap);
}

RunEnd run_end(const DaemonFacts& f) {
    // No record leaves nothing to classify, and any holder, whether the record's own process or
    // another daemon that has not written its record yet, means no run has ended.
    if (!f.record) return RunEnd::NotEnded;
    if (f.holder && *f.holder == f.record->pid) return RunEnd::NotEnded;
    // Another daemon holds the directory and has not written its record yet.
    if (f.holder) return RunEnd::NotEnded;
    // With no holder, the last recorded phase decides: any phase other than Stopped or StartFailed
    // means the process left without recording an end.
    switch (f.record->phase) {
    case RunPhase::Stopped: return RunEnd::Stopped;
    case RunPhase::StartFailed: return RunEnd::StartFailed;
    default: return RunEnd::WithoutStop;
    }
}

std::string_view run_end_word(RunEnd end) {
    switch (end) {
    case RunEnd::NotEnded: return "";
    case RunEnd::Stopped: return "stopped";
    case RunEnd::StartFailed: return "start_failed";
    case RunEnd::WithoutStop: return "without_stop";
    }
    return "";
}

// Dereferences the record only after run_end did not return NotEnded, which it does whenever the
// record is missing.
const RunRecord* ended_run(const DaemonFacts& f) { return run_end(f) == RunEnd::NotEnded ? nullptr : &*f.record; }

Said daemon_line_text(const DaemonFacts& f) {
    // The record describes the holder only when its pid matches; otherwise it speaks for an
    // earlier run, and only the process id is shown.
    if (f.holder) {
        const pid_t pid = *f.holder;
        const RunRecord* run = f.record && f.record->pid == pid ? &*f.record : nullptr;
        if (!run) return said("running (process {})\n", pid);
        switch (run->phase) {
        case RunPhase::SetupPage:
            return said("running (process {}), not enrolled: serving its setup page at http://{}/ and "
                               "waiting for an enrolment ({})\n{}",
                               pid, Shown(run->setup_page.value_or("127.0.0.1")),
                               Shown(for_text(f.now_ms, run->since_ms)), attempts_line(*run, Said("its last enrolment ended:")));
        case RunPhase::Enrolling:
            return said("running (process {}), {} ({})\n{}", pid, was_doing(run->phase, *run),
                               Shown(for_text(f.now_ms, run->since_ms)), attempts_line(*run, Said("so far")));
        case RunPhase::Starting:
            return said("running (process {}), {} ({})\n", pid, was_doing(run->phase, *run),
                               Shown(for_text(f.now_ms, run->since_ms)));
        case RunPhase::Stopped:
            return said("running (process {}), stopping: a stop signal came {}\n", pid,
                               Shown(ago_text(f.now_ms, run->since_ms)));
        case RunPhase::StartFailed:
            return said("running (process {}), ending: its start failed {}:\n{}", pid,
                               Shown(ago_text(f.now_ms, run->since_ms)), failure_line(*run));
        // A running daemon gets the same plain line as a holder with no matching record.
        case RunPhase::Running: break;
        }
        return said("running (process {})\n", pid);
    }
    // With no holder, NotEnded here can only mean that no record exists.
    switch (run_end(f)) {
    case RunEnd::NotEnded: return "not running (no run of it is recorded in this data directory)\n";
    case RunEnd::StartFailed:
        return said("NOT RUNNING — its last start failed at {} ({}):\n{}", Shown(format_utc_minute(f.record->since_ms)),
                           Shown(ago_text(f.now_ms, f.record->since_ms)), failure_line(*f.record));
    case RunEnd::Stopped: {
        const RunRecord& r = *f.record;
        Said was;
        // was is the phase the run was in before it stopped; its start falls back to the stop time
        // when was_since_ms is absent.
        if (r.was)
            was = said("; it had been {} since {}", was_doing(*r.was, r),
                              Shown(format_utc_minute(r.was_since_ms.value_or(r.since_ms))));
        return said("not running — stopped at {} ({}){}\n", Shown(format_utc_minute(r.since_ms)),
                           Shown(ago_text(f.now_ms, r.since_ms)), was);
    }
    case RunEnd::WithoutStop: {
        const RunRecord& r = *f.record;
        return said("NOT RUNNING — its last run (process {}) ended without a stop (killed, or it crashed; "
                           "its log may say why): it had been {} since {} ({})\n",
                           r.pid, was_doing(r.phase, r), Shown(format_utc_minute(r.since_ms)), Shown(ago_text(f.now_ms, r.since_ms)));
    }
    }
    return "not running\n";
}

}  // namespace qx::collector
