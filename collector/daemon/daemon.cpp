#include "collector/daemon/daemon.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <sqlcipher/sqlite3.h>

#include "collector/data_dir/data_files.hpp"
#include "collector/daemon/collect_loop.hpp"
#include "core/log/log_targets.hpp"
#include "source/dish/dish_address.hpp"
#include "collector/enrolment/enrol.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/swap_recovery.hpp"
#include "collector/version.hpp"
#include "collector/daemon/heartbeat.hpp"
#include "collector/daemon/task_supervisor.hpp"
#include "collector/store_care/store_care.hpp"
#include "collector/location/location.hpp"
#include "collector/location/location_reader.hpp"
#include "collector/pages/onboard/onboard_page.hpp"
#include "collector/fleet/reconnect.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/data_dir/hand_over.hpp"
#include "collector/data_dir/own_folder.hpp"
#include "collector/data_dir/remedy.hpp"
#include "collector/service/run_record.hpp"
#include "collector/service/run_recorder.hpp"
#include "collector/state/state.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/process/stop.hpp"
#include "collector/data_dir/store_key.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/fleet/command_dispatch.hpp"
#include "collector/fleet/self_update.hpp"
#include "collector/fleet/stream_session.hpp"
#include "core/clock.hpp"
#include "core/keys/dek.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/log/logging.hpp"
#include "core/sync.hpp"
#include "core/store/brownout_vfs.hpp"
#include "collector/store_care/index_rebuild.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "core/switch_setting.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/heap.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "source/builtin/registry.hpp"

namespace qx::collector {

namespace {

// The daemon's threads mostly sleep, and few allocate at once: two arenas
// keep them from contending for one while no thread keeps a heap of its own.
constexpr int kHeapArenas = 2;

}  // namespace

bool reenrol_requested(const std::optional<std::string>& value) {
    // A value it does not take is warned about at start, with the other
    // settings' warnings.
    return switch_meaning(kReenrolSetting, value) == 1;
}

bool reenrol_allowed(bool requested, const std::optional<std::string>& token,
                     const std::optional<std::string>& enrolled_via_token_id) {
    if (!requested || !token) return false;
    std::string_view id = token_id(*token);
    if (id.empty()) return false;
    return !enrolled_via_token_id || *enrolled_via_token_id != id;
}

// OpenSSL's default provider, loaded at start-up and kept for the life of
// the process: the handle is held here rather than dropped.
OSSL_PROVIDER* default_provider = nullptr;

namespace {

Error not_enrolled_error() {
    return Error("No certificates found and no enrolment token provided.")
        .below("")
        .below("To enrol this collector, run:")
        .below("  qx-collector enrol --server <url>")
        .below("")
        .below("(it asks for the token, from the fleet dashboard's Add telemetry collector)");
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// How many times a claim is tried in a row when its holder lets go before
// it can be named.
constexpr int kDaemonClaimRounds = 8;

// Why this daemon may not have `what` ("data directory {dir}", "database
// {store}"): a reset there, or another daemon (`own` says what to give this
// one instead). A holder the kernel does not show, or that ended before it
// could be named however often the claim was tried again, is named as no
// one in particular.
Error held_by(const std::optional<LockHolder>& holder, const std::string& what, std::string_view own) {
    if (!holder)
        return make_error("Another process holds the {} (the system does not show which), perhaps a qx-collector "
                          "daemon or reset. Let it finish or stop it first, or give this one {}.",
                          what, own);
    if (holder->kind == LockHolder::Kind::Reset)
        return make_error(
            "A qx-collector reset (process {}) is running on the {}, perhaps waiting for its answer in another "
            "terminal. Start the daemon again once the reset has finished.",
            holder->pid, what);
    return make_error("Another qx-collector daemon (process {}) is already running on the {}. Stop it first, or "
                      "give this one {}.",
                      holder->pid, what, own);
}

// The daemon's claim on its data directory (data_dir/data_dir_lock.hpp), held
// by the returned descriptor for as long as it stays open. A second daemon
// on the same directory, or one started while `reset` runs there, is
// refused at once, naming its holder; a holder that lets go before it can
// be named frees the claim, which is then tried again.
Result<fs::UniqueFd> claim_data_dir(const std::filesystem::path& dir) {
    for (int round = 1;; ++round) {
        auto held = try_lock_data_dir(dir);
        if (!held) return std::move(held).error();
        if (*held) return std::move(**held);
        auto holder = lock_holder(dir);
        if (holder || round == kDaemonClaimRounds)
            return held_by(holder, fmt::format("data directory {}", dir.string()),
                           "a data directory of its own (QX_DATA_DIR)");
    }
}

// The daemon's claim on its store (store_care/store_lock.hpp), held for as long
// as the returned claim lives, beside the data directory's: a reset never
// deletes the store under it, whatever data directory the reset was given,
// and a second daemon on the same store is refused at once, whatever its own
// data directory. The store's folder is made here, as opening the store
// would make it.
Result<StoreClaim> claim_store(const std::string& db_path) {
    const std::filesystem::path store = absolute_store_path(db_path);
    if (store.empty()) return StoreClaim{};  // no store to claim: opening it fails later
    std::error_code ec;
    std::filesystem::create_directories(store.parent_path(), ec);  // the claim reports it
    for (int round = 1;; ++round) {
        auto held = try_lock_store(store);
        if (!held) return std::move(held).error();
        if (*held) return std::move(**held);
        auto holder = lock_holder(store_lock_path(store));
        if (holder || round == kDaemonClaimRounds)
            return held_by(holder, fmt::format("database {}", store.string()), "a database of its own (db_path)");
    }
}

// A data directory that is there and belongs to another user than this
// daemon's is refused before anything is written in it: what this run made
// there would be its user's, which the directory's owner (the service)
// could not write afterwards. Root is refused too on another user's
// directory, and may use its own. A directory this user cannot look at is
// left to the steps that follow.
Status refuse_another_users_data_dir(const Config& config) {
    const std::filesystem::path dir = config.data_dir;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    const uid_t me = ::geteuid();
    if (st.st_uid == me) return {};
    const std::string owner = fs::user_name(st.st_uid);
    const std::string self = fs::user_name(me);
    const Error intro = make_error(
        "The data directory {} belongs to {}, but this daemon runs as {}. It stopped before writing anything "
        "there: what it made would belong to {}, and the daemon running as {} (the service) could not write it "
        "afterwards.",
        dir.string(), owner, self, self, owner);
    // Root of a user namespace (`unshare -r`) cannot become an owner the
    // namespace does not map: another data directory is the remedy there.
    if (!fs::user_mapped_here(st.st_uid))
        return make_error("{} Its owner is a user this user namespace does not map: set {} to a folder of your "
                          "own, or start the service:",
                          intro.message(), data_dir_setting(config))
            .below(start_service_command());
    // Root is never sent to run the daemon as the owner from its own
    // terminal: the service starts it as its user, with no terminal.
    if (me == 0)
        return make_error("{} Start the service, which runs the daemon as the user its unit names:",
                          intro.message())
            .below(start_service_command());
    // This daemon is the service's user, or meant to be: the directory is
    // given to it, where it is this collector's to give. Root's directory is
    // never a remedy to run as.
    const HandOver judged = judge_hand_over(dir, HandOverKind::DataDir, dir, me);
    const auto chown = chown_command(judged, me, true);
    // Root's folder, which this user cannot look into to judge: root's
    // status can, and prints the command where the folder is this
    // collector's.
    const bool unseen = st.st_uid == 0 && ::access(dir.c_str(), R_OK | X_OK) != 0;
    if (st.st_uid == 0 && unseen)
        return make_error("The data directory {} belongs to root (made by a run as root?), but this daemon runs as "
                          "{}. It stopped before writing anything there. {} cannot look inside it to tell whether "
                          "it holds only this collector's files; root can, and says how to give it to {}:",
                          dir.string(), self, self, self)
            .below(status_as_root_command());
    if (st.st_uid == 0) {
        Error e = make_error("The data directory {} belongs to root (made by a run as root?), but this daemon runs "
                             "as {}. It stopped before writing anything there. {}",
                             dir.string(), self,
                             chown ? fmt::format("Give the directory to {}, this daemon's user, then start it again:",
                                                 self)
                                   : not_ours_to_hand_over(data_dir_setting(config), judged, me));
        if (chown) e.below(*chown);
        return e;
    }
    Error e = make_error("{} {}", intro.message(),
                         chown ? fmt::format("Give the directory to {}, this daemon's user:", self)
                               : not_ours_to_hand_over(data_dir_setting(config), judged, me));
    if (chown) e.below(*chown);
    return std::move(e).below("or start the service:").below(start_service_command());
}

// How many of the files refuse_unwritable_files finds it names; the rest
// are counted.
constexpr size_t kUnwritableNamed = 12;

// Files of the daemon's that its user cannot write although it must, of
// another user's and closed to this one, as a run as root leaves them: the
// store's own (wherever db_path puts it), the log files, and every folder
// of the data directory, where files are made and replaced; and of the
// files it only reads, those it cannot read (the key and the sealed key, which
// a run as root makes readable to root alone). A file replaced by a rename
// (status.json), locked (the lock files) or read while it can be read is
// no hindrance. Refused, naming them and the remedy; root can write them
// all.
Status refuse_unwritable_files(const Config& config) {
    const uid_t me = ::geteuid();
    if (me == 0) return {};
    std::error_code ec;
    // Absolute, as the store's path is, so that a file is named once.
    const std::filesystem::path top = std::filesystem::absolute(config.data_dir, ec).lexically_normal();
    struct Unwritable {
        std::filesystem::path path;
        uid_t uid = 0;
        bool unreadable = false;  // a file it must read
        bool operator<(const Unwritable& o) const { return path < o.path; }
    };
    std::vector<Unwritable> found;
    auto judge = [&](const std::filesystem::path& p, int access = W_OK) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid == me) return;
        if (::faccessat(AT_FDCWD, p.c_str(), access, AT_EACCESS) == 0) return;
        if (std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.path == p; }) == found.end())
            found.push_back({p, st.st_uid, access == R_OK});
    };
    const std::filesystem::path logs = top / data_name::kLogDir;
    for (auto it = std::filesystem::recursive_directory_iterator(
             top, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        if (type == std::filesystem::file_type::directory ||
            (type == std::filesystem::file_type::regular && it->path().parent_path() == logs))
            judge(it->path());
    }
    // What start-up and every connection read.
    for (DataFile f : {DataFile::Dek, DataFile::DeviceId, DataFile::EnrolledConfig, DataFile::CollectorCrt,
                       DataFile::CollectorKeyEnc, DataFile::CaCrt, DataFile::TransportRootCrt})
        judge(top / data_file_name(f), R_OK);
    // The store's files beside the file db_path leads to, as SQLite keeps them.
    if (const std::filesystem::path store = absolute_store_path(config.db_path); !store.empty()) {
        const fs::LinkEnd end = fs::follow_links(store);
        const std::filesystem::path file = end.links > 0 && !end.loop ? end.at : store;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) judge(file.string() + suffix);
    }
    if (found.empty()) return {};
    std::sort(found.begin(), found.end());

    const std::string self = fs::user_name(me);
    std::vector<Said> list;
    std::vector<HandOver> beyond;  // files outside the data directory, for the chown
    std::vector<std::string> not_ours;  // those that are not this collector's to give back
    for (size_t i = 0; i < found.size(); ++i) {
        const auto& [p, uid, unreadable] = found[i];
        if (i < kUnwritableNamed)
            list.push_back(said("  {} ({}'s{})", Shown(p), Shown(fs::user_name(uid)),
                                unreadable ? Said(", unreadable") : Said()));
        const auto rel = p.lexically_relative(top);
        if (!rel.empty() && *rel.begin() != "..") continue;
        // Reached through db_path, or through a link at the store's name.
        const HandOver judged = judge_hand_over(p, HandOverKind::StoreFile, top, me);
        if (!judged.refused) {
            beyond.push_back(judged);
            continue;
        }
        const std::filesystem::path store = absolute_store_path(config.db_path);
        struct stat link {};
        const std::string setting = ::lstat(store.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
                                        ? fmt::format("the link {}", store.string())
                                        : db_path_setting(config);
        not_ours.push_back(not_ours_to_hand_over(setting, judged, me));
    }
    if (found.size() > kUnwritableNamed) list.push_back(said("  and {} more", found.size() - kUnwritableNamed));
    // The data directory as it resolves, where a command may name it.
    const HandOver judged_top = judge_hand_over(top, HandOverKind::DataDir, top, me);
    if (judged_top.refused)
        not_ours.insert(not_ours.begin(), not_ours_to_hand_over(data_dir_setting(config), judged_top, me));
    else
        beyond.insert(beyond.begin(), judged_top);
    const auto chown = chown_all_command(beyond, me);
    Error e = make_error("Files of this collector that {} (this daemon's user) cannot write, left by a run as "
                         "another user (root, by sudo?):",
                         self);
    for (const Said& line : list) e.below(line);
    if (chown) e.below(said("Give them back to {}, then start again:", Shown(self))).below(*chown);
    else e.below(said("Give them back to {}, then start again.", Shown(self)));
    for (const std::string& words : not_ours) e.below(said("{}", Shown(words)));
    return e;
}

// Records what the daemon is doing now in its run record, where `status`
// reads it; a record that cannot be written is logged and start-up goes on.
void record_phase(const std::filesystem::path& data_dir, RunPhase phase,
                  std::optional<std::string> setup_page = std::nullopt) {
    record_run_phase(data_dir, phase, std::move(setup_page));
}

// Enrols with QX_SERVER and QX_TOKEN and checks that the identity is there afterwards.
Result<EnrolledConfig> enrol_and_locate(const std::string& server, const std::string& token,
                                        const std::filesystem::path& data_dir, bool re_enrolment) {
    // Each failed attempt, for `status`.
    EnrolControl control;
    control.on_retry = [data_dir](const EnrolRetry& r) {
        record_enrol_attempt(data_dir, static_cast<int>(r.attempt), url::hide_tokens_in_text(r.cause));
    };
    auto enrolled = enrol_collector(std::nullopt, server, token, data_dir, control);
    if (!enrolled) {
        if (re_enrolment)
            return std::move(enrolled).error().context(
                "QX_REENROL re-enrolment failed — the existing credentials were left untouched; mint a fresh "
                "token and retry");
        return std::move(enrolled).error();
    }
    if (!locate_identity_files(data_dir))
        return Error(re_enrolment ? "Certificates not found after re-enrolment"
                                  : "Certificates not found after enrolment");
    return std::move(*enrolled);
}

// QX_SERVER or QX_TOKEN, read as `enrol` and the setup page read their
// values: the blanks and the straight or curly quotes a paste (or a quoted
// drop-in line) brings along are dropped.
struct EnrolmentSetting {
    const char* name;
    std::optional<std::string> raw;  // none: not set
    std::string value;               // cleaned; empty when not set

    explicit EnrolmentSetting(const char* n) : name(n), raw(env_utf8(n)) {
        if (raw) value = text::clean_pasted_value(*raw);
    }
    bool given() const { return !value.empty(); }
    // Set, but with nothing left once cleaned (a script's unset variable).
    bool empty() const { return raw && value.empty(); }
    // "QX_TOKEN is set but empty".
    std::string empty_words() const {
        return fmt::format("{} is set but {}", name, raw->empty() ? "empty" : "holds only blanks or quotes");
    }
};

// Start-up without an identity where QX_SERVER or QX_TOKEN is set but empty
// and neither holds a value: nothing to enrol with from the environment.
std::string empty_enrolment_settings(const EnrolmentSetting& server, const EnrolmentSetting& token) {
    if (!server.empty() || !token.empty()) return server.empty() ? server.empty_words() : token.empty_words();
    if (server.raw->empty() && token.raw->empty()) return "QX_SERVER and QX_TOKEN are set but empty";
    return fmt::format("{}, and {}", server.empty_words(), token.empty_words());
}

// Start-up without an identity where one of QX_SERVER and QX_TOKEN holds a
// value and the other is not set at all: the environment was meant to enrol
// and lacks half of what it takes. Empty when that is not so.
std::string missing_enrolment_setting(const EnrolmentSetting& server, const EnrolmentSetting& token) {
    if (server.given() && !token.raw) return "QX_SERVER is set but QX_TOKEN is not";
    if (token.given() && !server.raw) return "QX_TOKEN is set but QX_SERVER is not";
    return {};
}

// The enrolment decision. Returns the record the daemon runs with.
Result<EnrolledConfig> decide_enrolment(const Config& config, const std::filesystem::path& data_dir,
                                        bool reenrol) {
    auto identity = locate_identity_files(data_dir);
    if (!identity) {
        const EnrolmentSetting server("QX_SERVER"), token("QX_TOKEN");
        if (server.given() && token.given()) {
            record_phase(data_dir, RunPhase::Enrolling);
            return enrol_and_locate(server.value, token.value, data_dir, false);
        }
        // One value beside an empty other: the environment was meant to
        // enrol, and one of its two values was lost on the way.
        if ((server.given() && token.empty()) || (token.given() && server.empty())) {
            const EnrolmentSetting& lost = server.empty() ? server : token;
            const EnrolmentSetting& kept = server.empty() ? token : server;
            return make_error(
                "Enrolment not attempted: {}, while {} holds a value — the daemon enrols at start with both. Set {} "
                "to the value from the fleet dashboard's Add telemetry collector, or remove both to enrol through "
                "the setup page or with `qx-collector enrol`",
                lost.empty_words(), kept.name, lost.name);
        }
        const std::string empty =
            server.empty() || token.empty() ? empty_enrolment_settings(server, token) : std::string();
        const std::string missing = missing_enrolment_setting(server, token);
        if (!setup_page_bind(config)) {
            if (empty.empty()) {
                if (!missing.empty())
                    QX_WARN(log::kCollectorLogTarget, fmt::format("{} — not enrolling from the environment", missing));
                return not_enrolled_error();
            }
            return make_error("No certificates found, and {}: there is nothing to enrol with.", empty)
                .below("")
                .below("To enrol this collector, set QX_SERVER and QX_TOKEN to the values from the fleet dashboard's "
                       "Add telemetry collector, or run:")
                .below("  qx-collector enrol --server <url>      (it asks for the token)");
        }
        if (!empty.empty() || !missing.empty())
            QX_WARN(log::kCollectorLogTarget,
                    fmt::format("{} — not enrolling from the environment; the setup page waits for an enrolment",
                                empty.empty() ? missing : empty));
        // Waiting mode never arms the stop watcher: a stop signal ends the
        // process the ordinary way.
        record_phase(data_dir, RunPhase::SetupPage, setup_page_bind(config)->to_string());
        return run_setup_page_waiting(config, data_dir);
    }

    auto enrolled = load_enrolled_config(data_dir);
    if (!enrolled) return std::move(enrolled).error();
    const EnrolmentSetting token("QX_TOKEN");
    const std::optional<std::string> via = *enrolled ? (*enrolled)->enrolled_via_token_id : std::nullopt;
    if (!reenrol) {
        QX_INFO(log::kCollectorLogTarget, "Found existing certificates, skipping enrolment");
    } else if (!reenrol_allowed(true, token.given() ? std::optional(token.value) : std::nullopt, via)) {
        QX_INFO(log::kCollectorLogTarget,
                "QX_REENROL set but this token has already enrolled (or is unusable) — starting normally");
        QX_INFO(log::kCollectorLogTarget, "Found existing certificates, skipping enrolment");
    } else if (const EnrolmentSetting server("QX_SERVER"); !server.given()) {
        QX_WARN(log::kCollectorLogTarget,
                server.empty() ? fmt::format("QX_REENROL set but {} — starting with the existing credentials",
                                             server.empty_words())
                               : "QX_REENROL set but QX_SERVER is missing — starting with the existing credentials");
    } else {
        QX_WARN(
            log::kCollectorLogTarget,
            "QX_REENROL: re-enrolling with the supplied token — the durable device identity re-attaches this "
            "device's existing fleet record");
        record_phase(data_dir, RunPhase::Enrolling);
        return enrol_and_locate(server.value, token.value, data_dir, true);
    }
    auto checked = check_enrolled_identity(data_dir, *identity, std::move(*enrolled));
    if (!checked) return std::move(checked).error();
    return std::move(checked->second);
}

// The raw tables of the configured domains and the summary tiers of every
// built-in one, in a store just opened (at start, or after a damaged one).
Status ensure_tables(StoreConnection& store, const std::vector<const SourceSchema*>& schemas) {
    for (const SourceSchema* s : schemas)
        if (auto st = ensure_registered(store, *s); !st)
            return std::move(st).error().context("Failed to ensure local domain tables");
    for (std::string_view domain : kBuiltinDomainKeys) {
        // A domain whose source is not part of this build has no tier tables
        // (nor can its raw table exist, so the passes skip it).
        const SourceSchema* schema = builtin_schema(domain);
        if (!schema) continue;
        for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
            if (auto st = ensure_rollup_table(store, *schema, tier); !st)
                return std::move(st).error().context("Failed to ensure local summary tables");
    }
    return {};
}

// The damage behind a failure of start-up's opening of the store, making
// its tables or reading them, confirmed (store_confirm.hpp): the failed step
// tried again with `try_again`, then the store's pages checked on a reader
// of it. None for a failure that is not damage: one with a cause of its own,
// which start-up reports as it is, one that passed when tried again (the
// store `try_again` opened goes on), or one whose check finds every page
// whole. The check reads the whole store, on the failure alone: a start
// that succeeds never waits for it.
std::optional<Error> damage_behind_start_failure(const Error& failure, const std::string& db_path,
                                                 std::string_view dek_hex, const TryAgain& try_again) {
    bool passed = false;
    auto found = confirm_store_damage(
        failure,
        [&] {
            Status again = try_again();
            passed = again.ok();
            return again;
        },
        [&] { return open_encrypted_store_read_only(db_path, dek_hex, StoreWriters::None); });
    if (passed)
        QX_WARN(log::kCollectorLogTarget,
                "The store failed as it was opened, and opened when tried again: a read that failed for a moment, "
                "as a failing card gives. It stays in service",
                {"event", "collector.store_checked"}, {"failures", 1}, {"error", failure.compact()});
    if (!found) return std::nullopt;
    return std::move(*found);
}

// A damaged store's move aside that the process's end cut short (between
// its renames), finished before the store is opened: a store opened
// without its -wal would lose the rows of its last minutes, and its log
// would be left apart from it. Said as the renewal would have said it; the
// move it finished, for status.json.
Result<std::optional<MovedStore>> finish_store_move_at_start(const Config& config) {
    const std::filesystem::path store = absolute_store_path(config.db_path);
    if (store.empty()) return std::optional<MovedStore>();
    auto finished = finish_unfinished_store_move(store);
    if (!finished)
        return std::move(finished).error().context(
            "A move aside of a damaged store was cut short, and could not be finished before the store is opened");
    if (!*finished) return std::optional<MovedStore>();
    QX_ERROR(log::kCollectorLogTarget,
             "The store was damaged, and its move aside was cut short by the daemon's end: the move was finished "
             "now, with its -wal and -shm, and a new store is started in its place. Readings the fleet had "
             "acknowledged are on the fleet server; the rest stay in the moved file",
             {"event", "collector.store_damaged"}, {"path", (*finished)->file.string()},
             {"moved_to", (*finished)->moved_to.string()});
    return finished;
}

// The daemon's stop work: status.json says the stream has ended (its last
// word otherwise claims a connection for as long as it is read), then the
// store is merged into its file and closed, and its lock kept until the
// process ends, so that nothing writes after the close. Cut short, as any
// stop work, by the process's end 800 ms after the signal: the rows stay in
// the write-ahead log then, where the next start finds them.
[[noreturn]] void finish_at_stop(const IdentityContext& identity, const ShippingContext& shipping,
                                  StoreContext& store_context, LinkStatus& link) {
    link.connected.store(false);
    write_status_snapshot(link, store_context.store_notice, identity.data_dir, shipping.acked_cursor->load(),
                          shipping.summary_cursor->load(), system_wall_clock().now_ms());
    auto store = store_context.store.lock();
    if (auto st = checkpoint_and_close(*store); !st)
        QX_WARN(log::kCollectorLogTarget, "Could not merge the store's write-ahead log into it at the stop",
                {"error", st.error().compact()});
    hold_until_exit();
}

// How far a start got: what its failure is reported through.
struct StartProgress {
    bool logging_started = false;
    // The data directory, once claimed, and the claim, held until the
    // failure is recorded there.
    std::filesystem::path data_dir;
    fs::UniqueFd claim;
};

// The daemon holds keys and tokens, and may have been started on a terminal
// of root's: no other process of its user's may attach to it, read its
// memory or take its descriptors. The TLS library's own provider serves
// every TLS use of the process.
void harden_the_process() {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    OPENSSL_init_ssl(0, nullptr);
    if (!default_provider) default_provider = OSSL_PROVIDER_load(nullptr, "default");
}

// The configuration file and the environment, with the data directory's
// setting checked; what they warn of is said once logging exists.
Result<LoadedConfig> read_the_configuration(const std::optional<std::string>& config_path) {
    auto loaded = load_config(config_path);
    if (!loaded) return std::move(loaded).error();
    QX_TRY(check_data_dir_setting(loaded->config));
    return loaded;
}

// Logging into the claimed data directory's log folder.
void start_logging(StartProgress& progress) {
    progress.logging_started =
        log::init_logging_from_env(progress.data_dir / data_name::kLogDir, log::kProgramLogTargets);
}

// The data directory refused where it is another's, made, and claimed (the
// claim held by `progress`, until start-up fails or the process ends); its
// files refused where this user cannot write them; then the store claimed.
// Returns the store's claim, held for the daemon's life.
Result<StoreClaim> take_the_data_directory(const Config& config, StartProgress& progress) {
    const std::filesystem::path data_dir = config.data_dir;
    QX_TRY(refuse_foreign_configuration(config, ::geteuid()));
    QX_TRY(refuse_another_users_data_dir(config));
    QX_TRY(refuse_foreign_data_dir(config));
    if (auto not_made = data_dir_not_made_text(data_dir_setting(config), data_dir))
        return Error(*not_made, ErrorKind::Io, EACCES);
    if (auto st = prepare_data_dir(data_dir); !st) return std::move(st).error();
    auto claim = claim_data_dir(data_dir);
    if (!claim) return std::move(claim).error();
    progress.claim = std::move(*claim);
    progress.data_dir = data_dir;
    // A link at the store's name that leads out of the data directory to a
    // file that is not this collector's is not followed: named, before the
    // files this user cannot write (where it leads is none of them).
    if (const auto out = store_link_leading_out(config.db_path, data_dir)) {
        start_logging(progress);
        return Error(store_link_out_words(*out), ErrorKind::Io, EACCES);
    }
    if (auto st = refuse_unwritable_files(config); !st) {
        // Said in the log too, where the log can still be written.
        start_logging(progress);
        return std::move(st).error();
    }
    return claim_store(config.db_path);
}

// Logging started, the run recorded as starting (and a stop signal from
// here on recorded as such), and what the configuration said before logging
// existed logged.
void begin_the_run(StartProgress& progress, const std::vector<std::string>& config_warnings,
                   const std::vector<std::string>& overrides) {
    start_logging(progress);
    const std::filesystem::path data_dir = progress.data_dir;
    record_phase(data_dir, RunPhase::Starting);
    note_stop_signal([data_dir] { record_run_stop(data_dir); });
    for (const auto& w : config_warnings) QX_WARN(log::kCollectorLogTarget, w, {"event", "config.fallback"});
    for (const auto& line : overrides) QX_INFO(log::kCollectorLogTarget, line, {"event", "config.env_override"});
}

// What a process killed in the middle of a swap of identities, a download,
// a damaged store's move aside or an index's rebuild left behind, put
// right. Returns the move it finished, if any.
Result<std::optional<MovedStore>> put_right_a_killed_runs_leftovers(const Config& config) {
    (void)recover_interrupted_identity_swap(config.data_dir);
    (void)remove_package_leftovers(config.data_dir);
    auto finished_move = finish_store_move_at_start(config);
    if (!finished_move) return std::move(finished_move).error();
    if (const auto store = absolute_store_path(config.db_path); !store.empty())
        remove_abandoned_rebuilds(store_file(store));
    return finished_move;
}

// The sources this run measures (QX_SOURCES, else the file's), each known.
Result<SourceNames> choose_the_sources(const Config& config) {
    SourceNames source_names = source_names_in_effect(env_utf8("QX_SOURCES"), config);
    if (auto st = check_source_names(source_names); !st)
        return std::move(st).error().context("Failed to build source registry");
    return source_names;
}

// Where the store's key is kept, and whether one may be made there.
struct StoreKeyPlace {
    std::unique_ptr<DekKeystore> keystore;
    std::filesystem::path dek_path;
    MissingDek missing = MissingDek::Create;
};

// A store at db_path waits for the key it was made with: found without it,
// the daemon stops before any key is made, here or by an enrolment. So does
// an identity whose private key is sealed under a key not found.
Result<StoreKeyPlace> find_the_store_key(const Config& config) {
    StoreKeyPlace place{os_dek_keystore(), data_file_path(config.data_dir, DataFile::Dek)};
    QX_TRY(refuse_store_without_key(config, place.dek_path, *place.keystore));
    QX_TRY(refuse_identity_without_key(config, identity_paths(config.data_dir).collector_key_enc, place.dek_path,
                                       *place.keystore));
    place.missing = store_present(config.db_path) ? MissingDek::Refuse : MissingDek::Create;
    return place;
}

// The identity this run streams as.
struct Enrolment {
    EnrolledConfig enrolled;
    // The identity's files as the start found them: a new one written beside
    // the running daemon is told from them.
    std::optional<EnrolmentStamp> at_start;
};

// The identity found (or, with QX_REENROL, enrolled again), enrolled with
// QX_SERVER and QX_TOKEN, or waited for on the setup page.
Result<Enrolment> enrol_or_wait(const Config& config) {
    const bool reenrol = reenrol_requested(env_utf8("QX_REENROL"));
    auto enrolled = decide_enrolment(config, config.data_dir, reenrol);
    if (!enrolled) return std::move(enrolled).error();
    return Enrolment{std::move(*enrolled), enrolment_stamp(config.data_dir)};
}

// The store's key, loaded, or made where no store waits for one.
struct StoreKey {
    SecretString text;
    Dek dek;
};

// A key that is not found where a store waits for it is named with what to
// do; one that does not decode ends the start.
Result<StoreKey> load_the_store_key(const Config& config, const StoreKeyPlace& place) {
    auto dek_text = load_or_create_dek(place.dek_path, *place.keystore, place.missing);
    if (!dek_text && place.missing == MissingDek::Refuse && dek_text.error().kind() == ErrorKind::NotFound)
        return store_key_missing(config, dek_text.error());
    if (!dek_text) return std::move(dek_text).error().context("Failed to load or generate DEK");
    auto dek = decode_dek(dek_text->view());
    if (!dek) return std::move(dek).error().context("Failed to decode DEK");
    return StoreKey{std::move(*dek_text), *dek};
}

// The configured sources, built to read the dish at its address.
struct BuiltSources {
    std::vector<std::unique_ptr<Source>> sources;
    // Their schemas and domain keys, in source order.
    std::vector<const SourceSchema*> schemas;
    std::vector<std::string> domains;
};

Result<BuiltSources> build_the_sources(const Config& config, const std::vector<std::string>& names) {
    const std::string dish_addr = resolve_dish_address(config.starlink_addr);
    QX_INFO(log::kCollectorLogTarget, "Starlink terminal address", {"event", "collector.dish_addr"},
            {"addr", url::redacted_url(dish_addr)});
    auto sources = build_sources(names, dish_addr);
    if (!sources) return std::move(sources).error().context("Failed to build source registry");
    BuiltSources built{std::move(*sources), {}, {}};
    for (const auto& s : built.sources) {
        built.schemas.push_back(&s->schema());
        built.domains.push_back(s->schema().domain_key);
    }
    return built;
}

// The store, open with its tables, and the sources whose schemas gave them.
struct OpenedStore {
    // Holds the damage found as it opened, if any: the state renews it as it
    // takes the store.
    StoreConnection store;
    BuiltSources built;
};

// The store opened with its key, the sources built, then the tables of their
// domains made. A store found damaged here is renewed as the state takes it
// (hand_over_the_store), as one found while running.
Result<OpenedStore> open_the_store(const Config& config, const std::filesystem::path& dek_path,
                                   const SecretString& dek_text, const std::vector<std::string>& names) {
    StoreConnection store;
    // The store opened again, with its tables made when `with_tables` is
    // given: a failure that passes when tried again is none.
    const auto open_again = [&](const std::vector<const SourceSchema*>* with_tables) -> TryAgain {
        return [&, with_tables]() -> Status {
            auto again = open_encrypted_store(config.db_path, dek_text.view());
            if (!again) return std::move(again).error();
            if (with_tables) QX_TRY(ensure_tables(*again, *with_tables));
            store = std::move(*again);
            return {};
        };
    };
    if (auto opened = open_encrypted_store(config.db_path, dek_text.view())) {
        store = std::move(*opened);
    } else if (opened.error().kind() == ErrorKind::WrongKey) {
        return store_key_wrong(config, dek_path, std::move(opened).error());
    } else if (auto damage = damage_behind_start_failure(opened.error(), config.db_path, dek_text.view(),
                                                         open_again(nullptr))) {
        store.note_damage_found(std::move(*damage));
    } else if (!store.is_open()) {
        return std::move(opened).error().context("Failed to open database");
    }

    // Built once the store has opened, as the start's log tells them; their
    // schemas name the tables.
    auto built = build_the_sources(config, names);
    if (!built) return std::move(built).error();
    const std::vector<const SourceSchema*>& schemas = built->schemas;

    if (!store.damage()) {
        if (auto st = ensure_tables(store, schemas); !st) {
            const Error failure = store.damage() ? *store.damage() : st.error();
            // A damaged connection answers nothing more: it goes before the
            // store is opened again.
            StoreConnection failed = std::move(store);
            auto damage = damage_behind_start_failure(failure, config.db_path, dek_text.view(), open_again(&schemas));
            if (damage) {
                store = std::move(failed);
                store.note_damage_found(std::move(*damage));
            } else if (!store.is_open()) {
                return std::move(st).error();
            }
        }
    }
    return OpenedStore{std::move(store), std::move(*built)};
}

// The location as configured (its warnings logged) and as the setup page
// last overrode it.
struct LocationSettings {
    ConfiguredLocation configured;
    std::optional<LocationSource> override;
};

LocationSettings read_the_location_settings(const Config& config) {
    LocationSettings settings;
    settings.configured = configured_location_source(config);
    for (const auto& w : settings.configured.warnings) QX_WARN(log::kCollectorLogTarget, w);
    settings.override = load_location_override(config.data_dir);
    if (settings.override)
        QX_INFO("qx_collector::location", "Loaded a persisted location override",
                {"event", "location.override_loaded"});
    return settings;
}

// status.json written now, as the status writer writes it: what the
// store's care says reaches it at once.
StatusWrite status_written_now(const CollectorState& state, std::shared_ptr<const LinkStatus> link) {
    return [&state, link = std::move(link)] {
        write_status_snapshot(*link, state.store_notice, state.data_dir, state.acked_cursor->load(),
                              state.summary_cursor->load(), system_wall_clock().now_ms());
    };
}

// What every task shares for the rest of the process's life.
struct RunState {
    std::shared_ptr<CollectorState> state;
    std::shared_ptr<LinkStatus> link;
    // Where the GPS reader reads, when the location settings name a reader.
    std::optional<LocationSource> reader_source;
};

// The shared state and the link's status made, with the store's renewal and
// page check set on the store's cell; the store itself is not in it yet.
RunState make_the_run_state(const Config& config, const std::string& collector_id, const std::string& stream_url,
                            const StoreKey& key, std::vector<const SourceSchema*> schemas,
                            const std::vector<std::string>& domains, LocationSettings location,
                            const std::optional<MovedStore>& finished_move) {
    RunState made{std::make_shared<CollectorState>(), nullptr, std::nullopt};
    CollectorState& state = *made.state;
    {
        auto loc = state.location.lock();
        loc->configured = std::move(location.configured.source);
        loc->locked = config.location_lock;
        loc->override = std::move(location.override);
    }
    made.reader_source = effective_reader_source(*state.location.lock());
    state.db_path = config.db_path;
    state.data_dir = config.data_dir;
    state.collector_id = collector_id;
    state.schemas = std::move(schemas);
    state.stream_url = stream_url;
    state.onboard_local_override = config.local_status.has_value();
    state.dek = key.dek;
    state.config = config;
    // The link's status is made here, for the status the renewal writes and the stop work.
    made.link = std::make_shared<LinkStatus>();
    // What `status` shows as this daemon's settings: the sources it runs, not
    // whatever the shell that asks has in its environment.
    {
        LinkStatus::RunSettings settings{domains, std::nullopt};
        if (std::ranges::find(domains, "starlink") != domains.end())
            settings.dish_source_off = dish_address_unusable(config.starlink_addr);
        made.link->set_run_settings(std::move(settings));
    }
    if (const auto& moved = finished_move)
        state.store_notice.set_store(fmt::format("{} was damaged and moved aside to {}; the move, cut short by the "
                                                 "daemon's end, was finished at {} and a new store was started",
                                                 moved->file.string(), moved->moved_to.string(),
                                                 format_utc_minute(system_wall_clock().now_ms())));
    {
        auto dek = std::make_shared<const SecretString>(key.text.view());
        const TableMaker with_tables = [schemas = state.schemas](StoreConnection& fresh) {
            return ensure_tables(fresh, schemas);
        };
        state.store.set_renewal(
            damaged_store_renewal(state, status_written_now(state, made.link), dek, with_tables, system_wall_clock()));
        state.store.set_check(store_page_check(state.store, system_steady_clock(),
                                               store_reopener(config.db_path, dek, with_tables)));
    }
    return made;
}

// The store given to the state's cell: a damaged one is renewed as this
// handle lets go, and the copy of a move the start finished is carried into
// the new store, as a renewal's is.
Status hand_over_the_store(StoreConnection store, CollectorState& state, const std::string& db_path,
                           std::string_view dek_hex, const std::optional<MovedStore>& finished_move) {
    const bool damaged = store.damage().has_value();
    const std::string cause = damaged ? store.damage()->compact() : std::string();
    { *state.store.lock() = std::move(store); }
    if (damaged) {
        auto renewed = state.store.lock();
        if (!renewed->is_open())
            return Error(fmt::format("The store {} is damaged ({}) and could not be moved aside, or no new "
                                     "store could be started in its place: the ERROR logged before this says "
                                     "why; the next start tries again",
                                     db_path, cause))
                .context("Failed to open database");
        if (auto st = ensure_tables(*renewed, state.schemas); !st) return std::move(st).error();
    }
    // The move finished at start began no carry: its copy's rows go into
    // the new store as a renewal's do.
    if (const auto& moved = finished_move) {
        auto fresh = state.store.lock();
        if (fresh->is_open()) {
            auto recorded = carry_record(*fresh);
            if (recorded && !*recorded)
                (void)begin_carry_into_new_store(*fresh, moved->moved_to, dek_hex, state, system_wall_clock().now_ms());
        }
    }
    return {};
}

// The run recorded as running, and stops watched from here on, before the
// start is announced: a stop that comes once the log says the collector
// started is a stop, never the end of the process by the signal. The tasks,
// stopped and joined by the stop work before it closes the store; one
// started after a stop has begun gets a token already stopped.
std::shared_ptr<TaskSupervisor> watch_for_stops(const RunState& run) {
    record_phase(run.state->data_dir, RunPhase::Running);
    auto tasks = std::make_shared<TaskSupervisor>();
    // The store's care is its worker's from here (started with the tasks).
    hand_store_care_to_worker(*run.state);
    watch_for_stop([state = run.state, link = run.link, tasks] {
        (void)tasks->stop_and_join(system_steady_clock().now() + kTasksStopGrace);
        finish_at_stop(*state, *state, *state, *link);
    });
    return tasks;
}

// "Collector started", with what the run chose: said once stops are watched.
void announce_the_start(const IdentityContext& identity, const std::vector<std::string>& domains) {
    QX_INFO(log::kCollectorLogTarget, "Collector started", {"event", "collector.started"}, {"version", collector_version},
            {"collector_id", identity.collector_id}, {"data_dir", identity.data_dir.string()},
            {"poll_interval_secs", identity.config.poll_interval_secs},
            {"stream_url", url::redacted_url(identity.stream_url)},
            {"domains", join(domains, ",")});
}

// The status writer's task. Each turn also looks for a new identity written
// beside the daemon (`enrol --force`): the collector id, stream address and
// poll interval are chosen at start, so the daemon stops as at a stop signal
// and the service manager starts it again with the new one.
void start_the_status_writer(TaskSupervisor& tasks, const RunState& run, std::optional<EnrolmentStamp> stamp) {
    tasks.start("qx-status", [data_dir = run.state->data_dir, link = run.link, state = run.state,
                              acked = run.state->acked_cursor, summary = run.state->summary_cursor,
                              stamp](std::stop_token stop) {
        bool noticed = false;
        run_status_writer(stop, data_dir, link, state->store_notice, acked, summary, system_wall_clock(),
                          system_steady_clock(), [&] {
                              if (noticed) return;
                              const auto fresh = new_enrolment_since(stamp, data_dir);
                              if (!fresh) return;
                              noticed = true;
                              QX_INFO(log::kCollectorLogTarget,
                                      "A new identity was written to the data directory (qx-collector enrol) - "
                                      "restarting into service",
                                      {"collector_id", fresh->collector_id});
                              (void)::kill(::getpid(), SIGTERM);
                          });
    });
}

// The tasks, in their order: the setup page (where it is served), the
// heartbeat, the store's care, the collection, the GPS reader, the onboard
// page and the status writer.
void start_the_tasks(TaskSupervisor& tasks, const RunState& run, std::vector<std::unique_ptr<Source>> sources,
                     std::string_view dek_hex, std::optional<EnrolmentStamp> enrolment_at_start) {
    const std::shared_ptr<CollectorState>& state = run.state;
    if (auto addr = setup_page_bind(state->config)) {
        SetupPageState page{state->data_dir, state->config};
        // The page offers the onboard page while it is served.
        page.onboard_served = [state] { return state->onboard_bound.current().first; };
        tasks.start("qx-setup-page", [page = std::move(page), addr = *addr](std::stop_token stop) {
            serve_setup_page(stop, page, addr);
        });
    }

    const auto start_instant = system_steady_clock().now();
    const uint64_t heartbeat_secs = log::heartbeat_secs_from_env();
    tasks.start("qx-heartbeat", [state, start_instant, heartbeat_secs](std::stop_token stop) {
        run_heartbeat(stop, *state, start_instant, heartbeat_secs);
    });

    // The store's care: its check, renewal and carry, on a worker of its own.
    tasks.start("qx-store-care", [state, link = run.link, key = std::make_shared<const SecretString>(dek_hex)](
                                     std::stop_token stop) {
        run_store_care(stop, *state, status_written_now(*state, link), key);
    });
    tasks.start("qx-collect", [state, sources = std::move(sources)](std::stop_token stop) mutable {
        run_collect_loop(stop, *state, std::move(sources));
    });

    if (run.reader_source) {
        auto slot = state->location.lock()->fix_slot;
        auto handle = start_gps_reader(*run.reader_source, std::move(slot));
        if (handle) *state->gps_reader.lock() = std::move(*handle);
    }

    start_onboard_page(state);

    start_the_status_writer(tasks, run, std::move(enrolment_at_start));
}

// The stream to the fleet, session after session, on this thread. Ends only
// at a stop, where this thread waits for the process's end.
Error stream_until_stopped(const RunState& run, const TaskSupervisor& tasks) {
    CollectorState& state = *run.state;
    FleetCommandDispatch dispatch(state);
    StreamSessionOptions session_options;
    session_options.dispatch = &dispatch;
    ReconnectDeps deps;
    deps.run_session = [&] {
        return run_stream_session(state, state.stream_url, state.acked_cursor, state.summary_cursor, *run.link,
                                  session_options);
    };
    // Between sessions the stream waits with the tasks' token.
    deps.sleep = [stop = tasks.token()](std::chrono::seconds d) { return sleep_for(stop, d); };
    run_reconnect_loop(*run.link, state.store_notice, state.data_dir, state.acked_cursor, state.summary_cursor, deps);
    if (tasks.stop_requested()) hold_until_exit();
    return Error("the reconnect loop ended");
}

// The start-up, phase by phase in the order daemon.hpp tells; returns only
// with the error that ends it.
Error start_daemon(const std::optional<std::string>& config_path, StartProgress& progress) {
    harden_the_process();
    auto loaded = read_the_configuration(config_path);
    if (!loaded) return std::move(loaded).error();
    Config config = std::move(loaded->config);
    auto store_claim = take_the_data_directory(config, progress);
    if (!store_claim) return std::move(store_claim).error();
    begin_the_run(progress, loaded->config_warnings, loaded->overrides);
    auto finished_move = put_right_a_killed_runs_leftovers(config);
    if (!finished_move) return std::move(finished_move).error();
    auto source_names = choose_the_sources(config);
    if (!source_names) return std::move(source_names).error();
    auto key_place = find_the_store_key(config);
    if (!key_place) return std::move(key_place).error();
    auto enrolment = enrol_or_wait(config);
    if (!enrolment) return std::move(enrolment).error();
    const EnrolledConfig& enrolled = enrolment->enrolled;
    config.poll_interval_secs = choose_poll_interval(config, enrolled);
    const std::string stream_url = choose_stream_url(env_utf8("QX_STREAM_URL"), enrolled);
    auto key = load_the_store_key(config, *key_place);
    if (!key) return std::move(key).error();

    QX_INFO(log::kCollectorLogTarget, "Starting qx-collector", {"collector_id", enrolled.collector_id},
            {"poll_interval", config.poll_interval_secs}, {"stream_url", url::redacted_url(stream_url)},
            {"db_path", config.db_path});
    auto opened = open_the_store(config, key_place->dek_path, key->text, source_names->names);
    if (!opened) return std::move(opened).error();
    BuiltSources& built = opened->built;
    QX_INFO(log::kCollectorLogTarget, "Collector domains configured",
            {"domains", log::Display{text::debug_list(built.domains)}});

    LocationSettings location = read_the_location_settings(config);
    const RunState run = make_the_run_state(config, enrolled.collector_id, stream_url, *key, std::move(built.schemas),
                                            built.domains, std::move(location), *finished_move);
    QX_TRY(hand_over_the_store(std::move(opened->store), *run.state, config.db_path, key->text.view(),
                               *finished_move));

    const std::shared_ptr<TaskSupervisor> tasks = watch_for_stops(run);
    announce_the_start(*run.state, built.domains);
    start_the_tasks(*tasks, run, std::move(built.sources), key->text.view(), std::move(enrolment->at_start));
    return stream_until_stopped(run, *tasks);
}

}  // namespace

Error run_daemon(const std::optional<std::string>& config_path) {
    // Before any thread exists, while the heap has its first arena only.
    platform::limit_heap_arenas(kHeapArenas);
    // What the status writer leaves free anyway stays at hand between uses.
    platform::keep_free_heap(kFreeHeapSlack);
    // Before any thread exists, so that every thread inherits the mask and
    // only the stop watcher receives SIGTERM, SIGINT and SIGHUP; until start-up arms
    // it, they end the process as usual.
    start_stop_watcher();
    // A card that fails for a while is waited out beneath SQLite, longer
    // than a command waits: the daemon has readings to keep.
    set_io_patience(kDaemonPatience);
    // The one process that writes the store keeps its log's index where
    // the card cannot take it back.
    keep_log_index_in_memory(true);
    StartProgress progress;
    Error e = start_daemon(config_path, progress);
    // Why start-up failed, for collector.log and what shows it (the setup
    // page's log view, the support bundle); the console gets the report that
    // main prints. A failure before logging started reaches the console alone.
    const std::string failure = url::redact_urls_in_text(e.compact());
    log::log_to_file_only(log::Level::Error, log::kCollectorLogTarget, fmt::format("Start-up failed: {}", failure),
                          {{"event", "collector.start_failed"}});
    // And for `status`, in the data directory this start claimed (never in
    // one another daemon holds), before the claim is let go.
    // Its messages alone: `status` quotes them, and makes any command itself.
    if (progress.claim)
        record_start_failed(progress.data_dir, url::hide_tokens_in_text(url::redact_urls_in_text(
                                                   fmt::format("{}", fmt::join(e.chain(), ": ")))));
    if (progress.logging_started) log::shutdown_logging();
    return e;
}

}  // namespace qx::collector
