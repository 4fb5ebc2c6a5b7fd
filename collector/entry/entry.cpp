#include "collector/entry/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "collector/config.hpp"
#include "collector/console/console.hpp"
#include "collector/daemon/daemon.hpp"
#include "collector/fleet/grpc_engine.hpp"
#include "collector/commands/broken_config.hpp"
#include "collector/commands/command_line.hpp"
#include "collector/commands/diagnose.hpp"
#include "collector/commands/enrol_command.hpp"
#include "collector/commands/reset_command.hpp"
#include "collector/commands/service_env_as_root.hpp"
#include "collector/commands/status_command.hpp"
#include "collector/commands/token_argument.hpp"
#include "collector/data_dir/acting_user.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

using Args = std::span<const std::string>;

const Said kUsage =
    "Usage: qx-collector [subcommand]\n"
    "\n"
    "  (no subcommand)          Run the collector daemon: enrol on first run\n"
    "                           (QX_SERVER + QX_TOKEN), then poll the configured\n"
    "                           sources and stream to the fleet server.\n"
    "  status [--json]          Local self-diagnostics; connects to nothing.\n"
    "                           Exit code: 0 enrolled, 1 not enrolled, 2 error.\n"
    "  diagnose [--out <dir>]   Write the redacted support bundle.\n"
    "  enrol --server <url> --token <t>   Enrol (or --force re-enrol) this collector.\n"
    "        [--name <n>] [--starlink-addr <host[:port]>]   The dish's address, if not 192.168.100.1.\n"
    "  reset [--config <path>]  Wipe enrolment state so the device can re-enrol.\n"
    "\n"
    "  Configuration is environment-driven (QX_SERVER, QX_TOKEN, QX_SOURCES,\n"
    "  QX_DATA_DIR, ...); see the collector chapter of the documentation.\n";

// ---- Dispatch -----------------------------------------------------------

Status write_stdout(const Said& text) { return write_output(stdout, text); }

// A refusal may quote a value given in the wrong place, a token among them,
// which say_to hides.
void write_stderr(const Said& text) { (void)say_to(stderr, text); }

Result<int> exit_status(Status s) {
    if (!s) return std::move(s).error();
    return 0;
}

// A command with its own exit codes: its failure is one line after the
// command's name and status 2, never the general error report.
int command_exit(const Said& name, const Result<int>& result) {
    if (result) return *result;
    write_stderr(said("{}: {}\n", name, said_error(result.error())));
    return 2;
}

// A command line refused (usage_error) is one line after the command's
// name and status 2, as every command ends it; other failures of `enrol`
// and `reset` take the general error report.
Result<int> general_command_exit(const Said& name, Status s) {
    if (!s && is_usage_error(s.error())) return command_exit(name, std::move(s).error());
    return exit_status(std::move(s));
}

Result<LoadedConfig> load_process_config(const std::optional<std::string>& named_path) {
    return load_config(named_path);
}

// Their flags are read before the configuration: a request for help, or a
// flag refused, reads and writes nothing else. Every failure, a refusal and a
// configuration file that cannot be read or parsed included, ends with
// status 2: for status, 1 says "not enrolled", which a script must be able
// to trust.
//
// With --json, standard output holds a JSON document whatever happens: a
// failure's has its "error" (status_error_json), a command line refused
// included, as long as --json is among its words.
Result<int> status_front_end(Args rest) {
    auto args = parse_status_args(rest);
    const bool json = args ? args->json : std::ranges::find(rest, "--json") != rest.end();
    const auto ended = [json](const Result<int>& result) {
        if (!result && json) (void)write_stdout(status_error_json(result.error()));
        return command_exit("status", result);
    };
    if (!args) return ended(std::move(args).error());
    if (args->help) return exit_status(write_stdout(kStatusHelp));
    // Run as root, it reads as the owner of the service's files (acting_user.hpp).
    ActingUser acting;
    auto loaded = load_config_acting(args->config, acting, load_process_config);
    // A file that does not parse: named, and the report goes on with what
    // can be read (the daemon may still run on the settings it started with).
    std::optional<std::string> config_error;
    if (!loaded && config_parse_failed(loaded.error())) {
        config_error = loaded.error().compact();
        loaded = load_config_acting(args->config, acting, load_config_past_parse_error);
    }
    if (!loaded) return ended(std::move(loaded).error());
    // The daemon's environment, which the kernel may show to root alone.
    const std::optional<ServiceEnvironment> service_env = read_service_environment_as_root(loaded->config.data_dir, acting);
    // And the daemons running elsewhere, whose open files it may show to root alone.
    const std::vector<SeenDaemon> seen = seen_daemons_as_root(acting);
    if (auto st = acting.for_good(); !st) return ended(std::move(st).error());
    StatusServices services = default_status_services();
    services.service_environment = [service_env](pid_t pid) { return environment_read_before(service_env, pid); };
    services.config_error = config_error;
    services.seen_daemons = [seen] { return seen; };
    auto shown = run_status_command(loaded->config, args->json, services, stdout, stderr);
    if (shown && config_error) {
        // Shown in the report; a script still learns of it by the status.
        write_stderr(said("status: {}\n", Shown(*config_error)));
        return 2;
    }
    return ended(shown);
}

Result<int> diagnose_front_end(Args rest) {
    auto args = parse_diagnose_args(rest);
    if (!args) return command_exit("diagnose", std::move(args).error());
    if (args->help) return exit_status(write_stdout(kDiagnoseHelp));
    // Run as root, it gathers as the owner of the service's files and
    // writes the bundle as the caller (acting_user.hpp).
    ActingUser acting;
    auto loaded = load_config_acting(args->config, acting, load_process_config);
    // A file that does not parse: the bundle is written all the same, with
    // the error in it.
    std::optional<std::string> config_error;
    if (!loaded && config_parse_failed(loaded.error())) {
        config_error = loaded.error().compact();
        write_stderr(said("warning: {}\n", Shown(*config_error)));
        loaded = load_config_acting(args->config, acting, load_config_past_parse_error);
    }
    if (!loaded) return command_exit("diagnose", std::move(loaded).error());
    return command_exit("diagnose", run_diagnose_command(loaded->config, rest, acting, config_error));
}

// Whether something is at `word` taken as a path: anything but a name
// that does not exist (a path the caller may not look into counts, and
// the configuration loader then says why it cannot read it).
bool names_a_file(const std::string& word) {
    struct stat st {};
    if (word.empty()) return false;
    if (::stat(word.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

// No subcommand: the daemon, with the configuration file the command line
// names, if any. Help, or a command line refused, starts nothing.
Result<int> daemon_front_end(Args args) {
    auto parsed = parse_daemon_args(args, names_a_file);
    if (!parsed) {
        write_stderr(said("Error: {}\n", said_error_report(parsed.error())));
        return 2;
    }
    if (parsed->help) return exit_status(write_stdout(kUsage));
    return exit_status(run_daemon(parsed->config));  // returns only when start-up fails
}

// A refused first word, as the daemon's command line is refused.
int top_level_refusal(const Error& error) {
    write_stderr(said("Error: {}\n", said_error_report(error)));
    return 2;
}

// The exit status of the run, or an error for the general report.
Result<int> dispatch(Args args) {
    if (args.empty()) return daemon_front_end(args);
    const std::string& first = args[0];
    Args rest = args.subspan(1);
    if (first == "-V" || first == "--version") {
        if (auto refused = refuse_words_after(first, rest); !refused) return top_level_refusal(refused.error());
        return exit_status(write_stdout(said("{} {}\n", Said("qx-collector"), Shown(collector_version))));
    }
    if (first == "-h" || first == "--help") return exit_status(write_stdout(kUsage));
    if (first == "help") {
        auto named = parse_help_args(rest);
        if (!named) return top_level_refusal(named.error());
        if (!*named) return exit_status(write_stdout(kUsage));
        // "help status" is "status --help".
        const std::vector<std::string> asked = {std::string(**named), "--help"};
        return dispatch(asked);
    }
    // The commands are run by root or by the service user on a terminal
    // of theirs, beside processes of the service user's: none of those may
    // attach to them, before they read or write anything.
    if (first == "status" || first == "diagnose" || first == "enrol" || first == "reset")
        keep_from_other_processes();
    if (first == "status") return status_front_end(rest);
    if (first == "diagnose") return diagnose_front_end(rest);
    if (first == "enrol") return general_command_exit("enrol", enrol_command(rest));
    if (first == "reset") return general_command_exit("reset", reset_command(rest));
    // "--config <path>", "service-run" or a file's path.
    return daemon_front_end(args);
}

}  // namespace

int main_entry(int argc, char** argv) {
    // A write to a closed pipe or socket must come back as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any channel: gRPC's own engine would keep a thread per core.
    use_own_grpc_engine();
    std::vector<std::string> args;
    args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (!text::valid_utf8(arg)) {
            // status and diagnose end every failure with 2 (1 is status's "not enrolled").
            const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
            if (i > 1 && (first == "status" || first == "diagnose")) {
                const Error refused = make_error("Command-line argument {} is not valid UTF-8", i);
                const bool json = first == "status" && std::any_of(argv + 2, argv + argc, [](const char* word) {
                                      return std::string_view(word) == "--json";
                                  });
                if (json) (void)write_stdout(status_error_json(refused));
                write_stderr(said("{}: {}\n", first == "status" ? Said("status") : Said("diagnose"), said_error(refused)));
                return 2;
            }
            write_stderr(said("Error: Command-line argument {} is not valid UTF-8\n", i));
            return 1;
        }
        args.push_back(std::move(arg));
    }
    // Copied: the token leaves the process's arguments, which every local
    // user may read.
    (void)hide_token_arguments(argc, argv);

    auto result = dispatch(args);
    if (!result) {
        write_stderr(said("Error: {}\n", said_error_report(result.error())));
        return 1;
    }
    return *result;
}

}  // namespace qx::collector
