// The terminal dialogue of the one-shot commands: where their questions and
// answers go, replaceable in tests, the write they share, and how they word
// a permission they lack.
//
// Thread contract: a Console belongs to the one command that runs with it;
// say writes on the calling thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qx::collector {

struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    // The input is a terminal: a person may be asked.
    bool interactive = false;
    // Progress and warnings beside the answer.
    std::FILE* err = stderr;
};

// Why a file of the service is out of this user's reach, most often.
inline constexpr std::string_view kServiceUserOwnsDataDir = "the data directory belongs to the service user";

// "permission denied <what> - <why>. Re-run with sudo (or as the service
// user).": a one-shot command run by a user whom the service's files are
// not open to.
inline std::string permission_denied_text(std::string_view what, std::string_view why = kServiceUserOwnsDataDir) {
    return fmt::format("permission denied {} - {}. Re-run with sudo (or as the service user).", what, why);
}

// Writes `text` to the console's output and flushes it.
inline void say(Console& console, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), console.out);
    std::fflush(console.out);
}

}  // namespace qx::collector
