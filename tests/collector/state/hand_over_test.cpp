// What a printed chown or install -d may give to the service's user: the
// collector's own folders and store files, never a folder or file that a
// setting or a link leads to elsewhere. Judged on a scratch tree of this
// test's user, the "user" being this test's user or another one, so no
// root is needed.
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/state/hand_over.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

TEST(HandOver, OnlyTheCollectorsOwnIsHandedOver) {
    test::TempDir dir;
    const uid_t me = ::geteuid();
    const uid_t other = me + 4242;  // owns nothing here
    // A system's folder, with a file in it; a unit's drop-in folders; the
    // README's /srv; a folder of the user's own; the data directory.
    test::put_file(dir / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    stdfs::create_directories(dir / "etc/systemd/system");
    stdfs::create_directories(dir / "srv");
    stdfs::create_directories(dir / "usr/local/bin");
    test::put_file(dir / "usr/local/bin/qx-collector", "#!/bin/sh\n");
    test::put_file(dir / "root/shadow", "root:!:19000::::::\n");
    stdfs::create_directories(dir / "var/lib/qx-collector");
    const stdfs::path data = dir / "var/lib/qx-collector";
    stdfs::create_symlink(dir / "root/shadow", data / "collector.db");
    stdfs::create_symlink(dir / "etc", dir / "srv/elsewhere");
    test::put_file(dir / "disk/collector.db", "");

    struct Case {
        const char* name;
        stdfs::path path;
        HandOverKind kind;
        uid_t user;
        stdfs::path at;          // where it leads
        std::string refused;     // empty: handed over
    };
    const Case cases[] = {
        {"the data directory of the user's already", data, HandOverKind::DataDir, me, data, ""},
        {"a data directory named for the collector", data, HandOverKind::DataDir, other, data, ""},
        {"the README's data directory, still to be made", dir / "srv/qx-collector", HandOverKind::DataDir, other,
         dir / "srv/qx-collector", ""},
        {"a data directory still to be made in a folder of the user's", dir / "srv/data", HandOverKind::DataDir, me,
         dir / "srv/data", ""},
        {"a trailing slash", dir / "srv/qx-collector/", HandOverKind::DataDir, other, dir / "srv/qx-collector", ""},
        {"a folder of the system's", dir / "etc", HandOverKind::DataDir, other, dir / "etc",
         "not named qx-collector as the service's data directory is, in " + dir.path().string() +
             ", a folder that is not "},
        {"the folder of the binary root runs", dir / "usr/local/bin", HandOverKind::DataDir, other,
         dir / "usr/local/bin", "not named qx-collector"},
        {"the binary itself, by its name", dir / "usr/local/bin/qx-collector", HandOverKind::DataDir, other,
         dir / "usr/local/bin/qx-collector", "which is not a folder"},
        {"a unit's drop-in folder, still to be made", dir / "etc/systemd/system/qx-collector.service.d",
         HandOverKind::DataDir, other, dir / "etc/systemd/system/qx-collector.service.d",
         "a folder still to be made, not named qx-collector as the service's data directory is, in " +
             (dir / "etc/systemd/system").string()},
        {"a folder still to be made in folders not there either", dir / "opt/a/data", HandOverKind::DataDir, other,
         dir / "opt/a/data", "in " + (dir / "opt/a").string() + ", no folder of user "},
        {"a link to a system's folder, judged where it leads", dir / "srv/elsewhere", HandOverKind::DataDir, other,
         dir / "etc", "not named qx-collector"},
        {"the store in the data directory", data / "collector.db-wal", HandOverKind::StoreFile, other,
         data / "collector.db-wal", ""},
        {"a store on a disk of the user's", dir / "disk/collector.db", HandOverKind::StoreFile, me,
         dir / "disk/collector.db", ""},
        {"the store's link, led outside the data directory", data / "collector.db", HandOverKind::StoreFile, other,
         dir / "root/shadow", "outside the data directory " + data.string() + ", in " + (dir / "root").string()},
        {"a store file in a folder not the user's", dir / "disk/collector.db", HandOverKind::StoreFile, other,
         dir / "disk/collector.db", "outside the data directory"},
        {"db_path naming a folder", dir / "etc", HandOverKind::StoreFile, me, dir / "etc",
         "a folder, not a file of the store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandOver h = judge_hand_over(c.path, c.kind, data, c.user);
        EXPECT_EQ(h.at, c.at);
        if (c.refused.empty()) {
            EXPECT_FALSE(h.refused) << *h.refused;
            continue;
        }
        ASSERT_TRUE(h.refused);
        EXPECT_NE(h.refused->find(c.refused), std::string::npos) << *h.refused;
    }
}

// The refusal names the setting, what it leads to and why, and says to
// check the setting; it gives no command.
TEST(HandOver, TheRefusalNamesTheSettingAndWhereItLeads) {
    test::TempDir dir;
    stdfs::create_directories(dir / "etc");
    stdfs::create_directories(dir / "srv");
    stdfs::create_symlink(dir / "etc", dir / "srv/data");
    const uid_t other = ::geteuid() + 4242;
    const HandOver h = judge_hand_over(dir / "srv/data", HandOverKind::DataDir, dir / "srv/data", other);
    ASSERT_TRUE(h.refused);
    const std::string text = not_ours_to_hand_over("data_dir in /x/collector.toml", h, other);
    EXPECT_EQ(text, "data_dir in /x/collector.toml leads to " + (dir / "etc").string() + " (through " +
                        (dir / "srv/data").string() + "), " + *h.refused + ". It is not this collector's to give to user " +
                        std::to_string(other) + ": no command here hands it over. Check data_dir in /x/collector.toml.");
    EXPECT_EQ(not_ours_to_hand_over("the link /d/collector.db", h, other).substr(0, 28), "The link /d/collector.db lea");
}

}  // namespace
}  // namespace qx::collector
