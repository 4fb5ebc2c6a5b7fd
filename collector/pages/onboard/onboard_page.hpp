// The onboard status page for the site network: the daemon's start of it,
// following the setting (state/local_status.hpp, state/onboard_setting.hpp).
#pragma once

#include <memory>

#include "collector/state/local_status.hpp"

namespace qx::collector {

struct CollectorState;

// Has the page follow `onboard_setting` from now on (each publish applies
// the latest setting on the publishing thread, returning once it is
// applied), then publishes the start setting.
void start_onboard_page(const std::shared_ptr<CollectorState>& state);

}  // namespace qx::collector
