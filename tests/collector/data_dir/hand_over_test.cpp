// What a printed chown or install -d may name: only what no one but root
// can change before it is pasted, as it resolves, and only the collector's
// own folders and files. Judged on a scratch tree whose folders belong to
// root, to the user the remedy is for, and to a third user: root lays it out.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/data_dir/hand_over.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kUser = 65000;   // whom the remedy is for
constexpr uid_t kThird = 65001;  // another user

void hand_over_folder(const stdfs::path& p, uid_t owner, mode_t mode) {
    stdfs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(HandOver, OnlyWhatNoOneButRootCanTurnIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root lays out folders of other users";
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The installed layout: root's folders, the user's data directory in one.
    const stdfs::path data = dir / "var/lib/qx-collector";
    hand_over_folder(dir / "var/lib", 0, 0755);
    hand_over_folder(data, kUser, 0700);
    stdfs::create_symlink(".", data / "l");
    hand_over_folder(dir / "srv", 0, 0755);
    // Left by a run as root: root's, holding the collector's files alone.
    const stdfs::path left = dir / "left/qx-collector";
    for (const char* f : {"collector.db", "collector.db-wal", "collector.db-lock", "enrolled.json", "dek.key",
                          "logs/collector.log", "logs/collector.log.1", "certs/ca.crt", "certs/collector.key.enc",
                          ".status.json.tmp-0123abcd", "collector.db.damaged-20261216T093512Z-wal", "enrol.lock"})
        test::put_file(left / f, "");
    // Root's folder of that name holding other files, or a link.
    test::put_file(dir / "checkout/qx-collector/enrolled.json", "{}");
    test::put_file(dir / "checkout/qx-collector/scripts/install", "#!/bin/sh\n");
    test::put_file(dir / "linked/qx-collector/enrolled.json", "{}");
    test::put_file(dir / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    stdfs::create_symlink(dir / "etc/passwd", dir / "linked/qx-collector/collector.db");
    stdfs::create_directories(dir / "etc/systemd/system");
    // Folders others may write: /tmp's kind, sticky, with root's and the
    // user's folders in it; one open to its group.
    hand_over_folder(dir / "tmp", 0, 01777);
    hand_over_folder(dir / "tmp/roots", 0, 0755);
    hand_over_folder(dir / "tmp/users", kUser, 0755);
    hand_over_folder(dir / "group", 0, 0775);
    // Homes: the user's, with its data directory, and a third user's.
    hand_over_folder(dir / "home", 0, 0755);
    hand_over_folder(dir / "home/user", kUser, 0755);
    hand_over_folder(dir / "home/user/qx-collector", kUser, 0700);
    hand_over_folder(dir / "home/third", kThird, 0755);
    hand_over_folder(dir / "home/third/qx-collector", kThird, 0700);
    // A store on a disk of root's; a configuration and a link to it.
    test::put_file(dir / "disk/collector.db", "");
    test::put_file(dir / "conf/collector.toml", "");
    stdfs::create_symlink(dir / "etc/passwd", dir / "conf/linked.toml");

    using enum HandOverKind;
    using enum HandOverRefusal;
    struct Case {
        const char* name;
        stdfs::path path;
        HandOverKind kind;
        stdfs::path at;             // where it leads
        std::string refused;        // empty: a command names it
        HandOverRefusal why = NotOurs;
    };
    const Case cases[] = {
        // The README's cases keep their command.
        {"the installed data directory, the user's", data, DataDir, data, ""},
        {"the README's /srv/qx-collector, still to be made", dir / "srv/qx-collector", DataDir,
         dir / "srv/qx-collector", ""},
        {"a data directory left by a run as root, holding the collector's files alone", left, DataDir, left, ""},
        {"a file of the store in it", left / "collector.db-wal", StoreFile, left / "collector.db-wal", ""},
        {"a trailing slash: named as it resolves", dir / "var/lib/qx-collector/", DataDir, data, ""},
        {"a link on the way: named as it resolves", dir / "var/lib/qx-collector/l/", DataDir, data, ""},
        {"a configuration file of root's folder", dir / "conf/collector.toml", ConfigFile,
         dir / "conf/collector.toml", ""},
        {"in a sticky folder, a folder of root's that no one else may rename", dir / "tmp/roots/qx-collector",
         DataDir, dir / "tmp/roots/qx-collector", ""},
        // Folders the user could still turn: no command at all.
        {"the user's data directory in the user's home", dir / "home/user/qx-collector/", DataDir,
         dir / "home/user/qx-collector", "in " + (dir / "home/user").string() + ", a folder of user 65000's",
         UsersOwn},
        {"a data directory to be made in the user's folder", dir / "home/user/data", DataDir,
         dir / "home/user/data", "a folder of user 65000's", UsersOwn},
        {"in the user's folder in a sticky one", dir / "tmp/users/qx-collector", DataDir,
         dir / "tmp/users/qx-collector", "in " + (dir / "tmp/users").string() + ", a folder of user 65000's",
         UsersOwn},
        // Folders others could turn.
        {"a sticky folder open to all, the data directory not there", dir / "tmp/qx-collector", DataDir,
         dir / "tmp/qx-collector",
         "in " + (dir / "tmp").string() + ", a folder that users other than root may write (mode 1777)", Turnable},
        {"a folder open to its group", dir / "group/qx-collector", DataDir, dir / "group/qx-collector",
         "(mode 0775)", Turnable},
        {"a third user's home", dir / "home/third/qx-collector", DataDir, dir / "home/third/qx-collector",
         "in " + (dir / "home/third").string() + ", a folder of user 65001's", Turnable},
        {"a configuration file through a link", dir / "conf/linked.toml", ConfigFile, dir / "etc/passwd",
         "a file reached through a link", Turnable},
        // Not the collector's.
        {"root's checkout named as the data directory", dir / "checkout/qx-collector", DataDir,
         dir / "checkout/qx-collector",
         "a folder of root's that holds " + (dir / "checkout/qx-collector/scripts").string() +
             ", which is not this collector's"},
        {"a folder of the collector's name holding a link", dir / "linked/qx-collector", DataDir,
         dir / "linked/qx-collector", "holds " + (dir / "linked/qx-collector/collector.db").string()},
        {"a folder of the system's", dir / "etc", DataDir, dir / "etc", "not named qx-collector"},
        {"a unit's drop-in folder, still to be made", dir / "etc/systemd/system/qx-collector.service.d", DataDir,
         dir / "etc/systemd/system/qx-collector.service.d", "a folder still to be made, not named qx-collector"},
        {"a file by the data directory's name", dir / "etc/passwd", DataDir, dir / "etc/passwd",
         "which is not a folder"},
        {"a store outside the data directory", dir / "disk/collector.db", StoreFile, dir / "disk/collector.db",
         "outside the data directory " + left.string()},
        {"db_path naming a folder", dir / "etc", StoreFile, dir / "etc", "a folder, not a file of the store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandOver h = judge_hand_over(c.path, c.kind, left, kUser);
        EXPECT_EQ(h.at, c.at);
        if (c.refused.empty()) {
            EXPECT_FALSE(h.refused) << *h.refused;
            continue;
        }
        ASSERT_TRUE(h.refused);
        EXPECT_NE(h.refused->find(c.refused), std::string::npos) << *h.refused;
        EXPECT_EQ(h.why, c.why) << *h.refused;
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
    // A folder of the user's own needs no command; one others may turn gets none.
    HandOver users = h;
    users.why = HandOverRefusal::UsersOwn;
    EXPECT_NE(not_ours_to_hand_over("QX_DATA_DIR", users, other)
                  .find(". user " + std::to_string(other) + " can make or mend it there itself (moving aside what it "
                        "cannot use): no command as root is needed, and none is given"),
              std::string::npos);
    HandOver turnable = h;
    turnable.why = HandOverRefusal::Turnable;
    EXPECT_NE(not_ours_to_hand_over("QX_DATA_DIR", turnable, other)
                  .find(". A user other than root could change what it leads to before a command pasted as root "
                        "ran: no command here gives it to user " + std::to_string(other) + ". Check QX_DATA_DIR."),
              std::string::npos);
}

// `sudo -u <user> qx-collector --config <file>` names only paths that no
// one but root and that user can change, as they stand.
TEST(HandOver, ARunAsAUserNamesOnlyWhatRootAndThatUserHold) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root lays out folders of other users";
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    test::put_file(dir / "conf/collector.toml", "");
    test::put_file(dir / "conf/open.toml", "");
    ASSERT_EQ(::chmod((dir / "conf/open.toml").c_str(), 0666), 0);
    hand_over_folder(dir / "home/third/qx-collector", kThird, 0700);
    ASSERT_EQ(::chown((dir / "home/third").c_str(), kThird, kThird), 0);
    test::put_file(dir / "home/third/collector.toml", "");
    ASSERT_EQ(::chown((dir / "home/third/collector.toml").c_str(), kThird, kThird), 0);
    hand_over_folder(dir / "home/user", kUser, 0755);
    test::put_file(dir / "home/user/collector.toml", "");
    hand_over_folder(dir / "tmp", 0, 01777);
    test::put_file(dir / "tmp/root.toml", "");
    stdfs::create_symlink(dir / "home/third", dir / "conf/third");
    struct Case {
        const char* name;
        stdfs::path path;
        std::string refused;  // empty: named
    };
    const Case cases[] = {
        {"root's file in root's folder", dir / "conf/collector.toml", ""},
        {"the user's own file in its own folder", dir / "home/third/collector.toml", ""},
        {"the user's data directory", dir / "home/third/qx-collector", ""},
        {"root's file in a sticky folder", dir / "tmp/root.toml", ""},
        {"a file in another user's folder", dir / "home/user/collector.toml",
         "in " + (dir / "home/user").string() + ", a folder of user 65000's"},
        {"a file others may write", dir / "conf/open.toml", "which users other than root and user 65001 may write"},
        {"a trailing slash", dir / "home/third/qx-collector/", "which leads to " +
                                                                    (dir / "home/third/qx-collector").string()},
        {"a link on the way", dir / "conf/third/collector.toml", "through a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = run_as_refused(c.path, kThird);
        if (c.refused.empty()) {
            EXPECT_FALSE(refused) << *refused;
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find(c.refused), std::string::npos) << *refused;
    }
}


}  // namespace
}  // namespace qx::collector
