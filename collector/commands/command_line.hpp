// The command lines of the daemon and the one-shot commands: one reader of
// a command's flags, and the flags and usage lines of each command (with the
// help texts of `status` and `diagnose`). A command means every word it is
// given: "-h" or "--help" anywhere asks for its help and nothing else; an
// unknown word or a flag without its value is refused naming it (a word
// that is or may be a value, by its place, never shown), before
// the command reads or writes anything. A value is given as the next word
// or joined with "=" ("--config=/etc/x.toml"), and no refusal ever quotes a
// value: an unknown "--token=…" is named "--token". The configuration
// file's path is read here and handed to the configuration loader.
//
// Thread contract: pure functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qx::collector {

// A refused command line: an error the entry ends with status 2 for every
// command alike. Its code is EX_USAGE of <sysexits.h>, the conventional
// code of a command used wrongly, and it is returned as it is, under no
// context: is_usage_error asks for both, as a library's failure may carry
// the same number.
Error usage_error(std::string message);
bool is_usage_error(const Error& error);

// One flag a command takes: a switch, or a flag with a value (`value_noun`
// names it in the refusal of a flag without one: "--out needs a
// directory"). A `boolean` switch may also be written "=true" or "=false".
struct FlagSpec {
    std::string_view name;
    std::optional<std::string_view> value_noun;
    bool boolean = false;
};

// The flags read, in the order given; a value flag given twice keeps both.
// A boolean switch is a value flag whose value is "true" or "false".
struct ParsedFlags {
    bool help = false;
    std::vector<std::pair<std::string_view, std::string>> values;
    std::vector<std::string_view> switches;

    bool has(std::string_view flag) const;
    // The value of the last occurrence of `flag`.
    std::optional<std::string> value(std::string_view flag) const;
    // The value of the first occurrence of `flag`.
    std::optional<std::string> first_value(std::string_view flag) const;
};

// Reads `args`: "-h" or "--help" anywhere sets `help` and nothing else is
// read or refused. Otherwise, left to right: a known switch is recorded; a
// value flag takes the rest of its word after "=", or else the next word,
// unless that word is missing, empty or itself "-h", "--help" or one of
// `flags`; a boolean switch takes "=true"/"=false", or a next word that is
// "true" or "false". Refusals (usage errors, each ending with `usage_line`):
// a word that begins with a dash other than "-" (an en dash pasted from a
// web page) and a word that is no flag, each by its place ("Word {n} …",
// "Unexpected word {n} …") and never shown; "--" with why none is needed;
// "Unknown flag: {word}" for any other word, named up to its "="; "{flag}
// needs {noun}" for a value flag without its value; "{flag} takes no value"
// for a switch (or "--help") given one; "{flag} takes true or false" for a
// boolean switch given another value.
Result<ParsedFlags> parse_flags(std::span<const FlagSpec> flags, std::span<const std::string> args,
                                std::string_view usage_line);

// ---- The daemon -----------------------------------------------------------

inline constexpr std::string_view kDaemonUsage = "Usage: qx-collector [--config <path>]";

struct DaemonArgs {
    bool help = false;
    // The configuration file: a first word that is a path, else the first
    // --config's value.
    std::optional<std::string> config;
};

// The whole command line when its first word is no subcommand: nothing,
// "service-run", the path of a file, or "--config <path>", then more
// --config flags. `names_a_file` tells a path from a mistyped subcommand.
// Refusals (usage errors): "--", and "--help=…" or "--version=…" ("takes no
// value"); a first word that begins with "-" and is not --config ("Unknown
// option: …", named up to its "="), a first word that names no file ("No
// subcommand or file named …"); a command word after the daemon's flags
// ("The command comes first: qx-collector status --config <its path>"),
// then the flags' own.
Result<DaemonArgs> parse_daemon_args(std::span<const std::string> args,
                                     const std::function<bool(const std::string&)>& names_a_file);

// ---- The words that come first --------------------------------------------

// Nothing may follow `command` ("-V", "--version"): "{command} takes no other
// words …", a usage error that shows none of them.
Status refuse_words_after(std::string_view command, std::span<const std::string> rest);

// The words after "help": none (or a help flag) for the usage text, or the
// one command whose help is asked for ("help status" is "status --help").
// Refusals (usage errors, naming words by their place): a word that is no
// command, and a word after the command.
Result<std::optional<std::string_view>> parse_help_args(std::span<const std::string> rest);

// ---- The one-shot commands ------------------------------------------------

inline constexpr std::string_view kStatusUsage = "Usage: qx-collector status [--json] [--config <path>]";
extern const Said kStatusHelp;

inline constexpr std::string_view kDiagnoseUsage =
    "Usage: qx-collector diagnose [--out <dir>] [--max-log-mb <n>] [--config <path>]";
extern const Said kDiagnoseHelp;

inline constexpr std::string_view kEnrolUsage =
    "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>] "
    "[--starlink-addr <host[:port]>] [--config <path>] [--force]";

inline constexpr std::string_view kResetUsage =
    "Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]";

struct StatusArgs {
    bool help = false;
    bool json = false;
    std::optional<std::string> config;
};

// The arguments after "status": --json, --config <path>, -h/--help.
Result<StatusArgs> parse_status_args(std::span<const std::string> args);

struct DiagnoseArgs {
    bool help = false;
    std::filesystem::path out_dir = ".";
    bool out_dir_given = false;
    uint64_t max_log_mb = 10;
    std::optional<std::string> config;
};

// The arguments after "diagnose": --out <dir>, --max-log-mb <n> (a whole
// number of at least 1), --config <path>, -h/--help. A value that is not
// such a number is refused naming it.
Result<DiagnoseArgs> parse_diagnose_args(std::span<const std::string> args);

struct EnrolArgs {
    bool help = false;
    // As given (the last of each); the command cleans them.
    std::optional<std::string> server, token, name, starlink_addr;
    bool force = false;
    std::optional<std::string> config;
};

// The arguments after "enrol": --server, --token, --name, --starlink-addr,
// --config (each with its value), --force, -h/--help.
Result<EnrolArgs> parse_enrol_args(std::span<const std::string> args);

struct ResetArgs {
    bool help = false;
    bool force = false;
    bool keep_data = true;
    std::optional<std::string> config;
};

// The arguments after "reset": --config <path>, --keep-data (=true or
// =false; alone, true), --force, -h/--help.
Result<ResetArgs> parse_reset_args(std::span<const std::string> args);

}  // namespace qx::collector
