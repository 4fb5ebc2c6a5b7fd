// The terminal dialogue of the one-shot commands: where their questions and
// answers go, replaceable in tests, and the write they share.
//
// Thread contract: a Console belongs to the one command that runs with it;
// say writes on the calling thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace qx::collector {

struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // The input is a terminal: a person may be asked.
    bool interactive = false;
    // Progress and warnings beside the answer.
    std::FILE* err = stderr;
};

// Writes `text` to the console's output and flushes it.
inline void say(Console& console, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), console.out);
    std::fflush(console.out);
}

}  // namespace qx::collector
