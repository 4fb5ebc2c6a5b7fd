/*
 * Reads what a request states about its origin and its body, and marks a request so its connection
 * closes after the answer. origin_of cuts a URL down to scheme and authority, and stated_origin
 * prefers Origin over Referer.
 */
#include "collector/pages/page_request.hpp"

#include <httplib.h>

namespace qx::collector {

std::string_view origin_of(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const size_t end = url.find_first_of("/?#", sep + 3);
    return url.substr(0, end);
}

std::optional<std::string> stated_origin(const httplib::Request& req) {
    if (req.has_header("Origin")) return req.get_header_value("Origin");
    // A Referer with no "://" yields an empty string, not none.
    if (req.has_header("Referer")) return std::string(origin_of(req.get_header_value("Referer")));
    return std::nullopt;
}

bool carries_body(const httplib::Request& req) {
    // Any Transfer-Encoding counts as a body, whatever Content-Length says.
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

void close_after(const httplib::Request& req) {
    // Takes a const request so that read-only handlers can call it; the header is written into the
    // request object the server holds.
    const_cast<httplib::Request&>(req).set_header("Connection", "close");
}

}  // namespace qx::collector
