#include "collector/commands/command_line.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr std::array<FlagSpec, 2> kStatusFlags = {{
    {"--json", std::nullopt},
    {"--config", "a path"},
}};

constexpr std::array<FlagSpec, 3> kDiagnoseFlags = {{
    {"--out", "a directory"},
    {"--max-log-mb", "a number"},
    {"--config", "a path"},
}};

}  // namespace

const std::string_view kStatusHelp =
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

const std::string_view kDiagnoseHelp =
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

bool ParsedFlags::has(std::string_view flag) const {
    return std::ranges::find(switches, flag) != switches.end() ||
           std::ranges::any_of(values, [&](const auto& v) { return v.first == flag; });
}

std::optional<std::string> ParsedFlags::value(std::string_view flag) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->first == flag) return it->second;
    return std::nullopt;
}

Result<ParsedFlags> parse_flags(std::span<const FlagSpec> flags, std::span<const std::string> args,
                                std::string_view usage_line) {
    ParsedFlags out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            out.help = true;
            return out;
        }
        auto spec = std::ranges::find(flags, std::string_view(a), &FlagSpec::name);
        if (spec == flags.end()) return make_error("Unknown flag: {}. {}", a, usage_line);
        if (!spec->value_noun) {
            out.switches.push_back(spec->name);
            continue;
        }
        if (i + 1 == args.size()) return make_error("{} needs {}. {}", a, *spec->value_noun, usage_line);
        out.values.emplace_back(spec->name, args[++i]);
    }
    return out;
}

Result<StatusArgs> parse_status_args(std::span<const std::string> args) {
    auto parsed = parse_flags(kStatusFlags, args, kStatusUsage);
    if (!parsed) return std::move(parsed).error();
    return StatusArgs{.help = parsed->help, .json = parsed->has("--json")};
}

Result<DiagnoseArgs> parse_diagnose_args(std::span<const std::string> args) {
    auto parsed = parse_flags(kDiagnoseFlags, args, kDiagnoseUsage);
    if (!parsed) return std::move(parsed).error();
    DiagnoseArgs out;
    out.help = parsed->help;
    if (auto dir = parsed->value("--out")) out.out_dir = *dir;
    if (auto mb = parsed->value("--max-log-mb")) {
        auto n = text::parse_u64(*mb);
        if (!n || *n == 0)
            return make_error("--max-log-mb takes a whole number of megabytes, at least 1, not \"{}\". {}", *mb,
                              kDiagnoseUsage);
        out.max_log_mb = *n;
    }
    return out;
}

}  // namespace qx::collector
