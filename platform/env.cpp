/*
 * Thin wrappers over C library and POSIX queries: an environment variable, a terminal check, the
 * host name and the count of CPUs this process may use.
 */
#include "platform/env.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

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
    // A name that fills the buffer may come back unterminated, so the last byte ends it, keeping
    // at most 255 bytes.
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace qx::platform
