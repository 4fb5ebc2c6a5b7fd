#include "collector/commands/daemon_line.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr int64_t kDaemonLineDayMs = 86'400'000;

// What a run in `phase` was doing, for a run that has ended.
std::string was_doing(RunPhase phase, const RunRecord& r) {
    switch (phase) {
    case RunPhase::Starting: return "starting";
    case RunPhase::SetupPage:
        return fmt::format("serving its setup page at http://{}/, waiting for an enrolment",
                           text::shown_visibly(r.setup_page.value_or("127.0.0.1")));
    case RunPhase::Enrolling:
        return r.setup_page ? fmt::format("enrolling with the address and token given on its setup page at http://{}/",
                                          text::shown_visibly(*r.setup_page))
                            : std::string("enrolling with QX_SERVER and QX_TOKEN");
    case RunPhase::Running: return "running";
    case RunPhase::StartFailed: return "failing at its start";
    case RunPhase::Stopped: return "stopping";
    }
    return "starting";
}

// The lines of a failed start's words, each shown visibly.
std::string failure_lines(const RunRecord& run) {
    std::string s;
    std::string_view words = run.error ? std::string_view(*run.error) : std::string_view("(no cause recorded)");
    for (size_t at = 0; at <= words.size();) {
        size_t nl = words.find('\n', at);
        if (nl == std::string_view::npos) nl = words.size();
        if (nl > at) s += fmt::format("                {}\n", text::shown_visibly(words.substr(at, nl - at)));
        at = nl + 1;
    }
    return s;
}

// An enrolment's failed attempts so far and the last one's cause, on a
// line of their own; nothing before the first failure.
std::string attempts_line(const RunRecord& r, std::string_view what) {
    if (!r.attempts || *r.attempts <= 0) return {};
    return fmt::format("                {} {} attempt{} failed, the last: {}\n", what, *r.attempts,
                       *r.attempts == 1 ? "" : "s", text::shown_visibly(r.error.value_or("(no cause recorded)")));
}

}  // namespace

std::string format_gap(int64_t gap_ms) {
    int64_t s = gap_ms / 1000;
    if (gap_ms < 60'000) return fmt::format("{}s", s);
    if (gap_ms < 3'600'000) return fmt::format("{}m {}s", s / 60, s % 60);
    if (gap_ms < kDaemonLineDayMs) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
    return fmt::format("{}d {}h", s / 86'400, (s % 86'400) / 3600);
}

std::string ago_text(int64_t now_ms, int64_t then_ms) {
    const int64_t gap = sat_sub(now_ms, then_ms);
    return gap < 1000 ? std::string("just now") : format_gap(gap) + " ago";
}

std::string for_text(int64_t now_ms, int64_t since_ms) {
    const int64_t gap = sat_sub(now_ms, since_ms);
    return gap < 1000 ? std::string("for under a second") : "for " + format_gap(gap);
}

RunEnd run_end(const DaemonFacts& f) {
    if (!f.record) return RunEnd::NotEnded;
    if (f.holder && *f.holder == f.record->pid) return RunEnd::NotEnded;
    // Another daemon holds the directory and has not written its record yet.
    if (f.holder) return RunEnd::NotEnded;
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

const RunRecord* ended_run(const DaemonFacts& f) { return run_end(f) == RunEnd::NotEnded ? nullptr : &*f.record; }

std::string daemon_line_text(const DaemonFacts& f) {
    if (f.holder) {
        const pid_t pid = *f.holder;
        const RunRecord* run = f.record && f.record->pid == pid ? &*f.record : nullptr;
        if (!run) return fmt::format("running (process {})\n", pid);
        switch (run->phase) {
        case RunPhase::SetupPage:
            return fmt::format("running (process {}), not enrolled: serving its setup page at http://{}/ and "
                               "waiting for an enrolment ({})\n{}",
                               pid, text::shown_visibly(run->setup_page.value_or("127.0.0.1")),
                               for_text(f.now_ms, run->since_ms), attempts_line(*run, "its last enrolment ended:"));
        case RunPhase::Enrolling:
            return fmt::format("running (process {}), {} ({})\n{}", pid, was_doing(run->phase, *run),
                               for_text(f.now_ms, run->since_ms), attempts_line(*run, "so far"));
        case RunPhase::Starting:
            return fmt::format("running (process {}), {} ({})\n", pid, was_doing(run->phase, *run),
                               for_text(f.now_ms, run->since_ms));
        case RunPhase::Stopped:
            return fmt::format("running (process {}), stopping: a stop signal came {}\n", pid,
                               ago_text(f.now_ms, run->since_ms));
        case RunPhase::StartFailed:
            return fmt::format("running (process {}), ending: its start failed {}:\n{}", pid,
                               ago_text(f.now_ms, run->since_ms), failure_lines(*run));
        case RunPhase::Running: break;
        }
        return fmt::format("running (process {})\n", pid);
    }
    switch (run_end(f)) {
    case RunEnd::NotEnded: return "not running (no run of it is recorded in this data directory)\n";
    case RunEnd::StartFailed:
        return fmt::format("NOT RUNNING — its last start failed at {} ({}):\n{}", format_utc_minute(f.record->since_ms),
                           ago_text(f.now_ms, f.record->since_ms), failure_lines(*f.record));
    case RunEnd::Stopped: {
        const RunRecord& r = *f.record;
        std::string was;
        if (r.was)
            was = fmt::format("; it had been {} since {}", was_doing(*r.was, r),
                              format_utc_minute(r.was_since_ms.value_or(r.since_ms)));
        return fmt::format("not running — stopped at {} ({}){}\n", format_utc_minute(r.since_ms),
                           ago_text(f.now_ms, r.since_ms), was);
    }
    case RunEnd::WithoutStop: {
        const RunRecord& r = *f.record;
        return fmt::format("NOT RUNNING — its last run (process {}) ended without a stop (killed, or it crashed; "
                           "its log may say why): it had been {} since {} ({})\n",
                           r.pid, was_doing(r.phase, r), format_utc_minute(r.since_ms), ago_text(f.now_ms, r.since_ms));
    }
    }
    return "not running\n";
}

}  // namespace qx::collector
