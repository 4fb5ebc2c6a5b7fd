// Fake outside programs (ping, ping6, ip, ...) for tests: shell scripts in a
// temporary directory that is put first on PATH for the life of the object.
// Tests in one process share PATH, so at most one FakeCommands lives at a
// time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace qx::test {

class FakeCommands {
public:
    // With `only_fakes`, PATH is the fake directory followed by /usr/bin and
    // /bin only, so a real program of the same name in /usr/sbin or /sbin
    // (ip) cannot be reached by mistake.
    explicit FakeCommands(bool only_fakes = true);
    ~FakeCommands();
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    // A program whose body is the given /bin/sh script text (after "#!/bin/sh").
    void script(const std::string& name, std::string_view body);
    // A program that prints `out` on standard output (and `err` on standard
    // error) and exits with `code`.
    void prints(const std::string& name, std::string_view out, int code = 0, std::string_view err = {});
    // A program that records its arguments, one per line, in <dir>/<name>.args,
    // then behaves as `prints`.
    void records_args(const std::string& name, std::string_view out, int code = 0);
    // The arguments the last run of a records_args program received.
    std::optional<std::string> recorded_args(const std::string& name) const;
    // Removes a program (so that running it fails to start).
    void remove(const std::string& name);

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    std::filesystem::path data_file(const std::string& name, std::string_view what) const;

    TempDir dir_;
    std::optional<std::string> old_path_;
};

}  // namespace qx::test
