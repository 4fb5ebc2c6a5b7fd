// The dish's per-second history (ring buffers of throughput, latency, drop
// rate and power in a get_history reply) turned into starlink rows, one per
// second, of which only the five ring columns are filled.
//
// Thread contract: a pure function; safe from any thread. The reply is
// borrowed; the arrays are read by index, not copied.
#pragma once

#include <cstdint>
#include <vector>

#include "core/json.hpp"
#include "core/schema/schema.hpp"

namespace qx {

// Up to min(window_ms / 1000, "current", longest array) rows, oldest first,
// the newest stamped with the whole second of `now_ms`. `history` is the
// history object (the reply's "dishGetHistory" member). Never fails: an
// unusable object gives no rows, an unusable element a Null cell.
std::vector<Row> history_rows(const json::Value& history, int64_t window_ms, int64_t now_ms);

}  // namespace qx
