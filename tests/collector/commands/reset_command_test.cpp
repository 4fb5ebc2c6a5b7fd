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

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kResetUsage = "Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]";

const std::vector<std::string> kEnrolmentFiles = {"certs/collector.crt", "certs/collector.key.enc",
                                                  "certs/ca.crt",        "certs/transport-root.crt",
                                                  "enrolled.json",       "local_status.json"};
const std::vector<std::string> kDataFiles = {"collector.db", "collector.db-wal", "collector.db-shm",
                                             "dek.key", "device.id"};
// Never touched by a reset.
const std::vector<std::string> kOtherFiles = {"certs/deny-list.json", "certs/deny-list-floor",
                                              "location.json", "logs/collector.log"};
// The daemon's last report on its link, which may claim a stream connected:
// it goes with the enrolment at every reset that is carried out.
const std::string kLinkStatusFile = "status.json";

// The refusal beside a daemon (any holder that is not a reset: this test
// program too), named by its process id where it can be seen (else 0).
std::string reset_refusal(const std::filesystem::path& data_dir, pid_t daemon = 0) {
    return "A qx-collector daemon" + (daemon ? " (process " + std::to_string(daemon) + ")" : std::string()) +
           " is running on the data directory " + data_dir.string() +
           ". Stop it first, then run reset again (nothing was deleted).";
}

// Takes an exclusive flock of `fd` without waiting: `fd`, now holding it,
// or -1 with errno set and `fd` closed. A -1 from a failed open passes
// through with its errno.
int try_flock_reset_fd(int fd) {
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Tries the lock a daemon takes of its data directory (an flock of the
// directory itself) through a descriptor of its own: a descriptor holding
// it, or -1 with errno set. Another open of the directory, in this process
// or another, cannot take it meanwhile.
int try_flock_reset_dir(const std::filesystem::path& dir) {
    return try_flock_reset_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Every form of the command, with the answer to its question where it
// asks one.
struct ResetForm {
    std::vector<std::string> args;
    std::string input;
};
const std::vector<ResetForm> kEveryResetForm = {
    {{"--force"}, ""},
    {{"--force", "--keep-data=false"}, ""},
    {{}, "y\n"},
    {{"--keep-data=false"}, "yes\n"},
};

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

constexpr const char* kPlanKeep =
    "This will reset the collector to its pre-enrolment state:\n"
    "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
    "  - Delete enrolment config (enrolled.json)\n"
    "  - Keep local database (collector.db) — use --keep-data=false to remove\n"
    "  - Keep device identity (device.id) — re-enrolment re-attaches this\n"
    "    device's existing fleet record\n"
    "\n"
    "Continue? [y/N] ";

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

std::string store_refusal(const std::filesystem::path& store, pid_t daemon = 0) {
    return "A qx-collector daemon" + (daemon ? " (process " + std::to_string(daemon) + ")" : std::string()) +
           " is running on the database " + store.string() +
           ". Stop it first, then run reset again (nothing was deleted).";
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

// An enrolled collector's data directory: its identity, its enrolment and
// its device identity.
void write_enrolled_reset_data(const std::filesystem::path& data) {
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(data / "device.id", "3f7c1a52-8d4e-4b6a-9c1f-2e5d7a8b9c0d");
}

// A daemon on `data` with its configuration at dir/collector.toml, run in
// `dir`, its sources on loopback.
test::SpawnOptions reset_daemon_options(const std::filesystem::path& dir, const std::filesystem::path& data) {
    test::SpawnOptions o;
    o.args = {"--config", (dir / "collector.toml").string()};
    o.cwd = dir;
    o.env = test::loopback_daemon_env(data);
    return o;
}

// The same for a daemon that goes on to its stream: it trusts the test's
// transport root alone (dir/roots.pem, and a certificate folder of
// nothing) and its home is `dir`.
test::SpawnOptions reset_streaming_daemon_options(const std::filesystem::path& dir,
                                                  const std::filesystem::path& data) {
    test::put_file(dir / "roots.pem", test::shared_pki().transport_root.cert_pem);
    std::filesystem::create_directories(dir / "no-certs");
    test::SpawnOptions o = reset_daemon_options(dir, data);
    o.env["SSL_CERT_FILE"] = (dir / "roots.pem").string();
    o.env["SSL_CERT_DIR"] = (dir / "no-certs").string();
    o.env["HOME"] = dir.string();
    return o;
}

// Runs the daemon until it has tried its stream: start-up is over then,
// and it stops on the signal the ordinary way.
void run_reset_daemon_once(const test::SpawnOptions& o) {
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(daemon.wait_for_stderr("Stream connection failed — will retry", 30s));
    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
}

// The next enrolment, at start-up, against an enrolment peer of its own:
// the daemon gets as far as its stream, opens its store with the key it
// finds, and stops on the signal. What the daemon wrote, for more checks.
test::ProcessResult enrol_after_reset(test::SpawnOptions o) {
    test::EnrolPeer peer(test::shared_pki());
    o.env["QX_SERVER"] = peer.url();
    o.env["QX_TOKEN"] = "tok42.reset-test." + test::shared_pki().transport_root.fingerprint();
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    const bool started = daemon.wait_for_stderr("Stream connection failed — will retry", 30s);
    daemon.signal(SIGTERM);
    auto d = daemon.wait(20s);
    EXPECT_TRUE(started) << d.err;
    EXPECT_EQ(d.err.find("Incorrect database encryption key"), std::string::npos) << d.err;
    EXPECT_EQ(d.exit_code, 0) << d.err;
    EXPECT_TRUE(peer.problems().empty());
    return d;
}

// The built program reads the answer from its standard input.
TEST(ResetProcess, AsksAndObeys) {
    test::TempDir dir;
    auto data = dir / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "enrolled.json") << "{}";
    test::SpawnOptions o;
    o.args = {"reset"};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.stdin_data = "n\n";
    auto r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Data directory: " + data.string() + "\n" + kPlanKeep + "Aborted.\n");
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));

    o.stdin_data = "y\n";
    r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));

    o.args = {"reset", "-x"};
    r = test::run_process(QX_COLLECTOR_EXE, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("reset: Unknown flag: -x. ") + kResetUsage + "\n");
}

// The reset holds the data directory's lock from before its question to its
// end: a daemon starting on the directory meanwhile would be refused.
TEST(ResetProcess, HoldsTheDataDirectoryWhileItAsks) {
    test::TempDir dir;
    auto data = dir / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "enrolled.json") << "{}";
    test::SpawnOptions o;
    o.args = {"reset"};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.stdin_terminal = true;
    test::Subprocess reset(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(reset.wait_for_stdout("Continue? [y/N] ", 20s)) << reset.stdout_so_far();
    const int during = try_flock_reset_dir(data);
    const int err = errno;
    if (during >= 0) ::close(during);
    EXPECT_LT(during, 0) << "the data directory was free while the reset asked";
    EXPECT_EQ(err, EWOULDBLOCK);
    reset.write_terminal("n\n");
    auto r = reset.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Aborted."), std::string::npos) << r.out;
    const int after = try_flock_reset_dir(data);
    EXPECT_GE(after, 0) << "the lock outlived the reset: " << std::strerror(errno);
    if (after >= 0) ::close(after);
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
}

// Beside a running daemon both forms of the forced reset fail, name the
// data directory and touch nothing, and the daemon runs on; once it has
// stopped, the reset works as before.
TEST(ResetProcess, RefusedBesideARunningDaemon) {
    test::TempDir dir;
    const auto data = dir / "data";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    const test::SpawnOptions daemon_options = reset_daemon_options(dir.path(), data);
    test::Subprocess daemon(QX_COLLECTOR_EXE, daemon_options);
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s));

    // What the daemon runs on: all of it must still be there afterwards.
    std::vector<std::string> present;
    for (const auto& f : kEnrolmentFiles)
        if (std::filesystem::exists(data / f)) present.push_back(f);
    for (const auto& f : kDataFiles)
        if (std::filesystem::exists(data / f)) present.push_back(f);
    for (const char* f : {"certs/collector.crt", "enrolled.json", "collector.db", "dek.key", "device.id"})
        ASSERT_NE(std::find(present.begin(), present.end(), f), present.end()) << f;

    test::SpawnOptions o = daemon_options;
    const std::vector<std::vector<std::string>> forms = {{"reset", "--force"},
                                                         {"reset", "--keep-data=false", "--force"}};
    for (const auto& args : forms) {
        SCOPED_TRACE(testing::PrintToString(args));
        o.args = args;
        o.args.insert(o.args.end(), {"--config", (dir / "collector.toml").string()});
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "Data directory: " + data.string() + "\n");
        EXPECT_EQ(r.err, "Error: " + reset_refusal(data, daemon.pid()) + "\n");
        for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(data / f)) << f;
    }

    // The daemon ran on: it stops on the signal the ordinary way.
    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("Stop requested - announcing to the fleet"), std::string::npos) << stopped.err;

    o.args = {"reset", "--keep-data=false", "--force", "--config", (dir / "collector.toml").string()};
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Collector reset complete."), std::string::npos) << r.out;
    for (const auto& f : present) EXPECT_FALSE(std::filesystem::exists(data / f)) << f;
    EXPECT_TRUE(std::filesystem::exists(data / "certs"));
}

// A factory reset of a collector whose store lies outside its data
// directory: the store goes with its key, and the next enrolment (with a
// new key) starts the daemon on a new store, where a store left behind
// would end it with "Incorrect database encryption key".
TEST(ResetProcess, FactoryResetLetsTheNextEnrolmentStart) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "store" / "collector.db";
    write_enrolled_reset_data(data);
    std::filesystem::create_directories(store.parent_path());
    // Relative: the daemon and the reset both take it from their working directory.
    test::put_file(dir / "collector.toml", "db_path = \"store/collector.db\"\n");
    const test::SpawnOptions o = reset_streaming_daemon_options(dir.path(), data);
    ASSERT_NO_FATAL_FAILURE(run_reset_daemon_once(o));
    ASSERT_TRUE(std::filesystem::exists(store));
    ASSERT_FALSE(std::filesystem::exists(data / "collector.db"));
    // What a daemon killed in the middle of a write leaves beside its store.
    for (const char* suffix : {"-wal", "-shm"})
        if (!std::filesystem::exists(store.string() + suffix)) test::put_file(store.string() + suffix, "");

    test::SpawnOptions reset = o;
    reset.args = {"reset", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    reset.stdin_data = "y\n";
    auto r = test::run_process(QX_COLLECTOR_EXE, reset, 20s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  - Delete local database (" + store.string() + ")\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)\n"), std::string::npos)
        << r.out;
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(store.string() + suffix)) << suffix;
    EXPECT_FALSE(std::filesystem::exists(data / "dek.key"));
    EXPECT_TRUE(std::filesystem::exists(store.parent_path()));

    // The next enrolment, at start-up, makes a new key and a new store.
    const test::ProcessResult d = enrol_after_reset(o);
    EXPECT_NE(d.err.find("\"Collector started\""), std::string::npos) << d.err;
    EXPECT_TRUE(std::filesystem::exists(store));
}

// The service runs with its data directory from QX_DATA_DIR and its store
// from db_path; the operator resets from another shell, in another working
// directory, without QX_DATA_DIR. The data directory the reset computes is
// not the daemon's, but the store is: every form is refused before anything
// is asked or touched, there and in the reset's own data directory, and the
// daemon runs on. Once it has stopped, the reset goes ahead.
TEST(ResetProcess, RefusedWhileADaemonHoldsTheStore) {
    test::TempDir dir;
    const auto data = dir / "service-data";
    const auto store = dir / "store" / "collector.db";
    const auto elsewhere = dir / "elsewhere";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    // The data directory the reset takes without QX_DATA_DIR: ./data.
    test::put_file(elsewhere / "data" / "enrolled.json", "{}");
    test::put_file(elsewhere / "data" / "dek.key", "key");
    test::Subprocess daemon(QX_COLLECTOR_EXE, reset_daemon_options(dir.path(), data));
    ASSERT_TRUE(daemon.wait_for_stderr("\"Collector started\"", 20s));

    std::vector<std::filesystem::path> present;
    for (const auto& f : kEnrolmentFiles)
        if (std::filesystem::exists(data / f)) present.push_back(data / f);
    for (const char* f : {"dek.key", "device.id"}) present.push_back(data / f);
    present.push_back(store);
    present.push_back(elsewhere / "data" / "enrolled.json");
    present.push_back(elsewhere / "data" / "dek.key");
    for (const auto& f : present) ASSERT_TRUE(std::filesystem::exists(f)) << f;

    test::SpawnOptions o;
    o.cwd = elsewhere;
    o.env = {{"QX_SOURCES", "host"}};
    const std::vector<std::vector<std::string>> forms = {
        {"reset", "--force", "--keep-data=false"}, {"reset", "--force"}, {"reset", "--keep-data=false"}};
    for (const auto& args : forms) {
        SCOPED_TRACE(testing::PrintToString(args));
        o.args = args;
        o.args.insert(o.args.end(), {"--config", (dir / "collector.toml").string()});
        o.stdin_data = "y\n";
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "Data directory: ./data\n");
        EXPECT_EQ(r.err, "Error: " + store_refusal(store, daemon.pid()) + "\n");
        for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    }

    daemon.signal(SIGTERM);
    auto stopped = daemon.wait(20s);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.exit_code, 0) << "the daemon ran on: " << stopped.err;

    // With the service's own data directory the factory reset now goes ahead.
    o.env["QX_DATA_DIR"] = data.string();
    o.args = {"reset", "--force", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_FALSE(std::filesystem::exists(store.string() + "-lock"));
    EXPECT_FALSE(std::filesystem::exists(data / "dek.key"));
}

// A factory reset that does not delete the store keeps its key: the reset
// run from another working directory than the service's, for a relative
// db_path, finds nothing there. The reset fails saying what it kept, and the
// next enrolment starts the daemon on the store it left, where a new key
// would end it with "Incorrect database encryption key".
TEST(ResetProcess, FactoryResetKeepsTheKeyOfAStoreItLeaves) {
    struct Case {
        const char* name;
        std::string db_path;           // in collector.toml, relative to the service's working directory
        std::string reset_dir;         // the reset's working directory, under the test's directory
        std::string looked_at;         // under the test's directory
        std::string store_file;        // where the store really is, under the test's directory
        std::string message;           // the line naming what was left
    };
    const Case cases[] = {
        {"relative db_path, reset from another directory", "store/collector.db", "elsewhere",
         "elsewhere/store/collector.db", "store/collector.db", "✗ No local database at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        const auto store = dir / c.store_file;
        write_enrolled_reset_data(data);
        std::filesystem::create_directories(store.parent_path());
        std::filesystem::create_directories(dir / c.reset_dir);
        if (c.db_path != c.store_file) std::filesystem::create_symlink(store, dir / c.db_path);
        test::put_file(dir / "collector.toml", "db_path = \"" + c.db_path + "\"\n");
        const test::SpawnOptions o = reset_streaming_daemon_options(dir.path(), data);
        ASSERT_NO_FATAL_FAILURE(run_reset_daemon_once(o));
        ASSERT_TRUE(std::filesystem::exists(store));
        const std::string key = *fs::read_file(data / "dek.key");

        test::SpawnOptions reset = o;
        reset.cwd = dir / c.reset_dir;
        reset.args = {"reset", "--keep-data=false", "--config", (dir / "collector.toml").string()};
        reset.stdin_data = "y\n";
        auto r = test::run_process(QX_COLLECTOR_EXE, reset, 20s);
        const auto looked_at = dir / c.looked_at;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(looked_at.string()), std::string::npos) << "the plan names the path: " << r.out;
        EXPECT_NE(r.out.find(c.message + looked_at.string()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find((data / "dek.key").string()), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Collector reset complete"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("Error: Reset incomplete: ")) << r.err;
        EXPECT_TRUE(std::filesystem::exists(store));
        auto kept_key = fs::read_file(data / "dek.key");
        EXPECT_TRUE(kept_key.ok() && *kept_key == key) << "the key went without its store";
        EXPECT_TRUE(std::filesystem::exists(data / "device.id"));
        EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));

        enrol_after_reset(o);
    }
}

// A store placed behind a link at db_path (link.db -> big/collector.db),
// which the daemon and status follow: the factory reset deletes the store
// the link leads to, with the files SQLite keeps beside it and any left
// beside the link, and its key; the plan names the link and its target; the
// link stays, and the next enrolment makes a new store through it.
TEST(ResetProcess, FactoryResetFollowsALinkAtDbPath) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "big" / "collector.db";
    const auto link = dir / "link.db";
    write_enrolled_reset_data(data);
    std::filesystem::create_directories(store.parent_path());
    std::filesystem::create_symlink(store, link);
    test::put_file(dir / "collector.toml", "db_path = \"link.db\"\n");
    const test::SpawnOptions o = reset_streaming_daemon_options(dir.path(), data);
    ASSERT_NO_FATAL_FAILURE(run_reset_daemon_once(o));
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store)));
    // What a daemon killed in the middle of a write leaves beside its store.
    for (const char* suffix : {"-wal", "-shm"})
        if (!std::filesystem::exists(store.string() + suffix)) test::put_file(store.string() + suffix, "");
    // And beside the link, what SQLite kept there before the store moved behind it.
    for (const char* suffix : {"-wal", "-shm"}) test::put_file(link.string() + suffix, "rows");

    test::SpawnOptions reset = o;
    reset.args = {"reset", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    reset.stdin_data = "y\n";
    auto r = test::run_process(QX_COLLECTOR_EXE, reset, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  - Delete local database (" + store.string() + ", where the link " + link.string() +
                         " leads)\n  - Keep the link " + link.string() + ", for the next database\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)\n"), std::string::npos)
        << r.out;
    for (const char* suffix : {"", "-wal", "-shm", "-lock"})
        EXPECT_FALSE(std::filesystem::exists(store.string() + suffix)) << suffix;
    for (const char* suffix : {"-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(link.string() + suffix)) << "beside the link: " << suffix;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link went";
    EXPECT_FALSE(std::filesystem::exists(data / "dek.key"));
    EXPECT_FALSE(std::filesystem::exists(data / "device.id"));

    // The next enrolment, at start-up, makes a new key and a new store where the link leads.
    enrol_after_reset(o);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store)));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The user and group a service of its own would run as, where the tests
// have none: nobody and nogroup.
constexpr uid_t kServiceUid = 65534;

// `o` run as `wrapper` (a program on PATH and its first arguments) followed
// by the program under test and o.args; nothing when that program is not
// installed.
std::optional<test::ProcessResult> run_through(std::vector<std::string> wrapper, test::SpawnOptions o) {
    const auto tool = test::find_program(wrapper.front());
    if (!tool) return std::nullopt;
    wrapper.erase(wrapper.begin());
    wrapper.push_back(QX_COLLECTOR_EXE);
    wrapper.insert(wrapper.end(), o.args.begin(), o.args.end());
    o.args = std::move(wrapper);
    return test::run_process(*tool, o, 20s);
}

// The wrapper that runs a program as the user `uid` (setpriv), or nothing,
// with the reason, where that cannot be done here.
std::optional<std::vector<std::string>> as_reset_user(uid_t uid, std::string& why) {
    if (::geteuid() != 0) why = "only root runs a program as another user";
    else if (!test::find_program("setpriv")) why = "setpriv is not installed";
    else
        return std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                        "--clear-groups", "--"};
    return std::nullopt;
}

// The same for the service user.
std::optional<std::vector<std::string>> as_service_user(std::string& why) { return as_reset_user(kServiceUid, why); }

// The wrapper that runs a program in a mount namespace of its own where
// `folder` is mounted read-only over itself, or nothing, with the reason,
// where this machine makes no mount namespace.
std::optional<std::vector<std::string>> with_read_only(const std::filesystem::path& folder, std::string& why) {
    const auto mount = test::find_program("mount");
    if (!mount || !test::find_program("unshare")) {
        why = "unshare or mount is not installed";
        return std::nullopt;
    }
    std::vector<std::string> wrapper = {"unshare", "-m", "--", "/bin/sh", "-c",
                                        "\"$0\" --bind \"$1\" \"$1\" && \"$0\" -o remount,bind,ro \"$1\" && shift && "
                                        "exec \"$@\"",
                                        mount->string(), folder.string()};
    test::SpawnOptions probe;
    probe.args = {"--version"};
    auto r = run_through(wrapper, probe);
    if (!r || r->exit_code != 0) {
        why = "no mount namespace with a read-only bind mount here: " + (r ? r->err : std::string());
        return std::nullopt;
    }
    return wrapper;
}

// A factory reset that cannot delete the store says why in its closing
// line, and advises the service user or sudo only where permission was
// denied to someone else than root: for a directory, a FIFO or a link at the
// store's path, for a store on a read-only file system, for a file even root
// may not delete (immutable), and for the service user's store reset by
// another user. Each run is the built program with its own dialogue.
TEST(ResetProcess, TheClosingAdviceNamesTheCause) {
    struct Case {
        const char* name;
        // Makes the store's path (dir/store/collector.db); returns the
        // wrapper to run the reset through, or nothing to skip the case.
        std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& dir, std::string& why)>
            make;
        std::string advice;
        std::function<void(const std::filesystem::path& dir)> undo = [](const std::filesystem::path&) {};
    };
    auto store_of = [](const std::filesystem::path& dir) { return dir / "store" / "collector.db"; };
    const Case cases[] = {
        {"a directory at the store's path",
         [&](const std::filesystem::path& dir, std::string&) {
             std::filesystem::create_directories(store_of(dir));
             return std::optional<std::vector<std::string>>(std::vector<std::string>{});
         },
         "a directory at the store's path: check db_path in the configuration"},
        {"a FIFO at the store's path",
         [&](const std::filesystem::path& dir, std::string&) {
             std::filesystem::create_directories(dir / "store");
             EXPECT_EQ(::mkfifo(store_of(dir).c_str(), 0600), 0);
             return std::optional<std::vector<std::string>>(std::vector<std::string>{});
         },
         "a FIFO at the store's path: check db_path in the configuration"},
        {"a link that leads round in a loop at the store's path",
         [&](const std::filesystem::path& dir, std::string&) {
             std::filesystem::create_directories(dir / "store");
             std::filesystem::create_symlink(store_of(dir), store_of(dir));
             return std::optional<std::vector<std::string>>(std::vector<std::string>{});
         },
         "a symbolic link at the store's path: check db_path in the configuration"},
        {"the store on a read-only file system",
         [&](const std::filesystem::path& dir, std::string& why) {
             test::put_file(store_of(dir), "store");
             test::put_file(store_of(dir).string() + "-lock", "");  // left by the daemon's last run
             return with_read_only(dir / "store", why);
         },
         "a read-only file system: make it writable (remount it read-write), then run reset again"},
        {"a store even root may not delete",
         [&](const std::filesystem::path& dir, std::string& why) -> std::optional<std::vector<std::string>> {
             test::put_file(store_of(dir), "store");
             auto chattr = test::command_output({"chattr", "+i", store_of(dir).string()});
             if (::geteuid() != 0 || !chattr || ::unlink(store_of(dir).c_str()) == 0 || errno != EPERM) {
                 why = "no immutable file here (needs root, chattr and a file system that keeps the flag)";
                 return std::nullopt;
             }
             return std::vector<std::string>{};
         },
         "permission denied, even to root: look for an immutable attribute (lsattr) or a security policy",
         [&](const std::filesystem::path& dir) {
             (void)test::command_output({"chattr", "-i", store_of(dir).string()});
         }},
        {"the store of another user, reset as the service user",
         [&](const std::filesystem::path& dir, std::string& why) {
             // The service user's data directory, the store in a folder of root's.
             test::put_file(store_of(dir), "store");
             test::put_file(store_of(dir).string() + "-lock", "");
             ::chmod(dir.c_str(), 0755);
             for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data"))
                 EXPECT_EQ(::lchown(e.path().c_str(), kServiceUid, kServiceUid), 0);
             EXPECT_EQ(::chown((dir / "data").c_str(), kServiceUid, kServiceUid), 0);
             return as_service_user(why);
         },
         "permission denied deleting in {dir}/store, which belongs to root. Re-run with sudo (or as the service "
         "user)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        write_enrolled_reset_data(data);
        test::put_file(dir / "collector.toml", "db_path = \"" + store_of(dir.path()).string() + "\"\n");
        std::string why;
        const auto wrapper = c.make(dir.path(), why);
        if (!wrapper) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
            continue;
        }
        test::SpawnOptions o;
        o.args = {"reset", "--keep-data=false", "--force", "--config", (dir / "collector.toml").string()};
        o.env = {{"QX_DATA_DIR", data.string()}};
        o.cwd = dir.path();
        auto r = wrapper->empty() ? test::run_process(QX_COLLECTOR_EXE, o, 20s) : *run_through(*wrapper, o);
        c.undo(dir.path());
        ASSERT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        std::string advice = c.advice;
        if (const size_t at = advice.find("{dir}"); at != std::string::npos) advice.replace(at, 5, dir.path().string());
        EXPECT_EQ(r.err, "Error: Reset incomplete: 1 file(s) could not be deleted — " + advice + "\n") << r.out;
        EXPECT_NE(r.out.find("✗ Could not delete " + store_of(dir.path()).string() + ": "), std::string::npos)
            << r.out;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store_of(dir.path()))));
        EXPECT_TRUE(std::filesystem::exists(data / "dek.key")) << "the key went without its store";
    }
}

// A reset left at its question holds the data directory and the store, and
// says so: a daemon started meanwhile, a second reset, and one given another
// data directory but the same store are refused naming that reset and its
// process, not a daemon that does not exist. Once it has ended, the daemon
// starts.
TEST(ResetProcess, ALockNamesTheResetHoldingIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "store" / "collector.db";
    write_enrolled_reset_data(data);
    std::filesystem::create_directories(store.parent_path());
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    const test::SpawnOptions daemon_options = reset_daemon_options(dir.path(), data);

    test::SpawnOptions o = daemon_options;
    o.args = {"reset", "--config", (dir / "collector.toml").string()};
    o.stdin_terminal = true;
    test::Subprocess asking(QX_COLLECTOR_EXE, o);
    ASSERT_TRUE(asking.wait_for_stdout("Continue? [y/N] ", 20s)) << asking.stdout_so_far();
    const std::string by_reset = "(process " + std::to_string(asking.pid()) + ") is running on the ";
    const std::string waiting = ", perhaps waiting for its answer in another terminal. ";

    auto daemon = test::run_process(QX_COLLECTOR_EXE, daemon_options, 20s);
    ASSERT_FALSE(daemon.timed_out);
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_EQ(daemon.err, "Error: A qx-collector reset " + by_reset + "data directory " + data.string() + waiting +
                              "Start the daemon again once the reset has finished.\n");

    test::SpawnOptions second = daemon_options;
    second.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    auto r = test::run_process(QX_COLLECTOR_EXE, second, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another qx-collector reset " + by_reset + "data directory " + data.string() + waiting +
                         "Let it finish first, then run reset again (nothing was deleted).\n");

    // Another data directory, the same store.
    second.env["QX_DATA_DIR"] = (dir / "other-data").string();
    r = test::run_process(QX_COLLECTOR_EXE, second, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another qx-collector reset " + by_reset + "database " + store.string() + waiting +
                         "Let it finish first, then run reset again (nothing was deleted).\n");
    test::SpawnOptions other_daemon = daemon_options;
    other_daemon.env["QX_DATA_DIR"] = (dir / "other-data").string();
    daemon = test::run_process(QX_COLLECTOR_EXE, other_daemon, 20s);
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_EQ(daemon.err, "Error: A qx-collector reset " + by_reset + "database " + store.string() + waiting +
                              "Start the daemon again once the reset has finished.\n");

    asking.write_terminal("n\n");
    auto asked = asking.wait(20s);
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    test::Subprocess started(QX_COLLECTOR_EXE, daemon_options);
    EXPECT_TRUE(started.wait_for_stderr("\"Collector started\"", 20s)) << "the reset's locks outlived it";
    // Stopped once it takes a stop as a stop: its first status snapshot is
    // written after the stop watcher is armed (before, a SIGTERM ends the
    // process as it would any other).
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(data / "status.json"); }, 20s));
    started.signal(SIGTERM);
    EXPECT_EQ(started.wait(20s).exit_code, 0);
}

// A FIFO at the store's lock file's path: the daemon and every form of the
// reset end at once, naming the file, where an open of it would wait for a
// writer forever; nothing is deleted.
TEST(ResetProcess, AFifoAtTheLockFileIsRefusedAtOnce) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = dir / "store" / "collector.db";
    const auto lock = dir / "store" / "collector.db-lock";
    write_enrolled_reset_data(data);
    test::put_file(store, "store");
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    const test::SpawnOptions daemon_options = reset_daemon_options(dir.path(), data);
    const std::string refusal = "Error: Failed to open the database's lock file: " + lock.string() +
                                "\n\nCaused by:\n    a FIFO, not a regular file\n";

    auto daemon = test::run_process(QX_COLLECTOR_EXE, daemon_options, 20s);
    ASSERT_FALSE(daemon.timed_out) << "the daemon waited on the FIFO";
    EXPECT_EQ(daemon.exit_code, 1);
    EXPECT_EQ(daemon.err, refusal);
    for (const auto& form : kEveryResetForm) {
        SCOPED_TRACE(testing::PrintToString(form.args));
        test::SpawnOptions o = daemon_options;
        o.args = {"reset", "--config", (dir / "collector.toml").string()};
        o.args.insert(o.args.end(), form.args.begin(), form.args.end());
        o.stdin_data = form.input;
        auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        ASSERT_FALSE(r.timed_out) << "the reset waited on the FIFO";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Data directory: " + data.string() + "\n");
        EXPECT_EQ(r.err, refusal);
    }
    EXPECT_TRUE(std::filesystem::exists(store));
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    EXPECT_TRUE(std::filesystem::exists(data / "dek.key"));
}

// A reset that keeps the data needs no lock file where none can be made: the
// store's folder on a read-only file system, or a folder of root's where
// the reset runs as the service user. No daemon holds a lock file that is
// not there; the enrolment state goes and the store stays.
TEST(ResetProcess, KeepingTheDataNeedsNoLockFileWhereNoneCanBeMade) {
    struct Case {
        const char* name;
        std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& dir, std::string& why)>
            make;
    };
    const Case cases[] = {
        {"a read-only file system",
         [](const std::filesystem::path& dir, std::string& why) { return with_read_only(dir / "store", why); }},
        {"a folder of root's, reset as the service user",
         [](const std::filesystem::path& dir, std::string& why) {
             ::chmod(dir.c_str(), 0755);
             for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "data"))
                 EXPECT_EQ(::lchown(e.path().c_str(), kServiceUid, kServiceUid), 0);
             EXPECT_EQ(::chown((dir / "data").c_str(), kServiceUid, kServiceUid), 0);
             return as_service_user(why);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        const auto store = dir / "store" / "collector.db";
        write_enrolled_reset_data(data);
        test::put_file(store, "store");
        test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
        std::string why;
        const auto wrapper = c.make(dir.path(), why);
        if (!wrapper) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << why << "\n";
            continue;
        }
        test::SpawnOptions o;
        o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
        o.env = {{"QX_DATA_DIR", data.string()}};
        o.cwd = dir.path();
        auto r = run_through(*wrapper, o);
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
        EXPECT_EQ(r->err, "");
        EXPECT_NE(r->out.find("✓ Local database retained\n"), std::string::npos) << r->out;
        EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
        EXPECT_TRUE(std::filesystem::exists(store));
        EXPECT_FALSE(std::filesystem::exists(store.string() + "-lock"));
        EXPECT_TRUE(std::filesystem::exists(data / "dek.key"));
    }
}

// The name of the user `uid`, as the reset names a folder's owner.
std::string reset_test_user_name(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : "user " + std::to_string(uid);
}

// Hands the service user `data` and all below it, mode `mode` on `data`.
void give_to_service_user(const std::filesystem::path& data, mode_t mode) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(data))
        EXPECT_EQ(::lchown(e.path().c_str(), kServiceUid, kServiceUid), 0);
    EXPECT_EQ(::chown(data.c_str(), kServiceUid, kServiceUid), 0);
    EXPECT_EQ(::chmod(data.c_str(), mode), 0);
}

// A reset refused by the file system's permissions says what to do: its own
// user's data folder, of a mode that keeps even its owner out, is named with
// that mode; the service user's, to another user, with its owner and the
// remedy status gives. Each run is the built program as that user.
TEST(ResetProcess, PermissionDeniedNamesTheRemedy) {
    constexpr uid_t kOperatorUid = 1000;
    struct Case {
        const char* name;
        uid_t as;
        mode_t data_mode;
        std::string err;  // "{data}" for the data directory
        bool tried;       // it got as far as deleting
    };
    const std::string nobody = reset_test_user_name(kServiceUid);
    const Case cases[] = {
        {"the data folder at mode 0500, reset by its owner", kServiceUid, 0500,
         "Error: Reset incomplete: 1 file(s) could not be deleted — permission denied deleting in {data}: it is "
         "mode 0500, which keeps out even its owner (" +
             nobody + ") — chmod u+wx {data}, then run reset again\n",
         true},
        {"the service user's data folder, reset by another user", kOperatorUid, 0700,
         "Error: permission denied reading {data}, which belongs to " + nobody +
             ". Re-run with sudo (or as the service user).\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto data = dir / "data";
        write_enrolled_reset_data(data);
        test::put_file(dir / "collector.toml", "");
        ::chmod(dir.path().c_str(), 0755);
        ::chmod((dir / "collector.toml").c_str(), 0644);
        give_to_service_user(data, c.data_mode);
        std::string why;
        const auto wrapper = as_reset_user(c.as, why);
        if (!wrapper) GTEST_SKIP() << why;
        test::SpawnOptions o;
        o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
        o.env = {{"QX_DATA_DIR", data.string()}};
        o.cwd = dir.path();
        auto r = run_through(*wrapper, o);
        ::chmod(data.c_str(), 0700);
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit_code, 1) << r->out;
        std::string err = c.err;
        for (size_t at; (at = err.find("{data}")) != std::string::npos;) err.replace(at, 6, data.string());
        EXPECT_EQ(r->err, err) << r->out;
        EXPECT_EQ(r->out.find("Could not delete") != std::string::npos, c.tried) << r->out;
        EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    }
}

// On a read-only file system the reset names, and counts, only the files
// that are there: an enrolled collector has no local_status.json until the
// fleet pushes one.
TEST(ResetProcess, AReadOnlyDataDirectoryListsOnlyWhatIsThere) {
    test::TempDir dir;
    const auto data = dir / "data";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    std::vector<std::string> present;
    for (const auto& f : kEnrolmentFiles)
        if (std::filesystem::exists(data / f)) present.push_back(f);
    ASSERT_FALSE(std::filesystem::exists(data / "local_status.json"));
    std::string why;
    const auto wrapper = with_read_only(data, why);
    if (!wrapper) GTEST_SKIP() << why;
    test::SpawnOptions o;
    o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    auto r = run_through(*wrapper, o);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_EQ(r->err, "Error: Reset incomplete: " + std::to_string(present.size()) +
                          " file(s) could not be deleted — a read-only file system: make it writable (remount it "
                          "read-write), then run reset again\n");
    for (const auto& f : present)
        EXPECT_NE(r->out.find("✗ Could not delete " + (data / f).string() + ": "), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("local_status.json"), std::string::npos) << r->out;
    for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(data / f)) << f;
}

// Forced resets started together, many times over: each either runs (one
// that comes after finds nothing left to delete) or is refused naming
// another of them, a reset, and its process, never a daemon. Four are
// started at a time, twenty times or until ten have been refused: on a fast
// machine most finish one after the other. The moment a refused one meets
// most often is the next test's, made to last.
TEST(ResetProcess, ResetsStartedTogetherNameEachOther) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = data / "collector.db";
    test::put_file(dir / "collector.toml", "");
    // Each waits, spinning, for the word to go, then becomes the reset in the
    // same process: they start within moments of each other.
    const auto shell = test::find_program("sh");
    ASSERT_TRUE(shell);
    const auto go = dir / "go";
    test::SpawnOptions o;
    o.args = {"-c", "until [ -e \"$0\" ]; do :; done; exec \"$@\"", go.string(), QX_COLLECTOR_EXE, "reset",
              "--force", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    constexpr size_t kTogether = 4;
    int refused = 0, rounds = 0;
    for (; rounds < 20 && refused < 10; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        write_enrolled_reset_data(data);
        test::put_file(store, "store");
        std::filesystem::remove(go);
        std::vector<std::unique_ptr<test::Subprocess>> resets;
        for (size_t i = 0; i < kTogether; ++i) resets.push_back(std::make_unique<test::Subprocess>(*shell, o));
        test::put_file(go, "");
        std::vector<std::string> named;  // "(process N)" of each of them
        for (const auto& r : resets) named.push_back("(process " + std::to_string(r->pid()) + ")");
        for (size_t i = 0; i < kTogether; ++i) {
            const auto r = resets[i]->wait(20s);
            ASSERT_FALSE(r.timed_out);
            if (r.exit_code == 0) continue;
            ++refused;
            bool right = false;
            for (size_t j = 0; j < kTogether; ++j) {
                if (j == i) continue;
                const std::string by = "Error: Another qx-collector reset " + named[j] + " is running on the ";
                const std::string rest = ", perhaps waiting for its answer in another terminal. Let it finish "
                                         "first, then run reset again (nothing was deleted).\n";
                right = right || r.err == by + "data directory " + data.string() + rest ||
                        r.err == by + "database " + store.string() + rest;
            }
            EXPECT_TRUE(right) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(data / "enrolled.json"));
        EXPECT_FALSE(std::filesystem::exists(store));
    }
    std::cout << "[          ] " << refused << " refused in " << rounds << " rounds\n";
}

// A reset that holds the data directory and has not yet taken the store's
// lock (or has already let it go, its lock file gone): another reset is
// refused naming it, a reset, and its process. The holder here is flock(1)
// holding the directory, started as "flock reset ..." so that its command
// line is a reset's.
TEST(ResetProcess, AResetHoldingOnlyTheDataDirectoryIsNamed) {
    const auto flock_tool = test::find_program("flock");
    const auto sleep_tool = test::find_program("sleep");
    if (!flock_tool || !sleep_tool) GTEST_SKIP() << "flock or sleep is not installed";
    test::TempDir dir;
    const auto data = dir / "reset";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    test::SpawnOptions h;
    h.args = {"reset", sleep_tool->string(), "600"};
    h.cwd = dir.path();
    test::Subprocess holder(*flock_tool, h);
    ASSERT_TRUE(test::eventually([&] {
        const int fd = try_flock_reset_dir(data);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }, 20s));

    test::SpawnOptions o;
    o.args = {"reset", "--force", "--keep-data=false", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another qx-collector reset (process " + std::to_string(holder.pid()) +
                         ") is running on the data directory " + data.string() +
                         ", perhaps waiting for its answer in another terminal. Let it finish first, then run "
                         "reset again (nothing was deleted).\n");
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
}

// A lock whose taker has ended while a process it handed the descriptor to
// holds on: the kernel's table still shows the taker, which is gone. The
// reset tries again, then names no daemon, as none is there. Here a shell
// opens the directory, flock(1) locks that descriptor and exits, and the
// shell, become a sleep, keeps it.
TEST(ResetProcess, AHolderThatHasEndedIsNamedAsNoDaemon) {
    const auto flock_tool = test::find_program("flock");
    const auto shell = test::find_program("sh");
    if (!flock_tool || !shell) GTEST_SKIP() << "flock or sh is not installed";
    test::TempDir dir;
    const auto data = dir / "data";
    write_enrolled_reset_data(data);
    test::put_file(dir / "collector.toml", "");
    test::SpawnOptions h;
    h.args = {"-c", "exec 9<\"$0\" && \"$1\" -n 9 && echo locked && exec sleep 600", data.string(),
              flock_tool->string()};
    h.cwd = dir.path();
    test::Subprocess holder(*shell, h);
    ASSERT_TRUE(holder.wait_for_stdout("locked", 20s)) << holder.stderr_so_far();

    test::SpawnOptions o;
    o.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    o.env = {{"QX_DATA_DIR", data.string()}};
    o.cwd = dir.path();
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Another process holds the data directory " + data.string() +
                         " (the system does not show which), perhaps a qx-collector daemon or reset. Let it "
                         "finish or stop it first, then run reset again (nothing was deleted).\n");
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
}

// A lock file left by an interrupted reset run as root (root's, with an older
// release's words of a process long gone) names no one: a reset waiting at
// its question as the service user is named, with its process, to the
// daemon and to a second reset of the service user's, and to root's reset
// of another data directory sharing the store.
TEST(ResetProcess, ALockFileLeftByRootNamesTheResetHoldingIt) {
    test::TempDir dir;
    const auto data = dir / "data";
    const auto store = data / "collector.db";
    const auto lock = data / "collector.db-lock";
    write_enrolled_reset_data(data);
    test::put_file(store, "store");
    test::put_file(lock, "reset 1\n");
    test::put_file(dir / "collector.toml", "db_path = \"" + store.string() + "\"\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "collector.toml").c_str(), 0644);
    give_to_service_user(data, 0700);
    std::string why;
    const auto wrapper = as_service_user(why);
    if (!wrapper) GTEST_SKIP() << why;
    ASSERT_EQ(::lchown(lock.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);

    const auto setpriv = test::find_program(wrapper->front());
    ASSERT_TRUE(setpriv);
    auto through = [&](test::SpawnOptions o) {
        o.args.insert(o.args.begin(), QX_COLLECTOR_EXE);
        o.args.insert(o.args.begin(), wrapper->begin() + 1, wrapper->end());
        return o;
    };
    test::SpawnOptions asking_options = reset_daemon_options(dir.path(), data);
    asking_options.args = {"reset", "--config", (dir / "collector.toml").string()};
    asking_options.stdin_terminal = true;
    test::Subprocess asking(*setpriv, through(asking_options));
    ASSERT_TRUE(asking.wait_for_stdout("Continue? [y/N] ", 20s)) << asking.stdout_so_far();
    const std::string by_reset = "(process " + std::to_string(asking.pid()) + ") is running on the ";
    const std::string waiting = ", perhaps waiting for its answer in another terminal. ";

    auto daemon = run_through(*wrapper, reset_daemon_options(dir.path(), data));
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->exit_code, 1);
    EXPECT_EQ(daemon->err, "Error: A qx-collector reset " + by_reset + "data directory " + data.string() +
                               waiting + "Start the daemon again once the reset has finished.\n");

    test::SpawnOptions second = reset_daemon_options(dir.path(), data);
    second.args = {"reset", "--force", "--config", (dir / "collector.toml").string()};
    auto r = run_through(*wrapper, second);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << r->out;
    EXPECT_EQ(r->err, "Error: Another qx-collector reset " + by_reset + "data directory " + data.string() + waiting +
                          "Let it finish first, then run reset again (nothing was deleted).\n");

    // Root, another data directory, the same store.
    second.env["QX_DATA_DIR"] = (dir / "other-data").string();
    auto root = test::run_process(QX_COLLECTOR_EXE, second, 20s);
    EXPECT_EQ(root.exit_code, 1) << root.out;
    EXPECT_EQ(root.err, "Error: Another qx-collector reset " + by_reset + "database " + store.string() + waiting +
                            "Let it finish first, then run reset again (nothing was deleted).\n");

    asking.write_terminal("n\n");
    auto asked = asking.wait(20s);
    EXPECT_EQ(asked.exit_code, 0) << asked.err;
    EXPECT_TRUE(std::filesystem::exists(data / "enrolled.json"));
    EXPECT_TRUE(std::filesystem::exists(store));
}

}  // namespace
}  // namespace qx::collector
