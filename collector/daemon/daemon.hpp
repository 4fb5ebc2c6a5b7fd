// The daemon: start-up in its fixed order, then the reconnect loop for ever.
// It owns its data directory for its whole life: an exclusive lock of the
// directory (data_dir/data_dir_lock.hpp), taken right after the directory is
// made, refuses a second daemon on the same directory at start-up, and one
// started while `reset` runs there (the other one-shot commands take no
// lock); only then are the leftovers of a killed earlier run put right.
//
// The start-up's phases, in order (daemon.cpp, each a function of its own
// returning what the later ones need). Each may assume what those before it
// gave; a phase that fails ends the start with its error.
//  1. Harden the process (harden_the_process): not dumpable, the TLS
//     library's provider loaded. Before any secret is read.
//  2. Read the configuration (read_the_configuration): the file and the
//     environment, the data directory's setting checked. Nothing written
//     yet, and nothing logged: its warnings wait for phase 4.
//  3. Take the data directory (take_the_data_directory): a configuration or
//     directory of another user's refused, the directory made and claimed,
//     files this user cannot write refused, the store claimed. From here on
//     this daemon alone writes there, and a failure is recorded there.
//  4. Begin the run (begin_the_run): logging started, the run recorded as
//     starting, the configuration's warnings logged.
//  5. Put right a killed run's leftovers (put_right_a_killed_runs_leftovers):
//     an identity swap or download cut short, a damaged store's move aside
//     finished (the move is kept for phase 12 and 13), abandoned rebuilds.
//     The store's files are whole on disk from here on.
//  6. Choose the sources (choose_the_sources): their names, each known.
//  7. Find the store's key (find_the_store_key): a store or a sealed
//     identity without its key refused before any key is made.
//  8. Enrol or wait (enrol_or_wait): the identity found, enrolled, or
//     waited for on the setup page; then the poll interval and the stream's
//     address chosen. The identity's files are there from here on.
//  9. Load the store's key (load_the_store_key), made where no store waits
//     for one; "Starting qx-collector" is logged.
// 10. Open the store (open_the_store): opened with the key, the sources
//     built, their tables made. Damage found here is kept with the store,
//     not yet acted on; any other failure ends the start.
// 11. Read the location settings (read_the_location_settings).
// 12. Make the run's state (make_the_run_state): the state every task
//     shares, the link's status, the store's renewal and page check.
// 13. Hand over the store (hand_over_the_store): the state's cell takes it,
//     renewing a damaged one, and a carry is begun from a move phase 5
//     finished. The store is open and in service from here on.
// 14. Watch for stops (watch_for_stops): the run recorded as running, the
//     store's care handed to its worker (which phase 15 starts), the task
//     supervisor made, and a stop from here on stops and joins the tasks
//     and closes the store; then "Collector started" is logged.
// 15. Start the tasks (start_the_tasks): setup page, heartbeat, the store's
//     care, collection, GPS reader, onboard page, status writer.
// 16. Stream until stopped (stream_until_stopped): the fleet stream on the
//     start-up thread, which waits for the process's end at a stop.
//
// Thread contract: run_daemon runs on the main thread and returns only when
// start-up fails; the helpers below are plain functions.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace qx::collector {

// Starts the daemon with the configuration file the command line named (none:
// the default search); returns only with the error that ended start-up.
Error run_daemon(const std::optional<std::string>& config_path);

// QX_REENROL: "1" or "true" in any letter case (trimmed) asks for a
// re-enrolment; other non-blank values are ignored with a warning.
bool reenrol_requested(const std::optional<std::string>& value);

// A re-enrolment goes ahead only with a token whose id has not enrolled this
// collector already.
bool reenrol_allowed(bool requested, const std::optional<std::string>& token,
                     const std::optional<std::string>& enrolled_via_token_id);

}  // namespace qx::collector
