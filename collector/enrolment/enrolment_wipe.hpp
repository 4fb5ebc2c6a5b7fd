// Returning the data directory to its state before enrolment: the removal of
// the identity and the enrolment record that decommissioning and `reset`
// share, and the report of what a removal did.
//
// Thread contract: plain functions of the file system on the calling thread.
// They take no lock: decommissioning runs inside the daemon, which holds the
// data directory's lock, and `reset` takes it first.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qx::collector {

// What a removal of files did: the files that were there and are gone, and
// those that are still there because removing them failed. Files that were
// not there are in neither list.
struct RemovalReport {
    std::vector<std::filesystem::path> removed;
    std::vector<std::pair<std::filesystem::path, Error>> failed;
};

// Removes the file at `p` (a symbolic link itself, never what it leads to)
// and records the outcome in `report`.
void remove_into_report(const std::filesystem::path& p, RemovalReport& report);

// Removes the four certificate files, enrolled.json and the fleet-pushed
// onboard-page setting (local_status.json), in that order, and leaves
// everything else. It goes on past every failure; callers that only need
// the attempt may ignore the report.
RemovalReport wipe_enrolment_state(const std::filesystem::path& data_dir);

}  // namespace qx::collector
