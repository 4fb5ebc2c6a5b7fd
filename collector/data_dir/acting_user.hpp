// Whom a command run as root acts as, and the switch of the process's ids to
// that user's. The service user owns the data directory (and, installed,
// the configuration's folder): whatever it leaves there (a link, a file, a
// setting) must not make a run as root write, delete or read what that
// user could not. So a run as root takes, once, the ids of the user other
// than root who owns the configuration file, its folder or the data
// directory, and the kernel then refuses what that user could not do. When
// only root owns them, the run stays root. In a user namespace (`unshare
// -r`), whose uid 0 is root over the users it maps alone, an owner it does
// not map is no one to act as: the run stays itself. Two different owners are refused
// before anything else is read or written.
//
// The steps, in the order a command takes them: take_configuration before
// the configuration file is read (its owner's effective ids), take_data_dir
// once it is loaded, then for_good (real, effective and saved ids: no way
// back), after as_caller for what the caller makes itself (a support
// bundle's file, created before anything of the owner's is read).
//
// Thread contract: the process's ids are process-wide. Every switch is made
// from the command's one thread, before it starts others; glibc's set*id
// calls apply to every thread of the process all the same.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "collector/config.hpp"
#include "core/error.hpp"

namespace qx::collector {

// The user a run as root acts as, and the path that made it so.
struct RunOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path shown_by;
    std::string what;  // "the configuration file", "the data directory", ...
};

class ActingUser {
public:
    // Notes whether this process runs as root: only then is anything taken.
    ActingUser();
    ActingUser(const ActingUser&) = delete;
    ActingUser& operator=(const ActingUser&) = delete;

    // The configuration file about to be read (none: no file), before it is
    // read: its owner (the file itself, a link not followed) or its folder's,
    // when not root, becomes the user acted as, with that user's effective
    // ids. Two different users other than root are refused.
    Status take_configuration(const std::optional<std::filesystem::path>& file);

    // The data directory, once the configuration names it: its owner (the
    // path itself and where it leads) when not root becomes the user acted
    // as, if none is yet. One that belongs to another user than the one
    // already taken (root included) is refused, naming both and the chown
    // that makes them one where the directory is this collector's to hand
    // over (data_dir/hand_over.hpp); elsewhere naming `setting`, the setting
    // that gave it, and where it leads.
    Status take_data_dir(const std::filesystem::path& data_dir, std::string_view setting);

    // The configuration file was found in its default place, not named with
    // --config: the installed service's. A refusal for its owner then names
    // the way to try the collector beside that service, a configuration of
    // one's own.
    void found_unnamed_configuration(std::filesystem::path file) { installed_configuration_ = std::move(file); }

    // The user acted as; none when the run acts as itself.
    const std::optional<RunOwner>& owner() const { return owner_; }

    // Effective ids: the caller's again (for what the caller writes), or
    // the owner's again. Nothing when no user is acted as.
    Status as_caller();
    Status as_owner();

    // The owner's ids as real, effective and saved ids, and its groups: no
    // way back. Nothing when no user is acted as.
    Status for_good();

    // The data directory, not there yet, made as the owner (0700) where
    // the owner may make it; where it may not, a refusal naming the folder
    // and the `install -d` that makes it for the owner: root makes none for
    // it, as the owner's configuration may name any place. A folder that is
    // not this collector's to hand over (data_dir/hand_over.hpp) is named with
    // `setting`, the setting that gave it, and no command. Nothing when no
    // user is acted as or the directory is there.
    Status make_data_dir_for_owner(const std::filesystem::path& data_dir, std::string_view setting);

private:
    Status take(RunOwner candidate, std::optional<RunOwner>& first,
                std::optional<std::string_view> data_dir_setting = std::nullopt);
    Status switch_effective();

    // The words that close a refusal of `data_dir`, given by `setting`, when
    // the configuration is the installed service's
    // (found_unnamed_configuration) and QX_DATA_DIR names a data directory
    // of the caller's choosing: a try beside the service. Else nothing.
    std::vector<Said> beside_the_service(const std::filesystem::path& data_dir, std::string_view setting) const;

    bool root_ = false;
    bool switched_ = false;
    std::optional<std::filesystem::path> installed_configuration_;
    std::optional<RunOwner> owner_;
    gid_t caller_gid_ = 0;
    std::vector<gid_t> caller_groups_;
};

// Keeps other processes of the user this process runs or acts as from
// reaching into it (PR_SET_DUMPABLE off): no ptrace, no /proc/<pid>/fd, so
// none can take the terminal a command was started on (a run as root's,
// or one that `sudo -u` handed over) to type into it, nor read what it
// holds. The kernel resets it on a change of ids, so ActingUser sets it
// again after each switch.
void keep_from_other_processes();

// The name of the user this process, run as root, acts as (the last one
// an ActingUser took); none when it acts as itself. For the words of a
// refusal: sudo is then no remedy.
std::optional<std::string> root_run_acting_as();

// The configuration as a command run as root must load it: the file it
// reads taken first (take_configuration), read with its owner's ids, then
// the data directory it names taken (take_data_dir).
Result<LoadedConfig> load_config_acting(const std::optional<std::string>& named_path, ActingUser& acting,
                                        const ConfigLoader& load);

}  // namespace qx::collector
