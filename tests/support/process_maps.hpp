// What a process has mapped, read from /proc/<pid>/maps: for tests that a
// library the program opens on first use is not there before that use.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace qx::test {

// Whether a file whose name begins with `stem` ("libcurl.so") is mapped
// into the process (`pid` "self": this one).
inline bool library_mapped(std::string_view stem, const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/maps");
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(stem)) return true;
    }
    return false;
}

}  // namespace qx::test
