// The `status` subcommand: the collector's local self-check. It reads the
// collector's own files (configuration, enrolment, device identity,
// certificate, store, status snapshot) and prints one report, as text for
// people or as JSON for scripts. Enrolment is judged as the daemon judges
// it: enrolled.json without all four identity files is not enrolled (the
// report names the missing ones); the four identity files without
// enrolled.json, and an enrolled collector whose identity files the daemon
// could not use (damaged, or a certificate of another key), get the error
// the daemon would stop with instead. It talks to neither the daemon nor
// the fleet server, and makes no key: a store found without its key gets
// the daemon's refusal to start. It writes no file: the store is opened
// read-only (open_encrypted_store_read_only), beside a running daemon or
// as a copy on a read-only file system. A count or read of the store that
// fails is shown failed with its cause, never as 0; a damaged store is an
// error in the daemon's words unless a daemon holds it (which renews it
// itself). The settings it shows are the running daemon's, from its status
// snapshot or read in its own environment (service/service_environment.hpp),
// or else are marked as this shell's with where each came from; it names
// the data directory and the configuration file it read, and what the
// daemon is doing by its run record (service/run_record.hpp): starting,
// waiting on its setup page, enrolling, running, or, with none running,
// how its last start failed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/store_care/store_care.hpp"
#include "collector/store_care/store_salvage.hpp"
#include "collector/config.hpp"
#include "collector/report/status_json.hpp"
#include "collector/service/run_record.hpp"
#include "collector/service/seen_daemons.hpp"
#include "collector/service/service_environment.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/state/status_snapshot.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "source/source.hpp"

namespace qx::collector {

// One domain of the local store.
struct StatusDomain {
    std::string domain;
    uint64_t samples = 0;
    // Both set or both none.
    std::optional<int64_t> oldest_ms;
    std::optional<int64_t> newest_ms;
    // The newest row: (label, formatted value) per shown column.
    std::vector<std::pair<std::string, std::string>> latest;
    // Why the domain's rows could not be counted or read; the fields above
    // are then unknown, not zero.
    std::optional<std::string> failed;
};

// Where a setting status shows came from.
enum class SettingFrom {
    Daemon,    // the running daemon's own, from its status snapshot
    Variable,  // a QX_ variable of this shell
    File,      // the configuration file read
    Default,   // neither
    // The same read in the environment of the daemon holding the data
    // directory (service/service_environment.hpp) rather than this shell's.
    ServiceVariable,
    ServiceFile,
    ServiceDefault,
};

// The facts the setup page's status tells too (report/status_json.hpp),
// and the command's own.
struct StatusReport : StatusFacts {
    std::vector<std::string> sources;
    SettingFrom sources_from = SettingFrom::Default;
    // Why the starlink source, when configured, asks no dish
    // (dish_address_unusable); none when it can.
    std::optional<std::string> dish_source_off;
    uint64_t db_size_bytes = 0;
    // Nothing at the store's path (this path, absolute): no store yet
    // (db_size_bytes 0 then says nothing of one).
    std::optional<std::string> store_missing;
    // The store's name is a link that leads out of the data directory to a
    // file not this collector's (data_dir/hand_over.hpp, store_link_out_words):
    // neither read nor followed, and the store's facts are not gathered.
    std::optional<std::string> store_link_out;
    std::vector<StatusDomain> domains;
    // The store found damaged as it was read: "{db_path} is damaged (…)",
    // and what the daemon does with it (the one holding the store, or the
    // next one started).
    std::optional<std::string> store_damage;
    // The store could not be read for a card failing reads for longer than
    // the command waits (core/store/brownout_vfs.hpp): "{db_path} could not
    // be read: the card holding it is failing reads (N failed since …)".
    std::optional<std::string> store_unreadable;
    std::optional<StoreOutlook> store_outlook;
    bool daemon_holds_store = false;
    // A damaged store's move aside cut short (unfinished_store_move), which
    // no daemon holds: the next start finishes it.
    std::optional<StoreMove> store_move;
    // A record of a move beside the store that describes none, which no
    // daemon holds: "{record} {why}". The next start sets it aside.
    std::optional<std::string> store_move_record_set_aside;
    // A carry into the store that a daemon's end cut short, which no daemon
    // holds: its record, read as the daemon reads it (carry_on_record), and
    // how far it got; or, in its set_aside, a record the next start sets
    // aside. Its copy is named, never opened.
    std::optional<CarryOnRecord> store_carry;
    // The carry's copy is no longer beside the store (removed by hand): the
    // next start ends the carry, keeping what it carried.
    bool store_carry_copy_gone = false;
    // Damaged stores the daemon moved aside that are still there.
    std::vector<DamagedCopy> moved_aside;
    std::optional<std::string> cert_serial;
    // The certificate's validity period, Unix ms; both known or neither.
    std::optional<int64_t> cert_not_before_ms;
    std::optional<int64_t> cert_not_after_ms;
    // How far this machine's clock was set since the snapshot was written
    // (forward above zero), where the boot clock tells. Not part of the JSON.
    std::optional<int64_t> clock_set_ms;
    // Why status.json, there, gave no snapshot: "Failed to read {path}: …"
    // or "{path} is not a status snapshot …".
    std::optional<std::string> ship_unreadable;
    // The daemon holding the data directory's lock while its snapshot is
    // stale: running, but not writing status.json. Not part of the JSON.
    std::optional<pid_t> stale_daemon_pid;
    // The daemon holding the data directory (its process); none when none does.
    std::optional<pid_t> daemon_pid;
    // What the daemon's run record says (service/run_record.hpp): that of the
    // daemon holding the data directory (starting, waiting on its setup
    // page, enrolling, running), or, when none holds it, the failure of the
    // last start. The service user's file: shown visibly.
    std::optional<RunRecord> run;
    // The run record as read, whoever wrote it: with no daemon holding the
    // data directory, that of the last run, which has ended
    // (commands/daemon_line.hpp tells how).
    std::optional<RunRecord> run_record;
    // The environment of the daemon holding the data directory, where one
    // does (its variables none when they could not be read): the settings
    // not in its snapshot are read in it, else they are this shell's.
    std::optional<ServiceEnvironment> service_env;
    // The data directory read (where status.json is), as configured, and
    // where that came from; the configuration file read, if any.
    std::string data_dir;
    SettingFrom data_dir_from = SettingFrom::Default;
    std::optional<std::string> config_file;
    // Why the configuration file did not parse, when it did not.
    std::optional<std::string> config_error;
    // Collector daemons running on other data directories than this one.
    std::vector<SeenDaemon> daemons_elsewhere;
    // The data directory is gone, and this daemon still runs on it (the
    // folder deleted under it).
    std::optional<SeenDaemon> daemon_on_deleted;
    int64_t now_ms = 0;
    // enrolled.json is there but these identity files are not (their paths,
    // in the order of IdentityPaths): the daemon takes the collector as not
    // enrolled, and so does the report. Not part of the JSON.
    std::vector<std::string> missing_identity_files;
};

// What the command uses of its neighbours; tests replace them.
struct StatusServices {
    // The configured sources (QX_SOURCES, else the configuration), in order.
    // The sources of these domain names, in order.
    std::function<Result<std::vector<std::unique_ptr<Source>>>(const std::vector<std::string>& names,
                                                                 const Config&)>
        build_sources;
    // This shell's QX_SOURCES; none when unset (or when not given).
    std::function<std::optional<std::string>()> sources_variable;
    // The environment of the daemon found holding the data directory, by
    // its process (not read when not given).
    std::function<ServiceEnvironment(pid_t)> service_environment;
    // The DEK's text form from the dek.key path, as read_dek reads it: the
    // command never makes or moves a key.
    std::function<Result<SecretString>(const std::filesystem::path&)> read_dek;
    const WallClock* clock = &system_wall_clock();
    // Read beside `clock`: a snapshot's true age where the wall clock was set.
    const BootClock* boot_clock = &system_boot_clock();
    // The collector daemons on this machine and the data directories they
    // hold (service/seen_daemons.hpp); not looked for when not given.
    std::function<std::vector<SeenDaemon>()> seen_daemons;
    // The configuration file did not parse (commands/broken_config.hpp):
    // its error, named first; the report goes on with what could be read.
    std::optional<std::string> config_error;
};

StatusServices default_status_services();

// Gathers the report. The sources are those of the daemon's snapshot
// while a daemon runs (holds the data directory) and the snapshot names them; else QX_SOURCES, the file's
// `sources` or the default, as a start from this shell would take them.
// Enrolled means what the daemon takes it to be:
// enrolled.json and all four identity files there. Errors: permission on
// the data directory or enrolled.json, an unreadable enrolled.json, the
// source registry, the DEK (none found: for a store, the daemon's refusal,
// store_key_missing), the store (one that does not open for another cause
// than damage, or holds no tables; a damaged one is reported, with what the
// daemon does with it: store_outlook.hpp), a move aside cut short that the
// start could not finish, the identity without enrolled.json
// (the daemon's own error), and an identity file of an enrolled
// collector that the daemon would refuse (read_identity_cert_file,
// load_collector_key, check_collector_cert_matches_key); anything else
// unreadable is left out of the report.
Result<StatusReport> gather_status_report(const Config& config, const StatusServices& services);

// The text report.
Said render_status_report(const StatusReport& report);
// The report as pretty JSON, one line feed after it.
Said status_report_json(const StatusReport& report);
// What `status --json` prints when it fails: a JSON document whose "error"
// says why, as the line on standard error does, one line feed after it.
Said status_error_json(const Error& error);

// Prints the report to `out`; 0 when enrolled, 1 when not. On `err` (when
// given): first a "warning: …" line for each unknown key of the
// configuration file and each unknown QX_ variable (unknown_setting_warnings),
// then, with `json`, the identity files whose absence makes the collector
// not enrolled.
Result<int> run_status_command(const Config& config, bool json, const StatusServices& services, std::FILE* out,
                               std::FILE* err = nullptr);
Result<int> run_status_command(const Config& config, bool json);

}  // namespace qx::collector
