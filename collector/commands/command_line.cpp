/*
 * Reads the command lines of the daemon and of each one-shot command. Each parse_*_args passes its
 * fixed flag table and usage line to parse_flags, which walks the words left to right into a
 * ParsedFlags. The caller then picks values out of it with has, value (last occurrence) or
 * first_value (first occurrence). Every refusal is built by usage_error so that the entry can tell
 * it from other failures with is_usage_error. parse_daemon_args first sorts out the leading word
 * (service-run, a file path or --config) before the same flag walk.
 */
#include "collector/commands/command_line.hpp"

#include <algorithm>
#include <array>

#include <sysexits.h>

#include "collector/config.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// The daemon takes only --config after its first word; any other flag is refused by parse_flags as
// unknown.
constexpr std::array<FlagSpec, 1> kDaemonFlags = {{
    {"--config", "a path"},
}};

constexpr std::array<FlagSpec, 2> kStatusFlags = {{
    {"--json", std::nullopt},
    {"--config", "a path"},
}};

constexpr std::array<FlagSpec, 3> kDiagnoseFlags = {{
    {"--out", "a directory"},
    {"--max-log-mb", "a number"},
    {"--config", "a path"},
}};

constexpr std::array<FlagSpec, 6> kEnrolFlags = {{
    {"--server", "a URL"},
    {"--token", "a value"},
    {"--name", "a display name"},
    {"--starlink-addr", "an address"},
    {"--config", "a path"},
    {"--force", std::nullopt},
}};

// --keep-data is the only flag in any table marked boolean, so it alone may take "=true"/"=false"
// or a following "true"/"false" word.
constexpr std::array<FlagSpec, 3> kResetFlags = {{
    {"--config", "a path"},
    {"--keep-data", std::nullopt, true},
    {"--force", std::nullopt},
}};

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

// The dashes a web page or a word processor puts where "-" or "--" was
// typed: the hyphen, non-breaking hyphen, figure dash, en dash, em dash,
// horizontal bar, minus sign, small and full-width hyphen-minus.
constexpr std::array<std::string_view, 9> kLookalikeDashes = {
    "\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "\u2212", "\uFE63", "\uFF0D",
};

// A word is refused when it merely starts with one of these, so both "–-token" and "—token" are
// caught.
bool begins_with_lookalike_dash(std::string_view word) {
    return std::ranges::any_of(kLookalikeDashes, [&](std::string_view dash) { return word.starts_with(dash); });
}

// The words that only come first, before anything else.
constexpr std::array<std::string_view, 5> kSubcommandWords = {"status", "diagnose", "enrol", "reset", "help"};

bool is_subcommand_word(std::string_view word) { return std::ranges::find(kSubcommandWords, word) != kSubcommandWords.end(); }

constexpr std::string_view kDoubleDashRefusal =
    "\"--\" is not taken here: every word after the command is a flag or its value (a value that begins "
    "with \"-\" may be joined to its flag: --name=-x)";

// A word as a refusal may name it: up to its "=", so that a value joined
// to an unknown flag is never printed back.
std::string_view flag_name_of(std::string_view word) { return word.substr(0, word.find('=')); }

}  // namespace

const Said kStatusHelp =
    "Usage: qx-collector status [--json] [--config <path>]\n"
    "\n"
    "The collector's local self-check: its enrolment, identity, store and the\n"
    "daemon's last status. Connects to nothing and writes nothing.\n"
    "\n"
    "  --json            print the report as JSON\n"
    "  --config <path>   the configuration file (default:\n"
    "                    /etc/quarvel-fleet/collector.toml when it exists)\n"
    "  -h, --help        print this text\n"
    "\n"
    "Exit status: 0 enrolled, 1 not enrolled, 2 error.\n";

const Said kDiagnoseHelp =
    "Usage: qx-collector diagnose [--out <dir>] [--max-log-mb <n>] [--config <path>]\n"
    "\n"
    "Writes the support bundle, a new file qx-diagnose-<UTC time>.txt: the\n"
    "configuration without secrets, the enrolment, the daemon's last status and\n"
    "the newest logs. It never opens the store, the key or the certificates.\n"
    "\n"
    "  --out <dir>         the folder to write it into (default: the current one)\n"
    "  --max-log-mb <n>    the newest <n> MB of logs, a whole number of at least 1\n"
    "                      (default: 10)\n"
    "  --config <path>     the configuration file (default:\n"
    "                      /etc/quarvel-fleet/collector.toml when it exists)\n"
    "  -h, --help          print this text\n"
    "\n"
    "Exit status: 0 written, 2 error.\n";

// The code EX_USAGE, kind Other and a one-link chain are exactly what is_usage_error looks for.
Error usage_error(std::string message) { return Error(std::move(message), ErrorKind::Other, EX_USAGE); }

bool is_usage_error(const Error& error) {
    // The chain size test rejects such an error once any context has been added to it, so a
    // wrapped failure with the same code is not taken for a refused command line.
    return error.code() == EX_USAGE && error.kind() == ErrorKind::Other && error.chain().size() == 1;
}

bool ParsedFlags::has(std::string_view flag) const {
    // A flag counts whether it was recorded as a switch or with a value, so a boolean flag given
    // "=false" still counts as present here.
    return std::ranges::find(switches, flag) != switches.end() ||
           std::ranges::any_of(values, [&](const auto& v) { return v.first == flag; });
}

std::optional<std::string> ParsedFlags::value(std::string_view flag) const {
    // Walks backwards so that the last occurrence wins: "--out a --out b" gives "b".
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->first == flag) return it->second;
    return std::nullopt;
}

std::optional<std::string> ParsedFlags::first_value(std::string_view flag) const {
    for (const auto& [name, v] : values)
        if (name == flag) return v;
    return std::nullopt;
}

Result<ParsedFlags> parse_flags(std::span<const FlagSpec> flags, std::span<const std::string> args,
                                std::string_view usage_line) {
    ParsedFlags out;
    // Help anywhere short-circuits before any refusal: "status --bogus --help" gives help, not an
    // error.
    if (std::ranges::any_of(args, is_help_word)) {
        out.help = true;
        return out;
    }
    auto find_flag = [&](std::string_view name) { return std::ranges::find(flags, name, &FlagSpec::name); };
    // A word that cannot be a value: the next flag, the value then missing.
    auto is_flag_word = [&](std::string_view word) {
        // A known flag or help word after a value flag is taken as the next flag, so "--out
        // --config x" refuses --out as missing its value, while an unknown "-x" is accepted as a
        // value.
        return is_help_word(word) || (word.starts_with('-') && find_flag(flag_name_of(word)) != flags.end());
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        // Only words starting with "--" are cut at "=": "--config=/x" gives name "--config" and
        // joined true, while "-h=x" keeps its whole word as its name and is refused as unknown.
        const std::string_view name = word.starts_with("--") ? flag_name_of(word) : word;
        const bool joined = name.size() < word.size();
        // "–-token" pasted from a web page: a flag by its intent, not shown as
        // its value may be joined to it.
        if (begins_with_lookalike_dash(word))
            return usage_error(fmt::format("Word {} after the command begins with a dash that is not \"-\" (a web "
                                           "page or word processor writes \"--\" as \"–\"): type the flag with "
                                           "\"-\" (the word is not shown, as it could hold a secret). {}",
                                           i + 1, usage_line));
        // A word that is no flag at all is most likely a value put where its
        // flag was left out (`enrol --server URL TOKEN`): never echoed.
        if (!word.starts_with('-'))
            return usage_error(fmt::format("Unexpected word {} after the command: a value without its flag (not "
                                           "shown, as it could be a secret). {}",
                                           i + 1, usage_line));
        // Checked after the dash checks so that "--" gets its own reason instead of "Unknown
        // flag".
        if (word == "--") return usage_error(fmt::format("{}. {}", kDoubleDashRefusal, usage_line));
        // Reached only by a help word joined to a value such as "--help=x"; a bare help word
        // already returned at the top.
        if (is_help_word(name)) return usage_error(fmt::format("{} takes no value. {}", name, usage_line));
        auto spec = find_flag(name);
        if (spec == flags.end()) return usage_error(fmt::format("Unknown flag: {}. {}", flag_name_of(word), usage_line));
        // The value is everything after the first "=": "--name=a=b" gives "a=b".
        const std::string_view joined_value = joined ? word.substr(name.size() + 1) : std::string_view();
        if (spec->boolean) {
            if (joined && joined_value != "true" && joined_value != "false")
                return usage_error(fmt::format("{} takes true or false. {}", spec->name, usage_line));
            // A yes/no flag takes its value as the next word too, as every
            // other flag does: "--keep-data false".
            if (!joined && i + 1 < args.size() && (args[i + 1] == "true" || args[i + 1] == "false")) {
                out.values.emplace_back(spec->name, args[++i]);
                continue;
            }
            // Alone, a boolean flag is recorded as "true", so "--keep-data" by itself keeps the
            // data.
            out.values.emplace_back(spec->name, joined ? joined_value : "true");
            continue;
        }
        if (!spec->value_noun) {
            // A plain switch given "=value" is refused rather than having the value dropped.
            if (joined) return usage_error(fmt::format("{} takes no value. {}", spec->name, usage_line));
            out.switches.push_back(spec->name);
            continue;
        }
        std::string_view value = joined_value;
        // A next word that begins with "-" but is no known flag is taken as the value: "--name -x"
        // gives "-x".
        if (!joined && i + 1 < args.size() && !is_flag_word(args[i + 1])) value = args[++i];
        // An empty joined value ("--out="), a flag that ends the line and a flag followed by
        // another flag all end here as missing their value.
        if (value.empty()) return usage_error(fmt::format("{} needs {}. {}", spec->name, *spec->value_noun, usage_line));
        // Path and directory values go through check_unexpanded_home; only its message is kept,
        // rewrapped by usage_error so that the refusal still passes is_usage_error.
        if (spec->value_noun == "a path" || spec->value_noun == "a directory")
            if (auto home = check_unexpanded_home(spec->name, value); !home)
                return usage_error(fmt::format("{} {}", home.error().message(), usage_line));
        out.values.emplace_back(spec->name, std::string(value));
    }
    return out;
}

Result<DaemonArgs> parse_daemon_args(std::span<const std::string> args,
                                     const std::function<bool(const std::string&)>& names_a_file) {
    DaemonArgs out;
    // A help word anywhere in the whole line, even after a path or service-run, asks only for
    // help.
    if (std::ranges::any_of(args, is_help_word)) {
        out.help = true;
        return out;
    }
    std::span<const std::string> flags = args;
    if (!args.empty()) {
        const std::string& first = args[0];
        // Only the first word is checked here; a later "--" reaches parse_flags and gets that
        // function's own refusal.
        if (first == "--")
            return usage_error(
                "\"--\" is not taken: the command comes first, as in `qx-collector status --json`; "
                "`qx-collector --help` lists them.");
        if (first.starts_with("--help=") || first.starts_with("--version="))
            return usage_error(fmt::format("{} takes no value: qx-collector {}", flag_name_of(first),
                                           flag_name_of(first)));
        // A leading --config, joined or not, leaves flags as the whole line, so parse_flags reads
        // it together with any later --config.
        if (first.starts_with('-')) {
            if (flag_name_of(first) != "--config")
                return usage_error(fmt::format(
                    "Unknown option: {}. qx-collector takes `--config <path>` or a subcommand (status, diagnose, "
                    "enrol, reset); `qx-collector --help` lists them.",
                    flag_name_of(first)));
        } else if (first == "service-run") {
            flags = args.subspan(1);
        } else if (names_a_file(first)) {
            out.config = first;
            flags = args.subspan(1);
        } else {
            return usage_error(fmt::format(
                "No subcommand or file named \"{}\". qx-collector takes a subcommand (status, diagnose, enrol, "
                "reset) or the path of a configuration file; `qx-collector --help` lists them.",
                first));
        }
    }
    // A command after the daemon's flags ("--config x.toml status"): it
    // comes first. Only the configuration's path is shown of what came
    // before it, and nothing of what followed.
    for (size_t i = 0; i < flags.size(); ++i) {
        // The value after --config is skipped so that a path that reads like a command, as in
        // "--config status", is not taken for one.
        if (flags[i] == "--config") {
            ++i;
            continue;
        }
        if (!is_subcommand_word(flags[i])) continue;
        std::optional<std::string> path = out.config;
        // Rebuilds the path for the message from the first --config before the command, separate
        // or joined; substr(9) drops "--config=", and the size test skips a bare "--config=". A
        // first-word path already in out.config is kept instead.
        for (size_t j = 0; j < i && !path; ++j) {
            if (flags[j] == "--config" && j + 1 < i) path = flags[j + 1];
            else if (flag_name_of(flags[j]) == "--config" && flags[j].size() > 9) path = flags[j].substr(9);
        }
        return usage_error(fmt::format(
            "The command comes first: qx-collector {}{}{}",
            flags[i], path ? " --config " + text::shell_quote(text::shown_visibly(*path)) : std::string(),
            i + 1 < flags.size() ? ", then the words that followed it" : ""));
    }
    // Only after these checks do the remaining words go through the ordinary flag walk.
    auto parsed = parse_flags(kDaemonFlags, flags, kDaemonUsage);
    if (!parsed) return std::move(parsed).error();
    // A path given as the first word wins over any --config; among several --config flags the
    // first is kept.
    if (!out.config) out.config = parsed->first_value("--config");
    return out;
}

Status refuse_words_after(std::string_view command, std::span<const std::string> rest) {
    if (rest.empty()) return {};
    return usage_error(fmt::format("{} takes no other words (word 2 and after were given, not shown). Usage: "
                                   "qx-collector {}",
                                   command, command));
}

Result<std::optional<std::string_view>> parse_help_args(std::span<const std::string> rest) {
    // No words, or a help flag among them, asks for the general usage text, returned as an empty
    // optional.
    if (rest.empty() || std::ranges::any_of(rest, is_help_word)) return std::optional<std::string_view>();
    const auto named = std::ranges::find(kSubcommandWords, std::string_view(rest[0]));
    // "help help" is refused along with any word that is no command.
    if (named == kSubcommandWords.end() || *named == "help")
        return usage_error(
            "Word 2 is no command: help takes the name of one (status, diagnose, enrol or reset). Usage: "
            "qx-collector help [<command>]");
    if (rest.size() > 1)
        return usage_error(
            "help takes one command's name, and word 3 and after were given (not shown). Usage: qx-collector help "
            "[<command>]");
    return std::optional<std::string_view>(*named);
}

Result<StatusArgs> parse_status_args(std::span<const std::string> args) {
    auto parsed = parse_flags(kStatusFlags, args, kStatusUsage);
    if (!parsed) return std::move(parsed).error();
    return StatusArgs{.help = parsed->help, .json = parsed->has("--json"), .config = parsed->first_value("--config")};
}

Result<DiagnoseArgs> parse_diagnose_args(std::span<const std::string> args) {
    auto parsed = parse_flags(kDiagnoseFlags, args, kDiagnoseUsage);
    if (!parsed) return std::move(parsed).error();
    DiagnoseArgs out;
    out.help = parsed->help;
    out.config = parsed->first_value("--config");
    // out_dir_given records that --out was given even when its value equals the default "."; the
    // last --out wins.
    if (auto dir = parsed->value("--out")) out.out_dir = *dir, out.out_dir_given = true;
    if (auto mb = parsed->value("--max-log-mb")) {
        // Zero and anything parse_u64 rejects are refused, and this refusal quotes the value
        // given.
        auto n = text::parse_u64(*mb);
        if (!n || *n == 0)
            return usage_error(fmt::format(
                "--max-log-mb takes a whole number of megabytes, at least 1, not \"{}\". {}", *mb, kDiagnoseUsage));
        out.max_log_mb = *n;
    }
    return out;
}

Result<EnrolArgs> parse_enrol_args(std::span<const std::string> args) {
    auto parsed = parse_flags(kEnrolFlags, args, kEnrolUsage);
    if (!parsed) return std::move(parsed).error();
    // Enrol's values take their last occurrence, while the configuration path, as in every
    // command, takes its first.
    return EnrolArgs{.help = parsed->help,
                     .server = parsed->value("--server"),
                     .token = parsed->value("--token"),
                     .name = parsed->value("--name"),
                     .starlink_addr = parsed->value("--starlink-addr"),
                     .force = parsed->has("--force"),
                     .config = parsed->first_value("--config")};
}

Result<ResetArgs> parse_reset_args(std::span<const std::string> args) {
    auto parsed = parse_flags(kResetFlags, args, kResetUsage);
    if (!parsed) return std::move(parsed).error();
    // With no --keep-data, value gives an empty optional, which is not "false", so data is kept;
    // only an explicit false, joined or as the next word, clears it.
    return ResetArgs{.help = parsed->help,
                     .force = parsed->has("--force"),
                     .keep_data = parsed->value("--keep-data") != "false",
                     .config = parsed->first_value("--config")};
}

}  // namespace qx::collector
