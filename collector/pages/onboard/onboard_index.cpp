/*
 * Renders the full onboard page around the live fragment. It builds the fragment first, then fills
 * the page template with translated labels, the site label, the version, the port line and the LAN
 * addresses other devices can use. Those addresses are offered only when the page was opened
 * through a loopback host and the server is bound to a non-loopback address. For an unspecified
 * bind they come from the host's interfaces: names on the skip list are dropped, only private IPv4
 * addresses are kept, and the result is sorted with duplicates removed. Every render failure is
 * logged and returned as the error.
 */
#include "collector/pages/onboard/onboard_index.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "core/log/log_targets.hpp"
#include "collector/state/state.hpp"
#include "collector/version.hpp"
#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/http/html.hpp"
#include "collector/state/local_status.hpp"
#include "collector/pages/onboard/onboard_fragment.hpp"
#include "collector/pages/onboard/onboard_template.hpp"
#include "core/log/log.hpp"

namespace qx::collector {

extern const std::string_view kOnboardPageTemplate;

namespace {

using kainjow::mustache::data;

constexpr size_t kPageReserve = 24'560;

// Interfaces that are not the site network: loopback, containers, bridges,
// tunnels and VPNs, virtual machines, Apple's link-local helpers.
constexpr std::string_view kSkippedPrefixes[] = {"lo",      "docker", "br-",     "veth",    "utun", "virbr",
                                                 "vmnet",   "bridge", "tun",     "tap",     "wg",   "tailscale",
                                                 "zt",      "vboxnet", "llw",    "awdl",    "anpi", "ap"};

// The catalogue keys that the page template prints itself.
constexpr std::string_view kPageTemplateKeys[] = {"title",     "brand",       "brand_badge", "theme_toggle",
                                              "live",      "fossil",      "reach_title", "reach_site",
                                              "copy",      "foot_updated", "ago_now",    "ago_secs"};

// inet_pton returns 1 only for dotted-quad IPv4 text, so IPv6 or malformed text gives none.
std::optional<std::array<uint8_t, 4>> ipv4_of(const std::string& text) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, text.c_str(), b.data()) != 1) return std::nullopt;
    return b;
}

// Private IPv4 ranges 10/8, 172.16/12 and 192.168/16. For 172.20.x.x, 20 is 0x14, and 0x14 & 0xf0
// = 0x10 = 16, so it matches. 172.32.x.x gives 0x20 and does not.
bool is_site_lan(const std::array<uint8_t, 4>& b) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// For IPv6 the zone after '%' is cut before parsing. ::1 and an IPv4-mapped 127.x.x.x both count
// as loopback.
bool is_loopback_ip(const std::string& ip) {
    if (auto v4 = ipv4_of(ip)) return (*v4)[0] == 127;
    std::string text = ip.substr(0, ip.find('%'));
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

OnboardTemplate& page_template() {
    static OnboardTemplate tmpl(kOnboardPageTemplate, "onboard page");
    return tmpl;
}

std::string host_name() {
    char buf[256] = {};
    // One byte is held back so the buffer stays NUL-terminated even when the name fills the rest.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace

std::vector<InterfaceAddress> list_host_interfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // When listing fails the result is empty, so an unspecified bind offers no addresses.
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // Entries without an address are skipped, as are families other than IPv4 and IPv6.
        if (!it->ifa_addr || !it->ifa_name) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
        } else {
            continue;
        }
        out.push_back({it->ifa_name, text});
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> pick_lan_ipv4(const std::vector<InterfaceAddress>& interfaces, uint16_t port) {
    std::vector<std::string> urls;
    for (const InterfaceAddress& ifc : interfaces) {
        std::string name = ifc.name;
        // Names are lowercased in ASCII so a prefix such as "docker" also matches "Docker0".
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                        [&](std::string_view p) { return name.starts_with(p); }))
            continue;
        auto ip = ipv4_of(ifc.address);
        if (!ip || !is_site_lan(*ip)) continue;
        urls.push_back(fmt::format("http://{}.{}.{}.{}:{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3], port));
    }
    // Sorting lets unique drop an address that several entries report.
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    return urls;
}

std::string onboard_host_text(const std::optional<std::string_view>& host) {
    if (!host) return std::string(kDash);
    // A Host value with a control byte or a non-ASCII byte (tab aside) is shown as kDash instead.
    for (char c : *host)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::string(kDash);
    return std::string(*host);
}

bool opened_on_collector(std::string_view host_text) {
    // Leading '[' characters are skipped, so "[::1]:8080" matches "::1".
    const size_t start = host_text.find_first_not_of('[');
    const std::string_view rest = start == std::string_view::npos ? std::string_view() : host_text.substr(start);
    return rest.starts_with("127.") || rest.starts_with("localhost") || rest.starts_with("::1");
}

std::vector<std::string> onboard_reach_urls(std::string_view host_text, const std::optional<SocketAddress>& bound,
                                            const InterfaceLister& interfaces) {
    // No addresses without a known bound address, when the page was reached through a non-loopback
    // host, or when the server itself listens on loopback.
    if (!bound || !opened_on_collector(host_text) || is_loopback_ip(bound->ip)) return {};
    // Without a lister an unspecified bind offers nothing.
    if (is_unspecified(*bound)) return interfaces ? pick_lan_ipv4(interfaces(), bound->port) : std::vector<std::string>{};
    // Bound to one address: that address alone, when it is one the card offers.
    return pick_lan_ipv4({{"bound", bound->ip}}, bound->port);
}

std::string onboard_site_label(const IdentityContext& identity, const OnboardContext& onboard) {
    // Order: the configured site name, then the onboarding setting's name, then the host name,
    // then a dash.
    if (identity.config.site_name) return *identity.config.site_name;
    if (auto setting = onboard.onboard_setting.current().first; setting.site_name) return *setting.site_name;
    if (std::string name = host_name(); !name.empty()) return name;
    return std::string(kDash);
}

Result<std::string> onboard_page_index(OnboardViewContexts view, const OnboardContext& onboard,
                                       const std::optional<std::string_view>& host, const InterfaceLister& interfaces) {
    const std::string host_text = onboard_host_text(host);
    const std::optional<SocketAddress> bound = onboard.onboard_bound.current().first;
    const std::vector<std::string> urls = onboard_reach_urls(host_text, bound, interfaces);
    const std::string site_label = onboard_site_label(view.identity, onboard);

    auto fail = [](const Error& e) -> Result<std::string> {
        QX_ERROR(log::kLocalStatusLogTarget, "Onboard page render failed", {"error", e.compact()});
        return e;
    };
    // The fragment comes first, so its failure ends the request before any page data is built.
    auto fragment = build_onboard_view(view);
    if (!fragment) return fail(fragment.error());
    try {
        data d;
        data t;
        for (std::string_view key : kPageTemplateKeys)
            t.set(std::string(key), translate(fmt::format("onboard.{}", key)));
        d.set("t", t);
        d.set("fragment", std::move(*fragment));
        d.set("has_reach", data(!urls.empty()));
        data list{data::type::list};
        for (const std::string& url : urls) {
            data u;
            u.set("url", url);
            list.push_back(u);
        }
        d.set("urls", list);
        // Without a recorded bound address the port line falls back to kOnboardPort.
        const uint16_t port = bound ? bound->port : kOnboardPort;
        d.set("port_line", translate_with("onboard.reach_port", {{"port", fmt::format("{}", port)}}));
        d.set("site_label", site_label);
        d.set("version", std::string(collector_version));
        // The footer starts at the translated "now" text placed into onboard.foot_updated's
        // {{ago}} marker.
        d.set("foot_line", translate_with("onboard.foot_updated", {{"ago", translate("onboard.ago_now")}}));

        std::string out;
        // Reserved once so the page is assembled in one buffer rather than through repeated
        // regrowth.
        out.reserve(kPageReserve);
        if (auto done = page_template().render(d, [&](const std::string& piece) { out += piece; }); !done)
            return fail(done.error());
        return out;
    } catch (const std::exception& e) {
        return fail(Error(fmt::format("onboard page: {}", e.what())));
    }
}

}  // namespace qx::collector
