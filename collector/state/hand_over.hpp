// Whether a path is this collector's to give to a user by a command printed
// as a remedy (`sudo chown -R <user>: <path>`, `sudo install -d -o <user>
// ... <path>`). Operators paste those commands as they stand, as root, and
// the path in them comes from settings and links that the service user
// writes: one that leads to a folder or file of the system's would hand it
// to that user. So every such remedy asks here first, and a path that is
// not ours is named with the setting it came from and where it leads, and
// no command is printed for it.
//
// Ours to hand over:
// - the data directory when it is the user's already (what it holds is the
//   collector's), when its folder is the user's already, or when it is
//   named after the program as the installer's (/var/lib/qx-collector) and
//   another data directory of the README's (/srv/qx-collector) are;
// - a file of the store beside or beneath the data directory, or in a
//   folder of the user's (a store moved to a disk of its own).
// Anything else is not: a system folder (/etc, /usr/local/bin, a drop-in
// folder of a unit), a folder of other files, a store file that is a
// folder, or where a link outside the data directory leads.
//
// Thread contract: plain functions of the file system, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qx::collector {

enum class HandOverKind {
    DataDir,    // the data directory itself, there or to be made
    StoreFile,  // a file of the store (db_path, or where a link there leads)
};

struct HandOver {
    // The path judged, absolute.
    std::filesystem::path path;
    // Where it leads, links followed: what a remedy names.
    std::filesystem::path at;
    // Why it is not this collector's to hand over, in words that follow
    // the path ("a folder of root's, ..."); none when it is.
    std::optional<std::string> refused;
};

// Judges `path` (a `kind`) as something to give to `user`, the data
// directory being `data_dir`.
HandOver judge_hand_over(const std::filesystem::path& path, HandOverKind kind,
                         const std::filesystem::path& data_dir, uid_t user);

// The refusal in place of the remedy: "{setting} leads to {at} (through
// {path}, when that differs), {why}. It is not this collector's to give to
// {user}: no command here hands it over. Check {setting}." `setting` names
// the setting and the file it came from
// ("data_dir in /etc/quarvel-fleet/collector.toml", "the link
// /var/lib/qx-collector/collector.db").
std::string not_ours_to_hand_over(std::string_view setting, const HandOver& judged, uid_t user);

}  // namespace qx::collector
