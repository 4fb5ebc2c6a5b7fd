// The enrolment token given on the command line (`--token <t>`,
// `--token=<t>`): every local user reads a process's arguments
// (/proc/<pid>/cmdline, ps) for as long as it runs, and enrol runs for up
// to about half an hour while it retries. So the token is overwritten in
// the process's own arguments as soon as the program starts, after the
// program has copied them, and the caller is told once that the prompt or
// QX_TOKEN is safer.
//
// Thread contract: called once, on the main thread, before any other
// thread starts.
#pragma once

#include "core/said.hpp"

namespace qx::collector {

// Overwrites the value of each --token among `argv`'s words after the
// first (each byte of it with '*', its length kept); true when there was
// one.
bool hide_token_arguments(int argc, char** argv);

// The one warning said when a token was given on the command line.
extern const Said kTokenArgumentWarning;

}  // namespace qx::collector
