// The daemon: start-up in its fixed order, then the reconnect loop for ever.
// It owns its data directory for its whole life: an exclusive lock of the
// directory (data_dir/data_dir_lock.hpp), taken right after the directory is
// made, refuses a second daemon on the same directory at start-up, and one
// started while `reset` runs there (the other one-shot commands take no
// lock); only then are the leftovers of a killed earlier run put right.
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
