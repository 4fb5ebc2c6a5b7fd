// Runs the built program inside a mount namespace of its own (unshare -m,
// which needs root), over a folder it sees read-only or on a small file
// system with no space left. The mounts end with the program: nothing
// outside it ever sees them. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace qx::test {

// The command that runs a program with `folder` mounted read-only over
// itself, or nothing with the reason (`why`) where this machine makes no
// such mount.
std::optional<std::vector<std::string>> read_only_mount(const std::filesystem::path& folder, std::string& why);

// The command that runs a program with a file system of `bytes` mounted
// over `folder`, holding a copy of what `seed` holds and then filled until
// no byte is left, or until `left_free` bytes are left (a nearly full
// disk); or nothing with the reason.
std::optional<std::vector<std::string>> full_disk_mount(const std::filesystem::path& folder,
                                                        const std::filesystem::path& seed, uint64_t bytes,
                                                        std::string& why, uint64_t left_free = 0);

// The command that runs a program with a copy of the file `source` at
// `target`, with the folders above it made as needed: the nearest folder
// above it that exists is seen through an overlay whose changes live on a
// small file system mounted over `scratch` (an empty folder), so nothing
// changes outside. With `owner` ("uid:gid", as chown takes it) the copy and
// its folder belong to that user, as the installer leaves them. Or nothing
// with the reason.
std::optional<std::vector<std::string>> file_mount(const std::filesystem::path& target,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& scratch, std::string& why,
                                                   const std::string& owner = {});

// Runs `exe` with `options` through such a command (its arguments after the
// command's own).
ProcessResult run_mounted(const std::vector<std::string>& command, const std::filesystem::path& exe,
                          SpawnOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qx::test
