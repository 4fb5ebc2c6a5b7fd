/*
 * Ignores its arguments, writes one error line to stderr, and returns 1.
 */
#include "collector/entry.hpp"

#include <cstdio>

namespace qx::collector {

int main_entry(int, char**) {
    std::fputs("Error: not built yet\n", stderr);
    return 1;
}

}  // namespace qx::collector
