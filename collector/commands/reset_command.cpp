#include "collector/commands/reset_command.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/commands/command_line.hpp"
#include "collector/report/permission_words.hpp"
#include "collector/enrolment/enrolment_wipe.hpp"
#include "collector/data_dir/acting_user.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/data_dir/data_files.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/data_dir/remedy.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

// Beside the store: the key and the device identity.
constexpr DataFile kKeyAndIdentityFiles[] = {DataFile::Dek, DataFile::DeviceId};
// The files SQLite keeps beside a store, named by the store's path and a
// suffix, and what each is.
constexpr const char* kStoreSuffixes[] = {"", "-wal", "-shm", "-journal"};
constexpr const char* kStoreFileRoles[] = {"the store", "the store's write-ahead log",
                                           "the store's shared-memory file", "the store's rollback journal"};

void remove_files(const path& dir, std::span<const DataFile> files, RemovalReport& report) {
    for (DataFile f : files) remove_into_report(data_file_path(dir, f), report);
}

// The store's files, as the configuration places the store (see
// absolute_store_path): the store, then its write-ahead log, shared-memory
// and rollback-journal files. None when no path is configured.
std::vector<path> store_files(const path& store) {
    if (store.empty()) return {};
    std::vector<path> files;
    for (const char* suffix : kStoreSuffixes) files.emplace_back(store.string() + suffix);
    return files;
}

// What is at the store's path: the store (a regular file), nothing, or
// something a reset leaves in place (`what`).
struct StoreAtPath {
    bool regular = false;
    bool missing = false;
    std::string what;
};

StoreAtPath inspect_store(const path& store) {
    StoreAtPath at;
    struct stat st {};
    if (store.empty() || ::lstat(store.c_str(), &st) != 0) {
        // An unreadable path is tried, and its failure reported.
        if (store.empty() || errno == ENOENT) at.missing = true;
        else at.regular = true;
        return at;
    }
    at.regular = S_ISREG(st.st_mode);
    at.what = fs::file_kind(st.st_mode);
    return at;
}

// The store as the messages name it: its file, and the link at db_path
// that leads there, if any.
std::string store_text(const path& file, const path& configured) {
    if (configured.empty()) return "none configured";
    if (file == configured) return file.string();
    return fmt::format("{}, where the link {} leads", file.string(), configured.string());
}

bool reset_path_present(const path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string join_reset_paths(const std::vector<path>& paths) {
    std::string out;
    for (const path& p : paths) {
        if (!out.empty()) out += ", ";
        out += p.string();
    }
    return out;
}

// Why `folder` denied this user `doing` ("deleting in", "reading") and
// what to do: a folder of this user's whose mode keeps its owner out is
// named with its mode; one of another user's sends this user to that user
// or sudo; root, refused all the same, is sent to what overrules even root.
std::string reset_permission_cause(const path& folder, std::string_view doing) {
    const uid_t me = ::geteuid();
    if (me == 0 && !fs::in_user_namespace())
        return "permission denied, even to root: look for an immutable attribute (lsattr) or a security policy";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return permission_denied_reading(folder);
    // Root of a user namespace is no root over a user it does not map.
    if (!fs::user_mapped_here(st.st_uid))
        return fmt::format("permission denied {} {}, which belongs to a user this user namespace does not map (shown "
                           "as {}). Run reset outside the namespace, with sudo",
                           doing, folder.string(), fs::user_name(st.st_uid));
    if (st.st_uid != me && root_run_acting_as())
        return fmt::format("permission denied {} {}, which belongs to {}: a run as root acts as {}, the owner of "
                           "the service's files, who may not. Look at what leads there (a link, or db_path in the "
                           "configuration), then run reset again",
                           doing, folder.string(), fs::user_name(st.st_uid), fs::user_name(me));
    if (st.st_uid != me)
        return fmt::format("permission denied {} {}, which belongs to {}. {}", doing, folder.string(),
                           fs::user_name(st.st_uid), kRerunAsServiceUser);
    // Deleting needs write and search; reading a folder, read and search.
    const mode_t needed = doing == "reading" ? S_IRUSR | S_IXUSR : S_IWUSR | S_IXUSR;
    if ((st.st_mode & needed) != needed) {
        const auto chmod = owner_mode_words(folder, needed & S_IRUSR ? Said("rx") : Said("wx"));
        return fmt::format("permission denied {} {}: it is mode {:04o}, which keeps out even its owner ({}) — {}, "
                           "then run reset again",
                           doing, folder.string(), st.st_mode & 07777, fs::user_name(me),
                           chmod ? chmod->text() : std::string("give it back to its owner"));
    }
    return fmt::format("permission denied {} {}: look for an immutable attribute (lsattr) or a security policy",
                       doing, folder.string());
}

// Whether the key beside `data_dir` can have made no database: the daemon
// has not run since the enrolment there (enrolled.json, but no status.json,
// which every daemon writes within seconds of its start) and the key file
// is that enrolment's own, made with it (not older than enrolled.json by
// more than the moments between them), or there is no key file. A key
// that came before the enrolment may have made a database anywhere.
bool key_made_nothing_yet(const path& data_dir) {
    struct stat enrolled {}, key {};
    if (::stat(enrolled_config_path(data_dir).c_str(), &enrolled) != 0 ||
        reset_path_present(data_file_path(data_dir, DataFile::StatusSnapshot)))
        return false;
    if (::lstat(data_file_path(data_dir, DataFile::Dek).c_str(), &key) != 0) return errno == ENOENT;
    constexpr time_t kMomentsOfOneEnrolment = 5;
    return S_ISREG(key.st_mode) && key.st_mtime + kMomentsOfOneEnrolment >= enrolled.st_mtime;
}

// Why files could not be deleted and what to do, each cause once: the
// closing advice of a reset that could not delete them all.
class Advice {
public:
    void add(std::string why) {
        if (std::find(causes_.begin(), causes_.end(), why) == causes_.end()) causes_.push_back(std::move(why));
    }
    // The cause of a failure to delete `file` that carries the system's error.
    void add_os_error(int err, const path& file) {
        if (err == EROFS)
            add("a read-only file system: make it writable (remount it read-write), then run reset again");
        else if (err == EACCES || err == EPERM)
            add(reset_permission_cause(file.parent_path(), "deleting in"));
        else if (err == EISDIR)
            add("a directory where a file belongs: remove it by hand");
        else
            add("see the reasons above");
    }
    std::string text() const {
        std::string out;
        for (const std::string& c : causes_) out += (out.empty() ? "" : "; ") + c;
        return out;
    }

private:
    std::vector<std::string> causes_;
};

// Removes one of the store's files, the `index`th of kStoreSuffixes. Only a
// regular file is removed: a directory, a symbolic link (one that cannot be
// followed to the store, or one beside the store where SQLite keeps files
// of its own), a device or a FIFO at its path is left in place and reported
// as a failure, named as what it is and where, never claimed as deleted.
void remove_store_file(const path& p, size_t index, RemovalReport& report, Advice& advice) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) report.failed.emplace_back(p, Error::from_errno());
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        const char* kind = fs::file_kind(st.st_mode);
        if (index == 0) {
            report.failed.emplace_back(
                p, make_error("{} at the store's path, left in place — check db_path in the configuration", kind));
            advice.add(fmt::format("{} at the store's path: check db_path in the configuration", kind));
        } else {
            report.failed.emplace_back(p, make_error("{} at the path of {}, left in place — not a file SQLite "
                                                     "made: remove it by hand",
                                                     kind, kStoreFileRoles[index]));
            advice.add(fmt::format("{} at the path of {}: remove it by hand", kind, kStoreFileRoles[index]));
        }
        return;
    }
    remove_into_report(p, report);
}

// Whether any of `files` was removed, and whether any is still there
// because its removal failed.
struct GroupOutcome {
    bool removed = false;
    bool failed = false;
    // Removed and nothing left behind.
    bool done() const { return removed && !failed; }
    bool untouched() const { return !removed && !failed; }
};

GroupOutcome outcome(const RemovalReport& r, std::span<const path> files) {
    GroupOutcome o;
    for (const path& p : files) {
        o.removed = o.removed || std::find(r.removed.begin(), r.removed.end(), p) != r.removed.end();
        o.failed = o.failed ||
                   std::any_of(r.failed.begin(), r.failed.end(), [&](const auto& f) { return f.first == p; });
    }
    return o;
}

GroupOutcome outcome(const RemovalReport& r, const path& dir, std::initializer_list<DataFile> names) {
    std::vector<path> files;
    for (DataFile f : names) files.push_back(data_file_path(dir, f));
    return outcome(r, files);
}

// The summary line of two groups of files, or nothing when a removal failed
// and only the failures can be reported.
std::optional<Said> summary(GroupOutcome a, GroupOutcome b, const Said& both, const Said& only_a,
                            const Said& only_b, const Said& none) {
    if (a.done() && b.done()) return both;
    if (a.done() && b.untouched()) return only_a;
    if (b.done() && a.untouched()) return only_b;
    if (a.untouched() && b.untouched()) return none;
    if (a.done()) return only_a;
    if (b.done()) return only_b;
    return std::nullopt;
}

// How many times a lock is tried in a row when its holder lets go before it
// can be named.
constexpr int kResetClaimRounds = 8;

// Why this reset may not run on `what` ("data directory {dir}", "database
// {store}"): another reset there, or a daemon. A holder the kernel does not
// show, or that ended before it could be named, however often the lock was
// tried again, is named as no one in particular.
Error held_by(const std::optional<LockHolder>& holder, const std::string& what) {
    if (!holder)
        return make_error("Another process holds the {} (the system does not show which), perhaps a qx-collector "
                          "daemon or reset. Let it finish or stop it first, then run reset again (nothing was "
                          "deleted).",
                          what);
    if (holder->kind == LockHolder::Kind::Reset)
        return make_error(
            "Another qx-collector reset (process {}) is running on the {}, perhaps waiting for its answer in "
            "another terminal. Let it finish first, then run reset again (nothing was deleted).",
            holder->pid, what);
    return make_error("A qx-collector daemon (process {}) is running on the {}. Stop it first, then run reset "
                      "again (nothing was deleted).",
                      holder->pid, what);
}

const Said kResetHelp =
    "Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]\n"
    "\n"
    "Deletes this collector's enrolment (its certificates and enrolled.json) so\n"
    "that it can enrol again, after listing what it deletes and asking. It\n"
    "refuses while a daemon runs on the same data directory: stop it first.\n"
    "\n"
    "  --keep-data=false   also delete the local store, its key and the device\n"
    "                      identity: a new collector at the next enrolment\n"
    "  --force             do not ask\n"
    "  --config <path>     the configuration file (default:\n"
    "                      /etc/quarvel-fleet/collector.toml when it exists)\n"
    "  -h, --help          print this text\n";

}  // namespace

namespace {

// Where a reset acts: the data directory, and the store as the
// configuration places it with the files SQLite keeps beside it.
struct ResetTarget {
    path data_dir;
    // The store's path as configured (absolute_store_path).
    path store;
    // The store's file: where a symbolic link at `store` leads, else `store`.
    path store_file;
    // The store's file and the files SQLite keeps beside it (store_files).
    std::vector<path> store_paths;
    // Beside a link at `store`: the files SQLite kept there before the store
    // moved behind it.
    std::vector<path> beside_link;

    std::string store_named() const { return store_text(store_file, store); }
};

ResetTarget reset_target(const Config& config) {
    ResetTarget t;
    t.data_dir = config.data_dir;
    t.store = absolute_store_path(config.db_path);
    // A symbolic link at db_path is followed to its end, as the daemon and
    // status follow it: the file there is the store, and SQLite keeps its
    // other files beside that file. A factory reset deletes those and leaves
    // the link, so that the next store is made where the link leads. A link
    // that cannot be followed (a loop, an unreadable link) is left as it is.
    const fs::LinkEnd store_end = fs::follow_links(t.store);
    t.store_file = store_end.links > 0 && !store_end.loop ? store_end.at : t.store;
    t.store_paths = store_files(t.store_file);
    // Beside a link, the files SQLite kept there before the store moved
    // behind it (it keeps them beside the link's target since): a factory
    // reset deletes them with the store.
    if (t.store_file != t.store)
        for (size_t i = 1; i < std::size(kStoreSuffixes); ++i)
            t.beside_link.emplace_back(t.store.string() + kStoreSuffixes[i]);
    return t;
}

// The data directory's lock, held until the reset returns, so that a daemon
// started meanwhile is refused. A directory that does not exist has no
// daemon to refuse (none). A holder may let go between the refusal and the
// look-up of who it is (another reset ending): the lock is then tried again.
Result<std::optional<fs::UniqueFd>> claim_reset_data_dir(const path& data_dir) {
    for (int round = 1;; ++round) {
        auto held = try_lock_data_dir(data_dir);
        if (!held) {
            if (held.error().code() == EACCES) return Error(reset_permission_cause(data_dir, "reading"));
            if (held.error().kind() != ErrorKind::NotFound) return std::move(held).error();
            return std::optional<fs::UniqueFd>();
        }
        if (*held) return std::optional<fs::UniqueFd>(std::move(*held));
        auto holder = lock_holder(data_dir);
        if (holder || round == kResetClaimRounds)
            return held_by(holder, fmt::format("data directory {}", data_dir.string()));
    }
}

// The store's own claim, whatever data directory this reset was given: a
// daemon started with another one may have this store open. Held to the end
// like the data directory's; its lock file goes at the end when this reset
// made it or deleted the store (safe while held, see store_lock.hpp), and
// otherwise stays beside the store.
struct StoreClaimRelease {
    std::optional<StoreClaim> claim;
    bool store_deleted = false;
    ~StoreClaimRelease() {
        if (claim && claim->fd && (claim->created || store_deleted)) (void)remove_store_lock_file(*claim);
    }
};

Status claim_reset_store(const path& store, bool keep_data, StoreClaimRelease& store_claim) {
    if (store.empty()) return {};
    // Keeping the data, nothing is deleted beside the store: a lock file
    // that is not there and cannot be made there (a read-only file system
    // or folder) is held by no one, and this reset needs none.
    for (int round = 1;; ++round) {
        auto held = try_lock_store(store, keep_data);
        if (!held) {
            // A folder that does not exist holds no store to protect.
            if (held.error().kind() == ErrorKind::NotFound) return {};
            if (held.error().code() == EACCES && root_run_acting_as())
                return std::move(held).error().context(
                    reset_permission_cause(store_lock_path(store).parent_path(), "writing in"));
            return std::move(held).error();
        }
        if (*held) {
            store_claim.claim = std::move(*held);
            return {};
        }
        auto holder = lock_holder(store_lock_path(store));
        if (holder || round == kResetClaimRounds) return held_by(holder, fmt::format("database {}", store.string()));
    }
}

// What the reset will delete and keep, as the question lists it.
Said reset_plan(const ResetTarget& t, bool keep_data, bool no_database_yet) {
    Said plan =
        "This will reset the collector to its pre-enrolment state:\n"
        "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
        "  - Delete enrolment config (enrolled.json)\n";
    if (keep_data) {
        plan +=
            "  - Keep local database (collector.db) — use --keep-data=false to remove\n"
            "  - Keep device identity (device.id) — re-enrolment re-attaches this\n"
            "    device's existing fleet record\n";
    } else if (const StoreAtPath at = inspect_store(t.store_file); at.regular) {
        // The store is named where the configuration puts it.
        plan += said("  - Delete local database ({})\n", Shown(t.store_named()));
        if (t.store_file != t.store) plan += said("  - Keep the link {}, for the next database\n", Shown(t.store));
        plan +=
            "  - Delete device identity (device.id) — the device enrols as a\n"
            "    brand-new collector (factory reset)\n";
    } else if (at.missing && no_database_yet) {
        plan += said(
            "  - Delete the key (dek.key) and device identity (device.id) — no local database\n"
            "    at {}: the daemon has not run since the enrolment, so the key has made none\n",
            Shown(t.store_named()));
    } else if (at.missing) {
        // The key and the device identity go only with the store they belong to.
        plan += said(
            "  - Keep the key (dek.key) and device identity (device.id) — no local database\n"
            "    at {}\n",
            Shown(t.store_named()));
    } else {
        plan += said(
            "  - Keep local database, the key (dek.key) and device identity (device.id) —\n"
            "    {} at {} is left in place\n",
            Shown(at.what), Shown(t.store_named()));
    }
    return plan;
}

// Asks whether to go on after the plan: true on a yes; false, said so, on
// anything else or on input that ended without a line.
Result<bool> confirm_reset(Console& console, const Said& plan) {
    say(console, plan + "\nContinue? [y/N] ");
    std::string line;
    for (int c; (c = std::fgetc(console.in)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (std::ferror(console.in)) return Error::from_errno().context("Failed to read confirmation");
    std::string_view answer = text::trim(line);
    // No line at all: a script, or ssh without a terminal, where no one
    // could answer.
    if (line.empty() && std::feof(console.in)) {
        say(console,
            "\nNo answer (the input ended): nothing was deleted. Run reset --force to reset without the "
            "question.\n");
        return false;
    }
    if (answer != "y" && answer != "Y" && !text::ascii_iequals(answer, "yes")) {
        say(console, "Aborted.\n");
        return false;
    }
    return true;
}

// Deletes the enrolment's files and says what went; each line says only
// what was really there and is now gone.
RemovalReport delete_enrolment(const path& data_dir, Console& console) {
    RemovalReport report = wipe_enrolment_state(data_dir);
    // The daemon's last word on its link belongs to the enrolment gone: a
    // stream it says is connected is no longer this collector's.
    remove_into_report(data_file_path(data_dir, DataFile::StatusSnapshot), report);
    // So does its record of its last start: a failure it names was the
    // enrolment's gone.
    remove_into_report(data_file_path(data_dir, DataFile::RunRecord), report);
    auto certs = outcome(
        report, data_dir,
        {DataFile::CollectorCrt, DataFile::CollectorKeyEnc, DataFile::CaCrt, DataFile::TransportRootCrt});
    auto enrolment = outcome(report, data_dir, {DataFile::EnrolledConfig});
    if (auto line = summary(certs, enrolment, "✓ Certificates and enrolment config deleted\n",
                            "✓ Certificates deleted\n", "✓ Enrolment config deleted\n",
                            "✓ No certificates or enrolment config to delete\n"))
        say(console, *line);
    return report;
}

// The store kept (not a file, or not at its path): its key and the device
// identity stay with it. Returns what was kept of them and of the store's
// companions, and says so.
std::vector<path> keep_key_beside_store(const ResetTarget& t, const StoreAtPath& at, const RemovalReport& report,
                                        Console& console) {
    std::vector<path> kept;
    if (!at.regular)
        for (size_t i = 1; i < t.store_paths.size(); ++i)
            if (reset_path_present(t.store_paths[i])) kept.push_back(t.store_paths[i]);
    for (DataFile f : kKeyAndIdentityFiles)
        if (reset_path_present(data_file_path(t.data_dir, f))) kept.push_back(data_file_path(t.data_dir, f));
    if (at.missing && kept.empty())
        say(console, said("✓ No local database at {} and no device identity to delete\n", Shown(t.store_named())));
    else if (at.missing)
        say(console, said("✗ No local database at {}: kept {}\n", Shown(t.store_named()),
                          Shown(join_reset_paths(kept))));
    else if (!kept.empty())
        say(console, said("✗ Local database at {} not {}: kept {}\n", Shown(t.store_named()),
                          outcome(report, {&t.store_file, 1}).removed ? Said("entirely deleted") : Said("deleted"),
                          Shown(join_reset_paths(kept))));
    return kept;
}

// The factory reset's part beyond the enrolment: the store, then its key
// and the device identity. The key and the device identity go only once the
// store they belong to is gone: a key deleted beside a store left behind
// makes that store unreadable at the next start. Of what is not the store
// (nothing there, a link, a directory), nothing is deleted. Returns what
// was kept for a store not found.
std::vector<path> delete_store_and_key(const ResetTarget& t, bool no_database_yet, RemovalReport& report,
                                       Advice& advice, StoreClaimRelease& store_claim, Console& console) {
    const StoreAtPath at = inspect_store(t.store_file);
    if (at.regular) {
        for (size_t i = 0; i < t.store_paths.size(); ++i) remove_store_file(t.store_paths[i], i, report, advice);
        for (size_t i = 0; i < t.beside_link.size(); ++i) remove_store_file(t.beside_link[i], i + 1, report, advice);
    } else if (!at.missing) {
        remove_store_file(t.store_file, 0, report, advice);  // reported, left in place
    }
    std::vector<path> db_files = t.store_paths;
    db_files.insert(db_files.end(), t.beside_link.begin(), t.beside_link.end());
    const bool store_deleted = at.regular && !outcome(report, db_files).failed;
    if (store_deleted) {
        store_claim.store_deleted = true;
        remove_files(t.data_dir, kKeyAndIdentityFiles, report);
        auto db = outcome(report, db_files);
        auto device = outcome(report, t.data_dir, {DataFile::DeviceId});
        if (auto line = summary(db, device, "✓ Local database and device identity deleted (factory reset)\n",
                                "✓ Local database deleted (factory reset)\n",
                                "✓ Device identity deleted (factory reset)\n",
                                "✓ No local database or device identity to delete\n"))
            say(console, *line);
        return {};
    }
    if (at.missing && no_database_yet) {
        // Right after an enrolment: no database anywhere was made with
        // the key, and a factory reset leaves nothing of the collector.
        remove_files(t.data_dir, kKeyAndIdentityFiles, report);
        if (auto line = summary(outcome(report, t.data_dir, {DataFile::Dek}),
                                outcome(report, t.data_dir, {DataFile::DeviceId}),
                                "✓ Key and device identity deleted (factory reset)\n", "✓ Key deleted\n",
                                "✓ Device identity deleted (factory reset)\n",
                                "✓ No key or device identity to delete\n"))
            say(console, *line);
        say(console, said("✓ No local database at {}: the daemon has not run since the enrolment\n",
                          Shown(t.store_named())));
        return {};
    }
    return keep_key_beside_store(t, at, report, console);
}

// The reset's last word: each file that could not be deleted and why, or
// what was kept for a store not found, or that it is complete.
Status finish_reset(const ResetTarget& t, const RemovalReport& report, const std::vector<path>& kept, Advice& advice,
                    Console& console) {
    if (!report.failed.empty()) {
        for (const auto& [p, e] : report.failed) {
            say(console, said("✗ Could not delete {}: {}\n", Shown(p), said_error(e)));
            if (e.code() != 0) advice.add_os_error(e.code(), p);
        }
        return make_error("Reset incomplete: {} file(s) could not be deleted — {}", report.failed.size(),
                          advice.text());
    }
    if (!kept.empty())
        return make_error(
            "Reset incomplete: no local database at {}, so its key and the device identity were kept — "
            "run reset with the service's configuration (--config), from the service's working directory "
            "when db_path is relative",
            t.store_named());
    say(console,
        "\nCollector reset complete. To re-enrol, set QX_SERVER / QX_TOKEN\nand run qx-collector.\n");
    return {};
}

Status run_reset_steps(std::span<const std::string> args, const ConfigLoader& load, Console& console) {
    auto parsed = parse_reset_args(args);
    if (!parsed) return std::move(parsed).error();
    if (parsed->help) {
        say(console, kResetHelp);
        return {};
    }
    const bool force = parsed->force, keep_data = parsed->keep_data;

    auto loaded = load(parsed->config);
    if (!loaded) return std::move(loaded).error();
    // Keys of the file and QX_ variables nothing reads, as status and the daemon warn of them.
    for (const std::string& w : unknown_setting_warnings(loaded->config))
        say_beside(console, said("warning: {}\n", Shown(w)));
    QX_TRY(check_data_dir_setting(loaded->config));
    // A file where the data directory should be: the daemon's words.
    QX_TRY(check_data_dir_place(loaded->config.data_dir));
    const ResetTarget t = reset_target(loaded->config);
    say(console, said("Data directory: {}\n", Shown(loaded->config.data_dir)));

    // Both claims are held until the reset returns.
    auto claim = claim_reset_data_dir(t.data_dir);
    if (!claim) return std::move(claim).error();
    StoreClaimRelease store_claim;
    QX_TRY(claim_reset_store(t.store, keep_data, store_claim));

    // Asked before the enrolment's files go; nothing of a store (a -wal
    // left behind) at db_path either.
    const bool no_database_yet =
        !keep_data && key_made_nothing_yet(t.data_dir) &&
        std::none_of(t.store_paths.begin(), t.store_paths.end(), [](const path& p) { return reset_path_present(p); });
    struct stat st {};
    if (::stat(enrolled_config_path(t.data_dir).c_str(), &st) != 0) {
        say(console,
            "note: no enrolment state here — if you expected some, point at the service's config with "
            "--config (or QX_DATA_DIR).\n");
    }

    if (!force) {
        auto go_on = confirm_reset(console, reset_plan(t, keep_data, no_database_yet));
        if (!go_on) return std::move(go_on).error();
        if (!*go_on) return {};
    }

    RemovalReport report = delete_enrolment(t.data_dir, console);
    // What stays because the store it belongs to was not deleted.
    std::vector<path> kept;
    Advice advice;
    if (keep_data)
        say(console,
            "✓ Local database retained\n"
            "✓ Device identity retained (re-enrolment re-attaches this device's record)\n");
    else
        kept = delete_store_and_key(t, no_database_yet, report, advice, store_claim, console);
    return finish_reset(t, report, kept, advice, console);
}

}  // namespace

Status run_reset(std::span<const std::string> args, const ConfigLoader& load, Console& console) {
    QX_TRY(run_reset_steps(args, load, console));
    return console_written(console);
}

Status reset_command(std::span<const std::string> args) {
    Console console{stdin, stdout, false};
    // Run as root, it deletes as the owner of the service's files, for good
    // once the configuration is loaded (acting_user.hpp).
    ActingUser acting;
    return run_reset(
        args,
        [&acting](const std::optional<std::string>& config_path) -> Result<LoadedConfig> {
            auto loaded = load_config_acting(
                config_path, acting, [](const std::optional<std::string>& named) { return load_config(named); });
            if (!loaded) return loaded;
            QX_TRY(acting.for_good());
            return loaded;
        },
        console);
}

}  // namespace qx::collector
