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
// its permission bits.
//
// A `path` that is a symbolic link (as when the file lives in a folder
// another tool manages) is followed to the file at the end of its links,
// each relative link taken from its own folder; that file is the one edited
// and replaced, its temporary file beside it, and the links stay as they
// are. A link to nothing is refused ("a symbolic link to {target}, which
// does not exist"), as is a loop ("a loop of symbolic links, more than 40
// followed"), under "read {path}".
//
// Errors: "read {path}" (nothing written), "write {tmp}" and
// "replace {file}" (the file untouched in both).
//
// Thread contract: a plain function on the file; two edits of the same file
// at once leave one of them.
Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr);

}  // namespace qx::collector
