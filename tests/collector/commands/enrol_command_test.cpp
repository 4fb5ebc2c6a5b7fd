#include "collector/commands/enrol_command.hpp"
#include "collector/commands/token_argument.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/commands/command_line.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "tests/collector/console_fixture.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_payloads.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>] "
    "[--starlink-addr <host[:port]>] [--config <path>] [--force]";

TEST(CleanPastedValue, StripsBlanksAndSurroundingQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://fleet.example", "https://fleet.example"},
        {"  https://fleet.example \t\n", "https://fleet.example"},
        {"\"https://fleet.example\"", "https://fleet.example"},
        {"'tok'", "tok"},
        {" \u201Chttps://fleet.example\u201D ", "https://fleet.example"},
        {"\u2018tok\u2019", "tok"},
        {"\"'\u201C\u2019tok'\u201D\"", "tok"},              // a run of mixed quotes
        {"\"' \u201C tok \u201D '\"", "\u201C tok \u201D"},  // a run ends at a blank
        {"\u00A0tok\u3000", "tok"},                          // Unicode white space
        {"a\"b'c", "a\"b'c"},                                // quotes inside stay
        {"\u201Atok\u201E", "\u201Atok\u201E"},              // low quotes are not removed
        {"\u201Btok\u201F", "\u201Btok\u201F"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::clean_pasted_value(in), out) << in;
}

// The command with its neighbours replaced, on in-memory input and output.
class EnrolTest : public ::testing::Test {
protected:
    EnrolTest() {
        config_.data_dir = (dir_ / "data").string();
        services_.load_config = [this](const std::optional<std::string>& named) -> Result<LoadedConfig> {
            ++config_loads_;
            config_named_ = named;
            return LoadedConfig{config_, {}};
        };
        services_.parse_dish_address = [](std::string_view s) -> Result<std::string> {
            if (s == "bad") return Error("invalid terminal address bad");
            return "http://" + std::string(s) + ":9200";
        };
        services_.identity_exists = [this](const std::filesystem::path& d) {
            identity_checked_ = true;
            EXPECT_EQ(d, dir_ / "data");
            return identity_;
        };
        services_.enrol_collector = [this](const std::optional<std::string>& name, const std::string& server,
                                           const std::string& token,
                                           const std::filesystem::path& data_dir,
                                           const EnrolControl& control) -> Result<EnrolledConfig> {
            calls_.push_back({name, server, token, data_dir});
            if (on_enrol_) on_enrol_(control);
            if (enrol_error_) return *enrol_error_;
            return EnrolledConfig{collector_id_, 60, {}, {}, {}};
        };
        services_.dropin_dir = dir_ / "dropins";
    }

    // Runs the command; `input` is what the person types. What it prints
    // goes to out_, what it reports beside to err_.
    Status run(std::vector<std::string> args, const std::string& input = "", bool interactive = false) {
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* err = open_memstream(&buf, &len);
        auto st = test::run_with_console(input, interactive, out_, [&](Console& console) {
            console.err = err;
            return run_enrol(args, services_, console);
        });
        std::fclose(err);
        err_.assign(buf, len);
        std::free(buf);
        return st;
    }
    std::string enrolling(const std::string& server) const {
        return "Enrolling with " + server + " ...\n";
    }

    struct Call {
        std::optional<std::string> name;
        std::string server, token;
        std::filesystem::path data_dir;
    };

    test::TempDir dir_;
    Config config_;
    EnrolServices services_;
    int config_loads_ = 0;
    // The configuration file the command line named, as handed to the loader.
    std::optional<std::string> config_named_;
    bool identity_ = false;
    bool identity_checked_ = false;
    std::optional<Error> enrol_error_;
    // The collector id the fleet answers with.
    std::string collector_id_ = "col-42";
    std::function<void(const EnrolControl&)> on_enrol_;
    std::vector<Call> calls_;
    std::string out_;
    std::string err_;
};

TEST_F(EnrolTest, EnrolsWithCleanedFlags) {
    auto st = run(
        {"--server", " \u201Chttps://fleet.example\u201D ", "--token", "'abc.def'", "--name", "\"Site 7\""});
    ASSERT_TRUE(st.ok()) << st.error().compact();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].server, "https://fleet.example");
    EXPECT_EQ(calls_[0].token, "abc.def");
    EXPECT_EQ(calls_[0].name, "Site 7");
    EXPECT_EQ(calls_[0].data_dir, dir_ / "data");
    EXPECT_EQ(out_, "Data directory: " + (dir_ / "data").string() + "\n" + enrolling("https://fleet.example") +
                        "✓ Enrolled as col-42 to https://fleet.example\n"
                        "  The running service picks the new identity up within seconds.\n"
                        "  If the terminal does not appear on the dashboard:  sudo systemctl restart "
                        "qx-collector.service\n");
}

// What the fleet answers (the collector id, why an attempt failed, a
// warning) is shown visibly: none of it acts on the terminal of whoever
// enrols.
TEST_F(EnrolTest, ValuesOfTheFleetReachNoTerminalRaw) {
    for (const test::TerminalPayload& p : test::terminal_payloads()) {
        SCOPED_TRACE(p.what);
        collector_id_ = p.value;
        on_enrol_ = [&](const EnrolControl& control) {
            control.on_warning("the fleet says " + p.value);
            control.on_retry({1, "the fleet server answered HTTP 503 " + p.value, std::chrono::seconds(3)});
        };
        auto st = run({"--server", "https://fleet.example", "--token", "abc.def"});
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(test::first_raw_control(out_), std::nullopt) << out_;
        EXPECT_EQ(test::first_raw_control(err_), std::nullopt) << err_;
        EXPECT_NE(out_.find("✓ Enrolled as " + p.shown + " to https://fleet.example\n"), std::string::npos) << out_;
        EXPECT_NE(err_.find("warning: the fleet says " + p.shown + "\n"), std::string::npos) << err_;
        EXPECT_NE(err_.find("Attempt 1 failed: the fleet server answered HTTP 503 " + p.shown + ". Next attempt"),
                  std::string::npos)
            << err_;
    }
}

// Help asks nothing, at a terminal too, and reads or enrols nothing.
TEST_F(EnrolTest, HelpDoesNothingElse) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--server", "s", "--help", "--token"}}) {
        out_.clear();
        auto st = run(args, "https://typed.example\n", true);
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_TRUE(out_.starts_with("Usage: qx-collector enrol --server <url> --token <token>")) << out_;
        EXPECT_NE(out_.find("\n  -h, --help "), std::string::npos) << out_;
        EXPECT_EQ(out_.find("Fleet address"), std::string::npos) << out_;
    }
    EXPECT_EQ(config_loads_, 0);
    EXPECT_TRUE(calls_.empty());
}

TEST_F(EnrolTest, FlagErrorsComeBeforeAnythingElse) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--server", "s", "--token", "t", "extra"}, std::string("Unexpected word 5 after the command: a value without its flag (not shown, as it could be a secret). ") + kUsage},
        {{"-s", "x"}, std::string("Unknown flag: -s. ") + kUsage},
        {{"--server", "s", "--tokn=tok1.secret"}, std::string("Unknown flag: --tokn. ") + kUsage},  // no value shown
        {{"--server", "s", "--token", "t", "--config"}, std::string("--config needs a path. ") + kUsage},
        {{"--token", "t", "--server"}, std::string("--server needs a URL. ") + kUsage},
        {{"--server", "--token", "tok1.secret"}, std::string("--server needs a URL. ") + kUsage},
        {{"--server", "s", "--token="}, std::string("--token needs a value. ") + kUsage},
        {{"--server", "s", "--token", "t", "--force=yes"}, std::string("--force takes no value. ") + kUsage},
        // Missing, with no terminal to ask at: said so.
        {{"--server", "s"},
         std::string("The token is missing (--token), and standard input is no terminal to ask for it. ") + kUsage},
        {{"--server", "s", "--token", " '' "},  // empty after cleaning
         std::string("The token is missing (--token), and standard input is no terminal to ask for it. ") + kUsage},
        {{"--token", "t"},
         std::string("The fleet address is missing (--server), and standard input is no terminal to ask for it. ") +
             kUsage},
        {{},
         std::string("The fleet address and the token are missing (--server, --token), and standard input is no "
                     "terminal to ask for them. ") +
             kUsage},
    };
    for (const auto& c : cases) {
        auto st = run(c.args);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), c.message);
        EXPECT_TRUE(is_usage_error(st.error())) << c.message;
        EXPECT_EQ(out_, "");
    }
    EXPECT_EQ(config_loads_, 0);
    EXPECT_TRUE(calls_.empty());
}

// A value joined with "=" counts as one given apart; the later of a flag
// wins, but for --config, whose first path is handed to the loader.
TEST_F(EnrolTest, LaterFlagWinsAndTheConfigPathIsHandedOn) {
    auto st = run({"--server", "a", "--config=c.toml", "--force", "--server=b", "--token", "t", "--config", "d.toml"});
    ASSERT_TRUE(st.ok()) << st.error().compact();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].server, "b");
    EXPECT_EQ(calls_[0].token, "t");
    EXPECT_EQ(calls_[0].name, std::nullopt);
    EXPECT_EQ(config_named_, "c.toml");

    calls_.clear();
    ASSERT_TRUE(run({"--server=https://f?a=b", "--token=tok1.x=y", "--name=Site 7", "--force"}).ok());
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].server, "https://f?a=b");
    EXPECT_EQ(calls_[0].token, "tok1.x=y");
    EXPECT_EQ(calls_[0].name, "Site 7");
    EXPECT_EQ(config_named_, std::nullopt);
}

TEST_F(EnrolTest, ConfigErrorIsReturned) {
    services_.load_config = [](const std::optional<std::string>&) -> Result<LoadedConfig> {
        return Error("Failed to parse config");
    };
    auto st = run({"--server", "s", "--token", "t"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(), "Failed to parse config");
    EXPECT_TRUE(calls_.empty());
}

// A file where the data directory, or a folder above it, belongs is named
// as what stops the enrolment, with the remedy, before the identity is
// looked for or the server asked; for root as for anyone.
TEST_F(EnrolTest, AFileWhereTheDataDirectoryBelongsIsNamed) {
    const auto file = dir_ / "file";
    const std::string remedy = "Move it aside, or set data_dir (or QX_DATA_DIR) to a folder";
    const struct {
        const char* name;
        std::filesystem::path data_dir;
        std::string error;
    } cases[] = {
        {"the data directory's own path", file,
         file.string() + " is a regular file, not a folder: the data directory cannot be there. " + remedy},
        {"a folder above it", file / "data",
         file.string() + " is a regular file, not a folder, so the data directory " + (file / "data").string() +
             " cannot be made under it. " + remedy + " elsewhere"},
    };
    test::put_file(file, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config_.data_dir = c.data_dir.string();
        auto st = run({"--server", "https://fleet.example", "--token", "abc.def"});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), c.error);
        EXPECT_FALSE(identity_checked_);
        EXPECT_TRUE(calls_.empty());
        EXPECT_TRUE(std::filesystem::is_regular_file(file));
    }
}

// A data directory setting that names none is refused, naming where it
// was set, before anything is printed, looked for or sent.
TEST_F(EnrolTest, ADataDirectorySettingThatNamesNoneIsRefused) {
    const struct {
        const char* data_dir;
        bool from_env;
        std::string error;
    } cases[] = {
        {"", true,
         "QX_DATA_DIR is set, but empty: it must name the data directory. Set it to a folder (the service's is "
         "/var/lib/qx-collector), or unset it for the default (./data)"},
        {"", false,
         "data_dir in /etc/x.toml is set, but empty: it must name the data directory. Set it to a folder (the "
         "service's is /var/lib/qx-collector), or remove the line for the default (./data)"},
        {"/x/data\r", true,
         "QX_DATA_DIR holds a control character: \"/x/data\\r\" (a line end from a file written on Windows, "
         "perhaps). Set it to the folder's path without it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        config_.data_dir = c.data_dir;
        config_.data_dir_from_env = c.from_env;
        config_.config_path = "/etc/x.toml";
        auto st = run({"--server", "https://fleet.example", "--token", "abc.def"});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), c.error);
        EXPECT_EQ(out_, "");
        EXPECT_FALSE(identity_checked_);
        EXPECT_TRUE(calls_.empty());
    }
}

// QX_ variables nothing reads (QX_DATADIR for QX_DATA_DIR, which would
// leave the enrolment in ./data) are warned about as status warns.
TEST_F(EnrolTest, UnknownVariablesAreWarnedAbout) {
    config_.unknown_variables = {"QX_DATADIR", "qx_token"};
    auto st = run({"--server", "https://fleet.example", "--token", "abc.def"});
    ASSERT_TRUE(st.ok()) << st.error().compact();
    EXPECT_TRUE(err_.starts_with(
        "warning: Unknown variable `QX_DATADIR` in the environment — ignored; did you mean `QX_DATA_DIR`?\n"
        "warning: Unknown variable `qx_token` in the environment — ignored; did you mean `QX_TOKEN`?\n"))
        << err_;
}

// What the enrolment says, lost on a full disk, is its failure.
TEST_F(EnrolTest, OutputThatCannotBeWrittenFails) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    for (std::vector<std::string> args : {std::vector<std::string>{"--server", "https://fleet.example", "--token",
                                                                   "abc.def"},
                                          std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::clearerr(full);
        Console console{stdin, full, false, stderr};
        auto st = run_enrol(args, services_, console);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), "Failed to write to standard output: No space left on device (os error 28)");
    }
    std::fclose(full);
}

TEST_F(EnrolTest, StarlinkAddrIsNormalisedAndWrittenBeforeEnrolment) {
    auto toml = dir_ / "collector.toml";
    std::ofstream(toml) << "poll_interval_secs = 30\n[extra]\n";
    config_.config_path = toml.string();
    identity_ = true;  // enrolment is then refused, but the address stays written
    auto st = run({"--server", "s", "--token", "t", "--starlink-addr", " '10.0.0.2' "});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(
        st.error().compact().starts_with("Already enrolled (an identity exists in this data dir). Use "
                                         "--force to re-enrol"));
    EXPECT_EQ(*fs::read_file(toml),
              "poll_interval_secs = 30\nstarlink_addr = \"http://10.0.0.2:9200\"\n[extra]\n");
    EXPECT_EQ(out_, "Data directory: " + (dir_ / "data").string() +
                        "\nStarlink terminal address: "
                        "http://10.0.0.2:9200 (written to " +
                        toml.string() + ")\n");
    EXPECT_TRUE(calls_.empty());
}

TEST_F(EnrolTest, StarlinkAddrFailuresStopBeforeTheIdentityCheck) {
    auto blocked = dir_ / "conf.d";
    std::filesystem::create_directory(blocked);
    struct Case {
        std::optional<std::string> config_path;
        std::string addr;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "10.0.0.2",
         "--starlink-addr needs a config file to write to and none was found; pass --config <path>, or set "
         "QX_STARLINK_ADDR in the service's environment"},
        {(dir_ / "c.toml").string(), "bad", "invalid terminal address bad"},
        {blocked.string(), "10.0.0.2",
         "could not write starlink_addr to " + blocked.string() + ": read " + blocked.string() + ": "},
    };
    for (const auto& c : cases) {
        config_.config_path = c.config_path;
        identity_checked_ = false;
        auto st = run({"--server", "s", "--token", "t", "--starlink-addr", c.addr});
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().compact().starts_with(c.message)) << st.error().compact();
        EXPECT_FALSE(identity_checked_);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "c.toml"));
    }
    EXPECT_TRUE(calls_.empty());
}

TEST_F(EnrolTest, BlankStarlinkAddrIsIgnored) {
    ASSERT_TRUE(run({"--server", "s", "--token", "t", "--starlink-addr", " \"\" "}).ok());
    EXPECT_EQ(out_.find("Starlink"), std::string::npos);
}

TEST_F(EnrolTest, ExistingIdentityNeedsForce) {
    identity_ = true;
    auto st = run({"--server", "s", "--token", "t"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(
        st.error().compact(),
        "Already enrolled (an identity exists in this data dir). Use --force to re-enrol with the new token "
        "— the durable device id re-attaches this device's existing fleet record — or `qx-collector "
        "reset` for a clean slate.");
    EXPECT_TRUE(calls_.empty());
    ASSERT_TRUE(run({"--force", "--server", "s", "--token", "t"}).ok());
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(EnrolTest, WarnsOnceAboutEachDropinWithEnrolmentVariables) {
    auto d = dir_ / "dropins";
    std::filesystem::create_directories(d / "subdir");
    std::ofstream(d / "a-both.conf") << "[Service]\nEnvironment=QX_SERVER=x\nEnvironment=QX_TOKEN=y\n";
    std::ofstream(d / "b-none.conf") << "[Service]\nEnvironment=QX_LOG=debug\n";
    std::ofstream(d / "c-token.conf") << "Environment=QX_TOKEN=z\n";
    std::ofstream(d / "d-binary.conf") << "QX_TOKEN\xff\n";  // not text: skipped
    ASSERT_TRUE(run({"--server", "s", "--token", "t"}).ok());
    auto warning = [&](const char* name) {
        return "warning: " + (d / name).string() +
               " sets QX_SERVER/QX_TOKEN — this enrolment ignores it, but the daemon's environment still "
               "carries it. Consider removing it.\n";
    };
    EXPECT_EQ(out_.substr(0, out_.find("✓")), "Data directory: " + (dir_ / "data").string() + "\n" +
                                                  warning("a-both.conf") + warning("c-token.conf") + enrolling("s"));
}

TEST_F(EnrolTest, EnrolmentFailureKeepsItsCause) {
    enrol_error_ = Error("connection refused").context("POST https://s/api/enrol");
    auto st = run({"--server", "s", "--token", "t"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(),
              "Enrolment failed — existing credentials (if any) were left untouched: "
              "POST https://s/api/enrol: connection refused");
    EXPECT_EQ(out_, "Data directory: " + (dir_ / "data").string() + "\n" + enrolling("s"));
}

// Each failed attempt is shown as it happens, beside the answer, with its
// cause and the wait; the address as shown keeps its password hidden.
TEST_F(EnrolTest, EachFailedAttemptIsShownAtOnce) {
    on_enrol_ = [this](const EnrolControl& control) {
        ASSERT_TRUE(control.on_retry);
        EXPECT_EQ(err_, "");
        control.on_retry({1, "fleet server unreachable: Couldn't connect to server", std::chrono::seconds(3)});
        control.on_retry({2, "the fleet server answered HTTP 503 Service Unavailable", std::chrono::seconds(7)});
    };
    enrol_error_ = Error("Enrolment failed after 6 attempts (HTTP 503 Service Unavailable)");
    auto st = run({"--server", "https://fleet:S3cret@f.example", "--token", "t"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(err_,
              kTokenArgumentWarning.text() +
              "Attempt 1 failed: fleet server unreachable: Couldn't connect to server. Next attempt in 3 s.\n"
              "  (Failed attempts are retried for up to about half an hour; Ctrl-C stops.)\n"
              "Attempt 2 failed: the fleet server answered HTTP 503 Service Unavailable. Next attempt in 7 s.\n");
    EXPECT_EQ(out_, "Data directory: " + (dir_ / "data").string() + "\n" + enrolling("https://fleet:***@f.example"));
}

TEST_F(EnrolTest, PromptsOnlyForWhatIsMissing) {
    const std::string header =
        "Enrol this collector (values from your fleet dashboard's Add telemetry collector):\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string prompts;  // what the person sees before the data directory line
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {{},
         "https://f\n'tok'\n  Site 9 \n",
         header + "  Fleet address (https://...): " + "  Enrolment token: " +
             "  Collector name (optional, Enter to skip): ",
         "Site 9"},
        {{"--server", "https://f", "--name", "n"}, "tok\n", header + "  Enrolment token: ", "n"},
        {{"--server", "https://f"},
         "tok\n\n",
         header + "  Enrolment token: " + "  Collector name (optional, Enter to skip): ",
         std::nullopt},
        {{"--server", "https://f", "--token", "tok"},
         "",
         "",
         std::nullopt},  // nothing asked, not even the name
        {{"--token", "tok"},
         "https://f",
         header + "  Fleet address (https://...): " + "  Collector name (optional, Enter to skip): ",
         std::nullopt},  // end of input after the last answer
    };
    for (const auto& c : cases) {
        calls_.clear();
        auto st = run(c.args, c.input, true);
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(out_.substr(0, out_.find("Data directory")), c.prompts);
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].server, "https://f");
        EXPECT_EQ(calls_[0].token, "tok");
        EXPECT_EQ(calls_[0].name, c.name);
    }
}

TEST_F(EnrolTest, EmptyAnswersLeaveValuesMissing) {
    auto st = run({}, "\n\n\n", true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(), kUsage);
    EXPECT_EQ(config_loads_, 0);
}

// The built program's `enrol --starlink-addr` on a configuration that is a
// symbolic link into a managed folder: the managed file gets the address,
// keeping its comments and mode, and the link stays a link. The enrolment
// itself is then refused before anything is sent (a cleartext address on a
// closed loopback port). A link to nothing or a loop ends with the loader's
// error, nothing written (the editor's own refusals have tests of their own).
// A store whose key is gone is not enrolled beside: the enrolment would
// make a new key, which could not open it. Nothing is written, and the
// operator is told what to do.
TEST(EnrolStore, AStoreWithoutItsKeyIsRefusedAndNoKeyIsMade) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto db = data / "collector.db";
    const auto config = dir / "collector.toml";
    test::put_file(config, "data_dir = '" + data.string() + "'\ndb_path = '" + db.string() + "'\n");
    test::put_file(db, "a store made with a key now lost");
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    test::SpawnOptions o;
    o.args = {"enrol", "--server", "http://127.0.0.1:1", "--token", "tok.secret", "--config", config.string()};
    o.cwd = dir.path();
    o.env = {{"QX_SETUP_PAGE", "off"}};
    const auto before = test::files_under(dir.path());
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("The database " + db.string() + " is there, but not its key.\nNo DEK found: " +
                         (data / "dek.key").string() + " does not exist.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qx-collector reset --keep-data=false --config " + config.string()), std::string::npos)
        << r.err;
    EXPECT_EQ(test::files_under(dir.path()), before);

    // With no store there is nothing to wait for: the enrolment goes on (and
    // stops here at the address, which is not https).
    std::filesystem::remove(db);
    r = test::run_process(QX_COLLECTOR_EXE, o, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.find("is there, but not its key"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is not an https:// URL"), std::string::npos) << r.err;
}

// The dish's address takes no user name or password: one given is refused
// with the address to give instead, before anything is written or sent,
// and the password is shown nowhere.
TEST(EnrolStarlinkAddr, AUserNameOrPasswordIsRefused) {
    test::TempDir dir;
    const auto config = dir / "collector.toml";
    const std::string before = "poll_interval_secs = 30\n";
    test::put_file(config, before);
    test::SpawnOptions o;
    o.args = {"enrol",      "--server", "http://127.0.0.1:1", "--token", "tok.secret", "--starlink-addr",
              "http://user:Zq1%23pw@127.0.0.1:1", "--config", config.string()};
    o.cwd = dir.path();
    o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_SETUP_PAGE", "off"}};
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "Error: invalid terminal address http://user:***@127.0.0.1:1\n\nCaused by:\n    the dish's "
                     "address takes no user name or password (its API asks for none): give it as "
                     "http://127.0.0.1:1\n");
    EXPECT_EQ(r.out.find("Starlink terminal address"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("Zq1"), std::string::npos);
    EXPECT_EQ(*fs::read_file(config), before);
}

TEST(EnrolConfigLink, StarlinkAddrIsWrittenThroughTheLink) {
    const std::string before = "# managed by the site tool\npoll_interval_secs = 30\n"
                               "starlink_addr = \"http://10.9.9.9:9200\" # old\n[extra]\nx = 1\n";
    struct Case {
        const char* name;
        std::string link_to;  // from etc/
        int refused_errno;    // 0: written
    };
    const Case cases[] = {
        {"link into the managed folder", "../managed/site.toml", 0},
        {"link to nothing", "../managed/gone.toml", ENOENT},
        {"loop", "collector.toml", ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto managed = dir / "managed" / "site.toml";
        test::put_file(managed, before);
        ASSERT_EQ(::chmod(managed.c_str(), 0640), 0);
        const auto link = dir / "etc" / "collector.toml";
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(c.link_to, link);

        test::SpawnOptions o;
        o.args = {"enrol",          "--server", "http://127.0.0.1:1", "--token", "tok.secret", "--starlink-addr",
                  "127.0.0.1:9200", "--config", link.string()};
        o.cwd = dir.path();
        o.env = {{"QX_DATA_DIR", (dir / "data").string()}, {"QX_SETUP_PAGE", "off"}};
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 30s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;

        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), c.link_to);
        struct stat st {};
        ASSERT_EQ(::stat(managed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (c.refused_errno == 0) {
            const std::string after = "# managed by the site tool\npoll_interval_secs = 30\n"
                                      "starlink_addr = \"http://127.0.0.1:9200\"\n[extra]\nx = 1\n";
            EXPECT_EQ(*fs::read_file(managed), after);
            EXPECT_NE(r.out.find("Starlink terminal address: http://127.0.0.1:9200 (written to " + link.string() +
                                 ")\n"),
                      std::string::npos)
                << r.out;
            // Refused for the cleartext address, after the address was written.
            // After the warning of the file's unknown key, as every command gives it.
            EXPECT_TRUE(r.err.starts_with("warning: Unknown key `extra` in ") &&
                        r.err.find(" — ignored (keys after a [table] line belong to that table: move it above)\n") != std::string::npos && r.err.find("\nError: Enrolment failed") != std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(*fs::read_file(managed), before);
            EXPECT_EQ(r.err, "Error: Failed to read config from " + link.string() + "\n\nCaused by:\n    " +
                                 Error::from_errno(c.refused_errno).message() + "\n");
        }
        // Nothing was left beside the link or the managed file.
        for (const char* folder : {"etc", "managed"})
            for (const auto& e : std::filesystem::directory_iterator(dir / folder))
                EXPECT_EQ(e.path().extension(), ".toml") << e.path();
    }
}

// The built program at a real terminal.
class EnrolTerminalTest : public ::testing::Test {
protected:
    test::SpawnOptions options(std::vector<std::string> args, bool terminal) {
        test::SpawnOptions o;
        o.args = {"enrol"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.cwd = dir_.path();
        o.env = {{"QX_DATA_DIR", (dir_ / "data").string()}};
        o.stdin_terminal = terminal;
        return o;
    }

    test::TempDir dir_;
};

TEST_F(EnrolTerminalTest, AsksAtATerminal) {
    test::Subprocess child(QX_COLLECTOR_EXE, options({}, true));
    ASSERT_TRUE(child.wait_for_stdout("  Fleet address (https://...): ", 10s));
    child.write_terminal("http://127.0.0.1:1\n");
    ASSERT_TRUE(child.wait_for_stdout("  Enrolment token: ", 10s));
    child.write_terminal("tok\n");
    ASSERT_TRUE(child.wait_for_stdout("  Collector name (optional, Enter to skip): ", 10s));
    child.write_terminal("\n");
    auto r = child.wait(20s);
    EXPECT_EQ(r.out,
              "Enrol this collector (values from your fleet dashboard's Add telemetry collector):\n"
              "  Fleet address (https://...):   Enrolment token:   Collector name (optional, Enter to "
              "skip): Data directory: " +
                  (dir_ / "data").string() +
                  "\nEnrolling with http://127.0.0.1:1 ...\n");
    // A cleartext address is refused before anything is sent.
    EXPECT_TRUE(
        r.err.starts_with("Error: Enrolment failed — existing credentials (if any) were left "
                          "untouched\n\nCaused by:\n    "))
        << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(EnrolTerminalTest, EndOfInputAtTheFirstPrompt) {
    test::Subprocess child(QX_COLLECTOR_EXE, options({"--name", "n"}, true));
    ASSERT_TRUE(child.wait_for_stdout("  Fleet address (https://...): ", 10s));
    child.end_terminal_input();
    auto r = child.wait(20s);
    EXPECT_EQ(r.err, std::string("enrol: ") + kUsage + "\n");
    EXPECT_EQ(r.exit_code, 2);
}

TEST_F(EnrolTerminalTest, NothingIsAskedWithoutATerminal) {
    auto r = test::run_process(QX_COLLECTOR_EXE, options({"--name", "n"}, false));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("enrol: The fleet address and the token are missing (--server, --token), and "
                                 "standard input is no terminal to ask for them. ") +
                         kUsage + "\n");
    EXPECT_EQ(r.exit_code, 2);
}

// The token is typed unseen at a terminal that echoes: what was typed
// before it shows, the token does not, and the echo is back for the name.
TEST_F(EnrolTerminalTest, TheTokenIsTypedUnseen) {
    auto o = options({}, true);
    o.terminal_echo = true;
    test::Subprocess child(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(child.wait_for_stdout("  Fleet address (https://...): ", 10s));
    child.write_terminal("http://127.0.0.1:1\n");
    ASSERT_TRUE(child.wait_for_stdout("  Enrolment token: ", 10s));
    child.write_terminal("tok.SECRET-typed-5123\n");
    ASSERT_TRUE(child.wait_for_stdout("  Collector name (optional, Enter to skip): ", 10s));
    child.write_terminal("Site 4\n");
    auto r = child.wait(20s);
    const std::string shown = child.terminal_echo();
    EXPECT_NE(shown.find("http://127.0.0.1:1"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("SECRET-typed-5123"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Site 4"), std::string::npos) << shown;
    EXPECT_EQ(r.exit_code, 1) << r.err;  // the cleartext address, refused
}

// The built program against servers that fail: each failed attempt shows
// on standard error at once, with its cause (without a terminal too).
TEST(EnrolProcess, EachFailedAttemptShowsItsCauseAtOnce) {
    test::TempDir dir;
    test::put_file(dir / "other-ca.pem", test::shared_pki().org_root.cert_pem);
    std::filesystem::create_directories(dir / "no-certs");
    test::EnrolPeer peer(test::shared_pki());
    struct Case {
        const char* name;
        std::string server;
        std::string shown;
    };
    const Case cases[] = {
        {"a certificate this machine does not trust", peer.url(),
         "Attempt 1 failed: the fleet server's certificate could not be verified: SSL certificate problem: "},
        {"a closed port", "https://127.0.0.1:" + std::to_string(test::free_tcp_port()),
         "Attempt 1 failed: fleet server unreachable: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SpawnOptions o;
        o.args = {"enrol", "--server", c.server, "--token", "tok.secret"};
        o.cwd = dir.path();
        o.env = {{"QX_DATA_DIR", (dir / "data").string()},
                 {"SSL_CERT_FILE", (dir / "other-ca.pem").string()},
                 {"SSL_CERT_DIR", (dir / "no-certs").string()}};
        test::Subprocess child(QX_COLLECTOR_EXE, o);
        EXPECT_TRUE(child.wait_for_stderr(c.shown, 30s));
        EXPECT_TRUE(child.wait_for_stderr(" s.\n", 30s));
        child.signal(SIGTERM);
        auto r = child.wait(20s);
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        if (c.server == peer.url())
            EXPECT_NE(r.err.find("set SSL_CERT_FILE to that CA's certificate file"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(peer.requests().empty());  // no request got past the handshake
}

// The built program enrolling against the tests' fleet peer, whose chain
// this machine trusts.
class EnrolPeerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
        std::filesystem::create_directories(dir_ / "no-certs");
    }
    test::SpawnOptions options(const std::filesystem::path& data, std::vector<std::string> args) const {
        test::SpawnOptions o;
        o.args = {"enrol", "--server", peer_.url()};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.cwd = dir_.path();
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                 {"QX_DATA_DIR", data.string()},
                 {"SSL_CERT_FILE", (dir_ / "roots.pem").string()},
                 {"SSL_CERT_DIR", (dir_ / "no-certs").string()}};
        return o;
    }

    test::TempDir dir_;
    test::EnrolPeer peer_{test::shared_pki()};
};

// A token cut short pins no transport root, which is then trusted on first
// use: the person enrolling is told so on standard error, not only the log.
TEST_F(EnrolPeerProcessTest, AWarningOfTheEnrolmentIsShownOnStandardError) {
    const std::string warning =
        "warning: Enrolment token does not pin a transport-root fingerprint — the received transport root will be "
        "trusted on first use. Mint tokens against a running fleet server to pin it.\n";
    struct Case {
        const char* name;
        std::string token;
        bool warned;
    };
    const Case cases[] = {
        {"cut after its secret", "tok1.try-it-out", true},
        {"cut after the dot before the fingerprint", "tok1.try-it-out.", true},
        {"whole", "tok1.try-it-out." + test::shared_pki().transport_root.fingerprint(), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = test::run_process(QX_COLLECTOR_EXE,
                                   options(dir_ / fmt::format("data-{}", ++n), {"--token", c.token}), 60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("✓ Enrolled as col-test-1"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
    }
    EXPECT_TRUE(peer_.problems().empty());
}

// Two enrolments of one collector at once (a provisioning script run twice,
// a retry while the first still waits for the fleet): the one that claims it
// first enrols; the other is refused before it sends anything, naming it.
TEST_F(EnrolPeerProcessTest, TwoAtOnceOnOneDataDirectory) {
    peer_.script({{.kind = test::EnrolPeer::Hang}});  // the first request waits for the test
    const auto gate = dir_ / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Open for reading and writing, so that no side's open waits for another.
    fs::UniqueFd gate_fd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate_fd);
    std::unique_ptr<test::Subprocess> runs[2];
    for (auto& run : runs) {
        test::SpawnOptions o = options(dir_ / "data", {"--token", "tok1.s." + test::shared_pki().transport_root.fingerprint()});
        // Says "ready", then waits for a line from the gate before it becomes the program.
        o.args.insert(o.args.begin(), {"-c", "echo ready; read go < \"$0\"; exec \"$@\"", gate.string(), QX_COLLECTOR_EXE});
        run = std::make_unique<test::Subprocess>("/bin/sh", std::move(o));
        ASSERT_TRUE(run->wait_for_stdout("ready\n", 60s));
    }
    ASSERT_TRUE(fs::write_all(gate_fd.get(), "go\ngo\n").ok());

    // One waits on the fleet; the other never reaches it.
    ASSERT_TRUE(test::eventually([&] { return peer_.requests().size() == 1; }, 60s));
    const bool first_enrols = runs[0]->stdout_so_far().find("Enrolling with") != std::string::npos;
    test::Subprocess& enrolling = *runs[first_enrols ? 0 : 1];
    test::Subprocess& refused = *runs[first_enrols ? 1 : 0];
    const test::ProcessResult r = refused.wait(60s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out.find("Enrolling with"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.starts_with(fmt::format("Error: Another qx-collector enrol (process {}) is enrolling this "
                                              "collector (data directory {}), perhaps still waiting for the fleet "
                                              "server. Let it finish, then see `qx-collector status` (nothing was "
                                              "changed).\n",
                                              enrolling.pid(), (dir_ / "data").string())))
        << r.err;

    peer_.release();  // its answer (503) is retried
    const test::ProcessResult e = enrolling.wait(60s);
    EXPECT_EQ(e.exit_code, 0) << e.err;
    EXPECT_NE(e.out.find("✓ Enrolled as col-test-1"), std::string::npos) << e.out;
    EXPECT_EQ(peer_.requests().size(), 2u);
    EXPECT_TRUE(peer_.problems().empty());
}

// An address with a password holding a raw "#" ends at once, the password
// hidden, with what to do.
TEST(EnrolProcess, AnAddressThatDoesNotParseEndsAtOnce) {
    test::TempDir dir;
    test::SpawnOptions o;
    o.args = {"enrol", "--server", "https://fleet:S3c#r3t@127.0.0.1:1", "--token", "tok.secret"};
    o.cwd = dir.path();
    o.env = {{"QX_DATA_DIR", (dir / "data").string()}};
    const auto began = std::chrono::steady_clock::now();
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Enrolment failed: the server address https://fleet:***@127.0.0.1:1 is not a valid URL ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("must be percent-encoded: # as %23"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("r3t"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Attempt "), std::string::npos) << r.err;
}

// Run by a user whom the service's files are not open to, the command names
// the remedy, as status does.
TEST(EnrolProcess, APermissionErrorNamesTheRemedy) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root runs a program as another user";
    const auto setpriv = test::find_program("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);  // root's, as the service user's would be
    const auto config = dir / "collector.toml";
    test::put_file(config, "data_dir = '" + data.string() + "'\n");
    const std::string remedy = " - the data directory belongs to the service user. Re-run with sudo (or as the "
                               "service user).";
    struct Case {
        const char* name;
        mode_t config_mode;
        std::string error;
    };
    const Case cases[] = {
        {"the data directory", 0644, "Error: permission denied writing " + data.string() + remedy + "\n"},
        {"the configuration file", 0600,
         "Error: permission denied reading the configuration file - it is not open to this user. Re-run with sudo "
         "(or as the service user).\n\nCaused by:\n    Failed to read config from " + config.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(config.c_str(), c.config_mode), 0);
        test::SpawnOptions o;
        o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", QX_COLLECTOR_EXE, "enrol",
                  "--server",      "https://127.0.0.1:1", "--token", "tok.secret", "--config", config.string()};
        o.cwd = dir.path();
        auto r = test::run_process(*setpriv, o, 30s);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

}  // namespace
}  // namespace qx::collector
