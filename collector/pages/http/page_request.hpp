// Request helpers shared by the local pages: the origin a browser states
// (Origin, else Referer) for the checks against cross-site form posts,
// whether that origin is the Host the request was sent to, and the answer
// to a browser's icon request.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::collector {

namespace http {
struct Request;
struct Response;
}  // namespace http

// "scheme://host[:port]" of a URL; empty when it has none.
std::string_view origin_of(std::string_view url);

// The request's Origin header, else the origin of its Referer header; none
// when it has neither.
std::optional<std::string> stated_origin(const http::Request& req);

// `origin` names the Host of `req`: "http://" or "https://", then the
// Host header's value as it stands (any case). A browser states the name or
// address and the port it sent the request to, so the page's own requests
// match whatever name, address or forwarded port the site reaches it by;
// a foreign page's do not. False when the request has no Host.
bool origin_is_request_host(std::string_view origin, const http::Request& req);

// As origin_is_request_host, with "http://" only: a page served over plain
// HTTP from the name or address and port the request was sent to (a
// forwarded port included).
bool origin_is_plain_request_host(std::string_view origin, const http::Request& req);

// The route a browser asks on every page load.
inline constexpr const char* kFaviconPath = "/favicon.ico";

// The answer to it: the pages draw no icon of their own, so 204 No Content,
// kept by the browser for a day, in place of a 404 it logs as an error.
void answer_favicon(http::Response& res);

}  // namespace qx::collector
