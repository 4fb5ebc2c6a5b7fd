/*
 * Derives the origin a browser states for a request (Origin, else the scheme-and-host prefix of
 * Referer) and compares it, case-insensitively, against the request's Host header under chosen
 * schemes; also fills the favicon answer.
 */
#include "collector/pages/http/page_request.hpp"

#include <initializer_list>

#include "collector/pages/http/http_server.hpp"
#include "core/text.hpp"

namespace qx::collector {

std::string_view origin_of(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const size_t end = url.find_first_of("/?#", sep + 3);
    return url.substr(0, end);
}

std::optional<std::string> stated_origin(const http::Request& req) {
    if (auto origin = req.header("Origin")) return std::string(*origin);
    // A Referer without "://" yields an empty string, not nullopt.
    if (auto referer = req.header("Referer")) return std::string(origin_of(*referer));
    return std::nullopt;
}

namespace {

// `origin` is one of `schemes` followed by the Host of `req`.
bool origin_names_host(std::string_view origin, const http::Request& req,
                       std::initializer_list<std::string_view> schemes) {
    const auto host = req.header("Host");
    if (!host || host->empty()) return false;
    for (std::string_view scheme : schemes) {
        // The first scheme that prefixes `origin` decides; the size check demands a host after it.
        if (origin.size() > scheme.size() && text::ascii_iequals(origin.substr(0, scheme.size()), scheme))
            return text::ascii_iequals(origin.substr(scheme.size()), *host);
    }
    return false;
}

}  // namespace

bool origin_is_request_host(std::string_view origin, const http::Request& req) {
    return origin_names_host(origin, req, {"http://", "https://"});
}

bool origin_is_plain_request_host(std::string_view origin, const http::Request& req) {
    return origin_names_host(origin, req, {"http://"});
}

void answer_favicon(http::Response& res) {
    res.status = 204;
    res.set_header("Cache-Control", "max-age=86400");
}

}  // namespace qx::collector
