#include "collector/commands/command_line.hpp"

#include <array>

#include <gtest/gtest.h>

namespace qx::collector {
namespace {

constexpr std::string_view kTestUsage = "Usage: t";

constexpr std::array<FlagSpec, 4> kTestFlags = {{
    {"--out", "a directory"},
    {"--config", "a path"},
    {"--json", std::nullopt},
    {"--keep", std::nullopt, true},
}};

// The flags read, written back one per word ("--out=x", "--json"), or the
// refusal's text.
std::string read_back(std::vector<std::string> args) {
    auto parsed = parse_flags(kTestFlags, args, kTestUsage);
    if (!parsed) {
        EXPECT_TRUE(is_usage_error(parsed.error())) << parsed.error().compact();
        return "refused: " + parsed.error().compact();
    }
    if (parsed->help) return "help";
    std::string out;
    for (const auto& [flag, value] : parsed->values) out += std::string(flag) + "=" + value + " ";
    for (const auto& flag : parsed->switches) out += std::string(flag) + " ";
    return out;
}

TEST(ParseFlags, ReadsEachFormAndRefusesNamingTheFlag) {
    struct Case {
        std::vector<std::string> args;
        std::string read;
    };
    const Case cases[] = {
        {{}, ""},
        {{"--out", "x", "--json"}, "--out=x --json "},
        {{"--out=x"}, "--out=x "},
        {{"--out=a=b"}, "--out=a=b "},                   // the value is all after the first "="
        {{"--out", "-x"}, "--out=-x "},                  // a value may begin with "-"
        {{"--out", "x", "--out", "y"}, "--out=x --out=y "},
        {{"--keep"}, "--keep=true "},
        {{"--keep=true", "--keep=false"}, "--keep=true --keep=false "},
        // Help anywhere, whatever comes before or after it.
        {{"--out", "x", "-h"}, "help"},
        {{"--help", "--nope=secret"}, "help"},
        {{"--out", "--help"}, "help"},
        {{"bare", "-h"}, "help"},
        // A flag without its value: last, empty, or followed by a flag.
        {{"--out"}, "refused: --out needs a directory. Usage: t"},
        {{"--out="}, "refused: --out needs a directory. Usage: t"},
        {{"--out", ""}, "refused: --out needs a directory. Usage: t"},
        {{"--out", "--json"}, "refused: --out needs a directory. Usage: t"},
        {{"--out", "--config=c.toml"}, "refused: --out needs a directory. Usage: t"},
        {{"--config", "--config"}, "refused: --config needs a path. Usage: t"},
        // An unknown word, named up to its "=": no value is printed back.
        {{"--token=tok1.secret"}, "refused: Unknown flag: --token. Usage: t"},
        {{"--outt", "x"}, "refused: Unknown flag: --outt. Usage: t"},
        {{"-o=x"}, "refused: Unknown flag: -o. Usage: t"},
        {{"QX_TOKEN=tok1.secret"}, "refused: Unexpected word 1 after the command: a value without its flag (not shown, as it could be a secret). Usage: t"},
        {{"--json", "json"}, "refused: Unexpected word 2 after the command: a value without its flag (not shown, as it could be a secret). Usage: t"},
        {{"--JSON"}, "refused: Unknown flag: --JSON. Usage: t"},
        // A switch given a value.
        {{"--json=yes"}, "refused: --json takes no value. Usage: t"},
        {{"--keep=no"}, "refused: --keep takes true or false. Usage: t"},
        {{"--keep="}, "refused: --keep takes true or false. Usage: t"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back(c.args), c.read) << testing::PrintToString(c.args);
}

// The first mistakes of a user new to the command line, each refused by
// its real cause, a word that may hold a value by its place alone; and a
// yes/no flag that takes its value as the next word as every flag does.
TEST(ParseFlags, FirstMistakesAreRefusedByTheirRealCause) {
    const std::string dash = "refused: Word {} after the command begins with a dash that is not \"-\" (a web page or "
                             "word processor writes \"--\" as \"\u2013\"): type the flag with \"-\" (the word is "
                             "not shown, as it could hold a secret). Usage: t";
    auto dash_at = [&](int n) {
        std::string out = dash;
        out.replace(out.find("{}"), 2, std::to_string(n));
        return out;
    };
    struct Case {
        std::vector<std::string> args;
        std::string read;
    };
    const Case cases[] = {
        // Dashes pasted from a web page: en dash, em dash, minus sign, hyphen, full-width hyphen-minus.
        {{"\u2013-config", "s3cret", "--json"}, dash_at(1)},
        {{"--json", "\u2014config=s3cret"}, dash_at(2)},
        {{"\u2212\u2212json"}, dash_at(1)},
        {{"\u2010-json"}, dash_at(1)},
        {{"\uFF0D-json"}, dash_at(1)},
        // ... but such a dash inside a value is the value's.
        {{"--config", "a\u2013b"}, "--config=a\u2013b "},
        // A yes/no flag's value as the next word; any other word is no value of it.
        {{"--keep", "false"}, "--keep=false "},
        {{"--keep", "true", "--json"}, "--keep=true --json "},
        {{"--keep", "--json"}, "--keep=true --json "},
        {{"--keep", "no"}, "refused: Unexpected word 2 after the command: a value without its flag (not shown, as it could be a secret). Usage: t"},
        {{"--keep", "False"}, "refused: Unexpected word 2 after the command: a value without its flag (not shown, as it could be a secret). Usage: t"},
        // A help flag given a value, and "--".
        {{"--help=yes"}, "refused: --help takes no value. Usage: t"},
        {{"--json", "--help="}, "refused: --help takes no value. Usage: t"},
        {{"--"}, "refused: \"--\" is not taken here: every word after the command is a flag or its value (a value that begins with \"-\" may be joined to its flag: --name=-x). Usage: t"},
        {{"--json", "--", "--out", "x"}, "refused: \"--\" is not taken here: every word after the command is a flag or its value (a value that begins with \"-\" may be joined to its flag: --name=-x). Usage: t"},
        {{"--out", "--"}, "--out=-- "},  // a value as it stands
    };
    for (const auto& c : cases) {
        const std::string read = read_back(c.args);
        EXPECT_EQ(read, c.read) << testing::PrintToString(c.args);
        EXPECT_EQ(read.find("s3cret"), std::string::npos);
    }
}

// A path the shell left with its "~" (quoted, or after "="): refused, as
// taken as written it names a folder called "~".
TEST(ParseFlags, APathTheShellDidNotExpandIsRefused) {
    const std::string tail = "\", which begins with \"~\": the shell did not expand it (a shell expands ~ only at the "
                             "start of a word, not in quotes, after \"=\" or in a file), and taken as written it "
                             "would name a folder called \"~\". Write the full path (/home/<you>/…). Usage: t";
    struct Case {
        std::vector<std::string> args;
        std::string read;
    };
    const Case cases[] = {
        {{"--config", "~/x.toml"}, "refused: --config is \"~/x.toml" + tail},
        {{"--config=~/x.toml"}, "refused: --config is \"~/x.toml" + tail},
        {{"--out", "~"}, "refused: --out is \"~" + tail},
        {{"--json", "--out=~qx/d"}, "refused: --out is \"~qx/d" + tail},
        // A "~" further in is the path's own.
        {{"--out", "/tmp/~x"}, "--out=/tmp/~x "},
        {{"--config", "./~/x.toml"}, "--config=./~/x.toml "},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back(c.args), c.read) << testing::PrintToString(c.args);
    auto daemon = parse_daemon_args(std::vector<std::string>{"--config=~/x.toml"}, [](const std::string&) { return false; });
    ASSERT_FALSE(daemon.ok());
    EXPECT_NE(daemon.error().compact().find("--config is \"~/x.toml\", which begins with \"~\": the shell did not"),
              std::string::npos)
        << daemon.error().compact();
}

// The daemon's command line, where a command or "--" was put after its
// flags or a help flag given a value: what was meant, with only the
// configuration's path shown.
TEST(CommandLines, TheDaemonsLineSaysWhatWasMeant) {
    auto names_a_file = [](const std::string& word) { return word.ends_with(".toml"); };
    struct Case {
        std::vector<std::string> args;
        std::string refusal;
    };
    const Case cases[] = {
        {{"--config", "/etc/x.toml", "status"}, "The command comes first: qx-collector status --config /etc/x.toml"},
        {{"--config=/etc/x.toml", "status", "--json"},
         "The command comes first: qx-collector status --config /etc/x.toml, then the words that followed it"},
        {{"a.toml", "enrol", "--token", "s3cret"},
         "The command comes first: qx-collector enrol --config a.toml, then the words that followed it"},
        {{"--config", "my site.toml", "reset"}, "The command comes first: qx-collector reset --config 'my site.toml'"},
        {{"--config", "x\r.toml", "diagnose"}, "The command comes first: qx-collector diagnose --config 'x\\r.toml'"},
        {{"service-run", "status"}, "The command comes first: qx-collector status"},
        {{"--config", "a.toml", "help"}, "The command comes first: qx-collector help --config a.toml"},
        {{"--"}, "\"--\" is not taken: the command comes first, as in `qx-collector status --json`; `qx-collector --help` lists them."},
        {{"--", "status"}, "\"--\" is not taken: the command comes first, as in `qx-collector status --json`; `qx-collector --help` lists them."},
        {{"--help=yes"}, "--help takes no value: qx-collector --help"},
        {{"--version=1"}, "--version takes no value: qx-collector --version"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_daemon_args(c.args, names_a_file);
        ASSERT_FALSE(parsed.ok()) << testing::PrintToString(c.args);
        EXPECT_TRUE(is_usage_error(parsed.error()));
        EXPECT_EQ(parsed.error().compact(), c.refusal) << testing::PrintToString(c.args);
    }
    // "--config status" names a file called status, as a value follows its flag.
    auto named = parse_daemon_args(std::vector<std::string>{"--config", "status"}, names_a_file);
    ASSERT_TRUE(named.ok()) << named.error().compact();
    EXPECT_EQ(named->config, "status");
}

// The words after -V, --version and help.
TEST(CommandLines, VersionAndHelpTakeOnlyTheirWords) {
    using Words = std::vector<std::string>;
    EXPECT_TRUE(refuse_words_after("-V", Words{}).ok());
    auto extra = refuse_words_after("--version", Words{"s3cret"});
    ASSERT_FALSE(extra.ok());
    EXPECT_TRUE(is_usage_error(extra.error()));
    EXPECT_EQ(extra.error().compact(),
              "--version takes no other words (word 2 and after were given, not shown). Usage: qx-collector --version");

    struct Case {
        Words rest;
        std::string read;  // the command named, "usage", or the refusal
    };
    const std::string no_command = "refused: Word 2 is no command: help takes the name of one (status, diagnose, "
                                   "enrol or reset). Usage: qx-collector help [<command>]";
    const Case cases[] = {
        {{}, "usage"},
        {{"-h"}, "usage"},
        {{"status", "--help"}, "usage"},
        {{"status"}, "status"},
        {{"diagnose"}, "diagnose"},
        {{"enrol"}, "enrol"},
        {{"reset"}, "reset"},
        {{"Status"}, no_command},
        {{"help"}, no_command},
        {{"s3cret"}, no_command},
        {{"status", "s3cret"}, "refused: help takes one command's name, and word 3 and after were given (not shown). "
                               "Usage: qx-collector help [<command>]"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_help_args(c.rest);
        std::string read;
        if (!parsed) read = "refused: " + parsed.error().compact();
        else read = *parsed ? std::string(**parsed) : "usage";
        EXPECT_EQ(read, c.read) << testing::PrintToString(c.rest);
        if (!parsed) EXPECT_TRUE(is_usage_error(parsed.error()));
    }
}

// The configuration path each command line hands on, or its refusal. The
// daemon's first word is a path when it names a file (here: ends in .toml).
TEST(CommandLines, NameTheConfigurationOnce) {
    auto names_a_file = [](const std::string& word) { return word.ends_with(".toml"); };
    auto config_of = [&](std::string_view command, const std::vector<std::string>& args) -> std::string {
        auto text = [](const auto& parsed) -> std::string {
            if (!parsed) return "refused: " + parsed.error().compact();
            if (parsed->help) return "help";
            return parsed->config.value_or("(none)");
        };
        if (command == "status") return text(parse_status_args(args));
        if (command == "diagnose") return text(parse_diagnose_args(args));
        if (command == "enrol") return text(parse_enrol_args(args));
        if (command == "reset") return text(parse_reset_args(args));
        return text(parse_daemon_args(args, names_a_file));
    };
    const std::string unknown_x =
        "refused: Unknown option: -x. qx-collector takes `--config <path>` or a subcommand (status, diagnose, enrol, "
        "reset); `qx-collector --help` lists them.";
    struct Case {
        std::string_view command;  // "" for the daemon
        std::vector<std::string> args;
        std::string config;
    };
    const Case cases[] = {
        {"", {}, "(none)"},
        {"", {"service-run"}, "(none)"},
        {"", {"a.toml"}, "a.toml"},
        {"", {"--config", "a.toml"}, "a.toml"},
        {"", {"--config=a.toml"}, "a.toml"},
        {"", {"service-run", "--config=b.toml"}, "b.toml"},
        {"", {"a.toml", "--config", "b.toml"}, "a.toml"},  // the first word as a path wins
        {"", {"--config", "a.toml", "--config", "b.toml"}, "a.toml"},  // the first --config wins
        {"", {"a.toml", "--help"}, "help"},
        {"", {"-x", "--config", "b.toml"}, unknown_x},
        {"", {"-x=secret"}, unknown_x},
        {"", {"--config"}, "refused: --config needs a path. Usage: qx-collector [--config <path>]"},
        {"", {"--config", "a.toml", "extra"}, "refused: Unexpected word 3 after the command: a value without its flag (not shown, as it could be a secret). Usage: qx-collector [--config <path>]"},
        {"", {"statsu", "--config", "a.toml"},
         "refused: No subcommand or file named \"statsu\". qx-collector takes a subcommand (status, diagnose, enrol, "
         "reset) or the path of a configuration file; `qx-collector --help` lists them."},
        {"status", {}, "(none)"},
        {"status", {"--json", "--config", "a.toml"}, "a.toml"},
        {"status", {"--config=a.toml", "--json"}, "a.toml"},
        {"diagnose", {"--config", "a.toml", "--config", "b.toml"}, "a.toml"},
        {"diagnose", {"--out=o", "--config=a.toml"}, "a.toml"},
        {"enrol", {"--server", "x", "--config", "b.toml"}, "b.toml"},
        {"enrol", {"--server", "--config", "b.toml"}, "refused: --server needs a URL. " + std::string(kEnrolUsage)},
        {"reset", {"--config", "b.toml"}, "b.toml"},
        {"reset", {"--keep-data=false", "--config=b.toml"}, "b.toml"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config_of(c.command, c.args), c.config) << c.command << " " << testing::PrintToString(c.args);
}

TEST(CommandLines, ReadEachCommandsFlags) {
    std::vector<std::string> enrol_args = {"--server=https://f?a=b", "--token", "t1", "--token=t2",
                                           "--name",   "Site 7",    "--starlink-addr=10.0.0.2", "--force"};
    auto enrol = parse_enrol_args(enrol_args);
    ASSERT_TRUE(enrol.ok()) << enrol.error().compact();
    EXPECT_EQ(enrol->server, "https://f?a=b");
    EXPECT_EQ(enrol->token, "t2");  // the later wins
    EXPECT_EQ(enrol->name, "Site 7");
    EXPECT_EQ(enrol->starlink_addr, "10.0.0.2");
    EXPECT_TRUE(enrol->force);

    struct ResetCase {
        std::vector<std::string> args;
        bool force, keep_data;
    };
    const ResetCase reset_cases[] = {
        {{}, false, true},
        {{"--force", "--keep-data"}, true, true},
        {{"--keep-data=false"}, false, false},
        {{"--keep-data=false", "--keep-data=true"}, false, true},
        {{"--keep-data", "false", "--force"}, true, false},
        {{"--force", "--keep-data", "true"}, true, true},
    };
    for (const auto& c : reset_cases) {
        auto reset = parse_reset_args(c.args);
        ASSERT_TRUE(reset.ok()) << reset.error().compact();
        EXPECT_EQ(reset->force, c.force) << testing::PrintToString(c.args);
        EXPECT_EQ(reset->keep_data, c.keep_data) << testing::PrintToString(c.args);
    }

    std::vector<std::string> diagnose_args = {"--out=/tmp/o", "--max-log-mb=3"};
    auto diagnose = parse_diagnose_args(diagnose_args);
    ASSERT_TRUE(diagnose.ok()) << diagnose.error().compact();
    EXPECT_EQ(diagnose->out_dir, "/tmp/o");
    EXPECT_EQ(diagnose->max_log_mb, 3u);
}

}  // namespace
}  // namespace qx::collector
