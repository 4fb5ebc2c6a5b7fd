/*
 * Creates a uniquely named directory under the system temporary directory, which the destructor
 * deletes with everything below it, and helpers that write files, read them back, list names and
 * report permission bits.
 */
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "core/fs.hpp"

namespace qx::test {

// mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory with mode
// 0700.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Only error_code overloads are used, so the destructor never throws; an error ends the loop or
// leaves files behind.
TempDir::~TempDir() {
    std::error_code ec;
    // Restore write permission on anything a test locked down, then remove.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Owner read, write and execute are added before the iterator advances, so it can descend
        // into directories a test made unreadable and remove_all can delete inside them.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void put_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
    auto t = fs::read_file(path);
    return t ? *t : "<unreadable>";
}

std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out[std::filesystem::relative(it->path(), dir).string()] = read_text(it->path());
    }
    return out;
}

// Throws when dir cannot be listed; sorting gives a fixed order because directory order is
// unspecified.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace qx::test
