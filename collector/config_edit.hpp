// The one writer of collector.toml: a line edit that records the dish address.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

// Sets the root key starlink_addr of the configuration file at `path` to
// `addr`, editing the text line by line so that every other line (comments,
// spacing, key order) stays as it was; line ends become line feeds. A
// missing file is created. The file is replaced atomically through a
// temporary file beside it (the extension replaced by "toml.tmp") and keeps
// its permission bits. Errors: "read {path}" (nothing written), "write {tmp}"
// and "replace {path}" (the file untouched in both).
Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr);

}  // namespace qx::collector
