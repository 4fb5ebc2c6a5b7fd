// Runs a command against a scripted console: `input` is what the person
// types, and what the command prints is captured.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "collector/console/console.hpp"

namespace qx::test {

// Calls `command(console)` and stores what it printed in `printed`.
template <typename Command>
auto run_with_console(const std::string& input, bool interactive, std::string& printed, Command&& command) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    collector::Console console{in, out, interactive};
    auto result = command(console);
    std::fclose(out);
    std::fclose(in);
    printed.assign(buf, len);
    std::free(buf);
    return result;
}

}  // namespace qx::test
