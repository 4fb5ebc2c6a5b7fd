// The terminal dialogue of the one-shot commands: where their questions and
// answers go, replaceable in tests.
#pragma once

#include <cstdio>

namespace qx::collector {

struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // The input is a terminal: a person may be asked.
    bool interactive = false;
};

}  // namespace qx::collector
