// The terminal dialogue of the one-shot commands: where their questions and
// answers go, replaceable in tests, and the write they all share, which
// shows every line it writes visibly.
//
// Thread contract: a Console belongs to the one command that runs with it;
// say and say_beside write on the calling thread.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/said.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector {

struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // The input is a terminal: a person may be asked.
    bool interactive = false;
    // Progress and warnings beside the answer.
    std::FILE* err = stderr;
    // The system's reason the output could first not be written (a full
    // disk, a reader that has gone), or 0: the command fails with it.
    int out_errno = 0;
};

// Writes `text` whole to `to` and flushes it: the one write of everything
// the commands print, their answers, progress, warnings and refusals alike.
// It takes only a Said (core/said.hpp): the program's own words, in which
// every value of a file, a setting, an environment, the fleet or the dish
// is quoted on one line, so that no value can make a line of its own or
// act on the terminal. A command's answer lost is its failure: "Failed to
// write to standard output" over the system's reason (a full disk, a reader
// that has gone).
inline Status write_output(std::FILE* to, const Said& text) {
    const std::string& shown = text.text();
    errno = 0;
    if (std::fwrite(shown.data(), 1, shown.size(), to) != shown.size() || std::fflush(to) != 0)
        return Error::from_errno(errno != 0 ? errno : EIO).context("Failed to write to standard output");
    return {};
}
Status write_output(std::FILE* to, std::string_view text) = delete;
Status write_output(std::FILE* to, const std::string& text) = delete;
Status write_output(std::FILE* to, const char* text) = delete;

// write_output with any enrolment token that `text` quotes hidden (a value
// given in the wrong place is echoed).
inline Status say_to(std::FILE* to, const Said& text) {
    return write_output(to, tokens_hidden(text));
}

// Writes `text` to the console's output; a failure is kept in `out_errno`
// for console_written.
inline void say(Console& console, const Said& text) {
    if (auto st = say_to(console.out, text); !st && console.out_errno == 0) console.out_errno = st.error().code();
}

// Ok, or "Failed to write to standard output" over the reason when anything
// said could not be written: a command's answer lost is its failure.
inline Status console_written(const Console& console) {
    if (console.out_errno == 0) return {};
    return Error::from_errno(console.out_errno).context("Failed to write to standard output");
}

// Writes `text` beside the answer: progress and warnings.
inline void say_beside(Console& console, const Said& text) { (void)say_to(console.err, text); }

}  // namespace qx::collector
