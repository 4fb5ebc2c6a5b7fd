#include "collector/enrolment/swap_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/identity_swap.hpp"
#include "core/log/log_targets.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/staged_file.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

// The staged files and the links to old files, by the target they belong to.
struct Leftovers {
    std::map<path, std::vector<path>> staged;
    std::map<path, std::vector<path>> backups;
    bool empty() const { return staged.empty() && backups.empty(); }
};

// The target's name of a staged file or a link to an old one, and whether
// it is a staged file; nothing for any other name.
std::optional<std::pair<std::string, bool>> parse_leftover(std::string_view name) {
    auto parsed = fs::parse_staged_name(name);
    if (!parsed) return {};
    if (parsed->tag == kIdentityStagedTag) return std::pair{std::move(parsed->target), true};
    if (parsed->tag == kIdentityBackupTag) return std::pair{std::move(parsed->target), false};
    return {};
}

// The leftovers among the regular files of `dir`; with `only`, those of that target alone.
void scan(const path& dir, std::optional<std::string_view> only, Leftovers& out) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
        auto parsed = parse_leftover(it->path().filename().string());
        if (!parsed || (only && parsed->first != *only)) continue;
        (parsed->second ? out.staged : out.backups)[dir / parsed->first].push_back(it->path());
    }
    for (auto* m : {&out.staged, &out.backups})
        for (auto& [target, files] : *m) std::sort(files.begin(), files.end());
}

std::optional<struct stat> lstat_of(const path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `target` is one of `links` (the same inode under another name).
bool is_one_of(const path& target, const std::vector<path>& links) {
    auto t = lstat_of(target);
    if (!t) return false;
    for (const path& l : links)
        if (auto st = lstat_of(l); st && same_file(*t, *st)) return true;
    return false;
}

// The newest of `files` by modification time (the last by name on a tie).
path newest(const std::vector<path>& files) {
    path best = files.front();
    timespec best_m{};
    for (const path& f : files) {
        auto st = lstat_of(f);
        if (!st) continue;
        const timespec m = st->st_mtim;
        if (m.tv_sec > best_m.tv_sec || (m.tv_sec == best_m.tv_sec && m.tv_nsec >= best_m.tv_nsec)) {
            best = f;
            best_m = m;
        }
    }
    return best;
}

class Recovery {
public:
    void remove(const path& p) {
        if (::unlink(p.c_str()) == 0) note(p, "removed");
        else warn_failed(p, "remove");
    }
    // Renames `from` onto `to`; false (logged) when it could not.
    bool rename(const path& from, const path& to, const char* action) {
        if (rename_identity_file(from.c_str(), to.c_str()) == 0) {
            note(from, action, &to);
            return true;
        }
        warn_failed(from, action);
        return false;
    }
    std::vector<SwapLeftover> done;

private:
    void note(const path& p, const char* action, const path* target = nullptr) {
        done.push_back({p, action});
        QX_WARN(log::kEnrolLogTarget, "Found a leftover of an interrupted identity replacement",
                {"event", "identity.leftover"}, {"path", p.string()}, {"action", action},
                {"target", target ? target->string() : std::string()});
    }
    void warn_failed(const path& p, const char* action) {
        const Error e = Error::from_errno();
        QX_WARN(log::kEnrolLogTarget, "Could not put right a leftover of an interrupted identity replacement",
                {"event", "identity.leftover_failed"}, {"path", p.string()}, {"action", action},
                {"error", e.compact()});
    }
};

// A renewal of an earlier release renamed collector.crt.new first, then
// collector.key.enc.new: a key left without its certificate belongs to the
// certificate in place.
void recover_renewal(const path& certs, const IdentityPaths& identity, Recovery& r) {
    const path crt_new = certs / fmt::format("{}.new", data_name::kCollectorCrt);
    const path key_new = certs / fmt::format("{}.new", data_name::kCollectorKeyEnc);
    const bool crt_left = lstat_of(crt_new).has_value(), key_left = lstat_of(key_new).has_value();
    if (key_left && !crt_left) {
        r.rename(key_new, identity.collector_key_enc, "installed");
        return;
    }
    if (crt_left) r.remove(crt_new);
    if (key_left) r.remove(key_new);
}

void recover_enrolment(const path& data_dir, const path& certs, const IdentityPaths& identity, Recovery& r) {
    Leftovers found;
    scan(certs, std::nullopt, found);
    scan(data_dir, enrolled_config_path(data_dir).filename().native(), found);
    if (found.empty()) return;

    // The first rename replaces collector.crt. It happened when no staged
    // certificate is left and the certificate in place is not the old one
    // (nor, with no link to an old one, a swap being undone: staged files
    // and links both left while the certificate's link is gone).
    const path& crt = identity.collector_crt;
    const auto crt_links = found.backups.find(crt);
    const bool crt_exists = lstat_of(crt).has_value();
    const bool crt_replaced = crt_links != found.backups.end()
                                  ? crt_exists && !is_one_of(crt, crt_links->second)
                                  : crt_exists && !(!found.staged.empty() && !found.backups.empty());
    // And every target still to be renamed holds its old file (linked) or
    // nothing, as it did when the links were made.
    const bool rest_untouched = std::all_of(found.staged.begin(), found.staged.end(), [&](const auto& entry) {
        const auto links = found.backups.find(entry.first);
        return !lstat_of(entry.first) || (links != found.backups.end() && is_one_of(entry.first, links->second));
    });
    const bool forward = !found.staged.contains(crt) && crt_replaced && rest_untouched;

    if (forward) {
        for (const auto& [target, files] : found.staged) {
            const path chosen = newest(files);
            for (const path& f : files)
                if (f != chosen) r.remove(f);
            // Every old file stays while the new identity is not whole.
            if (!r.rename(chosen, target, "installed")) return;
        }
        for (const auto& [target, links] : found.backups)
            for (const path& l : links) r.remove(l);
        return;
    }
    for (const auto& [target, files] : found.staged)
        for (const path& f : files) r.remove(f);
    for (const auto& [target, links] : found.backups) {
        if (is_one_of(target, links)) {
            for (const path& l : links) r.remove(l);
            continue;
        }
        // The name holds a new file, or nothing: the old one goes back.
        if (!r.rename(links.front(), target, "restored")) continue;
        for (size_t i = 1; i < links.size(); ++i) r.remove(links[i]);
    }
}

}  // namespace

std::vector<SwapLeftover> recover_interrupted_identity_swap(const path& data_dir) {
    const path certs = identity_cert_dir(data_dir);
    const IdentityPaths identity = identity_paths(data_dir);
    Recovery r;
    std::optional<fs::UniqueFd> lock;
    if (lstat_of(certs)) {
        auto held = lock_cert_dir(certs);
        if (!held) {
            QX_WARN(log::kEnrolLogTarget, "Could not look for leftovers of an interrupted identity replacement",
                    {"error", std::move(held).error().context(fmt::format("Failed to lock {}", certs.string())).compact()});
            return {};
        }
        lock = std::move(*held);
        recover_renewal(certs, identity, r);
    }
    recover_enrolment(data_dir, certs, identity, r);
    if (!r.done.empty()) {
        (void)fs::sync_dir(certs);
        (void)fs::sync_dir(data_dir);
    }
    return std::move(r.done);
}

}  // namespace qx::collector
