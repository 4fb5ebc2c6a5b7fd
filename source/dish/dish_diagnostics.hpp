// The dish's self-test result and heating state, read from a get_diagnostics
// reply.
//
// Thread contract: a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "source/dish/dish_status.hpp"

namespace qx {

struct DiagnosticsSnapshot {
    std::string self_test;        // never empty
    std::string self_test_codes;  // the codes joined with ","; empty when none
    int64_t fetched_at_ms = 0;    // the sample time that started the fetch
    bool dish_heating = false;

    DiagnosticsCells cells() const { return DiagnosticsCells{self_test, self_test_codes, dish_heating}; }
};

// The snapshot of a reply, stamped `now_ms`, or none when it holds no
// non-empty self-test text.
std::optional<DiagnosticsSnapshot> diagnostics_snapshot_from_reply(const json::Value& reply, int64_t now_ms);

}  // namespace qx
