// The onboard page's full page: the shell around the live fragment (head,
// header bar, stale-data banner, reach card, footer), the site-network
// addresses that the reach card offers, and the two embedded scripts.
//
// Thread contract: every function here is safe from any thread.
// onboard_page_index reads the contexts' shared parts through their own locks
// (the store lock as build_onboard_view takes it) and runs inside the
// request's LanguageScope. The lister is called on the request's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/pages/onboard/onboard_fragment.hpp"
#include "collector/pages/onboard/onboard_page.hpp"
#include "core/error.hpp"

namespace qx::collector {

struct IdentityContext;
struct OnboardContext;

// The embedded htmx library and the page's own script.
extern const std::string_view kHtmxScript;
extern const std::string_view kOnboardScript;

// One address of one network interface, the address in its usual text form
// ("192.168.1.20", "fe80::1").
struct InterfaceAddress {
    std::string name;
    std::string address;
};
using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;

// The host's interfaces and their IPv4 and IPv6 addresses (getifaddrs);
// empty when they cannot be listed.
std::vector<InterfaceAddress> list_host_interfaces();

// "http://{ip}:{port}" for each private IPv4 address (10/8, 172.16/12,
// 192.168/16) of an interface whose lower-cased name is not a loopback,
// container, VPN or virtual one; sorted by bytes, without repeats.
std::vector<std::string> pick_lan_ipv4(const std::vector<InterfaceAddress>& interfaces, uint16_t port);

// The request's Host value when it is printable ASCII (or tab), else "—".
std::string onboard_host_text(const std::optional<std::string_view>& host);

// The page was opened on the collector itself: the host text, past any
// leading "[", begins with "127.", "localhost" or "::1" (case-sensitive).
bool opened_on_collector(std::string_view host_text);

// The reach card's URLs for a page opened as `host_text` on a server bound
// to `bound`: none unless opened on the collector; none for a loopback bind;
// the bound address alone when it is a qualifying IPv4 address; every
// qualifying address of the listed interfaces when bound to all addresses.
// The lister is called only in that last case.
std::vector<std::string> onboard_reach_urls(std::string_view host_text, const std::optional<SocketAddress>& bound,
                                            const InterfaceLister& interfaces);

// The footer's site label: the configured site name (even empty), else the
// current setting's (even empty), else the host's name, else "—".
std::string onboard_site_label(const IdentityContext& identity, const OnboardContext& onboard);

// The whole page for one request, or the error after its event is logged.
// The page's own setting and address come from `onboard`, the fragment from
// `view`.
Result<std::string> onboard_page_index(OnboardViewContexts view, const OnboardContext& onboard,
                                       const std::optional<std::string_view>& host, const InterfaceLister& interfaces);

}  // namespace qx::collector
