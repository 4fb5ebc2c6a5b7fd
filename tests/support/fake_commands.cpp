/*
 * Writes fake programs as /bin/sh scripts into a temporary directory put first on PATH. Their
 * canned output, error text and recorded arguments sit in files beside them, named <name>.<what>.
 * The constructor changes PATH, and the destructor puts the earlier value back, or unsets it when
 * there was none.
 */
#include "tests/support/fake_commands.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace qx::test {

namespace {

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

FakeCommands::FakeCommands(bool only_fakes) {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    // With only_fakes, or when PATH was unset, the rest is /usr/bin:/bin; otherwise the earlier
    // PATH follows the fake directory.
    std::string rest = only_fakes ? "/usr/bin:/bin" : old_path_.value_or("/usr/bin:/bin");
    ::setenv("PATH", (dir_.path().string() + ":" + rest).c_str(), 1);
}

FakeCommands::~FakeCommands() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    else ::unsetenv("PATH");
}

std::filesystem::path FakeCommands::data_file(const std::string& name, std::string_view what) const {
    return dir_.path() / (name + "." + std::string(what));
}

void FakeCommands::script(const std::string& name, std::string_view body) {
    auto path = dir_.path() / name;
    // Written beside and renamed into place: a program being run while it
    // is rewritten would fail with "text file busy".
    auto tmp = dir_.path() / (name + ".new");
    write_file(tmp, "#!/bin/sh\n" + std::string(body) + "\n");
    // owner_all gives the owner read, write and execute, which is enough for the script to be run.
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);
    std::filesystem::rename(tmp, path);
}

void FakeCommands::prints(const std::string& name, std::string_view out, int code, std::string_view err) {
    write_file(data_file(name, "out"), out);
    write_file(data_file(name, "err"), err);
    // The output comes from files that the script cats, so the text of out and err needs no shell
    // quoting.
    script(name, fmt::format("cat '{}'\ncat '{}' >&2\nexit {}", data_file(name, "out").string(),
                             data_file(name, "err").string(), code));
}

void FakeCommands::records_args(const std::string& name, std::string_view out, int code) {
    write_file(data_file(name, "out"), out);
    // The args file is rewritten on every run, so only the last run's arguments remain.
    script(name, fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\ncat '{}'\nexit {}",
                             data_file(name, "args").string(), data_file(name, "out").string(), code));
}

std::optional<std::string> FakeCommands::recorded_args(const std::string& name) const {
    auto text = fs::read_file(data_file(name, "args"));
    // nullopt when the file cannot be read, as when the program has not run yet.
    if (!text) return std::nullopt;
    return std::move(*text);
}

void FakeCommands::remove(const std::string& name) { std::filesystem::remove(dir_.path() / name); }

}  // namespace qx::test
