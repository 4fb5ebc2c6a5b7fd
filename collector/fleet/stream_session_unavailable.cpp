// The fleet stream is not part of this build: every session fails at once,
// and the reconnect loop backs off as it does for any failed connection.
#include "collector/fleet/stream_session.hpp"

namespace qx::collector {

Status run_stream_session(CollectorState&, const std::string&, const CursorCell&, const CursorCell&,
                          LinkStatus&) {
    return Error("the fleet stream is not available in this build", ErrorKind::Unavailable);
}

}  // namespace qx::collector
