#include "collector/pages/onboard/onboard_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/log/log_targets.hpp"
#include "collector/state/state.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/pages/onboard/catalogue.hpp"
#include "collector/pages/http/port_holder.hpp"
#include "collector/pages/http/http_server.hpp"
#include "collector/state/local_status.hpp"
#include "collector/pages/onboard/onboard_fragment.hpp"
#include "collector/state/onboard_setting.hpp"
#include "collector/pages/onboard/onboard_speed.hpp"
#include "collector/pages/http/page_request.hpp"
#include "core/clock.hpp"
#include "core/log/log.hpp"
#include "core/log/warn_limiter.hpp"
#include "core/sync.hpp"
#include "platform/heap.hpp"

namespace qx::collector {
namespace {

constexpr std::string_view kDeniedBody = "This page is only available on the site network.\n";
constexpr std::string_view kCrossSiteBody = "Request refused: cross-site form post.\n";
constexpr const char* kScriptType = "text/javascript; charset=utf-8";

struct Ip {
    bool v6 = false;
    uint8_t b[16]{};
};

// An address without its zone; IPv4-mapped IPv6 reads as IPv4.
std::optional<Ip> parse_ip(std::string_view text) {
    if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
    const std::string s(text);
    Ip ip;
    if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) return ip;
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
        std::memcpy(ip.b, a6.s6_addr + 12, 4);
        return ip;
    }
    ip.v6 = true;
    std::memcpy(ip.b, a6.s6_addr, 16);
    return ip;
}

bool admitted(const Ip& ip) {
    const uint8_t* b = ip.b;
    if (!ip.v6)
        return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
               (b[0] == 192 && b[1] == 168);
    static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, kLoop, 16) == 0 || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

bool loopback(const Ip& ip) {
    static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.v6 ? std::memcmp(ip.b, kLoop, 16) == 0 : ip.b[0] == 127;
}

void reply_text(http::Response& res, int status, std::string_view body) {
    res.text(status, std::string(body), "text/plain; charset=utf-8");
}

// An embedded text answered straight from its bytes, all of them and
// nothing past them.
void serve_embedded(http::Response& res, std::string_view bytes) {
    res.status = 200;
    res.content_type = kScriptType;
    res.static_body = bytes;
}

// The page's routes, behind the site-network guard. The page answers
// whatever Host the site reaches it by (its own DNS names, a forwarded
// port): it only shows what every site device may see, and its one route
// that takes a body refuses a foreign page's origin.
http::Site onboard_site(const std::shared_ptr<CollectorState>& state, const InterfaceLister& interfaces,
                        std::shared_ptr<const std::atomic<bool>> stopping, std::chrono::milliseconds upload_hold) {
    http::Site site;
    site.limits = onboard_http_limits();
    site.log_target = log::kLocalStatusLogTarget;
    // Answers take megabytes of heap on their request threads' arenas; once
    // the clients have gone, what they freed goes back to the system rather
    // than waiting for the next periodic release or staying with a process
    // that has none.
    site.quiet = [] { (void)platform::release_free_heap(kFreeHeapSlack); };
    auto denied = std::make_shared<log::WarnLimiter>();
    site.guard = [denied](const http::Request& req, http::Response& res) {
        if (!is_site_network_peer(req.remote_addr)) {
            if (denied->allow(req.remote_addr, system_wall_clock().now_ms()))
                QX_WARN(log::kLocalStatusLogTarget, "Onboard status request refused — non-local source",
                        {"event", "collector.local_status_denied"}, {"source", req.remote_addr});
            reply_text(res, 403, kDeniedBody);
            return true;
        }
        // Only the upload takes a body.
        if (req.carries_body() && !(req.method == "POST" && req.path == "/api/speedtest/up")) {
            res.status = 413;
            res.close = true;
            return true;
        }
        return false;
    };
    std::weak_ptr<CollectorState> weak = state;
    // `quick`: answered from bytes at hand, with no turn (http_server.hpp),
    // so that the page's own parts load beside any number of addresses
    // polling: without its scripts a page never comes to life.
    auto get = [&site](std::string path, http::Handler h, bool quick = false) {
        site.routes.push_back(http::Route{"GET", std::move(path), std::move(h), nullptr, quick});
    };
    get("/", [weak, interfaces](const http::Request& req, http::Response& res) {
        LanguageScope language(negotiate_language(req.header("Accept-Language")));
        auto st = weak.lock();
        if (!st) {
            res.status = 500;
            return;
        }
        auto page = onboard_page_index(*st, *st, req.header("Host"), interfaces);
        if (!page) {
            res.status = 500;
            return;
        }
        res.text(200, std::move(*page), "text/html; charset=utf-8");
    });
    get("/static/htmx.js", [](const http::Request&, http::Response& res) { serve_embedded(res, kHtmxScript); }, true);
    get("/static/local-status.js",
        [](const http::Request&, http::Response& res) { serve_embedded(res, kOnboardScript); }, true);
    get(kFaviconPath, [](const http::Request&, http::Response& res) { answer_favicon(res); }, true);
    get("/api/ping", [](const http::Request&, http::Response& res) { onboard_api_ping(res); });
    get("/api/speedtest/down", [stopping](const http::Request& req, http::Response& res) {
        limit_onboard_requests(req, res, [&] { onboard_speedtest_down(req, res, stopping); });
    });
    site.routes.push_back(http::Route{
        "POST", "/api/speedtest/up", nullptr,
        [upload_hold](const http::Request& req, http::Response& res) -> std::unique_ptr<http::BodySink> {
            // A foreign page cannot make a site device's browser push its
            // uploads here (each holds a speed-test permit while it is read).
            if (auto origin = stated_origin(req); origin && !origin_is_request_host(*origin, req)) {
                reply_text(res, 403, kCrossSiteBody);
                res.close = true;
                return nullptr;
            }
            return limited_onboard_upload(req, res, upload_hold);
        }});
    get("/partial", [weak](const http::Request& req, http::Response& res) {
        LanguageScope language(negotiate_language(req.header("Accept-Language")));
        auto st = weak.lock();
        if (!st) {
            res.status = 500;
            return;
        }
        auto fragment = build_onboard_view(*st);
        if (!fragment) {
            QX_ERROR(log::kLocalStatusLogTarget, "Onboard partial render failed", {"error", fragment.error().message()});
            res.status = 500;
            return;
        }
        res.text(200, std::move(*fragment), "text/html; charset=utf-8");
    });
    return site;
}

}  // namespace

OnboardServer::~OnboardServer() { stop(); }

http::Limits onboard_http_limits() {
    http::Limits limits;
    // Two requests' code at once (a page takes a few milliseconds to make,
    // under the store lock); the probes' and the speed test's bytes move on
    // the server's I/O thread meanwhile.
    limits.threads = 2;
    limits.max_connections = 256;
    // A browser keeps at most six connections to a host, and a few spare
    // ones: a peer may hold two browsers' worth, so that it takes sixteen
    // peers, not a handful, to hold every connection.
    limits.max_per_peer = 16;
    return limits;
}

void OnboardServer::stop() {
    if (stopping) *stopping = true;
    if (server) server->stop();
    server.reset();
}

std::string onboard_serving_message(const SocketAddress& bound) {
    const auto ip = parse_ip(bound.ip);
    return ip && loopback(*ip) ? "Onboard status page serving on this machine only"
                               : "Onboard status page serving on the site network";
}

bool is_site_network_peer(std::string_view remote_addr) {
    auto ip = parse_ip(remote_addr);
    return ip && admitted(*ip);
}

void serve_onboard_page(std::optional<OnboardServer>& server, const OnboardSetting& setting,
                        const std::shared_ptr<CollectorState>& state, const InterfaceLister& interfaces,
                        std::chrono::milliseconds upload_hold) {
    if (server && setting.bind && *setting.bind == server->bind) return;
    if (server) {
        const std::string stopped = socket_address_text(server->local_addr);
        server->stop();
        server.reset();
        QX_INFO(log::kLocalStatusLogTarget, "Onboard status page stopped", {"event", "collector.local_status_stopped"},
                {"bind", stopped});
    }
    state->onboard_bound.publish(std::nullopt);
    if (!setting.bind) return;
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto listener = http::Server::start(setting.bind->ip, setting.bind->port,
                                        onboard_site(state, interfaces, stopping, upload_hold));
    if (!listener) {
        QX_ERROR(log::kLocalStatusLogTarget, "Onboard status page could not bind — staying OFF",
                 {"event", "collector.local_status_bind_failed"}, {"bind", socket_address_text(*setting.bind)},
                 {"error", listener.error().message()},
                 {"held_by", listener.error().code() == EADDRINUSE
                                 ? http::tcp_listener(setting.bind->port).value_or("another program")
                                 : std::string("-")});
        return;
    }
    OnboardServer s;
    s.local_addr = SocketAddress{setting.bind->ip, (*listener)->port()};
    s.bind = *setting.bind;
    s.server = std::move(*listener);
    s.stopping = stopping;
    QX_INFO(log::kLocalStatusLogTarget, onboard_serving_message(s.local_addr),
            {"event", "collector.local_status_started"}, {"bind", socket_address_text(s.local_addr)});
    state->onboard_bound.publish(s.local_addr);
    server = std::move(s);
}

void start_onboard_page(const std::shared_ptr<CollectorState>& state) {
    // The page follows each setting as it is published, on the publishing
    // thread (a fleet command's), one change at a time, to the latest.
    struct Host {
        Mutex mu;
        std::optional<OnboardServer> server QX_GUARDED_BY(mu);
    };
    auto host = std::make_shared<Host>();
    state->onboard_setting.listen([host, weak = std::weak_ptr<CollectorState>(state)] {
        const auto s = weak.lock();
        if (!s) return;
        MutexLock g(host->mu);
        serve_onboard_page(host->server, s->onboard_setting.current().first, s);
    });
    state->onboard_setting.publish(initial_onboard_setting(state->config, state->data_dir));
}

}  // namespace qx::collector
