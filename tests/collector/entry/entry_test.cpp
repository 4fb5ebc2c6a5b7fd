// The built executable's command line, run as a child process.
#include <algorithm>
#include <csignal>
#include <iterator>
#include <fstream>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/entry/entry.hpp"
#include "collector/commands/command_line.hpp"
#include "core/json.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/status_failure.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_payloads.hpp"

namespace qx::collector {
namespace {

constexpr const char* kUsage =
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

bool asks_json(const std::vector<std::string>& args) {
    return !args.empty() && args[0] == "status" && std::ranges::find(args, "--json") != args.end();
}

// What a failed command prints on standard output: with `status --json`,
// a JSON document holding its error; nothing otherwise.
void expect_failure_output(const std::vector<std::string>& args, const test::ProcessResult& r) {
    test::expect_status_failure_output(asks_json(args), r);
}

class EntryTest : public ::testing::Test {
protected:
    test::ProcessResult run(std::vector<std::string> args) {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.cwd = dir_.path();
        o.env = {{"QX_DATA_DIR", (dir_ / "data").string()}, {"QX_LOG_DIR", (dir_ / "logs").string()},
                 {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SETUP_PAGE", "off"}};
        auto r = test::run_process(QX_COLLECTOR_EXE, std::move(o));
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    test::TempDir dir_;
};

TEST_F(EntryTest, VersionAndHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, "qx-collector 0.0.1-beta.16\n"},
        {{"-V"}, "qx-collector 0.0.1-beta.16\n"},
        {{"--help"}, kUsage},
        {{"-h"}, kUsage},
        {{"help"}, kUsage},
        {{"help", "--help"}, kUsage},
        {{"help", "status"}, kStatusHelp.text()},
        {{"help", "diagnose"}, kDiagnoseHelp.text()},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// The version and help words take nothing after them but, for help, one
// command's name: any other word is refused by its place, never shown,
// with status 2, and nothing is printed on standard output.
TEST_F(EntryTest, VersionAndHelpRefuseWordsTheyDoNotTake) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-V", "extra"}, "Error: -V takes no other words (word 2 and after were given, not shown). Usage: qx-collector -V\n"},
        {{"-V", "s3cret", "--json"}, "Error: -V takes no other words (word 2 and after were given, not shown). Usage: qx-collector -V\n"},
        {{"--version", "extra"},
         "Error: --version takes no other words (word 2 and after were given, not shown). Usage: qx-collector --version\n"},
        {{"help", "status", "extra"},
         "Error: help takes one command's name, and word 3 and after were given (not shown). Usage: qx-collector help "
         "[<command>]\n"},
        {{"help", "s3cret"},
         "Error: Word 2 is no command: help takes the name of one (status, diagnose, enrol or reset). Usage: "
         "qx-collector help [<command>]\n"},
        {{"help", "help"},
         "Error: Word 2 is no command: help takes the name of one (status, diagnose, enrol or reset). Usage: "
         "qx-collector help [<command>]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The help of enrol and reset, asked for through help, is theirs.
    for (const char* command : {"enrol", "reset"}) {
        auto asked = run({"help", command});
        EXPECT_EQ(asked.exit_code, 0) << command;
        EXPECT_EQ(asked.out, run({command, "--help"}).out) << command;
        EXPECT_TRUE(asked.out.starts_with(std::string("Usage: qx-collector ") + command)) << asked.out;
    }
}

// A first word that is an unknown option is a usage error, named without
// any value joined to it.
TEST_F(EntryTest, UnknownOptions) {
    const std::pair<const char*, const char*> cases[] = {
        {"-x", "-x"},         {"-v", "-v"},   {"--json", "--json"},   {"-", "-"},
        {"--HELP", "--HELP"}, {"--status", "--status"}, {"--token=tok1.s3cret", "--token"},
    };
    for (const auto& [arg, named] : cases) {
        auto r = run({arg, "--config", "ignored.toml"});
        EXPECT_EQ(r.exit_code, 2) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err, std::string("Error: Unknown option: ") + named +
                             ". qx-collector takes `--config <path>` or a subcommand (status, diagnose, "
                             "enrol, reset); `qx-collector --help` lists them.\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << arg;
    }
}

// `service-run`, `--config <path>` and the path of a file that exists run
// the daemon. Without a configuration path it starts and stops at the
// missing enrolment (the setup page is off); with one it reports that
// file, which shows that the word reached the configuration loader as a path.
TEST_F(EntryTest, DaemonPaths) {
    const std::string not_enrolled =
        "Error: No certificates found and no enrolment token provided.\n\nTo enrol this collector, run:\n  "
        "qx-collector enrol --server <url>\n\n(it asks for the token, from the fleet dashboard's Add telemetry "
        "collector)\n";
    auto unreadable = [](const std::string& path) {
        return "Error: Failed to read config from " + path + "\n\nCaused by:\n    No such file or directory (os error 2)\n";
    };
    std::filesystem::create_directory(dir_ / "conf.d");
    test::put_file(dir_ / "site.toml", "location_port = -1\n");
    struct Case {
        std::vector<std::string> args;
        std::string err_tail;
    };
    const Case cases[] = {
        {{}, not_enrolled},
        {{"service-run"}, not_enrolled},
        {{"--config", "x.toml"}, unreadable("x.toml")},
        {{"--config=x.toml"}, unreadable("x.toml")},
        {{"service-run", "--config", "x.toml"}, unreadable("x.toml")},
        {{"site.toml"}, "Error: Failed to parse config from site.toml\n\nCaused by:\n"},
        {{(dir_ / "site.toml").string()},
         "Error: Failed to parse config from " + (dir_ / "site.toml").string() + "\n\nCaused by:\n"},
        {{"conf.d"}, "Error: Failed to read config from conf.d\n\nCaused by:\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        if (c.err_tail.ends_with("Caused by:\n"))
            EXPECT_TRUE(r.err.starts_with(c.err_tail)) << testing::PrintToString(c.args) << r.err;
        else
            EXPECT_TRUE(r.err.ends_with(c.err_tail)) << testing::PrintToString(c.args) << r.err;
    }
}

// A first word that is neither a subcommand nor a file that exists is
// refused naming the subcommands; the daemon does not start.
TEST_F(EntryTest, UnknownFirstWordNamesTheSubcommands) {
    for (const char* word : {"statsu", "Status", "x.toml", "", "missing/collector.toml", "site.toml/x"}) {
        test::put_file(dir_ / "site.toml", "");
        auto r = run({word, "--json"});
        EXPECT_EQ(r.exit_code, 2) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, std::string("Error: No subcommand or file named \"") + word +
                             "\". qx-collector takes a subcommand (status, diagnose, enrol, reset) or the path "
                             "of a configuration file; `qx-collector --help` lists them.\n");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data")) << word;
    }
}

// --config without its path is refused, whoever takes it, before anything,
// as a usage error: status 2.
TEST_F(EntryTest, ConfigNeedsAPath) {
    const std::string enrol_usage =
        "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>] "
        "[--starlink-addr <host[:port]>] [--config <path>] [--force]";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--config"}, "Error: --config needs a path. Usage: qx-collector [--config <path>]\n"},
        {{"service-run", "--config"}, "Error: --config needs a path. Usage: qx-collector [--config <path>]\n"},
        {{"--config="}, "Error: --config needs a path. Usage: qx-collector [--config <path>]\n"},
        {{"status", "--config"}, "status: --config needs a path. Usage: qx-collector status [--json] [--config <path>]\n"},
        {{"diagnose", "--config"},
         "diagnose: --config needs a path. Usage: qx-collector diagnose [--out <dir>] [--max-log-mb <n>] [--config "
         "<path>]\n"},
        {{"enrol", "--server", "https://127.0.0.1:1", "--token", "t", "--config"},
         "enrol: --config needs a path. " + enrol_usage + "\n"},
        {{"reset", "--force", "--config"},
         "reset: --config needs a path. Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << testing::PrintToString(c.args);
    }
}

// -h or --help after a subcommand prints that command's help and does
// nothing else: no configuration read (a broken one included), no file
// written, no prompt.
TEST_F(EntryTest, HelpAfterASubcommand) {
    test::put_file(dir_ / "broken.toml", "location_port = -1\n");
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const std::string status_line = std::string(kStatusUsage) + "\n";
    const std::string diagnose_line = std::string(kDiagnoseUsage) + "\n";
    const std::string enrol_line =
        "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>]\n";
    const std::string reset_line = "Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]\n";
    const Case cases[] = {
        {{"status", "--help"}, status_line},
        {{"status", "-h"}, status_line},
        {{"status", "--config", "broken.toml", "--json", "--help"}, status_line},
        {{"diagnose", "--help"}, diagnose_line},
        {{"diagnose", "--out", ".", "-h"}, diagnose_line},
        {{"enrol", "--help"}, enrol_line},
        {{"enrol", "--server", "https://127.0.0.1:1", "--token", "t", "-h"}, enrol_line},
        {{"enrol", "--token", "-h"}, enrol_line},
        {{"enrol", "--tokn=tok1.secret", "--help"}, enrol_line},
        {{"status", "--jsno", "--help"}, status_line},
        {{"reset", "--help"}, reset_line},
        {{"reset", "--force", "--keep-data=false", "-h"}, reset_line},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(c.args);
        EXPECT_TRUE(r.out.starts_with(c.first_line)) << r.out;
        EXPECT_NE(r.out.find("\n  -h, --help "), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
            << testing::PrintToString(c.args);
    }
    EXPECT_EQ(run({"status", "--help"}).out, kStatusHelp.text());
    EXPECT_EQ(run({"diagnose", "--help"}).out, kDiagnoseHelp.text());
}

// An unknown flag of status or diagnose is refused naming it, before
// anything is read or written, with status 2 (for status, 1 means "not
// enrolled").
TEST_F(EntryTest, UnknownFlagsOfStatusAndDiagnose) {
    const std::string status_usage = std::string(kStatusUsage);
    const std::string diagnose_usage = std::string(kDiagnoseUsage);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"status", "--jsno"}, "status: Unknown flag: --jsno. " + status_usage + "\n"},
        {{"status", "--json", "json"}, "status: Unexpected word 2 after the command: a value without its flag (not shown, as it could be a secret). " + status_usage + "\n"},
        {{"status", "--JSON"}, "status: Unknown flag: --JSON. " + status_usage + "\n"},
        {{"diagnose", "--outt", "."}, "diagnose: Unknown flag: --outt. " + diagnose_usage + "\n"},
        {{"diagnose", "--max-log-mb", "abc"},
         "diagnose: --max-log-mb takes a whole number of megabytes, at least 1, not \"abc\". " + diagnose_usage +
             "\n"},
        {{"diagnose", "--out"}, "diagnose: --out needs a directory. " + diagnose_usage + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        expect_failure_output(c.args, r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    }
}

// A configuration file that cannot be read or parsed is a failure of
// status and diagnose like any other: one line after the command's name and
// status 2, never 1, which for status says "not enrolled" to a script.
TEST_F(EntryTest, AConfigErrorOfStatusOrDiagnoseExitsTwo) {
    auto missing = (dir_ / "missing.toml").string();
    std::filesystem::create_directory(dir_ / "conf.d");
    const auto unquoted = dir_ / "unquoted.toml";
    test::put_file(unquoted, "data_dir = /var/lib/qx\n");
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
        // A file that reads but does not parse: named, and read past (the
        // report, or the bundle, made with what can be read).
        bool read_past = false;
    };
    const Case cases[] = {
        {{"status", "--config", missing}, "status: Failed to read config from " + missing + ": "},
        {{"status", "--json", "--config", (dir_ / "conf.d").string()},
         "status: Failed to read config from " + (dir_ / "conf.d").string() + ": "},
        {{"status", "--config", unquoted.string()}, "status: Failed to parse config from " + unquoted.string() + ": ",
         true},
        {{"status", "--json", "--config", unquoted.string()},
         "status: Failed to parse config from " + unquoted.string() + ": ", true},
        {{"diagnose", "--config", missing}, "diagnose: Failed to read config from " + missing + ": "},
        {{"diagnose", "--config", unquoted.string()},
         "warning: Failed to parse config from " + unquoted.string() + ": ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        if (!c.read_past) {
            EXPECT_EQ(r.exit_code, 2);
            expect_failure_output(c.args, r);
            EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
        } else if (c.args[0] == "diagnose") {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(r.out.find("Bundle written: "), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.out.find(asks_json(c.args) ? "\"config_error\": \"Failed to parse config from "
                                                   : "DOES NOT PARSE: Failed to parse config from "),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
        }
    }
}

TEST_F(EntryTest, BadTomlReportsTheCause) {
    auto path = dir_ / "collector.toml";
    std::ofstream(path) << "location_port = -1\n";
    auto r = run({"status", "--config", path.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "status: Failed to parse config from " + path.string() +
                         ": `location_port`: expected a whole number from 0 to 65535, found -1\n");
}

// The file read from its default place is named in its parse error as a
// file named on the command line is, by the daemon and every command.
TEST_F(EntryTest, TheDefaultFileIsNamedInItsParseError) {
    const std::filesystem::path default_file = "/etc/quarvel-fleet/collector.toml";
    test::put_file(dir_ / "broken.toml", "location_port = -1\n");
    std::filesystem::create_directory(dir_ / "scratch");
    std::string why;
    auto command = test::file_mount(default_file, dir_ / "broken.toml", dir_ / "scratch", why);
    if (!command) GTEST_SKIP() << why;
    const std::string cause = "`location_port`: expected a whole number from 0 to 65535, found -1\n";
    const std::string err = "Error: Failed to parse config from " + default_file.string() + "\n\nCaused by:\n    " + cause;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"status"}, {"diagnose"}, {"reset", "--force"}, {"enrol", "--server", "s", "--token", "t"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        test::SpawnOptions o;
        o.args = args;
        o.cwd = dir_.path();
        o.env = {{"QX_DATA_DIR", (dir_ / "data").string()}, {"QX_LOG_DIR", (dir_ / "logs").string()},
                 {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SETUP_PAGE", "off"}};
        auto r = test::run_mounted(*command, QX_COLLECTOR_EXE, o);
        // status names it in one line after its name and ends with 2, after
        // the report made past it; diagnose warns of it and writes its bundle.
        const bool status = !args.empty() && args[0] == "status";
        const bool diagnose = !args.empty() && args[0] == "diagnose";
        EXPECT_EQ(r.exit_code, status ? 2 : diagnose ? 0 : 1);
        if (diagnose)
            EXPECT_TRUE(r.err.starts_with("warning: Failed to parse config from " + default_file.string() + ": " + cause))
                << r.err;
        else
            EXPECT_EQ(r.err, status ? "status: Failed to parse config from " + default_file.string() + ": " + cause : err);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
    }
}

// The commands whose own failures carry their name and exit with 2.
TEST_F(EntryTest, CommandFailuresAreOneLineWithStatusTwo) {
    auto path = dir_ / "collector.toml";
    std::ofstream(path) << "site_name = 'test'\n";
    // A corrupt enrolment record, in either output format.
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "enrolled.json") << "{";
    for (const char* format : {"text", "json"}) {
        std::vector<std::string> args = {"status", "--config", path.string()};
        if (format == std::string_view("json")) args.push_back("--json");
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 2) << format;
        expect_failure_output(args, r);
        EXPECT_TRUE(r.err.starts_with("status: " + (dir_ / "data" / "enrolled.json").string() + " is damaged: "))
            << r.err;
        EXPECT_TRUE(r.err.ends_with("\n") && r.err.find('\n') == r.err.size() - 1) << r.err;
    }
    auto missing = dir_ / "missing";
    std::filesystem::create_directory(dir_ / "logs");
    std::ofstream(dir_ / "logs" / "collector.log") << "{}\n";
    auto r = run({"diagnose", "--config", path.string(), "--out", missing.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");  // no banner for a bundle that cannot be written
    EXPECT_TRUE(r.err.starts_with("diagnose: create " + (missing / "qx-diagnose-").string())) << r.err;
    EXPECT_TRUE(r.err.ends_with(".txt: No such file or directory (os error 2)\n")) << r.err;
}

// A refusal quotes the setting it refuses visibly, in every command's
// words: a data directory named with a C1 control character (which the
// setting's own check lets through) acts on no terminal.
TEST_F(EntryTest, RefusalsShowTheValuesTheyQuoteVisibly) {
    const auto data = dir_ / "data-col-1\xc2\x9b" "2J\xc2\x85x";
    std::ofstream(data) << "a file where the data directory belongs";
    const std::string shown = (dir_ / "data-col-1\\u009b2J\\u0085x").string();
    const std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"status", "--json"},
        {"reset", "--force"},
        {"enrol", "--server", "https://127.0.0.1:1", "--token", "t.x"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        test::SpawnOptions o;
        o.args = args;
        o.cwd = dir_.path();
        o.env = {{"QX_DATA_DIR", data.string()}, {"QX_LOG_DIR", (dir_ / "logs").string()},
                 {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SETUP_PAGE", "off"}};
        auto r = test::run_process(QX_COLLECTOR_EXE, std::move(o));
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(test::first_raw_control(r.out), std::nullopt) << r.out;
        EXPECT_EQ(test::first_raw_control(r.err), std::nullopt) << r.err;
        EXPECT_NE(r.err.find(shown + " is a regular file, not a folder"), std::string::npos) << r.err;
    }
}

TEST_F(EntryTest, DiagnoseWritesItsBundleAndExitsZero) {
    auto r = run({"diagnose"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto pos = r.out.find("Bundle written: ./qx-diagnose-");
    ASSERT_NE(pos, std::string::npos) << r.out;
    auto name = r.out.substr(pos + 18, r.out.find('\n', pos) - pos - 18);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / name)) << name;
}

// reset ends with status 0 on success and takes the general error path on failure.
TEST_F(EntryTest, ResetExitStatus) {
    auto r = run({"reset", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Data directory: " + (dir_ / "data").string() + "\n")) << r.out;
    EXPECT_EQ(r.err, "");

    r = run({"reset", "--config", (dir_ / "missing.toml").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: Failed to read config from " + (dir_ / "missing.toml").string()))
        << r.err;
}

// enrol without a server or a token to ask for is a usage error (its other
// failures take the general error path: the report and status 1).
// Without a terminal on standard input no one could be asked: it says what
// is missing, and why it was not asked for.
TEST_F(EntryTest, EnrolWithoutServerOrTokenIsAUsageError) {
    const std::string usage = "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>] "
                              "[--starlink-addr <host[:port]>] [--config <path>] [--force]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"enrol", "--force"},
         "enrol: The fleet address and the token are missing (--server, --token), and standard input is no terminal "
         "to ask for them. " + usage},
        {{"enrol", "--server", "https://127.0.0.1:1"},
         "enrol: The token is missing (--token), and standard input is no terminal to ask for it. " + usage},
        {{"enrol", "--token", "tok1.s3cret"},
         "enrol: The fleet address is missing (--server), and standard input is no terminal to ask for it. " + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// A command run by the service user at a terminal (as `sudo -u` starts it)
// keeps that user's other processes out: while `enrol` waits at its
// prompt, its /proc/<pid>/fd is root's (the kernel's mark of a process no
// other process of its user may attach to or take descriptors from).
TEST_F(EntryTest, ACommandRunByAnotherUserKeepsItsOtherProcessesOut) {
    uid_t uid = 0;
    for (uid_t u = 4242; u < 4342 && uid == 0; ++u)
        if (!::getpwuid(u)) uid = u;
    if (uid == 0) GTEST_SKIP() << "no user number free of a name";
    test::SpawnOptions o;
    o.args = {"enrol", "--config", (dir_ / "none.toml").string()};
    o.env = {{"QX_DATA_DIR", (dir_ / "data").string()}};
    o.stdin_terminal = true;
    std::string why;
    auto as = test::as_user(uid, QX_COLLECTOR_EXE, std::move(o), why);
    if (!as) GTEST_SKIP() << why;
    test::Subprocess child(as->exe, std::move(as->options));
    ASSERT_TRUE(child.wait_for_stdout("Fleet address", std::chrono::seconds(20))) << child.stderr_so_far();
    const std::string proc = fmt::format("/proc/{}", child.pid());
    std::string uid_line;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:")) uid_line = line;
    EXPECT_EQ(uid_line, fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}", uid));
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/fd").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a process of user " << uid << " could attach to the command";
    child.end_terminal_input();
    child.wait(std::chrono::seconds(20));
}

// Every command and the daemon read their command line one way: a flag
// without its value is named, an unknown flag is named without the value
// it carries, and each is a usage error, status 2, before anything is read
// or written.
TEST_F(EntryTest, UsageErrorsAcrossTheCommands) {
    const std::string enrol_usage =
        "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>] "
        "[--starlink-addr <host[:port]>] [--config <path>] [--force]";
    const std::string reset_usage = "Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]";
    const std::string daemon_usage = "Usage: qx-collector [--config <path>]";
    test::put_file(dir_ / "site.toml", "");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"enrol", "--server", "https://127.0.0.1:1", "--token"}, "enrol: --token needs a value. " + enrol_usage},
        {{"enrol", "--server", "--token", "tok1.s3cret"}, "enrol: --server needs a URL. " + enrol_usage},
        {{"enrol", "--server=https://127.0.0.1:1", "--tokn=tok1.s3cret"}, "enrol: Unknown flag: --tokn. " + enrol_usage},
        {{"enrol", "--server", "https://127.0.0.1:1", "--token", "t", "--force=yes"},
         "enrol: --force takes no value. " + enrol_usage},
        {{"status", "--token=tok1.s3cret"}, std::string("status: Unknown flag: --token. ") + std::string(kStatusUsage)},
        {{"status", "--json=yes"}, std::string("status: --json takes no value. ") + std::string(kStatusUsage)},
        {{"diagnose", "--token=tok1.s3cret"},
         std::string("diagnose: Unknown flag: --token. ") + std::string(kDiagnoseUsage)},
        {{"reset", "--token=tok1.s3cret"}, "reset: Unknown flag: --token. " + reset_usage},
        {{"reset", "--keep-data=no"}, "reset: --keep-data takes true or false. " + reset_usage},
        {{"--config", "site.toml", "--token=tok1.s3cret"}, "Error: Unknown flag: --token. " + daemon_usage},
        {{"site.toml", "--json"}, "Error: Unknown flag: --json. " + daemon_usage},
        {{"service-run", "site.toml"}, "Error: Unexpected word 1 after the command: a value without its flag (not shown, as it could be a secret). " + daemon_usage},
        // Each first mistake by its real cause.
        {{"enrol", "\u2013-token", "tok1.s3cret", "--server", "https://127.0.0.1:1"},
         "enrol: Word 1 after the command begins with a dash that is not \"-\" (a web page or word processor writes "
         "\"--\" as \"\u2013\"): type the flag with \"-\" (the word is not shown, as it could hold a secret). " +
             enrol_usage},
        {{"enrol", "--server", "https://127.0.0.1:1", "\u2014token=tok1.s3cret"},
         "enrol: Word 3 after the command begins with a dash that is not \"-\" (a web page or word processor writes "
         "\"--\" as \"\u2013\"): type the flag with \"-\" (the word is not shown, as it could hold a secret). " +
             enrol_usage},
        {{"--config", "site.toml", "status"}, "Error: The command comes first: qx-collector status --config site.toml"},
        {{"site.toml", "enrol", "--token", "tok1.s3cret"},
         "Error: The command comes first: qx-collector enrol --config site.toml, then the words that followed it"},
        {{"--help=yes"}, "Error: --help takes no value: qx-collector --help"},
        {{"--", "status"},
         "Error: \"--\" is not taken: the command comes first, as in `qx-collector status --json`; `qx-collector "
         "--help` lists them."},
        {{"status", "--"},
         "status: \"--\" is not taken here: every word after the command is a flag or its value (a value that begins "
         "with \"-\" may be joined to its flag: --name=-x). " + std::string(kStatusUsage)},
        {{"reset", "--keep-data", "no", "--force"},
         "reset: Unexpected word 2 after the command: a value without its flag (not shown, as it could be a "
         "secret). " + reset_usage},
        // A value whose flag was left out is never echoed: it may be the token.
        {{"enrol", "--server", "https://127.0.0.1:1", "tok1.s3cret"}, "enrol: Unexpected word 3 after the command: a value without its flag (not shown, as it could be a secret). " + enrol_usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "site.toml alone";
    }
}

// "-h" or "--help" anywhere prints the usage and starts, reads and writes
// nothing: no daemon, no data directory, no configuration read.
TEST_F(EntryTest, HelpAnywhereStartsNothing) {
    test::put_file(dir_ / "broken.toml", "location_port = -1\n");
    const std::vector<std::string> cases[] = {
        {"--config", "broken.toml", "--help"},
        {"--config", "x.toml", "-h"},
        {"service-run", "--help"},
        {"broken.toml", "-h"},
        {"statsu", "--help"},
        {"-x", "--help"},
        {"--config", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "broken.toml alone";
    }
}

// A value joined with "=" is taken as one given apart, by every command:
// enrol goes on to refuse the cleartext address (nothing is sent), the
// others read the file named.
TEST_F(EntryTest, JoinedValuesAreTaken) {
    auto r = run({"enrol", "--server=http://127.0.0.1:1", "--token=tokid.seg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the server address http://127.0.0.1:1 is not an https:// URL"), std::string::npos) << r.err;
    const std::string missing = (dir_ / "missing.toml").string();
    for (const char* command : {"status", "diagnose", "reset"}) {
        r = run({command, "--config=" + missing});
        const bool own = std::string_view(command) != "reset";
        EXPECT_EQ(r.exit_code, own ? 2 : 1) << command;
        EXPECT_TRUE(r.err.starts_with(own ? fmt::format("{}: Failed to read config from {}: ", command, missing)
                                          : "Error: Failed to read config from " + missing + "\n"))
            << r.err;
    }
}

// A password in the server address is kept out of enrol's refusal, also
// one holding "#", "/" or "?" as it is, which ends the address's authority
// before its "@" (refused as http://: nothing is sent to the closed port).
TEST_F(EntryTest, EnrolShowsNoPasswordOfTheServerAddress) {
    struct Case {
        const char* server;
        std::vector<const char*> secret;
    };
    const Case cases[] = {
        {"http://u:S3c-plain@127.0.0.1:1", {"S3c-plain"}},
        {"http://u:S3c-hash#r3t-hash@127.0.0.1:1", {"S3c-hash", "r3t-hash"}},
        {"http://u:S3c-slash/r3t-slash@127.0.0.1:1", {"S3c-slash", "r3t-slash"}},
        {"http://u:S3c-query?r3t-query@127.0.0.1:1", {"S3c-query", "r3t-query"}},
    };
    for (const auto& c : cases) {
        auto r = run({"enrol", "--server", c.server, "--token", "tokid.seg"});
        EXPECT_EQ(r.exit_code, 1) << c.server;
        EXPECT_NE(r.err.find("the server address http://u:***@127.0.0.1:1 is not an https:// URL"), std::string::npos)
            << r.err;
        for (const char* part : c.secret) {
            EXPECT_EQ(r.out.find(part), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(part), std::string::npos) << r.err;
        }
    }
}

// A data directory setting that cannot name one (empty, as a script's
// unset variable leaves it, or holding a CR of a CRLF environment file) is
// refused by every command and the daemon, naming where it was set, before
// anything is made; a file where the directory should be is named in the
// daemon's words by status and reset too.
TEST_F(EntryTest, ADataDirectoryThatCannotBeOneIsRefusedByEveryCommand) {
    test::put_file(dir_ / "empty.toml", "data_dir = \"\"\n");
    test::put_file(dir_ / "plain.toml", "");
    test::put_file(dir_ / "a-file", "");
    const std::string crlf_dir = (dir_ / "data\r").string();
    const std::string crlf_shown = (dir_ / "data").string() + "\\r";
    const std::string empty_env =
        "QX_DATA_DIR is set, but empty: it must name the data directory. Set it to a folder (the service's is "
        "/var/lib/qx-collector), or unset it for the default (./data)";
    const std::string empty_file = "data_dir in " + (dir_ / "empty.toml").string() +
                                   " is set, but empty: it must name the data directory. Set it to a folder (the "
                                   "service's is /var/lib/qx-collector), or remove the line for the default (./data)";
    const std::string control = "QX_DATA_DIR holds a control character: \"" + crlf_shown +
                                "\" (a line end from a file written on Windows, perhaps). Set it to the folder's "
                                "path without it";
    const std::string a_file = (dir_ / "a-file").string() +
                               " is a regular file, not a folder: the data directory cannot be there. Move it "
                               "aside, or set data_dir (or QX_DATA_DIR) to a folder";
    struct Case {
        std::vector<std::string> args;
        std::string data_dir, config;  // the file "plain.toml" sets nothing
        int exit_code;
        std::string err;
    };
    const auto closed = "https://127.0.0.1:1";
    const Case cases[] = {
        {{"status"}, "", "plain.toml", 2, "status: " + empty_env + "\n"},
        {{"status", "--json"}, "", "empty.toml", 2, "status: " + empty_env + "\n"},
        {{"diagnose"}, "", "plain.toml", 2, "diagnose: " + empty_env + "\n"},
        {{"enrol", "--server", closed, "--token", "t"}, "", "plain.toml", 1, "Error: " + empty_env + "\n"},
        {{"reset", "--force"}, "", "plain.toml", 1, "Error: " + empty_env + "\n"},
        {{}, "", "plain.toml", 1, "Error: " + empty_env + "\n"},
        {{"status"}, "(unset)", "empty.toml", 2, "status: " + empty_file + "\n"},
        {{"enrol", "--server", closed, "--token", "t"}, "(unset)", "empty.toml", 1, "Error: " + empty_file + "\n"},
        {{}, "(unset)", "empty.toml", 1, "Error: " + empty_file + "\n"},
        {{"status"}, crlf_dir, "plain.toml", 2, "status: " + control + "\n"},
        {{"diagnose"}, crlf_dir, "plain.toml", 2, "diagnose: " + control + "\n"},
        {{"enrol", "--server", closed, "--token", "t"}, crlf_dir, "plain.toml", 1, "Error: " + control + "\n"},
        {{"reset", "--force"}, crlf_dir, "plain.toml", 1, "Error: " + control + "\n"},
        {{}, crlf_dir, "plain.toml", 1, "Error: " + control + "\n"},
        {{"status"}, (dir_ / "a-file").string(), "plain.toml", 2, "status: " + a_file + "\n"},
        {{"reset", "--force"}, (dir_ / "a-file").string(), "plain.toml", 1, "Error: " + a_file + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " with " + testing::PrintToString(c.data_dir) + " and " +
                     c.config);
        test::SpawnOptions o;
        o.args = c.args;
        o.args.push_back("--config");
        o.args.push_back((dir_ / c.config).string());
        o.cwd = dir_.path();
        o.env = {{"QX_LOG_DIR", (dir_ / "logs").string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"},
                 {"QX_SETUP_PAGE", "off"}, {"QX_SERVER", closed}};
        if (c.data_dir != "(unset)") o.env["QX_DATA_DIR"] = c.data_dir;
        auto r = test::run_process(QX_COLLECTOR_EXE, std::move(o));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (asks_json(c.args)) expect_failure_output(c.args, r);
        EXPECT_FALSE(std::filesystem::exists(crlf_dir));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "collector.db"));
        EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "a-file"));
    }
}

TEST_F(EntryTest, ArgumentsMustBeUtf8) {
    for (std::vector<std::string> args : {std::vector<std::string>{"\xff"},
                                          std::vector<std::string>{"--version", "caf\xe9"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    }
    // After status or diagnose, 2 as for every failure of theirs.
    for (std::vector<std::string> args : {std::vector<std::string>{"status", "--config", "caf\xe9.toml"},
                                          std::vector<std::string>{"diagnose", "--out", "\xff"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, args[0] + ": Command-line argument 3 is not valid UTF-8\n");
    }
    const std::vector<std::string> json_args = {"status", "--json", "--config", "caf\xe9.toml"};
    auto r = run(json_args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "status: Command-line argument 4 is not valid UTF-8\n");
    expect_failure_output(json_args, r);
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// A token given on enrol's command line leaves the process's arguments at
// once, which every local user may read for the half hour enrol retries;
// the command says once that the prompt or QX_TOKEN is safer.
TEST(EntryToken, ATokenOnTheCommandLineLeavesTheProcesssArguments) {
    test::TempDir dir;
    const std::string token = "tok1.Secret-Part-That-Must-Go";
    for (const std::vector<std::string> words :
         {std::vector<std::string>{"--token", token}, std::vector<std::string>{"--token=" + token}}) {
        SCOPED_TRACE(words.front());
        test::SpawnOptions o;
        o.args = {"enrol", "--server", "https://127.0.0.1:1"};
        o.args.insert(o.args.end(), words.begin(), words.end());
        o.cwd = dir.path();
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_LOG_DIR", (dir / "logs").string()},
                 {"QX_SETUP_PAGE", "off"}};
        test::Subprocess enrol(QX_COLLECTOR_EXE, std::move(o));
        // It retries a closed port: running, and its arguments there to read.
        ASSERT_TRUE(enrol.wait_for_stderr("Attempt 1 failed", std::chrono::seconds(30))) << enrol.stderr_so_far();
        std::ifstream in(fmt::format("/proc/{}/cmdline", enrol.pid()));
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(cmdline.find("Secret-Part"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("--server"), std::string::npos) << cmdline;
        const std::string err = enrol.stderr_so_far();
        EXPECT_NE(err.find("warning: a token given with --token can be read by every user of this machine"),
                  std::string::npos)
            << err;
        enrol.signal(SIGTERM);
        (void)enrol.wait(std::chrono::seconds(30));
    }
}

}  // namespace
}  // namespace qx::collector
