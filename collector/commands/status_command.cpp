#include "collector/commands/status_command.hpp"
#include "collector/commands/daemon_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/console/console.hpp"
#include "collector/report/data_dir_access.hpp"
#include "collector/report/support_bundle.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/data_dir/data_files.hpp"
#include "collector/data_dir/remedy.hpp"
#include "collector/data_dir/store_key.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "collector/store_care/store_outlook.hpp"
#include "source/dish/dish_address.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/dek.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/saturating.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "source/column_format.hpp"
#include "source/builtin/registry.hpp"
#include "source/source_names.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

constexpr int64_t kDayMs = 86'400'000;
constexpr std::string_view kPositionNotShown = "(a position, not shown)";

// The DEK, read at most once for the command, and only when asked for.
class StatusDek {
public:
    StatusDek(const StatusServices& services, path dek_path) : services_(services), path_(std::move(dek_path)) {}
    Result<std::string_view> text() {
        if (!text_) {
            auto loaded = services_.read_dek(path_);
            if (!loaded) return std::move(loaded).error();
            text_ = std::move(*loaded);
        }
        return text_->view();
    }
    const path& file() const { return path_; }

private:
    const StatusServices& services_;
    path path_;
    std::optional<SecretString> text_;
};

// The identity of an enrolled collector (all four files present), checked
// as the daemon checks it before it connects: each certificate file must
// hold certificates that parse, the sealed key must decrypt to a private key
// that parses, and collector.crt must be that key's certificate.
Status check_status_identity(const Config& config, const path& data_dir, StatusDek& dek_source) {
    const IdentityPaths files = identity_paths(data_dir);
    auto cert_pem = read_identity_cert_file(data_dir, DataFile::CollectorCrt);
    if (!cert_pem) return std::move(cert_pem).error();
    for (DataFile f : {DataFile::CaCrt, DataFile::TransportRootCrt})
        if (auto text = read_identity_cert_file(data_dir, f); !text) return std::move(text).error();
    auto dek_text = dek_source.text();
    // The key lost beside the identity: the daemon refuses to start, in these words.
    if (!dek_text && dek_text.error().kind() == ErrorKind::NotFound)
        return identity_key_missing(config, files.collector_key_enc, dek_source.file(), dek_text.error())
            .context("load DEK");
    if (!dek_text) return std::move(dek_text).error().context("load DEK");
    auto dek = decode_dek(*dek_text);
    if (!dek) return std::move(dek).error().context("load DEK");
    auto key = load_collector_key(data_dir, *dek);
    if (!key) return std::move(key).error();
    return check_collector_cert_matches_key(files.collector_crt, *cert_pem, key->view());
}

// "{file} is missing", "{file}, {file} are missing".
Said missing_text(const std::vector<std::string>& files) {
    std::vector<Shown> shown;
    for (const std::string& f : files) shown.emplace_back(f);
    return said("{} {} missing", said_joined(shown, ", "), files.size() == 1 ? Said("is") : Said("are"));
}

std::optional<std::string> read_file_text(const path& data_dir, DataFile file, size_t max_bytes) {
    auto bytes = read_data_file(data_dir, file, max_bytes);
    if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// One domain's rows. A domain without its table yet (a source the daemon
// has not run) holds none; any other failure leaves the domain failed with
// its cause, and damage of the store noted in `damage` (after it, SQLite may
// answer anything for the same cause: the damage is what is named).
StatusDomain read_domain(StoreConnection& conn, Source& source, std::string_view collector_id,
                         std::optional<Error>& damage) {
    const SourceSchema& schema = source.schema();
    StatusDomain d;
    d.domain = schema.domain_key;
    auto fail = [&](const Error& e) {
        if (!damage && (conn.damage() || is_store_damage(e))) damage = conn.damage() ? *conn.damage() : e;
        d.samples = 0;
        d.oldest_ms.reset();
        d.newest_ms.reset();
        d.latest.clear();
        d.failed = damage ? fmt::format("the store is damaged: {}", damage->compact()) : e.compact();
        return d;
    };
    auto there = table_exists(conn, raw_table_name(schema.domain_key));
    if (!there) return fail(there.error());
    if (!*there) return d;
    auto n = count_raw_rows(conn, schema.domain_key, collector_id);
    if (!n) return fail(n.error());
    d.samples = *n > 0 ? static_cast<uint64_t>(*n) : 0;
    auto span = raw_time_span(conn, schema.domain_key, collector_id);
    if (!span) return fail(span.error());
    if (*span) {
        d.oldest_ms = (*span)->oldest;
        d.newest_ms = (*span)->newest;
    }
    auto row = source.latest_row(conn, collector_id);
    if (!row) return fail(row.error());
    if (*row) {
        for (size_t i = 0; i < schema.columns.size(); ++i) {
            const ColumnDef& c = schema.columns[i];
            if (c.display == DisplayFormat::Hidden) continue;
            // The site's position, which the log and the support bundle hide too.
            if (is_position_key(c.name)) d.latest.emplace_back(c.label, std::string(kPositionNotShown));
            else d.latest.emplace_back(c.label, format_cell(schema.columns, (*row)->values, i));
        }
    }
    return d;
}

// The words for where a setting came from, after its value: the daemon's,
// or this shell's reading of it (its variable, the file it read, the
// default), which the service's own environment may not share.
std::string from_text(SettingFrom from, std::string_view variable, std::string_view key,
                      const std::optional<std::string>& file, std::string_view default_value = {}) {
    switch (from) {
    case SettingFrom::Daemon: return "the running daemon's";
    case SettingFrom::Variable: return fmt::format("this shell's: {}", variable);
    case SettingFrom::File: return fmt::format("this shell's: {} in {}", key, file.value_or("the file"));
    case SettingFrom::Default:
        return default_value.empty() ? std::string("this shell's: the default")
                                     : fmt::format("this shell's: the default, {}", default_value);
    case SettingFrom::ServiceVariable: return fmt::format("the service's: {} in its environment", variable);
    case SettingFrom::ServiceFile: return fmt::format("the service's: {} in {}", key, file.value_or("the file"));
    case SettingFrom::ServiceDefault: return "the service's: the default";
    }
    return "";
}

std::string_view from_json(SettingFrom from) {
    switch (from) {
    case SettingFrom::Daemon: return "daemon";
    case SettingFrom::Variable: return "variable";
    case SettingFrom::File: return "config_file";
    case SettingFrom::Default: return "default";
    case SettingFrom::ServiceVariable: return "service_variable";
    case SettingFrom::ServiceFile: return "service_config_file";
    case SettingFrom::ServiceDefault: return "service_default";
    }
    return "";
}

// The command that enrols this collector beside the waiting daemon, with
// the configuration file read when it is not the one found by default.
Said enrol_command_text(const StatusReport& r) {
    Said cmd = "qx-collector enrol --server <url>";
    if (r.config_file && path(*r.config_file) != default_config_paths().front())
        cmd += said(" --config {}", Shown(text::shell_quote(*r.config_file)));
    return cmd;
}

// The configuration read is the installed service's: the one found in its
// default place.
bool reads_installed_service(const StatusReport& r) {
    return r.config_file && path(*r.config_file) == default_config_paths().front();
}

// How to enrol a collector no daemon enrols now: the installed service is
// enrolled on its setup page or by `enrol` run with sudo; a collector run
// by hand by the environment it starts with, or on the setup page its last
// run served (where it serves it again).
Said not_enrolled_remedy(const StatusReport& r) {
    if (reads_installed_service(r))
        return said("start the service ({}) and enrol on its setup page, or enrol with {}", start_service_words(),
                    enrol_as_root_words());
    const DaemonFacts facts{r.daemon_pid, r.run_record, r.now_ms};
    const RunRecord* last = ended_run(facts);
    if (last && last->setup_page && (last->phase == RunPhase::SetupPage || last->was == RunPhase::SetupPage))
        return said("start it and enrol on its setup page, http://{}/ where its last run served it, or set "
                    "QX_SERVER + QX_TOKEN and start it",
                    Shown(*last->setup_page));
    return "set QX_SERVER + QX_TOKEN and start it";
}

DaemonFacts daemon_facts(const StatusReport& r) { return DaemonFacts{r.daemon_pid, r.run_record, r.now_ms}; }

// The service's own environment, where a daemon runs: its variables the
// collector reads (a secret's value never), or why they could not be read,
// and so that the settings shown are this shell's.
Said service_environment_text(const StatusReport& r) {
    if (!r.service_env) return {};
    const ServiceEnvironment& env = *r.service_env;
    if (!env.variables)
        return said("Service env   unreadable ({}): the settings shown are this shell's, which the service "
                    "(process {}) may not share\n",
                    Shown(env.unreadable), env.pid);
    const std::vector<std::string> shown = shown_service_variables(*env.variables);
    Said s = said("Service env   the daemon's own environment (process {}), which its settings come from{}\n", env.pid,
                  shown.empty() ? Said(": no QX_ variable") : Said());
    for (const std::string& v : shown) s += said("  {}\n", Shown(v));
    return s;
}

json::Value service_environment_json(const StatusReport& r) {
    if (!r.service_env) return nullptr;
    json::Value e = json::Value::object();
    e["pid"] = static_cast<int64_t>(r.service_env->pid);
    if (r.service_env->variables) {
        e["variables"] = shown_service_variables(*r.service_env->variables);
        e["error"] = nullptr;
    } else {
        e["variables"] = nullptr;
        e["error"] = r.service_env->unreadable;
    }
    return e;
}

bool waits_on_setup_page(const StatusReport& r) {
    return r.daemon_pid && r.run && r.run->phase == RunPhase::SetupPage;
}

json::Value daemon_json(const StatusReport& r) {
    json::Value d = json::Value::object();
    d["running"] = r.daemon_pid.has_value();
    d["pid"] = r.daemon_pid ? json::Value(static_cast<int64_t>(*r.daemon_pid)) : json::Value(nullptr);
    d["phase"] = r.run ? json::Value(std::string(run_phase_word(r.run->phase))) : json::Value(nullptr);
    d["phase_since_ms"] = r.run ? json::Value(r.run->since_ms) : json::Value(nullptr);
    d["setup_page"] =
        waits_on_setup_page(r) ? optional_json(r.run->setup_page) : json::Value(nullptr);
    d["start_failure"] = r.run && r.run->phase == RunPhase::StartFailed ? optional_json(r.run->error)
                                                                         : json::Value(nullptr);
    // With none running: what the last run was doing, since when, and how it ended.
    const DaemonFacts facts = daemon_facts(r);
    if (const RunRecord* ended = ended_run(facts)) {
        json::Value last = json::Value::object();
        last["pid"] = static_cast<int64_t>(ended->pid);
        last["ended"] = run_end_word(run_end(facts));
        const bool stopped = ended->phase == RunPhase::Stopped;
        last["phase"] = run_phase_word(stopped && ended->was ? *ended->was : ended->phase);
        last["since_ms"] = stopped ? ended->was_since_ms.value_or(ended->since_ms) : ended->since_ms;
        last["ended_ms"] = stopped || ended->phase == RunPhase::StartFailed ? json::Value(ended->since_ms)
                                                                             : json::Value(nullptr);
        d["last_run"] = std::move(last);
    } else {
        d["last_run"] = nullptr;
    }
    return d;
}

// The enrolment as the daemon takes it: enrolled.json with all four
// identity files. A record that does not parse, and the identity without
// its record, are the daemon's errors.
Status read_status_enrolment(const path& data_dir, StatusReport& r) {
    auto enrolled = load_enrolled_config(data_dir);
    if (!enrolled) {
        const Error& e = enrolled.error();
        // A record that reads but does not parse: named, with what is wrong and what to do.
        if (e.chain().size() >= 2 && e.message().starts_with("Failed to parse"))
            return make_error("{} is damaged: {}. Restore it from a backup, or enrol this collector again "
                              "(qx-collector enrol --force --server <url>)",
                              enrolled_config_path(data_dir).string(),
                              fmt::join(std::span(e.chain()).subspan(1), ": "));
        return std::move(enrolled).error();
    }
    // The identity without its record: the daemon refuses to start, and
    // says what to do, in the words reported here.
    if (!*enrolled)
        if (auto identity = locate_identity_files(data_dir))
            if (auto checked = check_enrolled_identity(data_dir, *identity, std::nullopt); !checked)
                return std::move(checked).error();
    // Without all four identity files the daemon starts as not enrolled
    // (it enrols again, or serves the setup page), whatever enrolled.json says.
    if (*enrolled)
        for (const path& f : missing_identity_files(data_dir)) r.missing_identity_files.push_back(f.string());
    if (*enrolled && r.missing_identity_files.empty()) set_enrolment_facts(r, **enrolled);
    if (auto id = read_file_text(data_dir, DataFile::DeviceId, kDeviceIdMaxBytes)) {
        if (auto t = text::trim(*id); !t.empty()) r.device_id = std::string(t);
    }
    return {};
}

// The collector daemons running on another data directory than this one,
// and one still running on this one after it was deleted.
void note_daemons_seen(const path& data_dir, const StatusServices& services, StatusReport& r) {
    if (!services.seen_daemons) return;
    std::error_code ec;
    const path here = std::filesystem::absolute(data_dir, ec).lexically_normal();
    const path resolved = std::filesystem::weakly_canonical(here, ec);
    struct stat here_st {};
    const bool here_exists = ::stat(data_dir.c_str(), &here_st) == 0;
    for (SeenDaemon& d : services.seen_daemons()) {
        const bool same = d.data_dir == here || (!ec && d.data_dir == resolved);
        if (same && d.deleted && !here_exists) r.daemon_on_deleted = d;
        else if (!same) r.daemons_elsewhere.push_back(std::move(d));
    }
}

// The daemon's snapshot, the daemon holding the data directory (if any),
// its run record and its environment. A daemon runs while it holds the
// data directory; a snapshot, however fresh, may be the last of one that
// has just stopped.
void note_daemon(const path& data_dir, const StatusServices& services, StatusReport& r) {
    set_snapshot_facts(r, read_status_snapshot(data_dir), r.now_ms);
    // Its true age where the boot clock tells it, and how far the wall
    // clock was set since it was written.
    if (r.ship) {
        const SnapshotAge age = status_snapshot_age(*r.ship, r.now_ms, *services.boot_clock);
        r.ship_snapshot_age_secs = age.age_ms / 1000;
        r.clock_set_ms = age.clock_set_ms;
    }
    const auto holder = lock_holder(data_dir);
    const bool daemon_runs = holder && holder->kind == LockHolder::Kind::Daemon;
    // A stale snapshot under a daemon that holds the data directory: it runs
    // but cannot write the snapshot (a full or read-only disk).
    if (daemon_runs && r.ship_snapshot_age_secs && *r.ship_snapshot_age_secs > kStatusSnapshotFreshFor.count())
        r.stale_daemon_pid = holder->pid;

    if (daemon_runs) r.daemon_pid = holder->pid;
    // A record of another process than the holder speaks for no running
    // daemon; without a holder, only a failed start is worth telling.
    r.run_record = read_run_record(data_dir);
    if (const auto& run = r.run_record)
        if (daemon_runs ? run->pid == holder->pid : run->phase == RunPhase::StartFailed) r.run = *run;

    if (daemon_runs && services.service_environment) r.service_env = services.service_environment(holder->pid);
}

// The sources shown: the running daemon's, from its snapshot; else those
// a start would take (in the service's environment where it could be
// read, else in this shell's), with where they came from.
Result<std::vector<std::unique_ptr<Source>>> status_sources(const Config& config, const StatusServices& services,
                                                            StatusReport& r) {
    // The settings the service runs with, where its environment could be read.
    const bool of_service = r.service_env && r.service_env->variables;
    Config service_config = config;
    if (of_service)
        if (auto loaded = load_config(config.config_path, r.service_env->lookup(), r.service_env->names(), {}))
            service_config = std::move(loaded->config);

    std::vector<std::string> names;
    if (r.daemon_pid && r.ship && r.ship->sources) {
        names = *r.ship->sources;
        // Not a setting of the operator's: named where it came from.
        if (auto unknown = first_unknown_source_name(names))
            return make_error("{}, the running daemon's status snapshot, names the source '{}', which this "
                              "qx-collector does not know (known: {}): the daemon may be another build than this "
                              "command's",
                              data_file_path(config.data_dir, DataFile::StatusSnapshot).string(), *unknown,
                              kKnownSourceNamesText);
        r.sources_from = SettingFrom::Daemon;
        r.dish_source_off = r.ship->dish_source_off;
    } else {
        const std::optional<std::string> variable =
            of_service ? r.service_env->lookup()("QX_SOURCES")
                       : (services.sources_variable ? services.sources_variable() : std::nullopt);
        const SourceNames in_effect = source_names_in_effect(variable, config);
        if (auto st = check_source_names(in_effect); !st) return std::move(st).error().context("build source registry");
        names = in_effect.names;
        if (of_service)
            r.sources_from = variable         ? SettingFrom::ServiceVariable
                             : in_effect.file ? SettingFrom::ServiceFile
                                              : SettingFrom::ServiceDefault;
        else
            r.sources_from = variable         ? SettingFrom::Variable
                             : in_effect.file ? SettingFrom::File
                                              : SettingFrom::Default;
    }
    auto sources = services.build_sources(names, config);
    if (!sources) return std::move(sources).error().context("build source registry");
    for (const auto& s : *sources) r.sources.push_back(s->schema().domain_key);
    // The daemon runs such a source with no dish to ask, and warns once in its log.
    if (r.sources_from != SettingFrom::Daemon && std::ranges::find(r.sources, "starlink") != r.sources.end())
        r.dish_source_off = dish_address_unusable(service_config.starlink_addr);
    return sources;
}

// A damaged store's move aside that no daemon holding the store finishes:
// one the start could not finish stops the start, so it is an error here,
// in the start's words.
Status note_store_move(const Config& config, StatusReport& r) {
    auto move = unfinished_store_move(config.db_path);
    if (!move) return std::move(move).error();
    if (*move && (*move)->moved) r.store_move = (*move)->move;
    if (*move && (*move)->refused_record)
        r.store_move_record_set_aside =
            fmt::format("{} {}", store_move_record_path((*move)->move.file).string(), *(*move)->refused_record);
    return {};
}

// The store of an enrolled collector, opened read-only: each source's rows,
// or the damage met, or a card failing its reads. With no daemon holding
// the store, nothing adds to its log meanwhile.
Status read_status_store(const Config& config, StatusDek& dek_source, std::vector<std::unique_ptr<Source>>& sources,
                         StatusReport& r) {
    r.db_size_bytes = store_size_bytes(config.db_path);
    auto dek = dek_source.text();
    // The store's key lost: the daemon refuses to start, in these words.
    if (!dek && dek.error().kind() == ErrorKind::NotFound)
        return store_key_missing(config, dek.error()).context("load DEK");
    if (!dek) return std::move(dek).error().context("load DEK");
    const bool held = r.daemon_holds_store;
    const StoreWriters writers = held ? StoreWriters::Possible : StoreWriters::None;
    auto conn = open_encrypted_store_read_only(config.db_path, *dek, writers);
    if (!conn && conn.error().kind() == ErrorKind::WrongKey)
        return store_key_wrong(config, dek_source.file(), std::move(conn).error()).context("open local store");
    // A first page damaged: the daemon's use of it meets the damage (the
    // one holding it, or the next start's opening of it).
    // A card failing reads for longer than this command waits
    // (brownout_vfs.hpp): no damage is known of the store.
    const auto card_failing = [&](int code) {
        const IoFailures failed = io_failures();
        if ((code & 0xff) != SQLITE_IOERR || failed.lasting == 0 || r.store_unreadable) return;
        r.store_unreadable = fmt::format(
            "{} could not be read: the card holding it is failing reads ({} failed since {}, {}); nothing "
            "shows the store damaged, and it stays where it is",
            config.db_path, failed.reads_failed > 0 ? failed.reads_failed : failed.failed,
            format_utc_minute(failed.since_ms), sqlite3_errstr(code & 0xff));
    };
    std::optional<Error> damage;
    if (!conn) card_failing(conn.error().code());
    if (r.store_unreadable) {
        // Said as it is; the rows are not read.
    } else if (!conn && is_store_damage(conn.error())) {
        damage = Error(sqlite3_errstr(conn.error().code() & 0xff));
    } else if (!conn) {
        return std::move(conn).error().context("open local store");
    }
    // The daemon would refuse to start on it, in these words.
    if (conn && !held)
        if (auto st = refuse_store_without_tables(*conn, config.db_path); !st) {
            if (!is_store_damage(st.error())) return std::move(st).error().context("open local store");
            damage = st.error();
        }
    if (conn && !damage)
        for (auto& s : sources) {
            r.domains.push_back(read_domain(*conn, *s, *r.collector_id, damage));
            // A read the card failed leaves the connection answering
            // "out of memory" to the domains after it.
            if (r.domains.back().failed && !damage) card_failing(SQLITE_IOERR);
        }
    // A carry the last daemon did not finish: the next start goes on with it.
    if (conn && !damage && !held && !r.store_unreadable) {
        auto carry = carry_on_record(config.db_path, *conn);
        if (carry && *carry) {
            r.store_carry = std::move(**carry);
            // Only looked for, by its name beside the store: never opened.
            struct stat copy_st {};
            r.store_carry_copy_gone = !r.store_carry->set_aside &&
                                      ::lstat(r.store_carry->carry.record.copy.c_str(), &copy_st) != 0 &&
                                      errno == ENOENT;
        }
        else if (!carry && is_store_damage(carry.error())) damage = carry.error();
        else if (!carry) card_failing(carry.error().code());
    }
    if (damage) {
        r.store_damage = fmt::format("{} is damaged ({})", config.db_path, damage->compact());
        // What the daemon does with it, from the store's own check, so
        // that nobody moves by hand what the daemon mends or carries.
        r.store_outlook = damaged_store_outlook(config.db_path, *dek, writers);
    }
    return {};
}

// The certificate's serial and validity period; left out when unreadable.
void note_certificate(const path& data_dir, StatusReport& r) {
    auto pem = read_file_text(data_dir, DataFile::CollectorCrt, kCertFileMaxBytes);
    if (!pem) return;
    // A validity period beyond what milliseconds can hold is left out like an unreadable one.
    const auto in_ms_range = [](int64_t secs) {
        return secs <= std::numeric_limits<int64_t>::max() / 1000 && secs >= std::numeric_limits<int64_t>::min() / 1000;
    };
    if (auto facts = cert_facts_from_pem(*pem);
        facts && in_ms_range(facts->not_after) && in_ms_range(facts->not_before)) {
        r.cert_serial = facts->serial_hex;
        r.cert_not_before_ms = facts->not_before * 1000;
        r.cert_not_after_ms = facts->not_after * 1000;
    }
}

// A status.json that is there and gives no snapshot is no "daemon has not
// run": why it gives none.
void note_snapshot_unreadable(const path& data_dir, StatusReport& r) {
    const path snapshot_file = data_file_path(data_dir, DataFile::StatusSnapshot);
    struct stat snapshot_st {};
    if (r.ship || ::lstat(snapshot_file.c_str(), &snapshot_st) != 0) return;
    auto bytes = read_data_file(data_dir, DataFile::StatusSnapshot, kStatusSnapshotMaxBytes);
    if (!bytes) r.ship_unreadable = bytes.error().compact();
    else
        r.ship_unreadable =
            fmt::format("{} is not a status snapshot the daemon wrote; it writes one every {} s while it runs",
                        snapshot_file.string(), kStatusWritePeriod.count());
}

}  // namespace

Result<StatusReport> gather_status_report(const Config& config, const StatusServices& services) {
    QX_TRY(check_data_dir_setting(config));
    const path data_dir = config.data_dir;
    QX_TRY(check_data_dir_readable(data_dir));
    // A file where the data directory should be: the daemon's words, not
    // "not enrolled", as the daemon would not start there.
    QX_TRY(check_data_dir_place(data_dir));

    StatusReport r;
    QX_TRY(read_status_enrolment(data_dir, r));
    StatusDek dek_source(services, data_file_path(data_dir, DataFile::Dek));
    r.now_ms = services.clock->now_ms();
    r.data_dir = data_dir.string();
    r.data_dir_from = config.data_dir_from_env    ? SettingFrom::Variable
                      : config.data_dir_from_file ? SettingFrom::File
                                                  : SettingFrom::Default;
    r.config_file = config.config_path;
    r.config_error = services.config_error;
    note_daemons_seen(data_dir, services, r);
    // The daemon's snapshot, read first: while it runs, its settings are
    // the ones shown.
    note_daemon(data_dir, services, r);
    auto sources = status_sources(config, services, r);
    if (!sources) return std::move(sources).error();

    // Where the store's name leads out of the data directory, nothing
    // there is looked at: not even the lock beside it.
    if (r.enrolled)
        if (const auto out = store_link_leading_out(config.db_path, data_dir))
            r.store_link_out = store_link_out_words(*out);
    const bool store_followed = r.enrolled && !r.store_link_out;
    if (store_followed)
        r.daemon_holds_store = lock_holder(store_lock_path(absolute_store_path(config.db_path))).has_value();
    if (store_followed && !r.daemon_holds_store) QX_TRY(note_store_move(config, r));
    if (store_followed && !store_present(config.db_path))
        r.store_missing = absolute_store_path(config.db_path).string();
    if (store_followed && !r.store_missing) QX_TRY(read_status_store(config, dek_source, *sources, r));
    if (store_followed) r.moved_aside = damaged_copies(store_file(config.db_path));
    if (r.enrolled)
        if (auto st = check_status_identity(config, data_dir, dek_source); !st)
            return std::move(st).error().context("check identity");
    note_certificate(data_dir, r);
    note_snapshot_unreadable(data_dir, r);
    return r;
}

namespace {

// The configuration file read, the data directory, and the daemons on it
// and elsewhere.
Said where_read_text(const StatusReport& r, const DaemonFacts& facts) {
    Said s;
    if (r.config_file)
        s += said("Config        {}\n", Shown(*r.config_file));
    else
        s += said("Config        none (no --config, and no {})\n", Shown(default_config_paths().front()));
    if (r.config_error)
        s += said("              DOES NOT PARSE: {}\n"
                  "              Shown below: its data_dir and db_path lines, each read alone, and the defaults "
                  "and this shell's variables for the rest. A daemon running keeps the settings it started "
                  "with; none starts on this file until it is mended\n",
                  Shown(*r.config_error));
    std::error_code ec;
    const path shown_dir = std::filesystem::absolute(r.data_dir, ec);
    // The data directory may come from the service user's configuration.
    s += said("Data dir      {} ({})\n", Shown(ec ? r.data_dir : shown_dir.lexically_normal().string()),
              Shown(from_text(r.data_dir_from, "QX_DATA_DIR", "data_dir", r.config_file, "./data")));
    if (r.daemon_on_deleted)
        s += said("Daemon        running (process {}) on this data directory, which was DELETED under it: it "
                  "goes on writing into the deleted folder, and what it writes is lost when it ends; its next "
                  "start makes a new, empty one (not enrolled)\n",
                  r.daemon_on_deleted->pid);
    else
        s += said("Daemon        {}", daemon_line_text(facts));
    for (const SeenDaemon& d : r.daemons_elsewhere)
        s += said("Elsewhere     a qx-collector daemon (process {}) runs on another data directory, {}, not the "
                  "one read here: the settings that name a data directory differ between it and this command "
                  "(QX_DATA_DIR in the service's drop-in, or data_dir in another file?)\n",
                  d.pid, Shown(d.data_dir));
    return s;
}

// Whether the collector is enrolled, and if not, why and what to do; its
// identity as far as it is there.
Said enrolment_text(const StatusReport& r, const RunRecord* ended) {
    Said s = "\nEnrolment\n";
    if (r.enrolled) {
        s += "  state         enrolled\n";
        s += said("  collector id  {}\n", Shown(r.collector_id.value_or("")));
    } else if (r.daemon_on_deleted) {
        s += "  state         GONE with the data directory: the daemon's identity was in it (see Daemon above)\n";
    } else if (!r.missing_identity_files.empty()) {
        s += said("  state         NOT ENROLLED — {}; {}\n", missing_text(r.missing_identity_files),
                  not_enrolled_remedy(r));
    } else if (waits_on_setup_page(r)) {
        s += said(
                       "  state         NOT ENROLLED — enrol on the daemon's setup page, http://{}/, or with\n"
                       "                {}\n",
                       Shown(r.run->setup_page.value_or("127.0.0.1")), enrol_command_text(r));
    } else if (r.daemon_pid && r.run && r.run->phase == RunPhase::Enrolling) {
        s += "  state         NOT ENROLLED yet — the daemon is enrolling\n";
    } else if (ended && (ended->phase == RunPhase::Enrolling || ended->was == RunPhase::Enrolling)) {
        s += "  state         NOT ENROLLED — its last run ended while it was enrolling, before it had enrolled "
             "(see Daemon above)\n";
    } else {
        s += said("  state         NOT ENROLLED — {}\n", not_enrolled_remedy(r));
    }
    if (r.device_id) s += said("  device id     {}\n", Shown(*r.device_id));
    if (r.stream_url) s += said("  stream        {}\n", Shown(*r.stream_url));
    if (r.enrolled_via_token) s += said("  via token     {}\n", Shown(*r.enrolled_via_token));
    return s;
}

// No file at the store's path: what makes one.
Said store_missing_text(const StatusReport& r) {
    const Shown at(r.store_missing.value_or(""));
    if (r.daemon_pid) return said("no store at {}, though a daemon runs (process {})", at, *r.daemon_pid);
    if (!r.run_record) return said("none yet: the daemon's first start makes it, at {}", at);
    return said("none at {}: the daemon's next start makes a new, empty one", at);
}

// The local store's domains, what is under way with it or wrong with it,
// and the damaged copies moved aside.
Said local_store_text(const StatusReport& r) {
    if (r.store_link_out) return said("\nLocal store   NOT READ — {}\n", Shown(*r.store_link_out));
    Said s = r.store_missing ? said("\nLocal store   {}\n", store_missing_text(r))
                             : said("\nLocal store   (db {})\n", Shown(text::size_text(r.db_size_bytes)));
    for (const auto& d : r.domains) {
        Said covering;
        if (d.oldest_ms && d.newest_ms)
            covering = said(" · covering {} → {}", Shown(format_utc_minute(*d.oldest_ms)),
                            Shown(format_utc_minute(*d.newest_ms)));
        if (d.failed) {
            s += said("  {:<12} unreadable — {}\n", Shown(d.domain), Shown(*d.failed));
            continue;
        }
        s += said("  {:<12} {} samples{}\n", Shown(d.domain), d.samples, covering);
        for (const auto& [label, value] : d.latest)
            s += said("    {}: {}\n", Shown(label), Shown(value));
    }
    if (r.store_move)
        s += said(
                       "  move          under way: the damaged store {} was being moved aside to {} when the "
                       "daemon ended; its file is there already, its -wal or -shm still at the store's name. "
                       "The daemon's next start finishes the move, then starts a new store\n",
                       Shown(r.store_move->file.string()),
                       Shown(r.store_move->moved_to.string()));
    if (r.store_carry && r.store_carry->set_aside)
        s += said("  carry         the store records {}: the daemon's next start sets the record aside and carries "
                  "nothing\n",
                  Shown(*r.store_carry->set_aside));
    else if (r.store_carry && r.store_carry_copy_gone)
        s += said("  carry         {}; the daemon ended before it finished, and its copy is gone since: its next "
                  "start ends the carry, keeping the {} rows carried, and carries nothing more\n",
                  Shown(carry_progress_words(r.store_carry->carry.record, r.store_carry->carry.report)),
                  r.store_carry->carry.report.carried());
    else if (r.store_carry)
        s += said("  carry         {}; the daemon ended before it finished, and its next start goes on where it "
                  "stopped\n",
                  Shown(carry_progress_words(r.store_carry->carry.record, r.store_carry->carry.report)));
    if (r.store_unreadable) s += said("  unreadable    {}\n", Shown(*r.store_unreadable));
    if (r.store_damage)
        s += said("  damaged       {}; once {} meets the damage, it {}\n", Shown(*r.store_damage),
                  r.daemon_holds_store ? Said("the daemon holding it") : Said("the daemon is started and"),
                  Shown(store_outlook_words(r.store_outlook.value_or(StoreOutlook{}))));
    if (r.store_move_record_set_aside)
        s += said("  move record   {}: it describes no move, and the daemon's next start sets it aside\n",
                  Shown(*r.store_move_record_set_aside));
    Said label = "moved aside";
    for (const DamagedCopy& m : r.moved_aside) {
        s += said("  {:<13} {} ({})\n", label, Outside(m.path), Shown(text::size_text(m.bytes)));
        label = "";
    }
    return s;
}

// The certificate's serial and expiry, and a clock that makes a good one
// look expired or not yet valid; nothing without one.
Said certificate_text(const StatusReport& r) {
    if (!r.cert_serial || !r.cert_not_after_ms) return {};
    std::string serial = r.cert_serial->size() > 16 ? r.cert_serial->substr(0, 16) + "…" : *r.cert_serial;
    int64_t days = sat_sub(*r.cert_not_after_ms, r.now_ms) / kDayMs;
    // Expired as soon as the expiry has passed, even while the whole-day
    // count still reads 0.
    bool expired = *r.cert_not_after_ms < r.now_ms;
    bool early = r.cert_not_before_ms && r.now_ms < *r.cert_not_before_ms;
    Said state = expired ? Said("EXPIRED") : Said("valid");
    if (early) state = said("NOT YET VALID: valid from {}", Shown(format_utc_minute(*r.cert_not_before_ms)));
    Said s = said("\nCertificate\n  serial        {}\n  expires       {} ({} days, {})\n", Shown(serial),
                  Shown(format_utc_minute(*r.cert_not_after_ms)), days, state);
    // Both are what a clock set wrong (a computer without a clock
    // battery, say) shows of a good certificate.
    if (expired || early)
        s += said("  clock         this machine's clock reads {}: {}\n", Shown(format_utc_minute(r.now_ms)),
                  Shown(kWrongClockHint));
    return s;
}

// Why there is no snapshot to show.
Said no_snapshot_text(const StatusReport& r, const RunRecord* ended) {
    if (r.ship_unreadable) return said("  (no snapshot — {})\n", Shown(*r.ship_unreadable));
    if (r.daemon_on_deleted) return "  (no snapshot — the data directory that held it is gone)\n";
    if (waits_on_setup_page(r)) return "  (no snapshot — the daemon waits on its setup page for an enrolment)\n";
    if (r.daemon_pid) return "  (no snapshot yet — the daemon writes one once it has started)\n";
    if (r.run) return "  (no snapshot — the daemon's start failed: see Daemon above)\n";
    if (ended) return "  (no snapshot — its last run wrote none: see Daemon above)\n";
    if (r.enrolled) return "  (no snapshot — the daemon has not run since enrolment)\n";
    return "  (no snapshot — no daemon has run on this data directory)\n";
}

// The stream as the snapshot tells it: the last of a run that has ended,
// the present of a daemon writing it, or a daemon that no longer can.
Said stream_text(const StatusReport& r, const StatusSnapshot& ship) {
    int64_t age = r.ship_snapshot_age_secs.value_or(0);
    const Said connected = ship.connected ? Said("connected") : Said("disconnected");
    if (!r.daemon_pid)
        // The last of a run that has ended, however fresh: never the present.
        return said("  stream        none, no daemon runs; at its last snapshot, {}, it was {}\n",
                    Shown(ago_text(r.now_ms, ship.snapshot_ms)), connected);
    if (age <= kStatusSnapshotFreshFor.count() && age >= 0)
        return said("  stream        {} (as of {}s ago)\n", connected, age);
    if (age < 0)
        return said("  stream        {}, by a snapshot dated {} ahead of this machine's clock: the clock was set "
                    "back since it was written\n",
                    connected, Shown(format_gap(-age * 1000)));
    return said("  daemon        running (process {}), but its status snapshot is {}s old: it cannot write "
                "{} (a full or read-only disk?); its log says why\n",
                *r.daemon_pid, age, Shown(data_file_path(r.data_dir, DataFile::StatusSnapshot).string()));
}

// How far the newest stored sample is ahead of what the fleet confirmed;
// nothing with no sample stored.
Said backlog_text(const StatusReport& r, const StatusSnapshot& ship) {
    std::optional<int64_t> newest, oldest;
    for (const auto& d : r.domains) {
        if (d.newest_ms)
            newest = std::max(newest.value_or(std::numeric_limits<int64_t>::min()), *d.newest_ms);
        if (d.oldest_ms)
            oldest = std::min(oldest.value_or(std::numeric_limits<int64_t>::max()), *d.oldest_ms);
    }
    if (!newest) return {};
    int64_t confirmed =
        std::max(ship.acked_cursor, ship.summary_cursor > 0 ? sat_add(ship.summary_cursor, kFiveMinuteMs) : 0);
    // Nothing acknowledged yet: everything stored is unconfirmed, so the
    // backlog reaches back to the oldest stored sample, not to 1970.
    if (confirmed <= 0) confirmed = oldest.value_or(*newest);
    int64_t gap = sat_sub(*newest, confirmed);
    // The 5-minute window under way is sent when it closes: samples in
    // it, after every closed one confirmed, are no backlog.
    const int64_t open_start = r.now_ms - r.now_ms % kFiveMinuteMs;
    if (gap < 1000) return "  backlog       up to date\n";
    if (r.daemon_pid && confirmed >= open_start && *newest >= open_start)
        return said("  backlog       none: the newest {} are the open 5-minute window, sent when it closes\n",
                    Shown(format_gap(gap)));
    return said("  backlog       newest local sample {} ahead of last confirmed ack\n", Shown(format_gap(gap)));
}

// The stream, the fleet's acknowledgements, the backlog and the reconnects,
// from the daemon's snapshot.
Said shipping_text(const StatusReport& r, const RunRecord* ended) {
    Said s = "\nShipping\n";
    if (!r.ship) return s + no_snapshot_text(r, ended);
    const StatusSnapshot& ship = *r.ship;
    s += stream_text(r, ship);
    // The age above is the time since boot's: the wall clock set since
    // ages no snapshot, and what the snapshot dates reads that far off.
    if (r.clock_set_ms)
        s += said("  clock         this machine's clock was set {} by {} since this snapshot was written\n",
                  *r.clock_set_ms > 0 ? Said("forward") : Said("back"),
                  Shown(format_gap(*r.clock_set_ms > 0 ? *r.clock_set_ms : sat_sub(0, *r.clock_set_ms))));
    // The summaries' acknowledgement: what tells that the fleet has the site's data.
    if (ship.last_summary_ack_ms)
        s += said("  last ack      {}s ago · cursor {}\n",
                       sat_sub(r.now_ms, *ship.last_summary_ack_ms) / 1000, Shown(format_utc_minute(ship.summary_cursor)));
    else
        s += r.daemon_pid ? Said("  last ack      none yet this run\n") : Said("  last ack      none in its last run\n");
    s += backlog_text(r, ship);
    if (ship.failed_attempts)
        s += said("  reconnects    {}; {} attempt{} to open the stream failed since it was last open\n",
                  ship.reconnects, *ship.failed_attempts, *ship.failed_attempts == 1 ? Said("") : Said("s"));
    else
        s += said("  reconnects    {}\n", ship.reconnects);
    if (ship.store_notice) s += said("  store         {}\n", Shown(*ship.store_notice));
    return s;
}

}  // namespace

Said render_status_report(const StatusReport& r) {
    const DaemonFacts facts = daemon_facts(r);
    const RunRecord* ended = ended_run(facts);
    Said s = "qx-collector status\n\n";
    s += where_read_text(r, facts);
    s += enrolment_text(r, ended);
    // The running daemon's sources are read from status.json, which its user writes.
    s += said("\nSources       {} ({})\n", Shown(fmt::format("{}", fmt::join(r.sources, ", "))),
                   Shown(from_text(r.sources_from, "QX_SOURCES", "sources", r.config_file)));
    if (r.dish_source_off)
        s += said("  {:<12} off — {}; it asks no dish until that is corrected and the daemon restarted\n",
                  Said("starlink"), Shown(*r.dish_source_off));
    s += service_environment_text(r);
    if (r.enrolled) s += local_store_text(r);
    s += certificate_text(r);
    s += shipping_text(r, ended);
    return s;
}

Said status_report_json(const StatusReport& r) {
    json::Value v = enrolment_json(r, StatusJsonForm::Report);
    v["sources"] = r.sources;
    v["sources_from"] = from_json(r.sources_from);
    v["dish_source_off"] = optional_json(r.dish_source_off);
    v["db_size_bytes"] = r.db_size_bytes;
    // Only where so.
    if (r.store_missing) v["store_missing"] = *r.store_missing;
    if (r.store_link_out) v["store_link_out"] = *r.store_link_out;
    json::Value domains = json::Value::array();
    for (const auto& d : r.domains) {
        json::Value e = json::Value::object();
        e["domain"] = d.domain;
        e["samples"] = d.failed ? json::Value(nullptr) : json::Value(d.samples);
        e["oldest_ms"] = optional_json(d.oldest_ms);
        e["newest_ms"] = optional_json(d.newest_ms);
        json::Value latest = json::Value::array();
        for (const auto& [label, value] : d.latest) latest.push_back(json::Value::array({label, value}));
        e["latest"] = std::move(latest);
        e["error"] = optional_json(d.failed);
        domains.push_back(std::move(e));
    }
    v["domains"] = std::move(domains);
    v["store_damage"] = optional_json(r.store_damage);
    // Only while the card fails.
    if (r.store_unreadable) v["store_unreadable"] = *r.store_unreadable;
    // What the daemon does with the damage, while there is some.
    if (r.store_damage) {
        json::Value care = json::Value::object();
        const StoreOutlook outlook = r.store_outlook.value_or(StoreOutlook{});
        care["step"] = std::string(store_outlook_step_word(outlook.step));
        care["index"] = outlook.index ? json::Value(outlook.index->name) : json::Value(nullptr);
        care["table"] = outlook.index ? json::Value(outlook.index->table) : json::Value(nullptr);
        care["words"] = store_outlook_words(outlook);
        v["store_care"] = std::move(care);
    }
    if (r.store_move_record_set_aside) v["store_move_record_set_aside"] = *r.store_move_record_set_aside;
    // Only while there is one, as the shipping's store notice.
    if (r.store_move) {
        json::Value move = json::Value::object();
        move["file"] = r.store_move->file.string();
        move["moved_to"] = r.store_move->moved_to.string();
        v["store_move_under_way"] = std::move(move);
    }
    // Only while there is one, as the move above.
    if (r.store_carry && r.store_carry->set_aside) {
        v["store_carry_record_set_aside"] = *r.store_carry->set_aside;
    } else if (r.store_carry) {
        const RecordedCarry& c = r.store_carry->carry;
        json::Value carry = json::Value::object();
        carry["copy"] = c.record.copy;
        carry["began_ms"] = c.record.began_ms;
        carry["rows_carried"] = c.report.carried();
        carry["tables_through"] = static_cast<uint64_t>(c.report.tables_whole());
        carry["tables"] = static_cast<uint64_t>(c.report.tables.size());
        carry["words"] = carry_progress_words(c.record, c.report);
        carry["copy_gone"] = r.store_carry_copy_gone;
        v["store_carry_under_way"] = std::move(carry);
    }
    json::Value moved = json::Value::array();
    for (const DamagedCopy& m : r.moved_aside) {
        json::Value e = json::Value::object();
        e["path"] = m.path.string();
        e["bytes"] = m.bytes;
        moved.push_back(std::move(e));
    }
    v["moved_aside"] = std::move(moved);
    v["cert_serial"] = optional_json(r.cert_serial);
    v["cert_not_before_ms"] = optional_json(r.cert_not_before_ms);
    v["cert_not_after_ms"] = optional_json(r.cert_not_after_ms);
    v.update(snapshot_json(r, StatusJsonForm::Report));
    v["now_ms"] = r.now_ms;
    v["config_file"] = optional_json(r.config_file);

    v["data_dir"] = r.data_dir;
    v["data_dir_from"] = from_json(r.data_dir_from);
    v["daemon"] = daemon_json(r);
    v["service_environment"] = service_environment_json(r);
    v["config_error"] = optional_json(r.config_error);
    json::Value elsewhere = json::Value::array();
    for (const SeenDaemon& d : r.daemons_elsewhere) {
        json::Value e = json::Value::object();
        e["pid"] = static_cast<int64_t>(d.pid);
        e["data_dir"] = d.data_dir.string();
        elsewhere.push_back(std::move(e));
    }
    v["daemons_elsewhere"] = std::move(elsewhere);
    v["data_dir_deleted_under_daemon"] =
        r.daemon_on_deleted ? json::Value(static_cast<int64_t>(r.daemon_on_deleted->pid)) : json::Value(nullptr);
    return json::said_json(v);
}

Said status_error_json(const Error& error) {
    json::Value v = json::Value::object();
    v["error"] = error.compact();
    return json::said_json(v);
}

Result<int> run_status_command(const Config& config, bool json, const StatusServices& services,
                               std::FILE* out, std::FILE* err) {
    // Keys of the file and QX_ variables that the daemon ignores, as it warns of them at start.
    if (err)
        for (const std::string& w : unknown_setting_warnings(config)) (void)say_to(err, said("warning: {}\n", Shown(w)));
    auto report = gather_status_report(config, services);
    if (!report) return std::move(report).error();
    const Said text = json ? status_report_json(*report) : render_status_report(*report);
    QX_TRY(write_output(out, text));
    // The JSON has no place for them: the files that make the collector not enrolled.
    if (json && !report->missing_identity_files.empty() && err)
        (void)say_to(err, said("status: not enrolled: {}\n", missing_text(report->missing_identity_files)));
    // Nor for a snapshot file that gives none.
    if (json && report->ship_unreadable && err)
        (void)say_to(err, said("status: {}\n", Shown(*report->ship_unreadable)));
    return report->enrolled ? 0 : 1;
}

StatusServices default_status_services() {
    StatusServices s;
    s.build_sources = [](const std::vector<std::string>& names,
                         const Config& config) -> Result<std::vector<std::unique_ptr<Source>>> {
        return build_sources(names, resolve_dish_address(config.starlink_addr));
    };
    s.sources_variable = [] { return env_utf8("QX_SOURCES"); };
    s.service_environment = [](pid_t pid) { return process_environment(pid); };
    s.read_dek = [](const path& dek_path) { return read_dek(dek_path, *os_dek_keystore()); };
    return s;
}

Result<int> run_status_command(const Config& config, bool json) {
    return run_status_command(config, json, default_status_services(), stdout, stderr);
}

}  // namespace qx::collector
