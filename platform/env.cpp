#include "platform/env.hpp"

#include <cstdlib>
#include <unistd.h>

namespace qx::platform {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<std::string> hostname() {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
}

}  // namespace qx::platform
