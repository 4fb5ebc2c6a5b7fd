/*
 * Blanks out each --token value in the process's own argument words, in place, and holds the
 * single warning printed when a token was given that way.
 */
#include "collector/commands/token_argument.hpp"

#include <cstring>
#include <string_view>

namespace qx::collector {

namespace {

void hide_token_word(char* value) { std::memset(value, '*', std::strlen(value)); }

}  // namespace

bool hide_token_arguments(int argc, char** argv) {
    bool hidden = false;
    // Starting at 1 leaves the program's own name alone; a bare "--token" that is the last word
    // has no value after it, so nothing is masked and hidden stays false for it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Past "--", words are values, not flags.
        if (word == "--") break;
        if (word == "--token" && i + 1 < argc) {
            // The ++i steps onto the value and the loop then moves past it, so a value that looks
            // like a flag is never read as one.
            hide_token_word(argv[++i]);
            hidden = true;
        } else if (word.starts_with("--token=")) {
            hide_token_word(argv[i] + std::strlen("--token="));
            hidden = true;
        }
    }
    return hidden;
}

const Said kTokenArgumentWarning =
    "warning: a token given with --token can be read by every user of this machine while the command runs; "
    "leave --token out to be asked for it (it is not shown as it is typed), or set QX_TOKEN.\n";

}  // namespace qx::collector
