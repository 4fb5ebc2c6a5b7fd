// The one writer of collector.toml: a line edit that records the dish address.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

// How long an edit waits for another edit of the same file to end.
inline constexpr std::chrono::milliseconds kConfigEditLockWait{5000};

// Sets the root key starlink_addr of the configuration file at `path` to
// `addr`, editing the text line by line so that every other line (comments,
// spacing, key order) stays as it was; line ends become line feeds. A
// missing file is created, readable by all. The file is replaced whole
// through a staged file of its own beside it (core/staged_file.hpp:
// ".collector.toml.tmp-" and eight random hexadecimal digits for
// collector.toml), which is given everything of the file but its text
// before it takes the file's place: owner and group, mode, and every
// extended attribute (its ACL and security label among them), and no
// others. It is flushed to disk, and the folder after the rename. Whatever
// fails, no staged file is left behind; one left by an edit that was
// killed is removed by the next edit (a staged file no live edit holds
// locked).
//
// Edits of one file follow one another, in this process and across
// processes: each holds an flock of the file itself from its read to its
// rename, waiting up to `lock_wait` for one in progress, and then edits the
// text that one wrote. One that cannot wait so long writes nothing ("lock
// {file}: another edit has held it for more than 5000 ms; nothing was
// written").
// Two edits that both find no file: the first creates it, the second edits
// what the first wrote.
// A person's edit takes no lock (an editor's write-and-rename, sed -i, a
// write in place): the text is put in place only while the file is still
// the one read (the same file, size and modification time), and otherwise
// read again and edited anew, so that the person's change stays. What can
// still be lost, in a moment of microseconds, is said in
// core/staged_file.hpp (commit_over). A file changed again at every read
// for longer than `lock_wait` is not written ("replace {file}: it was
// changed again each time it was read, for more than 5000 ms; nothing was
// written", kind Timeout).
//
// What a replacement cannot keep is refused, the file left as it was,
// rather than written in place, where a crash or a reader midway would
// find a part of it: a file that belongs to another user or group when the
// caller may not give a file away (not root), an extended attribute the
// caller may not set (under "write a temporary file in {folder}"), and a
// file with other hard links, which a new file in its place would part
// from them (under "replace {file}").
//
// A `path` that is a symbolic link (as when the file lives in a folder
// another tool manages) is followed to the file at the end of its links,
// each relative link taken from its own folder; that file is the one edited,
// locked and replaced, its temporary file beside it, and the links stay as
// they are. A link to nothing is refused ("a symbolic link to {target},
// which does not exist"), as is a loop ("a loop of symbolic links, more than
// 40 followed"), under "read {path}".
//
// Errors: "read {path}" (nothing written), "lock {file}" (nothing written,
// kind Timeout), "write a temporary file in {folder}" (the file's folder)
// and "replace {file}" (the file untouched in both, as when it is
// immutable).
//
// Thread contract: a plain function on the file, safe from any thread; it
// blocks for as long as the edit in progress, up to `lock_wait`. Two edits
// of the same file at once, from threads or processes, apply both, one
// after the other.
Status persist_starlink_addr(const std::filesystem::path& path, std::string_view addr,
                             std::chrono::milliseconds lock_wait = kConfigEditLockWait);

}  // namespace qx::collector
