// The process entry: dispatch of the first argument and the exit paths.
#pragma once

#include "collector/version.hpp"

namespace qx::collector {

// Runs the command named by the first argument, or the daemon, and returns
// the process's exit status. gRPC's engine is this process's own
// (grpc_engine.hpp) from the start.
int main_entry(int argc, char** argv);

}  // namespace qx::collector
