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

// Writes `text` whole to `to` and flushes it, each line shown visibly
// (text::shown_visibly): the one write of everything the commands print,
// their answers, progress, warnings and refusals alike. What they say
// quotes values of files, settings, the fleet and the dish, and names of
// files and folders, which the service user may fill with control
// characters: none may act on the terminal, whichever value or message
// carries it. A command's answer lost is its failure: "Failed to write to
// standard output" over the system's reason (a full disk, a reader that has
// gone).
inline Status write_output(std::FILE* to, std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::string_view rest = text; !rest.empty();) {
        const size_t nl = rest.find('\n');
        shown += text::shown_visibly(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        shown += '\n';
        rest.remove_prefix(nl + 1);
    }
    errno = 0;
    if (std::fwrite(shown.data(), 1, shown.size(), to) != shown.size() || std::fflush(to) != 0)
        return Error::from_errno(errno != 0 ? errno : EIO).context("Failed to write to standard output");
    return {};
}

// write_output with any enrolment token that `text` quotes hidden (a value
// given in the wrong place is echoed).
inline Status say_to(std::FILE* to, std::string_view text) {
    return write_output(to, url::hide_tokens_in_text(text));
}

// Writes `text` to the console's output; a failure is kept in `out_errno`
// for console_written.
inline void say(Console& console, std::string_view text) {
    if (auto st = say_to(console.out, text); !st && console.out_errno == 0) console.out_errno = st.error().code();
}

// Ok, or "Failed to write to standard output" over the reason when anything
// said could not be written: a command's answer lost is its failure.
inline Status console_written(const Console& console) {
    if (console.out_errno == 0) return {};
    return Error::from_errno(console.out_errno).context("Failed to write to standard output");
}

// Writes `text` beside the answer: progress and warnings.
inline void say_beside(Console& console, std::string_view text) { (void)say_to(console.err, text); }

}  // namespace qx::collector
