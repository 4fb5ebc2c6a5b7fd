// The command lines of the one-shot commands: one reader of a command's
// flags, and the flags, usage and help texts of `status` and `diagnose`
// (`enrol` and `reset` read their own). A command means every word it is
// given: "-h" or "--help" asks for its help and nothing else, an unknown
// word or a flag without its value is refused naming it, before the
// command reads or writes anything.
//
// Thread contract: pure functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qx::collector {

// One flag a command takes: a switch, or a flag whose value is the next
// argument (`value_noun` names it in the refusal of a flag given last:
// "--out needs a directory").
struct FlagSpec {
    std::string_view name;
    std::optional<std::string_view> value_noun;
};

// The flags read, in the order given; a value flag given twice keeps both.
struct ParsedFlags {
    bool help = false;
    std::vector<std::pair<std::string_view, std::string>> values;
    std::vector<std::string_view> switches;

    bool has(std::string_view flag) const;
    // The value of the last occurrence of `flag`.
    std::optional<std::string> value(std::string_view flag) const;
};

// Reads `args` left to right: "-h" or "--help" sets `help` and ends the
// reading (the words after it are not read); a known switch is recorded; a
// value flag takes the next argument whatever it is. Errors: "Unknown
// flag: {word}. {usage_line}" for any other word (bare words included) and
// "{flag} needs {noun}. {usage_line}" for a value flag given last.
Result<ParsedFlags> parse_flags(std::span<const FlagSpec> flags, std::span<const std::string> args,
                                std::string_view usage_line);

inline constexpr std::string_view kStatusUsage = "Usage: qx-collector status [--json] [--config <path>]";
extern const std::string_view kStatusHelp;

inline constexpr std::string_view kDiagnoseUsage =
    "Usage: qx-collector diagnose [--out <dir>] [--max-log-mb <n>] [--config <path>]";
extern const std::string_view kDiagnoseHelp;

struct StatusArgs {
    bool help = false;
    bool json = false;
};

// The arguments after "status": --json, --config <path>, -h/--help.
Result<StatusArgs> parse_status_args(std::span<const std::string> args);

struct DiagnoseArgs {
    bool help = false;
    std::filesystem::path out_dir = ".";
    uint64_t max_log_mb = 10;
};

// The arguments after "diagnose": --out <dir>, --max-log-mb <n> (a whole
// number of at least 1), --config <path>, -h/--help. A value that is not
// such a number is refused naming it.
Result<DiagnoseArgs> parse_diagnose_args(std::span<const std::string> args);

}  // namespace qx::collector
