// Whether a path may be named in a command printed as a remedy: one that
// gives it to a user (`sudo chown -R <user>: <path>`, `sudo install -d -o
// <user> ... <path>`) or runs the collector as a user (`sudo -u <user>
// qx-collector --config <path>`). Operators paste those commands as they
// stand, as root, some time after they were printed, and the path in them
// comes from settings and links that the service user writes. So every such
// remedy asks here, when it is printed, and names a path only when no one
// but root can change what it leads to before it is pasted; anything else
// is named with the setting it came from and where it leads, in words, with
// no command.
//
// A path a command may name:
// - as it resolves: no link on the way, no "." or "..", no trailing "/";
// - every folder above it root's, with no group or other write (a sticky
//   folder such as /tmp only where what it holds on the way is root's, as
//   no one else may rename or remove that);
// - itself no link; a file to be given, a regular file named as it stands
//   (where a link leads is what the link's owner chose);
// - to be given to the user: the data directory when it is the user's
//   already, or named after the program as the installer's
//   (/var/lib/qx-collector) and the README's (/srv/qx-collector) are and
//   holding nothing but this collector's own files (a run as root leaves
//   them; data_dir/data_files.hpp names them), or still to be made; a file of
//   the store in the data directory; a configuration file.
// A folder above that is the user's own needs no command as root at all:
// the user can make or mend what is there itself, and a command pasted
// later would act on whatever the user had put there meanwhile. That is
// said instead.
//
// Thread contract: plain functions of the file system, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "collector/data_dir/data_files.hpp"

namespace qx::collector {

enum class HandOverKind {
    DataDir,     // the data directory itself, there or to be made (chown -R, install -d)
    StoreFile,   // a file of the store (db_path, or where a link there leads)
    ConfigFile,  // the configuration file (chown)
};

// Why a path is not named in a command.
enum class HandOverRefusal {
    NotOurs,    // not this collector's to give (a system's folder or file)
    Turnable,   // someone other than root could change what it leads to
    UsersOwn,   // in a folder of the user's: the user can make or mend it itself
};

struct HandOver {
    // The path judged, absolute.
    std::filesystem::path path;
    // Where it leads, links followed: what a remedy names.
    std::filesystem::path at;
    // Why no command names it, in words that follow the path ("in /x, a
    // folder of nobody's"); none when a command may.
    std::optional<std::string> refused;
    HandOverRefusal why = HandOverRefusal::NotOurs;
};

// What counts as the collector's own in a data directory besides the
// names it gives its files (data_files.hpp).
struct OwnEntries {
    // The name the store has there (db_path's): its companions and copies
    // are named as the store's are.
    std::string_view store = data_name::kStore;
    // An entry under one of those names is the collector's whatever its
    // kind (a link, a folder, a FIFO: the steps that use the file judge
    // it); for a folder to be handed over whole (chown -R) only a regular
    // file, or its logs/ and certs/ folders, is.
    bool any_kind = false;
};

// The first entry of the folder `dir` that is not this collector's own: a
// name it does not make there, or (but as `own` allows) a link or another
// kind of file; its logs/ and certs/ looked into likewise. `dir` itself
// when it cannot be looked through (unreadable, or more entries than a
// data directory holds); none when it holds nothing else.
std::optional<std::filesystem::path> first_foreign_entry(const std::filesystem::path& dir,
                                                         const OwnEntries& own = {});

// Judges `path` (a `kind`) as something to give to `user`, the data
// directory being `data_dir`.
HandOver judge_hand_over(const std::filesystem::path& path, HandOverKind kind,
                         const std::filesystem::path& data_dir, uid_t user);

// The words in place of the remedy: "{setting} leads to {at} (through
// {path}, when that differs), {why}." and then, by what kept the command
// back, that the user can make or mend it itself, that it could be changed
// before a command ran, or that it is not this collector's to give, with
// "Check {setting}." `setting` names the setting and the file it came from
// ("data_dir in /etc/quarvel-fleet/collector.toml", "the link
// /var/lib/qx-collector/collector.db").
std::string not_ours_to_hand_over(std::string_view setting, const HandOver& judged, uid_t user);

// The store's name (db_path) a link that leads out of the data directory
// to what is not a file of the data directory's owner: a file of root's or
// of another user's (a system's file the service user pointed it at), or
// no regular file. A link to a store moved to another disk, the owner's
// own file, is none; nor is a link to a name with nothing there yet.
// Neither the daemon nor a command opens what such a link leads to: it is
// named, and its removal asked for. Judged by lstat and readlink alone,
// nothing on the way opened.
struct StoreLinkOut {
    std::filesystem::path link;  // the store's name, absolute
    std::filesystem::path at;    // where its links lead
    std::string what;            // "a file of root's", "a directory", ...
    std::filesystem::path data_dir;
};
std::optional<StoreLinkOut> store_link_leading_out(const std::string& db_path, const std::filesystem::path& data_dir);

// "The store's name {link} is a link that leads out of the data directory
// {data_dir}, to {at}, {what}: it is not followed, and nothing there is
// opened. Remove the link (or put the store itself in its place): ...",
// each path shown visibly.
std::string store_link_out_words(const StoreLinkOut& out);

// Why `path`, as written, may not be named in a command that root runs as
// `user` (sudo -u): it does not name what it leads to as it stands (a
// link, "." or ".." on the way, a trailing "/"), or someone other than root
// and `user` could change it or a folder above it (its owner, or group or
// other write). Words that follow the path; none when it may be named.
std::optional<std::string> run_as_refused(const std::filesystem::path& path, uid_t user);

}  // namespace qx::collector
