// What a daemon takes for its data directory: a folder not there yet, an
// empty one, or one holding nothing but the collector's own files, whoever
// owns it and whatever its mode. Anything else is refused, naming what it
// holds, before the daemon changes or writes anything there.
#include "collector/data_dir/own_folder.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/fault_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

TEST(OwnFolder, OnlyANewEmptyOrCollectorsOwnFolderIsTaken) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& data)> lay;
        // The store's file name, as db_path puts it in the data directory.
        std::string store = "collector.db";
        // What the refusal names as not the collector's (below the data
        // directory); none when the folder is taken.
        std::optional<std::string> foreign;
    };
    const auto file = [](const stdfs::path& p) { test::put_file(p, "x"); };
    const Case cases[] = {
        {"not there yet", [](const stdfs::path&) {}},
        {"empty", [](const stdfs::path& d) { stdfs::create_directories(d); }},
        {"only the collector's files",
         [&](const stdfs::path& d) {
             for (const char* name : {"device.id", "enrolled.json", "run-state.json", "collector.db",
                                      "collector.db-wal", "collector.db-lock", "logs/collector.log", "certs/ca.crt"})
                 file(d / name);
         }},
        {"the store under the name db_path gives it",
         [&](const stdfs::path& d) {
             for (const char* name : {"device.id", "site.db", "site.db-wal", "site.db-lock"}) file(d / name);
         },
         "site.db"},
        {"a link at the store's name, which the store's own steps judge",
         [&](const stdfs::path& d) {
             file(d / "device.id");
             file(d.parent_path() / "elsewhere.db");
             stdfs::create_symlink(d.parent_path() / "elsewhere.db", d / "collector.db");
         }},
        {"the collector's names in the wrong shape, which the steps that use them judge",
         [&](const stdfs::path& d) {
             stdfs::create_directories(d / "status.json");
             stdfs::create_directories(d.parent_path() / "elsewhere");
             stdfs::create_symlink(d.parent_path() / "elsewhere", d / "logs");
         }},
        {"a system folder holding other files, as /etc",
         [&](const stdfs::path& d) { file(d / "passwd"); }, "collector.db", "passwd"},
        {"a typo's parent, holding the data directory and what is beside it, as /var/lib",
         [&](const stdfs::path& d) { file(d / "qx-collector" / "device.id"); }, "collector.db", "qx-collector"},
        {"the collector's files and a stranger's",
         [&](const stdfs::path& d) {
             file(d / "device.id");
             file(d / "collector.db");
             file(d / "notes.txt");
         },
         "collector.db", "notes.txt"},
        {"a stranger's file in the collector's logs folder",
         [&](const stdfs::path& d) {
             file(d / "logs" / "collector.log");
             file(d / "logs" / "other.log");
         },
         "collector.db", "logs/other.log"},
        {"a folder only its owner may enter, holding that owner's files, as /root",
         [&](const stdfs::path& d) {
             file(d / ".profile");
             ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
         },
         "collector.db", ".profile"},
        {"a store named by db_path does not make another name the collector's",
         [&](const stdfs::path& d) {
             file(d / "site.db");
             file(d / "site.txt");
         },
         "site.db", "site.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path data = dir / "data";
        c.lay(data);
        Config config;
        config.data_dir = data.string();
        config.db_path = (data / c.store).string();
        config.config_path = (dir / "collector.toml").string();
        const Status taken = refuse_foreign_data_dir(config);
        if (!c.foreign) {
            EXPECT_TRUE(taken) << taken.error().message();
            continue;
        }
        ASSERT_FALSE(taken);
        EXPECT_NE(taken.error().message().find("data_dir in " + *config.config_path + " names the data directory " +
                                               data.string() + ", a folder that holds " +
                                               (data / *c.foreign).string() + ", which is not this collector's"),
                  std::string::npos)
            << taken.error().message();
    }
}

// A daemon at work in the folder renames its staged files into place and
// rolls its logs over while a second one looks through it: an entry listed
// but gone by the time it is looked at holds nothing, and is passed over.
// One that cannot be looked at for another reason is still not known to be
// the collector's. The folder is served by the tests' fault file system,
// which answers the look at one name as the test says.
TEST(OwnFolder, AnEntryGoneOnceListedIsPassedOver) {
    const struct {
        const char* name;
        std::string entry;  // the name whose look fails
        int error;
        bool taken;
    } cases[] = {
        {"a staged file renamed into place", ".status.json.tmp-1a2b3c4d", ENOENT, true},
        {"the logs folder", "logs", ENOENT, true},
        {"a stranger's file", "notes.txt", ENOENT, true},
        {"a staged file that cannot be read", ".status.json.tmp-1a2b3c4d", EIO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path data = dir / "data";
        stdfs::create_directories(dir / "card");
        stdfs::create_directories(data);
        for (const std::string& name : {std::string("device.id"), std::string("logs/collector.log"), c.entry})
            if (!stdfs::exists(dir / "card" / name)) test::put_file(dir / "card" / name, "x");
        test::FaultFs card(dir / "card", data);
        if (auto why = card.start()) GTEST_SKIP() << *why;
        card.fail(test::Fault::All, std::chrono::hours(1), "/" + c.entry, c.error);
        Config config;
        config.data_dir = data.string();
        config.db_path = (data / "collector.db").string();
        config.config_path = (dir / "collector.toml").string();
        const Status taken = refuse_foreign_data_dir(config);
        card.heal();
        if (c.taken) {
            EXPECT_TRUE(taken) << taken.error().message();
        } else {
            ASSERT_FALSE(taken);
            EXPECT_NE(taken.error().message().find("a folder that holds " + (data / c.entry).string() +
                                                   ", which is not this collector's"),
                      std::string::npos)
                << taken.error().message();
        }
        EXPECT_GT(card.failed(), 0u);
    }
}

}  // namespace
}  // namespace qx::collector
