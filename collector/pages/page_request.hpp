// Request helpers shared by the local pages: the origin a browser states
// (Origin, else Referer) for the checks against cross-site form posts, and
// the mark that ends a connection after its answer.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace qx::collector {

// "scheme://host[:port]" of a URL; empty when it has none.
std::string_view origin_of(std::string_view url);

// The request's Origin header, else the origin of its Referer header; none
// when it has neither.
std::optional<std::string> stated_origin(const httplib::Request& req);

// The request announces a body (a non-zero Content-Length or a transfer
// coding).
bool carries_body(const httplib::Request& req);

// Marks the request so that its connection ends after the answer: a body
// left unread must not be taken for the next request.
void close_after(const httplib::Request& req);

}  // namespace qx::collector
