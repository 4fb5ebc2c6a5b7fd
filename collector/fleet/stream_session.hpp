// One session of the fleet stream over mutual TLS.
#pragma once

#include <string>

#include "collector/daemon/link_status.hpp"
#include "collector/daemon/state.hpp"
#include "core/error.hpp"

namespace qx::collector {

// Runs one session: success when the fleet server closed the stream, an
// error for every other end. Sets `link.connected` once the stream is open
// and never clears it (the reconnect loop does).
Status run_stream_session(CollectorState& state, const std::string& stream_url,
                          const CursorCell& acked_cursor, const CursorCell& summary_cursor, LinkStatus& link);

}  // namespace qx::collector
