// The announced stop: SIGTERM, SIGINT or SIGHUP raises stop_signal, runs the
// daemon's stop work, and the process exits with status 0 800 ms after the
// signal, or once the few steps a StopHold covers are done, if later.
//
// Thread contract: start_stop_watcher once, first thing, on the main thread;
// watch_for_stop once, from the thread that runs start-up. The stop work
// runs on a thread of its own, beside everything else the daemon runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/sync.hpp"

namespace qx::collector {

// The stop's whole length, from the signal to the process's end.
inline constexpr std::chrono::milliseconds kStopGrace{800};
// The part of it the daemon's tasks have to end in, counted from the start of
// the stop work; the rest is the stop work's own (the status written, the
// store merged and closed) and the log's.
inline constexpr std::chrono::milliseconds kTasksStopGrace{500};
static_assert(kTasksStopGrace < kStopGrace);

// Raised once when a stop is requested; the fleet stream's sender waits on it
// to say goodbye.
Latch& stop_signal();

// Call first thing in the daemon, before any thread exists: blocks SIGTERM,
// SIGINT and SIGHUP in the calling thread, so that every thread started afterwards
// inherits the mask, and starts the one thread that receives them. Until
// watch_for_stop arms it, a stop signal ends the process with the signal's
// default action, as for a process that does not watch it. False when the
// signals could not be taken over; they then keep their default action.
bool start_stop_watcher();

// What the daemon does at its stop (the stream marked as ended, the store
// merged and closed), in the stop's 800 ms. It may keep what it took (a
// lock) by waiting in hold_until_exit: the process ends under it.
using StopWork = std::function<void()>;

// From now on a stop signal is announced: logged, stop_signal raised, `work`
// started on a thread of its own, and the process ends with status 0 800 ms
// after the signal without flushing anything, whether the work has finished
// or not. Logs a warning instead when start_stop_watcher had failed.
void watch_for_stop(StopWork work = {});

// Run first when a stop signal comes, whether watch_for_stop has armed the
// watcher or not (the daemon records in its run record that it was
// stopped, not killed), on the watcher's thread. Set once, from the thread
// that runs start-up.
void note_stop_signal(StopWork note);

// A few steps that must not be cut short unsaid (the renames of a damaged
// store's move aside): while one is held, a stop's end waits for it to be
// let go, up to 5 s past the stop's 800 ms, saying in the log what it waits
// for (`what`, "the move aside of the damaged store …"), and, when that
// bound passes first, that it was left for the next start to finish.
class StopHold {
public:
    explicit StopHold(std::string what);
    ~StopHold();
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;
};

// For the stop work: waits until the process ends (800 ms after the stop
// signal, or later for a StopHold), keeping whatever the caller holds. Never returns.
[[noreturn]] void hold_until_exit();

}  // namespace qx::collector
