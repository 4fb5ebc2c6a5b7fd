#include "collector/data_dir/hand_over.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "collector/version.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/data_dir/data_files.hpp"
#include "core/file_owner.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

// `p` absolute and without "." parts or a trailing "/".
path hand_over_plain(const path& p) {
    std::error_code ec;
    path a = std::filesystem::absolute(p, ec);
    if (ec) a = p;
    a = a.lexically_normal();
    if (a.has_parent_path() && !a.has_filename()) a = a.parent_path();
    return a;
}

// `p` as it resolves: its links followed, plain.
path hand_over_resolved(const path& p) {
    std::error_code ec;
    const path at = std::filesystem::weakly_canonical(p, ec);
    return ec ? p : hand_over_plain(at);
}

std::optional<uid_t> hand_over_owner(const path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// "in {folder}, a folder of {its owner}'s, not {user}'s".
std::string hand_over_in_folder(const path& folder, const std::string& user) {
    if (const auto uid = hand_over_owner(folder))
        return fmt::format("in {}, a folder of {}'s, not {}'s", folder.string(), fs::user_name(*uid), user);
    return fmt::format("in {}, no folder of {}'s", folder.string(), user);
}

bool hand_over_inside(const path& p, const path& folder) {
    const path rel = p.lexically_relative(folder);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// A folder above a path that lets someone change what the path leads to.
struct Turnable {
    path folder;
    std::string why;  // words that follow the path
    bool users = false;  // the folder is `user`'s own
};

// The folder above `at` (absolute, as it resolves) through which someone
// other than root, or than root and `user` where `user_trusted`, could
// change what `at` leads to; a folder of `user`'s own first, when it is not
// trusted. Folders not there yet end the walk: the command makes them,
// beneath the last one judged.
std::optional<Turnable> hand_over_turnable_above(const path& at, uid_t user, bool user_trusted) {
    const auto trusted = [&](uid_t uid) { return uid == 0 || (user_trusted && uid == user); };
    std::optional<Turnable> first;
    path folder = at.root_path();
    for (const path& part : at.relative_path()) {
        const path child = folder / part;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) break;
        std::optional<std::string> why;
        if (!S_ISDIR(st.st_mode)) {
            why = fmt::format("beneath {}, which is {}, not a folder", folder.string(), fs::file_kind(st.st_mode));
        } else if (!trusted(st.st_uid)) {
            if (st.st_uid == user) return Turnable{folder, fmt::format("in {}, a folder of {}'s", folder.string(),
                                                                       fs::user_name(user)),
                                                   true};
            why = fmt::format("in {}, a folder of {}'s", folder.string(), fs::user_name(st.st_uid));
        } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            // In a sticky folder only the owner of an entry (or of the
            // folder) renames or removes it.
            struct stat held {};
            const bool kept = (st.st_mode & S_ISVTX) != 0 && ::lstat(child.c_str(), &held) == 0 &&
                              trusted(held.st_uid);
            if (!kept)
                why = fmt::format("in {}, a folder that users other than root may write (mode {:04o})",
                                  folder.string(), st.st_mode & 07777);
        }
        if (why && !first) first = Turnable{folder, std::move(*why)};
        folder = child;
    }
    return first;
}

// More entries than a data directory holds: a folder with more is not
// looked through to the end, and is not known to be the collector's.
constexpr size_t kHandOverMostEntries = 4096;

// The first entry of the folder `dir` (of the data directory's `folder`,
// when given) that is not this collector's own (first_foreign_entry).
std::optional<path> hand_over_foreign_entry(const path& dir, const OwnEntries& own, std::string_view folder = {}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        // A folder of the data directory's gone since it was listed holds
        // nothing; what cannot be looked at otherwise is not known to be ours.
        if (!folder.empty() && ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return dir;
    }
    size_t seen = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec || ++seen > kHandOverMostEntries) return dir;
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        // Gone since the listing: a staged file renamed into place, a log
        // rolled over, by a daemon at work in the folder.
        if (type_ec == std::errc::no_such_file_or_directory) continue;
        if (type_ec) return it->path();
        const bool own_folder = folder.empty() && (name == data_name::kLogDir || name == data_name::kCertDir);
        if (type == std::filesystem::file_type::directory && own_folder) {
            if (auto inner = hand_over_foreign_entry(it->path(), own, name)) return inner;
            continue;
        }
        // The store under the name db_path gives it, read as the store's
        // own name, with its companions and copies.
        const std::string as_named = folder.empty() && own.store != data_name::kStore && name.starts_with(own.store)
                                         ? std::string(data_name::kStore) + name.substr(own.store.size())
                                         : name;
        const bool own_name = (own_folder && own.any_kind) || data_dir_own_name(folder, as_named);
        if (!own_name || (type != std::filesystem::file_type::regular && !own.any_kind)) return it->path();
    }
    if (ec) return dir;
    return std::nullopt;
}

}  // namespace

std::optional<path> first_foreign_entry(const path& dir, const OwnEntries& own) {
    return hand_over_foreign_entry(dir, own);
}

HandOver judge_hand_over(const path& p, HandOverKind kind, const path& data_dir, uid_t user) {
    HandOver h;
    h.path = hand_over_plain(p);
    h.at = hand_over_resolved(h.path);
    const path folder = h.at.parent_path();
    const std::string who = fs::user_name(user);

    struct stat st {};
    const bool there = ::lstat(h.at.c_str(), &st) == 0;
    if (there && S_ISLNK(st.st_mode)) {
        h.refused = "a link that leads nowhere";
        h.why = HandOverRefusal::Turnable;
        return h;
    }
    // A file to be given is named as it stands: where a link leads is
    // whatever its owner chose.
    if (kind == HandOverKind::ConfigFile && h.at != h.path) {
        h.refused = "a file reached through a link";
        h.why = HandOverRefusal::Turnable;
        return h;
    }
    if (auto above = hand_over_turnable_above(h.at, user, false)) {
        h.refused = std::move(above->why);
        h.why = above->users ? HandOverRefusal::UsersOwn : HandOverRefusal::Turnable;
        return h;
    }
    switch (kind) {
        case HandOverKind::DataDir: {
            if (there && !S_ISDIR(st.st_mode)) {
                h.refused = "which is not a folder";
                return h;
            }
            if (there && st.st_uid == user) return h;
            if (h.at.filename() != product_name) {
                h.refused = there ? fmt::format("a folder of {}'s, not named {} as the service's data directory is, in {}, "
                                                "a folder that is not {}'s either",
                                                fs::user_name(st.st_uid), product_name, folder.string(), who)
                                  : fmt::format("a folder still to be made, not named {} as the service's data "
                                                "directory is, {}",
                                                product_name, hand_over_in_folder(folder, who));
                return h;
            }
            if (there)
                if (const auto foreign = hand_over_foreign_entry(h.at, OwnEntries{}))
                    h.refused = fmt::format("a folder of {}'s that holds {}, which is not this collector's",
                                            fs::user_name(st.st_uid), foreign->string());
            return h;
        }
        case HandOverKind::StoreFile: {
            if (there && !S_ISREG(st.st_mode)) {
                h.refused = S_ISDIR(st.st_mode) ? "a folder, not a file of the store" : "not a file of the store";
                return h;
            }
            const path dir = hand_over_resolved(hand_over_plain(data_dir));
            if (!hand_over_inside(h.at, dir))
                h.refused =
                    fmt::format("outside the data directory {}, {}", dir.string(), hand_over_in_folder(folder, who));
            return h;
        }
        case HandOverKind::ConfigFile:
            if (!there || !S_ISREG(st.st_mode))
                h.refused = there ? fmt::format("which is {}, not a file", fs::file_kind(st.st_mode))
                                  : std::string("which is not there");
            return h;
    }
    return h;
}

std::string not_ours_to_hand_over(std::string_view setting, const HandOver& judged, uid_t user) {
    std::string opening(setting);
    if (opening.starts_with("the ")) opening[0] = 'T';
    const std::string who = fs::user_name(user);
    std::string verdict;
    switch (judged.why) {
        case HandOverRefusal::UsersOwn:
            verdict = fmt::format("{} can make or mend it there itself (moving aside what it cannot use): no command "
                                  "as root is needed, and none is given, as one pasted later would act on whatever "
                                  "{} had put there by then.",
                                  who, who);
            break;
        case HandOverRefusal::Turnable:
            verdict = fmt::format("A user other than root could change what it leads to before a command pasted as "
                                  "root ran: no command here gives it to {}. Check {}.",
                                  who, setting);
            break;
        case HandOverRefusal::NotOurs:
            verdict = fmt::format("It is not this collector's to give to {}: no command here hands it over. Check {}.",
                                  who, setting);
            break;
    }
    return fmt::format("{} leads to {}{}, {}. {}", opening, judged.at.string(),
                       judged.at != judged.path ? fmt::format(" (through {})", judged.path.string()) : "",
                       judged.refused.value_or("which is this collector's"), verdict);
}

std::optional<StoreLinkOut> store_link_leading_out(const std::string& db_path, const path& data_dir) {
    const path link = absolute_store_path(db_path);
    struct stat st {};
    if (link.empty() || ::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    const fs::LinkEnd end = fs::follow_links(link);
    // A link to a name with nothing there yet is where the store is made.
    if (end.loop || end.lstat_errno != 0 || ::lstat(end.at.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return std::nullopt;
    const path dir = hand_over_resolved(hand_over_plain(data_dir));
    const path at = hand_over_resolved(hand_over_plain(end.at));
    if (hand_over_inside(at, dir)) return std::nullopt;
    struct stat dir_st {};
    if (::lstat(dir.c_str(), &dir_st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode) && st.st_uid == dir_st.st_uid) return std::nullopt;
    StoreLinkOut out{link, at, {}, dir};
    out.what = S_ISREG(st.st_mode) ? fmt::format("a file of {}'s", fs::user_name(st.st_uid))
                                   : std::string(fs::file_kind(st.st_mode));
    return out;
}

std::string store_link_out_words(const StoreLinkOut& out) {
    return fmt::format("The store's name {} is a link that leads out of the data directory {}, to {}, {}: it is not "
                       "followed, and nothing there is opened. Remove the link, or put the store itself in its "
                       "place; with no store there, the daemon's next start makes a new, empty one",
                       text::shown_visibly(out.link.string()), text::shown_visibly(out.data_dir.string()),
                       text::shown_visibly(out.at.string()), text::shown_visibly(out.what));
}

std::optional<std::string> run_as_refused(const path& p, uid_t user) {
    std::error_code ec;
    const path given = std::filesystem::absolute(p, ec);
    if (ec) return "which cannot be made absolute";
    const path at = hand_over_resolved(hand_over_plain(given));
    if (given != at) return fmt::format("which leads to {} through a link, \".\", \"..\" or a trailing \"/\"", at.string());
    if (auto above = hand_over_turnable_above(at, user, true)) return std::move(above->why);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // the run names what is missing
    if (st.st_uid != 0 && st.st_uid != user) return fmt::format("which belongs to {}", fs::user_name(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("which users other than root and {} may write (mode {:04o})", fs::user_name(user),
                           st.st_mode & 07777);
    return std::nullopt;
}

}  // namespace qx::collector
