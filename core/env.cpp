/*
 * Environment and host name lookups, where text that is not valid UTF-8 counts as absent.
 */
#include "core/env.hpp"

#include "core/text.hpp"
#include "platform/env.hpp"

namespace qx {

std::optional<std::string> env_utf8(const char* name) {
    auto v = platform::env_var(name);
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> env_non_blank(const char* name) {
    auto v = env_utf8(name);
    if (!v || text::is_blank(*v)) return std::nullopt;
    return v;
}

std::string hostname_or_unknown() {
    auto h = platform::hostname();
    // An empty or undecodable host name is reported as "unknown" too.
    if (!h || h->empty() || !text::valid_utf8(*h)) return "unknown";
    return *h;
}

}  // namespace qx
