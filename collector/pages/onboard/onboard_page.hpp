// The onboard status page for the site network: its setting and the daemon's
// start of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qx::collector {

struct CollectorState;

struct SocketAddress {
    std::string ip;
    uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// The effective setting of the onboard page; no bind means off.
struct OnboardSetting {
    std::optional<SocketAddress> bind;
    std::optional<std::string> site_name;
    bool operator==(const OnboardSetting&) const = default;
};

// Has the page follow `onboard_setting` from now on (each publish applies
// the latest setting on the publishing thread, returning once it is
// applied), then publishes the start setting.
void start_onboard_page(const std::shared_ptr<CollectorState>& state);

}  // namespace qx::collector
