/*
 * Judges whether a path named in a printed remedy may be given to the service user. The path is
 * first made absolute and plain (`path`), then resolved through links with weakly_canonical (`at`)
 * and lstat'ed. The data directory and store files are then judged by rules of their own. A
 * refusal is kept as words in `refused`, which not_ours_to_hand_over sets into the sentence
 * printed instead of a command.
 */
#include "collector/state/hand_over.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "collector/entry.hpp"
#include "collector/state/data_dir_lock.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

// `p` absolute and without "." parts or a trailing "/".
path hand_over_plain(const path& p) {
    std::error_code ec;
    path a = std::filesystem::absolute(p, ec);
    // If the absolute path cannot be formed, the path is kept as given.
    if (ec) a = p;
    a = a.lexically_normal();
    // For example, "/var/lib/x/" normalises to a path with an empty filename; dropping it gives
    // "/var/lib/x", so filename() and parent_path() later see the real last part.
    if (a.has_parent_path() && !a.has_filename()) a = a.parent_path();
    return a;
}

std::optional<uid_t> hand_over_owner(const path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// "in {folder}, a folder of {its owner}'s, not {user}'s".
std::string hand_over_in_folder(const path& folder, const std::string& user) {
    if (const auto uid = hand_over_owner(folder))
        return fmt::format("in {}, a folder of {}'s, not {}'s", folder.string(), user_name(*uid), user);
    return fmt::format("in {}, no folder of {}'s", folder.string(), user);
}

bool hand_over_inside(const path& p, const path& folder) {
    const path rel = p.lexically_relative(folder);
    // With folder /a/b: /a/b/c gives "c", which is inside; /a/b gives ".", which is not; /a/x
    // gives "../x", which is not. An empty result, when no relative path exists, is also not
    // inside.
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

HandOver judge_hand_over(const path& p, HandOverKind kind, const path& data_dir, uid_t user) {
    HandOver h;
    h.path = hand_over_plain(p);
    std::error_code ec;
    h.at = hand_over_plain(std::filesystem::weakly_canonical(h.path, ec));
    if (ec) h.at = h.path;
    const path folder = h.at.parent_path();
    const std::string who = user_name(user);

    struct stat st {};
    const bool there = ::lstat(h.at.c_str(), &st) == 0;
    // Links have already been followed, so a link still found at `at` is one whose target could
    // not be resolved.
    if (there && S_ISLNK(st.st_mode)) {
        h.refused = "a link that leads nowhere";
        return h;
    }
    if (kind == HandOverKind::DataDir) {
        if (there && !S_ISDIR(st.st_mode)) {
            h.refused = "which is not a folder";
            return h;
        }
        // Its own files and folders are the collector's; so is a folder the
        // user could have made or replaced itself, and one named as the
        // installer and the README name the data directory.
        if ((there && st.st_uid == user) || hand_over_owner(folder) == user || h.at.filename() == product_name)
            return h;
        h.refused = there ? fmt::format("a folder of {}'s, not named {} as the service's data directory is, in {}, "
                                        "a folder that is not {}'s either",
                                        user_name(st.st_uid), product_name, folder.string(), who)
                          : fmt::format("a folder still to be made, not named {} as the service's data directory "
                                        "is, {}",
                                        product_name, hand_over_in_folder(folder, who));
        return h;
    }
    // The data directory is resolved the same way, so that hand_over_inside compares two link-free
    // paths.
    path dir = hand_over_plain(std::filesystem::weakly_canonical(hand_over_plain(data_dir), ec));
    if (ec) dir = hand_over_plain(data_dir);
    if (there && !S_ISREG(st.st_mode)) {
        h.refused = S_ISDIR(st.st_mode) ? "a folder, not a file of the store" : "not a file of the store";
        return h;
    }
    // A store file is accepted at any depth under the data directory, or in any folder the user
    // owns.
    if (hand_over_inside(h.at, dir) || hand_over_owner(folder) == user) return h;
    h.refused = fmt::format("outside the data directory {}, {}", dir.string(), hand_over_in_folder(folder, who));
    return h;
}

std::string not_ours_to_hand_over(std::string_view setting, const HandOver& judged, uid_t user) {
    std::string opening(setting);
    // Capitalising a leading "the " lets the setting open the sentence, while the closing "Check
    // {}" keeps it as given.
    if (opening.starts_with("the ")) opening[0] = 'T';
    return fmt::format("{} leads to {}{}, {}. It is not this collector's to give to {}: no command here hands it "
                       "over. Check {}.",
                       opening, judged.at.string(),
                       judged.at != judged.path ? fmt::format(" (through {})", judged.path.string()) : "",
                       judged.refused.value_or("which is this collector's"), user_name(user), setting);
}

}  // namespace qx::collector
