// The one writer of collector.toml: a line edit that records the dish address.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

// Sets the root key starlink_addr of the configuration file at `path` to
// `addr`, editing the text line by line so that every other line (comments,
// spacing, key order) stays as it was; line ends become line feeds. A
// missing file is created, readable by all. The file is replaced atomically
// through a temporary file beside it (the extension replaced by "toml.tmp"),
// which is given everything of the file but its text before it takes the
// file's place: owner and group, mode, and every extended attribute (its
// ACL and security label among them), and no others.
//
// What a replacement cannot keep is refused, the file left as it was and no
// temporary file left behind, rather than written in place, where a crash
// or a reader midway would find a part of it: a file that belongs to
// another user or group when the caller may not give a file away (not
// root), an extended attribute the caller may not set (under "write
// {tmp}"), and a file with other hard links, which a new file in its place
// would part from them (under "replace {file}").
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
// "replace {file}" (the file untouched in both; after a failed rename the
// temporary file stays).
//
// Thread contract: a plain function on the file; two edits of the same file
// at once leave one of them.
Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr);

}  // namespace qx::collector
