// The events of a logged child run (tests/support/logged_run.hpp)
// without the logging set-up's own line.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "tests/support/logged_run.hpp"

namespace qx::test {

inline std::vector<json::Value> events_of(const LoggedRun& run) {
    std::vector<json::Value> out;
    for (const auto& l : run.lines)
        if (l.value("target", "") != "qx_core::logging") out.push_back(l);
    return out;
}

}  // namespace qx::test
