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

// Chooses the start setting, publishes it on `onboard_setting`, applies it and
// waits for that first start to complete, then starts the supervisor that
// follows later changes of the setting.
void start_onboard_page(const std::shared_ptr<CollectorState>& state);

}  // namespace qx::collector
