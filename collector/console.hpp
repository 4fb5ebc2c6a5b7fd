// The terminal dialogue of the one-shot commands: where their questions and
// answers go, replaceable in tests, and the write they share.
//
// Thread contract: a Console belongs to the one command that runs with it;
// say and say_beside write on the calling thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace qx::collector {

struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // The input is a terminal: a person may be asked.
    bool interactive = false;
    // Progress and warnings beside the answer.
    std::FILE* err = stderr;
};

// Writes `text` to `to` and flushes it, with any enrolment token it quotes
// hidden (a value given in the wrong place is echoed).
inline void say_to(std::FILE* to, std::string_view text) {
    const std::string shown = url::hide_tokens_in_text(text);
    std::fwrite(shown.data(), 1, shown.size(), to);
    std::fflush(to);
}

// Writes `text` to the console's output.
inline void say(Console& console, std::string_view text) { say_to(console.out, text); }

// Writes `text` beside the answer: progress and warnings.
inline void say_beside(Console& console, std::string_view text) { say_to(console.err, text); }

}  // namespace qx::collector
