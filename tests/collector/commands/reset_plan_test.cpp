// The reset command run in process: its flags and answers, the plan it shows,
// what it deletes and keeps, and its refusals.
#include "collector/commands/reset_command.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/commands/command_line.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/fs.hpp"
#include "tests/collector/console_fixture.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"
#include "tests/collector/commands/reset_command_fixture.hpp"

namespace qx::collector {
namespace {

using namespace reset_tests;
// The usage line as the tests spell it, not the command's own constant.
using reset_tests::kResetUsage;

using namespace std::chrono_literals;

class ResetTest : public ::testing::Test {
protected:
    // As load_config gives it: the store follows the data directory.
    ResetTest() {
        config_.data_dir = data_.string();
        config_.db_path = (data_ / "collector.db").string();
    }

    void plant(const std::vector<std::string>& names) {
        for (const auto& n : names) {
            std::filesystem::create_directories((data_ / n).parent_path());
            std::ofstream(data_ / n) << n;
        }
    }

    // Every kind of file a data directory holds: what a reset deletes, and
    // what it never touches.
    void plant_all() {
        plant(kEnrolmentFiles);
        plant(kDataFiles);
        plant(kOtherFiles);
        plant({kLinkStatusFile});
    }

    bool exists(const std::string& name) { return std::filesystem::exists(data_ / name); }

    // Every file plant_all() put there is there still.
    void expect_all_kept() {
        for (const auto& f : kEnrolmentFiles) EXPECT_TRUE(exists(f)) << f;
        for (const auto& f : kDataFiles) EXPECT_TRUE(exists(f)) << f;
        for (const auto& f : kOtherFiles) EXPECT_TRUE(exists(f)) << f;
        EXPECT_TRUE(exists(kLinkStatusFile));
    }

    // Runs `form` and expects it refused with `why` before it asks anything,
    // every planted file kept.
    void expect_refused(const ResetForm& form, const std::string& why) {
        auto st = run(form.args, form.input);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), why);
        EXPECT_EQ(out_, head()) << "nothing is asked";
        expect_all_kept();
    }

    Status run(std::vector<std::string> args, const std::string& input = "") {
        auto load = [this](const std::optional<std::string>& named) -> Result<LoadedConfig> {
            ++loads_;
            named_ = named;
            return LoadedConfig{config_, {}};
        };
        return test::run_with_console(input, false, out_,
                                      [&](Console& console) { return run_reset(args, load, console); });
    }

    std::string head() { return "Data directory: " + data_.string() + "\n"; }

    test::TempDir dir_;
    std::filesystem::path data_ = dir_ / "data";
    Config config_;
    int loads_ = 0;
    // The configuration file the command line named, as handed to the loader.
    std::optional<std::string> named_;
    std::string out_;
};

// The factory reset's plan names the store where the configuration puts it.
std::string plan_delete(const std::filesystem::path& store) {
    return "This will reset the collector to its pre-enrolment state:\n"
           "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
           "  - Delete enrolment config (enrolled.json)\n"
           "  - Delete local database (" +
           store.string() +
           ")\n"
           "  - Delete device identity (device.id) — the device enrols as a\n"
           "    brand-new collector (factory reset)\n"
           "\n"
           "Continue? [y/N] ";
}

// The factory reset's plan without a store at db_path: the key and the
// device identity stay.
std::string plan_no_store(const std::filesystem::path& store) {
    return "This will reset the collector to its pre-enrolment state:\n"
           "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
           "  - Delete enrolment config (enrolled.json)\n"
           "  - Keep the key (dek.key) and device identity (device.id) — no local database\n"
           "    at " +
           store.string() +
           "\n"
           "\n"
           "Continue? [y/N] ";
}

std::string no_store_error(const std::filesystem::path& store) {
    return "Reset incomplete: no local database at " + store.string() +
           ", so its key and the device identity were kept — run reset with the service's configuration "
           "(--config), from the service's working directory when db_path is relative";
}

// Takes the lock a daemon holds on its store (an flock of "<store>-lock"),
// creating the lock file: a descriptor holding it, or -1 with errno set.
int try_flock_store(const std::filesystem::path& store) {
    const std::string lock = store.string() + "-lock";
    return try_flock_reset_fd(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
}

constexpr const char* kRetained =
    "✓ Local database retained\n"
    "✓ Device identity retained (re-enrolment re-attaches this device's record)\n";

constexpr const char* kComplete =
    "\nCollector reset complete. To re-enrol, set QX_SERVER / QX_TOKEN\nand run qx-collector.\n";

TEST_F(ResetTest, ConfirmedResetKeepsTheData) {
    plant_all();
    ASSERT_TRUE(run({}, "yes\n").ok());
    EXPECT_EQ(out_,
              head() + kPlanKeep + "✓ Certificates and enrolment config deleted\n" + kRetained + kComplete);
    for (const auto& f : kEnrolmentFiles) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : kDataFiles) EXPECT_TRUE(exists(f)) << f;
    for (const auto& f : kOtherFiles) EXPECT_TRUE(exists(f)) << f;
    EXPECT_FALSE(exists(kLinkStatusFile));
    EXPECT_TRUE(exists("certs"));
    // The collector is no longer enrolled; its device identity is unchanged.
    EXPECT_FALSE(locate_identity_files(data_));
    auto enrolled = load_enrolled_config(data_);
    ASSERT_TRUE(enrolled.ok());
    EXPECT_FALSE(*enrolled);
    EXPECT_EQ(*fs::read_file(data_ / "device.id"), "device.id");
}

TEST_F(ResetTest, Answers) {
    const std::string aborted = "Aborted.\n";
    // Input that ends before any answer: a script, or ssh without a terminal.
    const std::string no_answer =
        "\nNo answer (the input ended): nothing was deleted. Run reset --force to reset without the question.\n";
    struct Case {
        const char* answer;
        bool confirms;
        const std::string* said = nullptr;  // when it does not
    };
    const Case cases[] = {
        {"yes\n", true},  {"y\n", true},   {"Y\n", true},           {"  y \t\n", true},
        {" yes", true},   {"Yes\n", true}, {"YES\n", true},          {"n\n", false, &aborted},
        {"\n", false, &aborted},       {"", false, &no_answer},       {"yess\n", false, &aborted},
        {"no\nyes\n", false, &aborted}, {"nein", false, &aborted},
    };
    for (const auto& c : cases) {
        plant(kEnrolmentFiles);
        ASSERT_TRUE(run({}, c.answer).ok()) << c.answer;
        EXPECT_EQ(exists("enrolled.json"), !c.confirms) << c.answer;
        if (!c.confirms) EXPECT_EQ(out_, head() + kPlanKeep + *c.said) << c.answer;
    }
}

// Help deletes nothing, asks nothing, and reads no configuration.
// The store's path the configuration gives is shown visibly in the plan
// asked about and in what the reset says it did: a name made of escapes
// cannot hide or rewrite what is about to be deleted.
TEST_F(ResetTest, TheStorePathReachesNoTerminalRaw) {
    for (const test::TerminalPayload& p : test::terminal_payloads()) {
        SCOPED_TRACE(p.what);
        std::filesystem::create_directories(data_);
        const auto store = data_ / ("store-" + p.value);
        std::ofstream(store) << "db";
        std::ofstream(data_ / "enrolled.json") << "{}";
        config_.db_path = store.string();
        const std::string shown_store = (data_ / ("store-" + p.shown)).string();

        auto st = run({"--keep-data=false"}, "n\n");
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(out_, head() + plan_delete(shown_store) + "Aborted.\n");
        EXPECT_TRUE(std::filesystem::exists(store));

        st = run({"--keep-data=false"}, "y\n");
        ASSERT_TRUE(st.ok()) << st.error().compact();
        EXPECT_EQ(test::first_raw_control(out_), std::nullopt) << out_;
        EXPECT_TRUE(out_.starts_with(head() + plan_delete(shown_store))) << out_;
        EXPECT_FALSE(std::filesystem::exists(store));
    }
}

TEST_F(ResetTest, HelpDoesNothingElse) {
    plant(kDataFiles);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--force", "--keep-data=false", "--help"}}) {
        out_.clear();
        ASSERT_TRUE(run(args, "y\n").ok());
        EXPECT_TRUE(out_.starts_with(std::string(kResetUsage) + "\n")) << out_;
        EXPECT_NE(out_.find("\n  -h, --help "), std::string::npos) << out_;
    }
    EXPECT_EQ(loads_, 0);
    for (const auto& f : kDataFiles) EXPECT_TRUE(exists(f)) << f;
}

TEST_F(ResetTest, FlagErrorsComeFirst) {
    plant(kEnrolmentFiles);
    struct Case {
        std::string flag;
        std::string why;
    };
    const Case cases[] = {
        {"-f", "Unknown flag: -f"},
        {"--forc", "Unknown flag: --forc"},
        {"--forc=please", "Unknown flag: --forc"},
        {"yes", "Unexpected word 2 after the command: a value without its flag (not shown, as it could be a secret)"},
        {"--keep-data=no", "--keep-data takes true or false"},
        {"--keep-data=False", "--keep-data takes true or false"},
        {"--force=true", "--force takes no value"},
        {"--config", "--config needs a path"},
        {"--config=", "--config needs a path"},
    };
    for (const auto& c : cases) {
        auto st = run({"--force", c.flag});
        ASSERT_FALSE(st.ok()) << c.flag;
        EXPECT_EQ(st.error().compact(), c.why + ". " + kResetUsage);
        EXPECT_TRUE(is_usage_error(st.error())) << c.flag;
        EXPECT_EQ(out_, "");
    }
    // A flag after --config is not taken for its path: the path is missing.
    auto st = run({"--config", "--keep-data=false", "--force"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(), std::string("--config needs a path. ") + kResetUsage);
    EXPECT_EQ(loads_, 0);
    for (const auto& f : kEnrolmentFiles) EXPECT_TRUE(exists(f)) << f;
}

// Each form of the flags that works: --keep-data alone or =true keeps the
// store, =false deletes it; the configuration's path, joined or apart,
// is handed to the loader.
TEST_F(ResetTest, FlagFormsAndTheConfigPath) {
    struct Case {
        std::vector<std::string> args;
        bool data_kept;
        std::optional<std::string> named;
    };
    const Case cases[] = {
        {{"--force"}, true, std::nullopt},
        {{"--force", "--keep-data"}, true, std::nullopt},
        {{"--keep-data=true", "--force", "--config", "a.toml"}, true, "a.toml"},
        {{"--config=b.toml", "--force", "--keep-data=false"}, false, "b.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        plant(kEnrolmentFiles);
        plant(kDataFiles);
        named_.reset();
        ASSERT_TRUE(run(c.args).ok());
        for (const auto& f : kEnrolmentFiles) EXPECT_FALSE(exists(f)) << f;
        for (const auto& f : kDataFiles) EXPECT_EQ(exists(f), c.data_kept) << f;
        EXPECT_EQ(named_, c.named);
    }
}

TEST_F(ResetTest, LastKeepDataFormWins) {
    struct Case {
        std::vector<std::string> args;
        bool keeps;
    };
    const Case cases[] = {
        {{"--force"}, true},
        {{"--force", "--keep-data=false"}, false},
        {{"--keep-data=false", "--keep-data", "--force"}, true},
        {{"--keep-data", "--keep-data=false", "--force"}, false},
        {{"--keep-data=false", "--keep-data=true", "--force"}, true},
        {{"--config", "c.toml", "--keep-data=false", "--force"}, false},
    };
    for (const auto& c : cases) {
        plant(kDataFiles);
        ASSERT_TRUE(run(c.args).ok()) << testing::PrintToString(c.args);
        EXPECT_EQ(exists("collector.db"), c.keeps) << testing::PrintToString(c.args);
    }
}

TEST_F(ResetTest, FactoryResetSaysWhatWasThere) {
    struct Case {
        std::vector<std::string> files;
        std::string lines;
    };
    const Case cases[] = {
        {kEnrolmentFiles,
         "✓ Certificates and enrolment config deleted\n"
         "✓ No local database at " +
             (data_ / "collector.db").string() + " and no device identity to delete\n"},
        {{"collector.db", "device.id"},
         "✓ No certificates or enrolment config to delete\n"
         "✓ Local database and device identity deleted (factory reset)\n"},
        {{"certs/ca.crt", "collector.db", "collector.db-wal", "dek.key"},
         "✓ Certificates deleted\n"
         "✓ Local database deleted (factory reset)\n"},
        {{"enrolled.json", "collector.db", "device.id"},
         "✓ Enrolment config deleted\n"
         "✓ Local database and device identity deleted (factory reset)\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(data_);
        plant(c.files);
        plant(kOtherFiles);
        plant({kLinkStatusFile, "run-state.json"});
        ASSERT_TRUE(run({"--keep-data=false"}, "y\n").ok());
        bool enrolled = std::find(c.files.begin(), c.files.end(), "enrolled.json") != c.files.end();
        std::string note = enrolled ? ""
                                    : "note: no enrolment state here — if you expected some, point at the "
                                      "service's config with --config (or QX_DATA_DIR).\n";
        bool stored = std::find(c.files.begin(), c.files.end(), "collector.db") != c.files.end();
        EXPECT_EQ(out_, head() + note +
                            (stored ? plan_delete(data_ / "collector.db") : plan_no_store(data_ / "collector.db")) +
                            c.lines + kComplete);
        for (const auto& f : c.files) EXPECT_FALSE(exists(f)) << f;
        for (const auto& f : kOtherFiles) EXPECT_TRUE(exists(f)) << f;
        EXPECT_FALSE(exists(kLinkStatusFile));
        EXPECT_FALSE(exists("run-state.json")) << "a failed start of the enrolment gone would still be named";
        EXPECT_FALSE(exists("collector.db-lock")) << "the reset's own lock file stays behind";
    }
}

// A factory reset deletes the store where db_path puts it, with the files
// SQLite keeps beside it, and nothing else of that directory; a file named
// collector.db in the data directory is then not the store and stays.
TEST_F(ResetTest, FactoryResetDeletesTheStoreWhereverItIs) {
    const auto store = dir_ / "store" / "site.db";
    const std::vector<std::filesystem::path> store_files = {store, dir_ / "store" / "site.db-wal",
                                                            dir_ / "store" / "site.db-shm",
                                                            dir_ / "store" / "site.db-journal"};
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> present;
        std::string line;
    };
    const Case cases[] = {
        {"the store and all three companions", store_files,
         "✓ Local database and device identity deleted (factory reset)\n"},
        {"the store alone", {store}, "✓ Local database and device identity deleted (factory reset)\n"},
    };
    config_.db_path = store.string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "store");
        std::filesystem::remove_all(data_);
        plant(kEnrolmentFiles);
        plant({"collector.db", "dek.key", "device.id"});
        test::put_file(dir_ / "store" / "neighbour.db", "other");
        for (const auto& f : c.present) test::put_file(f, "store");
        ASSERT_TRUE(run({"--keep-data=false"}, "y\n").ok()) << out_;
        EXPECT_EQ(out_, head() + plan_delete(store) + "✓ Certificates and enrolment config deleted\n" + c.line +
                            kComplete);
        for (const auto& f : store_files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
        EXPECT_FALSE(exists("dek.key"));
        EXPECT_FALSE(exists("device.id"));
        EXPECT_TRUE(exists("collector.db"));
        EXPECT_TRUE(std::filesystem::exists(dir_ / "store" / "neighbour.db"));
    }
    // Keeping the data keeps the store where it is.
    for (const auto& f : store_files) test::put_file(f, "store");
    plant({"dek.key", "device.id"});
    ASSERT_TRUE(run({"--force"}).ok());
    for (const auto& f : store_files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE(exists("dek.key"));
}

// Only regular files are deleted as the store: a directory, a FIFO, or a
// symbolic link that leads nowhere (a loop), at one of the store's paths is
// left as it is, named as what it is and where, and
// fails the command after everything else has been deleted, except the
// device identity and the key, which stay with the store they belong to.
// The closing advice names that cause, not a lack of permission.
TEST_F(ResetTest, FactoryResetRefusesWhatIsNotAStoreFile) {
    const auto store = dir_ / "store" / "collector.db";
    auto at_store = [](const std::string& what) {
        return std::pair(what + " at the store's path, left in place — check db_path in the configuration",
                         what + " at the store's path: check db_path in the configuration");
    };
    auto beside = [](const std::string& what, const std::string& role) {
        return std::pair(what + " at the path of the store's " + role +
                             ", left in place — not a file SQLite made: remove it by hand",
                         what + " at the path of the store's " + role + ": remove it by hand");
    };
    struct Case {
        const char* name;
        std::filesystem::path db_path;
        std::function<void()> make;
        std::filesystem::path refused;
        std::pair<std::string, std::string> why;  // the file's line, the closing advice
        std::filesystem::path kept;                // what the refused path leads to
    };
    const Case cases[] = {
        {"the data directory as the store", data_, [] {}, data_, at_store("a directory"),
         data_ / "certs" / "deny-list.json"},
        {"a directory at the store's path", store, [&] { test::put_file(store / "inside", "x"); }, store,
         at_store("a directory"), store / "inside"},
        {"a link that leads round in a loop", store,
         [&] {
             std::filesystem::create_directories(store.parent_path());
             std::filesystem::create_symlink(store, store);
         },
         store, at_store("a symbolic link"), store},
        {"a FIFO at the store's path", store,
         [&] {
             std::filesystem::create_directories(store.parent_path());
             ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
         },
         store, at_store("a FIFO"), store},
        {"a directory as the write-ahead log", store,
         [&] {
             test::put_file(store, "store");
             test::put_file(store.string() + "-wal/inside", "x");
         },
         store.string() + "-wal", beside("a directory", "write-ahead log"), store.string() + "-wal/inside"},
        {"a FIFO as the rollback journal", store,
         [&] {
             test::put_file(store, "store");
             ASSERT_EQ(::mkfifo((store.string() + "-journal").c_str(), 0600), 0);
         },
         store.string() + "-journal", beside("a FIFO", "rollback journal"), store.string() + "-journal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "store");
        std::filesystem::remove_all(data_);
        plant({"enrolled.json", "device.id", "certs/deny-list.json"});
        test::put_file(data_ / "certs" / "ca.crt", "x");
        config_.db_path = c.db_path.string();
        c.make();
        auto st = run({"--force", "--keep-data=false"});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), "Reset incomplete: 1 file(s) could not be deleted — " + c.why.second);
        const bool store_gone = c.refused != c.db_path;
        EXPECT_EQ(out_, head() +
                            "✓ Certificates and enrolment config deleted\n"
                            "✗ Local database at " +
                            c.db_path.string() + (store_gone ? " not entirely deleted" : " not deleted") +
                            ": kept " + (data_ / "device.id").string() +
                            "\n"
                            "✗ Could not delete " +
                            c.refused.string() + ": " + c.why.first + "\n");
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(c.refused)));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(c.kept)));
        EXPECT_TRUE(exists("device.id"));
        EXPECT_FALSE(exists("enrolled.json"));
    }
    // A regular store beside a refused write-ahead log is deleted.
    EXPECT_FALSE(std::filesystem::exists(store));

    // Asked first, the plan says what stays.
    std::filesystem::remove_all(data_);
    std::filesystem::create_symlink(store, store);
    plant({"enrolled.json", "device.id"});
    config_.db_path = store.string();
    ASSERT_TRUE(run({"--keep-data=false"}, "n\n").ok());
    EXPECT_EQ(out_, head() +
                        "This will reset the collector to its pre-enrolment state:\n"
                        "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
                        "  - Delete enrolment config (enrolled.json)\n"
                        "  - Keep local database, the key (dek.key) and device identity (device.id) —\n"
                        "    a symbolic link at " +
                        store.string() +
                        " is left in place\n"
                        "\n"
                        "Continue? [y/N] Aborted.\n");
}

TEST_F(ResetTest, ForcedOnAnEmptyDirectory) {
    ASSERT_TRUE(run({"--force"}).ok());
    EXPECT_EQ(out_, head() +
                        "note: no enrolment state here — if you expected some, point at the service's config "
                        "with --config (or QX_DATA_DIR).\n"
                        "✓ No certificates or enrolment config to delete\n" +
                        kRetained + kComplete);
}

// A data directory that cannot be one is refused before anything is
// printed or deleted: a setting that names none, naming where it was set,
// and a file where the folder should be, in the daemon's words.
TEST_F(ResetTest, ADataDirectoryThatCannotBeOneIsRefused) {
    const auto file = dir_ / "a-file";
    test::put_file(file, "");
    const struct {
        std::string data_dir;
        bool from_env;
        std::string error;
    } cases[] = {
        {"", true,
         "QX_DATA_DIR is set, but empty: it must name the data directory. Set it to a folder (the service's is "
         "/var/lib/qx-collector), or unset it for the default (./data)"},
        {"", false,
         "data_dir in the configuration file is set, but empty: it must name the data directory. Set it to a folder "
         "(the service's is /var/lib/qx-collector), or remove the line for the default (./data)"},
        {data_.string() + "\t", true,
         "QX_DATA_DIR holds a control character: \"" + data_.string() +
             "\\t\". Set it to the folder's path without it"},
        {file.string(), true,
         file.string() + " is a regular file, not a folder: the data directory cannot be there. Move it aside, or "
                         "set data_dir (or QX_DATA_DIR) to a folder"},
    };
    plant_all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        config_.data_dir = c.data_dir;
        config_.data_dir_from_env = c.from_env;
        for (const auto& args : {std::vector<std::string>{"--force"},
                                 std::vector<std::string>{"--force", "--keep-data=false"}}) {
            auto st = run(args);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().compact(), c.error);
            EXPECT_EQ(out_, "");
            expect_all_kept();
            EXPECT_TRUE(std::filesystem::is_regular_file(file));
        }
    }
}

// QX_ variables nothing reads are warned about as status warns.
TEST_F(ResetTest, UnknownVariablesAreWarnedAbout) {
    config_.unknown_variables = {"QX_DATADIR"};
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    auto load = [this](const std::optional<std::string>&) -> Result<LoadedConfig> { return LoadedConfig{config_, {}}; };
    auto st = test::run_with_console("", false, out_, [&](Console& console) {
        console.err = err;
        return run_reset(std::vector<std::string>{"--force"}, load, console);
    });
    std::fclose(err);
    const std::string warned(buf, len);
    std::free(buf);
    ASSERT_TRUE(st.ok()) << st.error().compact();
    EXPECT_EQ(warned, "warning: Unknown variable `QX_DATADIR` in the environment — ignored; did you mean "
                      "`QX_DATA_DIR`?\n");
}

// What the reset says, lost on a full disk, is its failure.
TEST_F(ResetTest, OutputThatCannotBeWrittenFails) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full here";
    auto load = [this](const std::optional<std::string>&) -> Result<LoadedConfig> { return LoadedConfig{config_, {}}; };
    for (std::vector<std::string> args : {std::vector<std::string>{"--force"}, std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::clearerr(full);
        Console console{stdin, full, false, stderr};
        auto st = run_reset(args, load, console);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), "Failed to write to standard output: No space left on device (os error 28)");
    }
    std::fclose(full);
}

// Without a store at db_path (the wrong working directory for a relative
// path, a store deleted by hand) where a daemon has run (its status.json) a
// factory reset deletes neither the key nor the device identity, nor
// anything SQLite would find beside a new store there: it says so in the
// plan and in the result, naming the path it looked at, and fails, while
// the enrolment state goes as usual.
TEST_F(ResetTest, FactoryResetKeepsTheKeyWithoutItsStore) {
    const auto store = dir_ / "store" / "site.db";
    struct Case {
        const char* name;
        std::vector<std::string> data_files;
        std::vector<std::filesystem::path> store_files;
        std::vector<std::filesystem::path> kept;
    };
    const Case cases[] = {
        {"the key and the device identity", {"dek.key", "device.id"}, {}, {data_ / "dek.key", data_ / "device.id"}},
        {"the key alone", {"dek.key"}, {}, {data_ / "dek.key"}},
        {"the device identity alone", {"device.id"}, {}, {data_ / "device.id"}},
        {"a write-ahead log without its store",
         {"dek.key", "device.id"},
         {store.string() + "-wal", store.string() + "-shm"},
         {store.string() + "-wal", store.string() + "-shm", data_ / "dek.key", data_ / "device.id"}},
        {"a store in the data directory that db_path does not name",
         {"collector.db", "dek.key", "device.id"},
         {},
         {data_ / "dek.key", data_ / "device.id"}},
    };
    config_.db_path = store.string();
    for (const auto& c : cases) {
        for (bool forced : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (forced ? ", forced" : ", asked"));
            std::filesystem::remove_all(dir_ / "store");
            std::filesystem::remove_all(data_);
            std::filesystem::create_directories(dir_ / "store");
            plant(kEnrolmentFiles);
            plant(c.data_files);
            plant({kLinkStatusFile});
            for (const auto& f : c.store_files) test::put_file(f, "store");
            auto st = forced ? run({"--keep-data=false", "--force"}) : run({"--keep-data=false"}, "y\n");
            ASSERT_FALSE(st.ok()) << out_;
            EXPECT_EQ(st.error().compact(), no_store_error(store));
            std::string kept;
            for (const auto& f : c.kept) kept += (kept.empty() ? "" : ", ") + f.string();
            EXPECT_EQ(out_, head() + (forced ? "" : plan_no_store(store)) +
                                "✓ Certificates and enrolment config deleted\n"
                                "✗ No local database at " +
                                store.string() + ": kept " + kept + "\n");
            for (const auto& f : c.kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
            for (const auto& f : c.data_files) EXPECT_TRUE(exists(f)) << f;
            for (const auto& f : kEnrolmentFiles) EXPECT_FALSE(exists(f)) << f;
            EXPECT_FALSE(std::filesystem::exists(store.string() + "-lock"));
        }
    }
}

// Right after an enrolment, before any daemon has run (no status.json), a
// factory reset finds no store: the key, made by that enrolment, has made
// none anywhere, so it goes with the device identity and the reset is
// complete. A key older than the enrolment (kept from an earlier one), a
// daemon that has run, or what a store left at db_path keeps them as above.
TEST_F(ResetTest, FactoryResetRightAfterEnrolmentDeletesTheKey) {
    const auto store = data_ / "collector.db";
    struct Case {
        const char* name;
        std::vector<std::string> also;  // planted besides the enrolment's files
        bool key_older = false;         // the key an hour older than the enrolment
        bool deleted;
    };
    const Case cases[] = {
        {"the enrolment's key and device identity", {}, false, true},
        {"no key file (the keystore holds it)", {}, false, true},
        {"a key kept from an earlier enrolment", {}, true, false},
        {"a daemon has run", {kLinkStatusFile}, false, false},
        {"a write-ahead log at db_path", {"collector.db-wal"}, false, false},
    };
    for (const auto& c : cases) {
        for (bool forced : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (forced ? ", forced" : ", asked"));
            std::filesystem::remove_all(data_);
            out_.clear();
            const bool keystore = std::string_view(c.name).starts_with("no key");
            plant(keystore ? std::vector<std::string>{"device.id"} : std::vector<std::string>{"dek.key", "device.id"});
            plant(c.also);
            plant(kEnrolmentFiles);
            if (c.key_older) {
                const auto enrolled = std::filesystem::last_write_time(data_ / "enrolled.json");
                std::filesystem::last_write_time(data_ / "dek.key", enrolled - std::chrono::hours(1));
            }
            auto st = forced ? run({"--keep-data=false", "--force"}) : run({"--keep-data=false"}, "y\n");
            EXPECT_EQ(st.ok(), c.deleted) << out_ << (st.ok() ? "" : st.error().compact());
            EXPECT_NE(exists("device.id"), c.deleted);
            if (!keystore) EXPECT_NE(exists("dek.key"), c.deleted);
            for (const auto& f : kEnrolmentFiles) EXPECT_FALSE(exists(f)) << f;
            if (!c.deleted) {
                EXPECT_EQ(st.error().compact(), no_store_error(store));
                continue;
            }
            const std::string plan =
                "This will reset the collector to its pre-enrolment state:\n"
                "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
                "  - Delete enrolment config (enrolled.json)\n"
                "  - Delete the key (dek.key) and device identity (device.id) — no local database\n"
                "    at " + store.string() + ": the daemon has not run since the enrolment, so the key has made none\n"
                "\n"
                "Continue? [y/N] ";
            EXPECT_EQ(out_, head() + (forced ? "" : plan) + "✓ Certificates and enrolment config deleted\n" +
                                (keystore ? "✓ Device identity deleted (factory reset)\n"
                                          : "✓ Key and device identity deleted (factory reset)\n") +
                                "✓ No local database at " + store.string() +
                                ": the daemon has not run since the enrolment\n"
                                "\nCollector reset complete. To re-enrol, set QX_SERVER / QX_TOKEN\n"
                                "and run qx-collector.\n");
        }
    }
}

// A daemon started with another data directory (or from another working
// directory) holds the store this reset would delete: every form of the
// command is refused before it asks anything or touches a file, although
// the data directory is free; once the store is free, the factory reset
// deletes it and the lock file with it.
TEST_F(ResetTest, RefusedWhileTheStoreIsHeld) {
    const auto store = dir_ / "store" / "site.db";
    config_.db_path = store.string();
    plant_all();
    test::put_file(store, "store");
    test::put_file(store.string() + "-wal", "wal");
    const int held = try_flock_store(store);
    ASSERT_GE(held, 0) << std::strerror(errno);
    for (const auto& c : kEveryResetForm) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_NO_FATAL_FAILURE(expect_refused(c, store_refusal(store, ::getpid())));
        EXPECT_TRUE(std::filesystem::exists(store));
        EXPECT_TRUE(std::filesystem::exists(store.string() + "-wal"));
        EXPECT_TRUE(std::filesystem::exists(store.string() + "-lock"));
        const int again = try_flock_reset_dir(data_);
        EXPECT_GE(again, 0) << "the reset kept the data directory: " << std::strerror(errno);
        if (again >= 0) ::close(again);
    }
    ::close(held);

    // A lock file nobody holds is no claim; a reset that keeps the store
    // keeps it beside the store.
    ASSERT_TRUE(run({"--force"}).ok()) << out_;
    EXPECT_TRUE(std::filesystem::exists(store.string() + "-lock"));
    ASSERT_TRUE(run({"--force", "--keep-data=false"}).ok()) << out_;
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_FALSE(std::filesystem::exists(store.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(store.string() + "-lock"));
    EXPECT_FALSE(exists("dek.key"));
    EXPECT_FALSE(exists("device.id"));
    const int after = try_flock_store(store);
    EXPECT_GE(after, 0) << "the reset let go of the store: " << std::strerror(errno);
    if (after >= 0) ::close(after);
}

// A file that cannot be removed is named, no success is claimed for it,
// and the command fails once it has tried everything.
TEST_F(ResetTest, FailedRemovalsAreReported) {
    plant({"certs/collector.crt", "device.id", "collector.db"});
    std::filesystem::create_directories(data_ / "enrolled.json" / "x");  // cannot be unlinked
    auto st = run({"--force", "--keep-data=false"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(),
              "Reset incomplete: 1 file(s) could not be deleted — a directory where a file belongs: remove it by "
              "hand");
    EXPECT_EQ(out_, head() +
                        "✓ Certificates deleted\n"
                        "✓ Local database and device identity deleted (factory reset)\n"
                        "✗ Could not delete " +
                        (data_ / "enrolled.json").string() + ": Is a directory (os error 21)\n");
    EXPECT_FALSE(exists("certs/collector.crt"));
    EXPECT_FALSE(exists("device.id"));
}

// While another holder (a running daemon) has the data directory, every
// form of the command is refused before it asks anything or touches a file.
TEST_F(ResetTest, RefusedWhileTheDataDirectoryIsHeld) {
    plant_all();
    const int held = try_flock_reset_dir(data_);
    ASSERT_GE(held, 0) << std::strerror(errno);
    for (const auto& c : kEveryResetForm) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_NO_FATAL_FAILURE(expect_refused(c, reset_refusal(data_, ::getpid())));
    }
    ::close(held);

    ASSERT_TRUE(run({"--force", "--keep-data=false"}).ok());
    for (const auto& f : kEnrolmentFiles) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : kDataFiles) EXPECT_FALSE(exists(f)) << f;
    const int after = try_flock_reset_dir(data_);
    EXPECT_GE(after, 0) << "the reset let go of the lock: " << std::strerror(errno);
    if (after >= 0) ::close(after);
}

TEST_F(ResetTest, ConfigErrorIsReturned) {
    Console console{stdin, stdout, false};
    auto st = run_reset(
        {}, [](const std::optional<std::string>&) -> Result<LoadedConfig> { return Error("Failed to parse config"); },
        console);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().compact(), "Failed to parse config");
}

}  // namespace
}  // namespace qx::collector
