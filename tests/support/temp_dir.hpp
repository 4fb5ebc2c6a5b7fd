// A temporary directory removed with its contents when the object goes, and
// the small file helpers the tests of written files share. All are safe from
// any thread on distinct paths.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Writes `text` to `path`, creating the parent directories.
void put_file(const std::filesystem::path& path, std::string_view text);

// The contents of `path`, or "<unreadable>".
std::string read_text(const std::filesystem::path& path);

// Every regular file under `dir`, by its path relative to `dir`, with its
// contents.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir);

// The names in `dir` (not below it), sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The permission bits of p (mode & 07777), or 0 when p can't be stat'ed.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace qx::test
