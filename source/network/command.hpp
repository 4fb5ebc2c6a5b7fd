// Runs an outside program (ip, ping, ping6, ...) as a child process and
// captures what it prints, within a time limit and an output cap.
//
// The program is looked up on PATH and started without a shell: each
// argument reaches it as one argv entry, whatever it holds. Standard input
// is /dev/null. The child starts with an empty signal mask and every signal
// at its default action (the daemon blocks SIGTERM/SIGINT and ignores
// SIGPIPE, and a child must not inherit that), in a process group of its
// own so that a kill also ends whatever it started.
//
// Thread contract: every call blocks the calling thread until the child has
// exited and been reaped, or has been killed and reaped at the limit; calls
// from several threads at once are safe and each owns its own child. No
// child outlives the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx {

struct CommandLimits {
    // From the start; past it the child (and its process group) is killed.
    std::chrono::milliseconds time_limit{5000};
    // Bytes kept per stream; a child that writes more is killed.
    size_t max_output = size_t{1} << 20;
    // A stop request kills the child at once (the run then fails).
    std::stop_token stop;
};

// How a child ended.
struct CommandStatus {
    int code = 0;    // the exit code when it exited
    int signal = 0;  // the signal that ended it, 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
    // "exit status: N" or "signal: N".
    std::string text() const;
};

// What a finished child left: its status and both streams as raw bytes.
struct CommandOutput {
    CommandStatus status;
    std::string out;
    std::string err;
};

// "`program arg1 arg2`": the program and its arguments joined by single
// spaces, as the messages below write them.
std::string command_line_text(std::string_view program, std::span<const std::string> args);

// Runs the program and waits for it to exit with both streams drained. An
// unsuccessful exit is still a result here. Errors, by kind:
//   - Unavailable: the program cannot be started; "spawning `…`" over the
//     operating system's error (its code in Error::code);
//   - Timeout: "`…` timed out after N s"; the child was killed and reaped;
//   - Other: "`…` wrote more than N bytes to standard output|error"; the
//     child was killed and reaped; "`…` stopped" when a stop was requested;
//     or a pipe could not be read.
Result<CommandOutput> run_program(std::string_view program, std::span<const std::string> args,
                                  const CommandLimits& limits = {});

// As run_program, for callers that want the output text alone: standard
// output as UTF-8 (invalid sequences replaced by U+FFFD). An unsuccessful
// exit is the error "`…` failed (exit status: N): <standard error, trimmed>".
Result<std::string> run_command(std::string_view program, std::span<const std::string> args,
                                const CommandLimits& limits = {});

}  // namespace qx
