// What a directory holds, each entry with its size and modification time,
// for tests that check a program made, removed or changed nothing there.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace qx::test {

// One line per entry of `dir` (not below it), in name order: "name size
// mtime-in-nanoseconds", the entry itself (lstat) rather than a link's
// target. Empty when `dir` cannot be listed.
inline std::string file_stamps(const std::filesystem::path& dir) {
    std::string out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    for (const std::string& name : names_in(dir)) {
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) != 0) continue;
        out += name + " " + std::to_string(st.st_size) + " " +
               std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec) +
               "\n";
    }
    return out;
}

}  // namespace qx::test
