// File helpers: whole-file reads and atomic replacement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace qx::fs {

// The whole file as bytes. Errors carry the OS error (kind NotFound when absent).
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes`: a temporary file beside it is created
// exclusively with `mode`, written, flushed to disk and renamed into place,
// so readers see the old or the new content, never a part.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace qx::fs
