// The process entry: dispatch of the first argument and the exit paths.
#pragma once

#include <string_view>

namespace qx::collector {

inline constexpr std::string_view product_name = "qx-collector";
inline constexpr std::string_view collector_version = "0.0.1-beta.16";

// Runs the command named by the first argument, or the daemon, and returns
// the process's exit status. gRPC's engine is this process's own
// (grpc_engine.hpp) from the start.
int main_entry(int argc, char** argv);

}  // namespace qx::collector
