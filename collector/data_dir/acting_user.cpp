#include "collector/data_dir/acting_user.hpp"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_owner.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/data_dir/hand_over.hpp"
#include "collector/data_dir/remedy.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

// The owner of `p` (a link itself when `follow` is false) as a candidate to
// act as, named `what`; none when it is root's or cannot be looked at, or
// when this user namespace does not map it (root there is root over the
// users it maps alone; the others are shown as nobody, whom no one here
// can become, and the kernel already keeps such a run to what the user who
// made the namespace may do).
std::optional<RunOwner> acting_candidate(const path& p, std::string what, bool follow) {
    struct stat st {};
    if (p.empty() || (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0 || st.st_uid == 0 ||
        !fs::user_mapped_here(st.st_uid))
        return std::nullopt;
    RunOwner o{st.st_uid, st.st_gid, fs::user_name(st.st_uid), p, std::move(what)};
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) o.gid = found->pw_gid;
    // An owner the system has no entry for (a bare `chown 4242`): the path's
    // group, unless that is root's, which the run must shed; then the group
    // of the owner's number.
    else if (o.gid == 0) o.gid = static_cast<gid_t>(st.st_uid);
    return o;
}

std::string acting_capitalised(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// The refusal when `other` (of `other_uid`, root perhaps) is not the user
// already taken: names both, and the chown that makes them one. A data
// directory (`data_dir_setting` names the setting that gave it) is handed
// over only where it is this collector's: elsewhere the setting is named
// with where it leads, and no command.
Error acting_owners_differ(const RunOwner& taken, const path& other, std::string_view other_what, uid_t other_uid,
                           bool folder, std::optional<std::string_view> data_dir_setting = std::nullopt) {
    const std::string opening = fmt::format(
        "{} {} belongs to {}, but {} {} belongs to {}. A run as root acts as the user other than root who owns "
        "these, {}, and {} could not work on {}: it stopped before reading or writing anything else.",
        acting_capitalised(taken.what), taken.shown_by.string(), taken.name, other_what, other.string(),
        fs::user_name(other_uid), taken.name, taken.name, other.string());
    // Named in a command only as it resolves, where no one but root can
    // change it before it is pasted.
    const std::string setting = data_dir_setting ? std::string(*data_dir_setting)
                                                 : fmt::format("{} {}", other_what, other.string());
    const HandOver judged = judge_hand_over(other, data_dir_setting || folder ? HandOverKind::DataDir
                                                                              : HandOverKind::ConfigFile,
                                            other, taken.uid);
    const auto chown = chown_command(judged, taken.uid, folder);
    if (!chown) return make_error("{} {}", opening, not_ours_to_hand_over(setting, judged, taken.uid));
    return make_error("{} Give it to {}, then run the command again:", opening, taken.name).below(*chown);
}

// `refused` with `more` (a paragraph of its own) after it; as it was when
// there is nothing more.
Error acting_closed_with(Error refused, const std::vector<Said>& more) {
    for (const Said& line : more) refused.below(line);
    return refused;
}

Status acting_errno(std::string_view doing, const RunOwner& o) {
    return Error::from_errno().context(fmt::format("Failed to {} {}, the owner of {} {}", doing, o.name, o.what,
                                                   o.shown_by.string()));
}

// The owner's groups: its supplementary groups when it has a name, else
// its group alone.
Status acting_set_groups(const RunOwner& o) {
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(o.uid, &pw, buf, sizeof buf, &found) == 0 && found) {
        if (::initgroups(found->pw_name, o.gid) != 0) return acting_errno("take the groups of", o);
    } else if (::setgroups(1, &o.gid) != 0) {
        return acting_errno("take the group of", o);
    }
    return {};
}

// Whom the process acts as, for root_run_acting_as: set by the one thread
// that switches, before others exist.
std::optional<std::string> g_root_run_acting_as;

}  // namespace

std::optional<std::string> root_run_acting_as() { return g_root_run_acting_as; }

void keep_from_other_processes() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

ActingUser::ActingUser() : root_(::geteuid() == 0) {}

Status ActingUser::take(RunOwner candidate, std::optional<RunOwner>& first,
                        std::optional<std::string_view> data_dir_setting) {
    if (!first) {
        first = std::move(candidate);
        return {};
    }
    if (first->uid == candidate.uid) return {};
    struct stat st {};
    const bool folder = ::stat(candidate.shown_by.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    Error refused = acting_owners_differ(*first, candidate.shown_by, candidate.what, candidate.uid, folder,
                                         data_dir_setting);
    if (!data_dir_setting) return refused;
    return acting_closed_with(std::move(refused), beside_the_service(candidate.shown_by, *data_dir_setting));
}

std::vector<Said> ActingUser::beside_the_service(const path&, std::string_view setting) const {
    if (!installed_configuration_ || setting != "QX_DATA_DIR") return {};
    // In a new folder of the caller's own: one that exists already may be
    // another user's, with a link at the file's name.
    std::vector<Said> lines = {
        said("This run read the installed service's configuration, {}, as no --config named another: "
             "QX_DATA_DIR does not make it yours. To try the collector beside the service, give each command and "
             "the daemon a configuration file of your own with --config, which is then the only one read:",
             Shown(*installed_configuration_))};
    for (Said& line : own_configuration_commands()) lines.push_back(std::move(line));
    return lines;
}

Status ActingUser::take_configuration(const std::optional<path>& file) {
    if (!root_ || !file || owner_) return {};
    const path folder = path(*file).parent_path().empty() ? path(".") : path(*file).parent_path();
    std::optional<RunOwner> found;
    // The folder first: its owner may put any file there.
    if (auto o = acting_candidate(folder, "the configuration's folder", true)) QX_TRY(take(std::move(*o), found));
    if (auto o = acting_candidate(*file, "the configuration file", false)) QX_TRY(take(std::move(*o), found));
    if (!found) return {};
    owner_ = std::move(found);
    return switch_effective();
}

Status ActingUser::take_data_dir(const path& data_dir, std::string_view setting) {
    if (!root_ || data_dir.empty()) return {};
    // Looked at as the caller: where the owner may not look, the steps that
    // follow say so.
    QX_TRY(as_caller());
    std::optional<RunOwner> taken = owner_;
    Status st;
    if (auto o = acting_candidate(data_dir, "the data directory", false)) st = take(std::move(*o), taken, setting);
    if (st.ok()) {
        if (auto o = acting_candidate(data_dir, "the data directory", true)) {
            st = take(std::move(*o), taken, setting);
        } else if (struct stat s {}; taken && ::stat(data_dir.c_str(), &s) == 0 && s.st_uid == 0) {
            // Root's directory, where the configuration speaks for another user.
            st = acting_closed_with(
                acting_owners_differ(*taken, data_dir, "the data directory", 0, S_ISDIR(s.st_mode), setting),
                beside_the_service(data_dir, setting));
        }
    }
    if (!st) return st;
    owner_ = std::move(taken);
    if (owner_) return switch_effective();
    return {};
}

Status ActingUser::switch_effective() {
    caller_gid_ = ::getegid();
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return acting_errno("read the groups before acting as", *owner_);
    caller_groups_.resize(static_cast<size_t>(n));
    if (n > 0 && ::getgroups(n, caller_groups_.data()) < 0)
        return acting_errno("read the groups before acting as", *owner_);
    return as_owner();
}

Status ActingUser::as_owner() {
    if (!owner_ || !root_) return {};
    if (switched_) return {};
    QX_TRY(acting_set_groups(*owner_));
    if (::setresgid(static_cast<gid_t>(-1), owner_->gid, static_cast<gid_t>(-1)) != 0)
        return acting_errno("take the group of", *owner_);
    keep_from_other_processes();
    if (::setresuid(static_cast<uid_t>(-1), owner_->uid, static_cast<uid_t>(-1)) != 0)
        return acting_errno("act as", *owner_);
    // The owner's other processes could otherwise attach once the kernel
    // lets them (fs.suid_dumpable other than 0 makes the switched process
    // dumpable again).
    keep_from_other_processes();
    switched_ = true;
    g_root_run_acting_as = owner_->name;
    return {};
}

Status ActingUser::as_caller() {
    if (!switched_) return {};
    if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
        return Error::from_errno().context("Failed to act as root again");
    if (::setresgid(static_cast<gid_t>(-1), caller_gid_, static_cast<gid_t>(-1)) != 0 ||
        ::setgroups(caller_groups_.size(), caller_groups_.data()) != 0)
        return Error::from_errno().context("Failed to take root's groups again");
    switched_ = false;
    g_root_run_acting_as.reset();
    return {};
}

Status ActingUser::for_good() {
    if (!owner_ || !root_) return {};
    QX_TRY(as_caller());
    QX_TRY(acting_set_groups(*owner_));
    if (::setresgid(owner_->gid, owner_->gid, owner_->gid) != 0) return acting_errno("take the group of", *owner_);
    if (::setresuid(owner_->uid, owner_->uid, owner_->uid) != 0) return acting_errno("act as", *owner_);
    keep_from_other_processes();
    g_root_run_acting_as = owner_->name;
    root_ = false;  // nothing more to switch
    switched_ = false;
    return {};
}

Status ActingUser::make_data_dir_for_owner(const path& data_dir, std::string_view setting) {
    if (!owner_ || !root_) return {};
    struct stat st {};
    if (::lstat(data_dir.c_str(), &st) == 0 || errno != ENOENT) return {};
    QX_TRY(as_owner());
    // Made as the owner, where the owner may make it. Root makes no folder
    // for it: the owner's configuration may name any place on this machine
    // (a drop-in folder of a system service, say), and a folder root made
    // there and gave to the owner would let it write what root reads.
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (!ec) std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all,
                                          std::filesystem::perm_options::replace, ec);
    if (!ec) return {};
    if (ec.value() != EACCES && ec.value() != EPERM)
        return Error::from_errno(ec.value())
            .context(fmt::format("Failed to create data directory: {}", data_dir.string()));
    const std::string opening = fmt::format(
        "The data directory {} is not there, and {} ({} {} belongs to it) may not make it there. A run as root "
        "makes no folder for {}: its configuration could name any place on this machine. Nothing was written.",
        data_dir.string(), owner_->name, owner_->what, owner_->shown_by.string(), owner_->name);
    const HandOver judged = judge_hand_over(data_dir, HandOverKind::DataDir, data_dir, owner_->uid);
    if (judged.refused)
        return acting_closed_with(make_error("{} {}", opening, not_ours_to_hand_over(setting, judged, owner_->uid)),
                                  beside_the_service(data_dir, setting));
    struct group gr {}, *found = nullptr;
    char buf[4096];
    const std::string group = ::getgrgid_r(owner_->gid, &gr, buf, sizeof buf, &found) == 0 && found
                                  ? std::string(found->gr_name)
                                  : std::to_string(owner_->gid);
    const auto make = make_folder_command(judged, owner_->uid, group);
    if (!make)
        return acting_closed_with(make_error("{} {}", opening, not_ours_to_hand_over(setting, judged, owner_->uid)),
                                  beside_the_service(data_dir, setting));
    return acting_closed_with(
        make_error("{} Make the folder for {}, then run the command again:", opening, owner_->name).below(*make),
        beside_the_service(data_dir, setting));
}

Result<LoadedConfig> load_config_acting(const std::optional<std::string>& named_path, ActingUser& acting,
                                        const ConfigLoader& load) {
    const std::optional<std::string> file = config_file_to_read(named_path);
    if (file && !named_path) acting.found_unnamed_configuration(*file);
    QX_TRY(acting.take_configuration(file ? std::optional<path>(*file) : std::nullopt));
    auto loaded = load(named_path);
    if (!loaded) return std::move(loaded).error();
    QX_TRY(acting.take_data_dir(loaded->config.data_dir, data_dir_setting(loaded->config)));
    return loaded;
}

}  // namespace qx::collector
