// The onboard page's HTTP server: at most one listener on the address the
// setting chooses, restarted when that address changes; the site-network
// guard in front of every route (any Host is served: the page is read-only,
// and the upload refuses a foreign page's origin); the routes: the full
// page, the live fragment (/partial), the two embedded scripts, the icon
// request (204), the probe and the speed-test endpoints; and, once the page's last connection has
// closed, free heap beyond the daemon's slack handed back to the system.
//
// Thread contract: serve_onboard_page is run by one task at a time (the
// daemon's start, then whoever publishes a new setting, under the page's
// lock); it owns the OnboardServer record it is given. Requests run on the
// HTTP server's threads (see http_server.hpp for its bounds; the scripts'
// and the icon's, quick routes, on its I/O thread) and only read the shared
// state. The guard's rate-limit memory is behind a lock of its
// own. The interface lister is called from request threads. The heap is
// handed back on an HTTP server thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "collector/pages/http/http_server.hpp"
#include "collector/pages/onboard/onboard_index.hpp"
#include "collector/pages/onboard/onboard_page.hpp"
#include "collector/pages/onboard/onboard_speed.hpp"

namespace qx::collector {

struct CollectorState;

// The running server: the address it got, the address it was started for,
// and the HTTP server.
struct OnboardServer {
    SocketAddress local_addr;
    SocketAddress bind;
    std::unique_ptr<http::Server> server;
    // Set first when stopping: streaming downloads end at their next write.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

    OnboardServer() = default;
    OnboardServer(OnboardServer&&) noexcept = default;
    OnboardServer& operator=(OnboardServer&&) noexcept = default;
    ~OnboardServer();
    // Stops the listener and ends every connection; returns once no
    // handler runs.
    void stop();
};

// The page's bounds: a few request threads, connections per peer and in all.
http::Limits onboard_http_limits();

// Brings the running server in line with `setting`; returns once it is.
// `interfaces` lists the host's addresses for the full page's reach card;
// `upload_hold` bounds the time an upload holds a speed-test permit.
void serve_onboard_page(std::optional<OnboardServer>& server, const OnboardSetting& setting,
                        const std::shared_ptr<CollectorState>& state,
                        const InterfaceLister& interfaces = list_host_interfaces,
                        std::chrono::milliseconds upload_hold = kSpeedUploadHold);

// The guard's verdict on a peer as the connection reports it
// ("192.168.1.7", "::ffff:8.8.8.8", "fe80::1%2").
bool is_site_network_peer(std::string_view remote_addr);

// The log message of a page bound at `bound` (its address goes beside it,
// as `bind`): where it serves, "this machine only" on a loopback address
// (127/8, ::1, ::ffff:127.x), else "the site network".
std::string onboard_serving_message(const SocketAddress& bound);

}  // namespace qx::collector
