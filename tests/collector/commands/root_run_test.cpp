// The commands run as root on files the service user owns, as the installer
// lays them out: a data directory of the service user's (0700) and a
// configuration folder of its own. Whatever that user leaves there does not
// make a run as root write, delete or read a file of root's; the commands
// still do their work, their files the service user's.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/enrol_peer.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

struct RootRunOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const RootRunOwner&) const = default;
};

RootRunOwner root_run_owner_of(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

// What a root file looked like: its text, owner and mode.
std::string root_run_state(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "<missing>";
    return fmt::format("{}:{} {:o} {}", st.st_uid, st.st_gid, st.st_mode & 07777, test::read_text(p));
}

// A scratch folder laid out as the installer lays it out, for the scratch
// owner `nobody`: <dir>/etc (the configuration's folder, the owner's) with
// collector.toml, <dir>/qx-collector (0700, the owner's), and root's own files
// beside them. Skips when not root or when there is no such user.
class RootRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root runs the commands as root";
        struct passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody to own the service's files";
        owner_ = {pw->pw_uid, pw->pw_gid};
        owner_name_ = pw->pw_name;
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the owner passes through it
        test::put_file(dir_ / "roots.pem", test::shared_pki().transport_root.cert_pem);
        ASSERT_EQ(::chmod((dir_ / "roots.pem").c_str(), 0644), 0);
        stdfs::create_directories(dir_ / "no-certs");
        make_owners_dir(etc(), 0755);
        make_owners_dir(data(), 0700);
        write_config("data_dir = \"" + data().string() + "\"\n");
    }

    stdfs::path etc() const { return dir_ / "etc"; }
    // Named as the installer names it: a remedy hands over a data directory
    // so named, as one that is the collector's.
    stdfs::path data() const { return dir_ / "qx-collector"; }
    stdfs::path config() const { return etc() / "collector.toml"; }

    void make_owners_dir(const stdfs::path& p, mode_t mode) const {
        stdfs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), owner_.uid, owner_.gid), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    // The owner's collector.toml, as the installer writes it.
    void write_config(const std::string& text) const {
        stdfs::remove(config());
        test::put_file(config(), text);
        ASSERT_EQ(::chown(config().c_str(), owner_.uid, owner_.gid), 0);
        ASSERT_EQ(::chmod(config().c_str(), 0644), 0);
    }
    // A link the owner made: `at` leads to `to`.
    void owners_link(const stdfs::path& to, const stdfs::path& at) const {
        stdfs::create_directories(at.parent_path());
        stdfs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), owner_.uid, owner_.gid), 0);
    }
    // A file of root's outside the owner's folders.
    stdfs::path roots_file(const std::string& name, const std::string& text, mode_t mode) const {
        const stdfs::path p = dir_ / "root" / name;
        test::put_file(p, text);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }

    test::SpawnOptions command(std::vector<std::string> args) const {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.args.insert(o.args.end(), {"--config", config().string()});
        o.cwd = dir_.path();
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                 {"SSL_CERT_FILE", (dir_ / "roots.pem").string()},
                 {"SSL_CERT_DIR", (dir_ / "no-certs").string()}};
        return o;
    }
    test::ProcessResult run(std::vector<std::string> args) const {
        return test::run_process(QX_COLLECTOR_EXE, command(std::move(args)), 60s);
    }
    std::vector<std::string> enrol_args() const {
        return {"enrol", "--server", peer_.url(), "--token",
                "tok1.s." + test::shared_pki().transport_root.fingerprint()};
    }

    test::TempDir dir_;
    RootRunOwner owner_;
    std::string owner_name_;
    test::EnrolPeer peer_{test::shared_pki()};
};

// What the owner leaves in its folders (a link to a file of root's, a
// setting that names one) leaves that file as it was, whichever command
// root runs: the kernel refuses the owner what it could not do itself.
TEST_F(RootRunTest, WhatTheOwnerLeavesTouchesNoFileOfRoots) {
    const std::string secret = "root's own words, never to be copied\n";
    struct Case {
        const char* name;
        // Lays the trap; returns the root file it aims at.
        std::function<stdfs::path()> leave;
        std::vector<std::string> args;
        int exit_code;
        // What the refusal names: the owner's link or setting, or where it leads.
        std::vector<stdfs::path> named;
    };
    const Case cases[] = {
        {"device.id a link to a root file, then enrol",
         [&] {
             auto f = roots_file("big", std::string(5000, 'r'), 0644);
             owners_link(f, data() / "device.id");
             return f;
         },
         enrol_args(), 1, {data() / "device.id"}},
        {"collector.db a link to a root file, then a factory reset",
         [&] {
             auto f = roots_file("store", "root's store", 0644);
             owners_link(f, data() / "collector.db");
             return f;
         },
         {"reset", "--keep-data=false", "--force"}, 1, {data() / "collector.db", dir_ / "root" / "store"}},
        {"logs/collector.log a link to a root-only file, then diagnose",
         [&] {
             auto f = roots_file("secret", secret, 0600);
             make_owners_dir(data() / "logs", 0700);
             owners_link(f, data() / "logs" / "collector.log");
             return f;
         },
         {"diagnose", "--out", (dir_ / "out").string()}, 0, {}},
        {"collector.toml a link to a root TOML file, then enrol --starlink-addr",
         [&] {
             auto f = roots_file("root.toml", "data_dir = \"" + data().string() + "\"\n", 0644);
             stdfs::remove(config());
             owners_link(f, config());
             return f;
         },
         [&] {
             auto a = enrol_args();
             a.insert(a.end(), {"--starlink-addr", "127.0.0.1:9200"});
             return a;
         }(),
         1, {config()}},
        {"db_path naming a root file, then a factory reset",
         [&] {
             auto f = roots_file("db", "root's database", 0644);
             write_config("data_dir = \"" + data().string() + "\"\ndb_path = \"" + f.string() + "\"\n");
             return f;
         },
         {"reset", "--keep-data=false", "--force"}, 1, {dir_ / "root" / "db"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        stdfs::remove_all(dir_ / "root");
        stdfs::remove_all(dir_ / "out");
        make_owners_dir(data(), 0700);
        stdfs::create_directories(dir_ / "out");
        write_config("data_dir = \"" + data().string() + "\"\n");
        const stdfs::path target = c.leave();
        const std::string before = root_run_state(target);

        auto r = run(c.args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_EQ(root_run_state(target), before);
        for (const auto& [name, text] : test::files_under(dir_ / "out"))
            EXPECT_EQ(text.find(secret), std::string::npos) << name;
        if (!c.named.empty())
            EXPECT_TRUE(std::any_of(c.named.begin(), c.named.end(),
                                    [&](const stdfs::path& p) { return r.err.find(p.string()) != std::string::npos; }))
                << r.err;
    }
}

// The installed layout, and a data directory the configuration names that
// the enrolment makes: enrol, the dish's address, status, diagnose and both
// resets do their work run as root, every file they make the owner's, the
// support bundle root's where it was asked for. A store moved to the
// owner's own disk, behind a link or named by db_path, goes at a factory
// reset, the link staying.
TEST_F(RootRunTest, TheInstalledLayoutWorksAsItsOwner) {
    struct Case {
        const char* name;
        bool data_dir_there;
        bool store_by_link;  // else by db_path
    };
    const Case cases[] = {
        {"the installer's data directory, the store behind a link", true, true},
        {"a data directory the enrolment makes in a folder of the owner's, the store at db_path", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path data_dir = c.data_dir_there ? data() : dir_ / fmt::format("srv-{}", ++n) / "qx-collector";
        if (!c.data_dir_there) make_owners_dir(data_dir.parent_path(), 0755);
        write_config("data_dir = \"" + data_dir.string() + "\"\n");

        auto r = run([&] {
            auto a = enrol_args();
            a.insert(a.end(), {"--starlink-addr", "127.0.0.1:9200", "--force"});
            return a;
        }());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("✓ Enrolled as col-test-1"), std::string::npos) << r.out;
        EXPECT_EQ(root_run_owner_of(data_dir), owner_);
        EXPECT_EQ(test::mode_of(data_dir), 0700u);
        for (const auto& e : stdfs::recursive_directory_iterator(data_dir))
            EXPECT_EQ(root_run_owner_of(e.path()), owner_) << e.path();
        EXPECT_NE(test::read_text(config()).find("starlink_addr = \"http://127.0.0.1:9200\""), std::string::npos);
        EXPECT_EQ(root_run_owner_of(config()), owner_);
        EXPECT_EQ(test::names_in(etc()), std::vector<std::string>{"collector.toml"});

        r = run({"status"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("col-test-1"), std::string::npos) << r.out;

        const stdfs::path out = dir_ / fmt::format("bundles-{}", n);
        stdfs::create_directories(out);
        r = run({"diagnose", "--out", out.string()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto bundles = test::names_in(out);
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(root_run_owner_of(out / bundles[0]), (RootRunOwner{0, 0}));
        EXPECT_NE(test::read_text(out / bundles[0]).find("col-test-1"), std::string::npos);

        r = run({"reset", "--force"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(stdfs::exists(data_dir / "enrolled.json"));
        EXPECT_TRUE(stdfs::exists(data_dir / "device.id"));

        // The store on another disk of the owner's, behind a link.
        const stdfs::path disk = dir_ / fmt::format("disk-{}", n);
        make_owners_dir(disk, 0700);
        const stdfs::path store = disk / "collector.db";
        test::put_file(store, "the owner's store");
        ASSERT_EQ(::chown(store.c_str(), owner_.uid, owner_.gid), 0);
        if (c.store_by_link) owners_link(store, data_dir / "collector.db");
        else write_config("data_dir = \"" + data_dir.string() + "\"\ndb_path = \"" + store.string() + "\"\n");
        r = run({"reset", "--keep-data=false", "--force"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("✓ Local database and device identity deleted (factory reset)"), std::string::npos)
            << r.out;
        EXPECT_FALSE(stdfs::exists(store));
        EXPECT_FALSE(stdfs::exists(data_dir / "device.id"));
        if (c.store_by_link) EXPECT_TRUE(stdfs::is_symlink(data_dir / "collector.db"));
    }
    EXPECT_TRUE(peer_.problems().empty());
}

// A data directory the owner's configuration names where the owner may not
// make it (a folder of root's): a run as root makes none for the owner, as
// the configuration could name any place, and stops before writing, naming
// the command that makes it for the owner; once made so, the enrolment
// goes through.
TEST_F(RootRunTest, ADataDirectoryTheOwnerMayNotMakeIsNotMadeForIt) {
    const stdfs::path above = dir_ / "srv";
    stdfs::create_directories(above);  // root's
    const stdfs::path data_dir = above / "qx-collector";
    write_config("data_dir = \"" + data_dir.string() + "\"\n");

    auto r = run(enrol_args());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("The data directory " + data_dir.string() + " is not there, and " + owner_name_ +
                         " (the configuration's folder " + etc().string() +
                         " belongs to it) may not make it there. A run as root makes no folder for " + owner_name_ +
                         ": its configuration could name any place on this machine. Nothing was written. Make the "
                         "folder for " + owner_name_ + ", then run the command again:\n  sudo install -d -o " +
                         owner_name_ + " -g "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(stdfs::exists(data_dir));
    EXPECT_TRUE(test::names_in(above).empty());
    EXPECT_TRUE(peer_.requests().empty());

    make_owners_dir(data_dir, 0700);  // as the remedy makes it
    r = run(enrol_args());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(stdfs::exists(data_dir / "enrolled.json"));
    EXPECT_EQ(root_run_owner_of(data_dir / "enrolled.json"), owner_);
}

// Files of two owners: the configuration of the service user's, and a data
// directory of root's or of a third user's. A run as root is refused before
// it reads or writes anything there, naming both and the chown that gives
// the directory to the configuration's owner.
TEST_F(RootRunTest, TwoOwnersAreRefusedNamingBoth) {
    struct Case {
        const char* name;
        uid_t data_owner;
        std::string data_owner_name;
    };
    const Case cases[] = {
        {"root's data directory", 0, "root"},
        {"a third user's data directory", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(data().c_str(), c.data_owner, c.data_owner), 0);
        test::put_file(data() / "enrolled.json", "{}");
        const std::string before = root_run_state(data() / "enrolled.json");
        struct passwd* pw = ::getpwuid(c.data_owner);
        const std::string data_owner = pw ? pw->pw_name : fmt::format("user {}", c.data_owner);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"reset", "--force"}, {"status"}, {"status", "--json"}, {"diagnose"},
              {"enrol", "--server", "https://127.0.0.1:1", "--token", "t", "--force"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            auto r = run(args);
            EXPECT_NE(r.exit_code, 0) << r.out << r.err;
            // status and diagnose end every failure with 2: for status, 1 is "not enrolled".
            if (args[0] == "status" || args[0] == "diagnose") {
                EXPECT_EQ(r.exit_code, 2) << r.err;
                EXPECT_TRUE(r.err.starts_with(args[0] + ": ")) << r.err;
            }
            EXPECT_NE(r.err.find("The configuration's folder " + etc().string() + " belongs to nobody, but the data "
                                 "directory " + data().string() + " belongs to " + data_owner +
                                 ". A run as root acts as the user other than root who owns these, nobody, and "
                                 "nobody could not work on " + data().string() +
                                 ": it stopped before reading or writing anything else. Give it to nobody, then "
                                 "run the command again:\n  sudo chown -R nobody: " + data().string() + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(root_run_state(data() / "enrolled.json"), before);
        }
        EXPECT_TRUE(peer_.requests().empty());
    }
}

// A data directory the owner's configuration names that is no folder of the
// collector's (a folder of the system's, a drop-in folder of the service's
// unit) is named with the setting and where it leads, and no command hands
// it to the owner; nothing there changes. Root's folders here stand for the
// system's.
TEST_F(RootRunTest, WhatIsNotTheCollectorsIsNeverHandedOver) {
    const stdfs::path system_etc = dir_ / "sys" / "etc";
    test::put_file(system_etc / "passwd", "root:x:0:0::/root:/bin/sh\n");
    stdfs::create_directories(system_etc / "systemd" / "system");
    const stdfs::path drop_in = system_etc / "systemd" / "system" / "qx-collector.service.d";
    const std::string setting = "data_dir in " + config().string();
    struct Case {
        const char* name;
        stdfs::path data_dir;
        std::vector<std::string> args;
        std::string why;  // after "<setting> leads to <data_dir>, "
    };
    const Case cases[] = {
        {"a folder of the system's, then status", system_etc, {"status"},
         "a folder of root's, not named qx-collector as the service's data directory is, in " +
             (dir_ / "sys").string() + ", a folder that is not nobody's either"},
        {"a folder of the system's, then a reset", system_etc, {"reset", "--force"},
         "a folder of root's, not named"},
        {"a folder of the system's, then diagnose", system_etc, {"diagnose", "--out", dir_.path().string()},
         "a folder of root's, not named"},
        {"the unit's drop-in folder, then enrol", drop_in, enrol_args(),
         "a folder still to be made, not named qx-collector as the service's data directory is, in " +
             drop_in.parent_path().string() + ", a folder of root's, not nobody's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_config("data_dir = \"" + c.data_dir.string() + "\"\n");
        const std::string before = root_run_state(system_etc / "passwd");

        auto r = run(c.args);
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(setting + " leads to " + c.data_dir.string() + ", " + c.why), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("It is not this collector's to give to " + owner_name_ +
                             ": no command here hands it over. Check " + setting + "."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("sudo chown"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("sudo install"), std::string::npos) << r.err;
        EXPECT_EQ(root_run_owner_of(system_etc), (RootRunOwner{0, 0}));
        EXPECT_EQ(root_run_state(system_etc / "passwd"), before);
        EXPECT_FALSE(stdfs::exists(drop_in));
    }
    EXPECT_TRUE(peer_.requests().empty());
}

// diagnose's --out through a link of the owner's: the bundle is made where
// the link leads, by the caller, and named there.
TEST_F(RootRunTest, ABundleIsNamedWhereItsFolderLeads) {
    const stdfs::path bundles = dir_ / "bundles";
    stdfs::create_directories(bundles);
    owners_link(bundles, data() / "out");

    auto r = run({"diagnose", "--out", (data() / "out").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto made = test::names_in(bundles);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(root_run_owner_of(bundles / made[0]), (RootRunOwner{0, 0}));
    EXPECT_NE(r.out.find("Bundle written: " + (bundles / made[0]).string() + " (the folder asked for, " +
                         (data() / "out").string() + ", leads there)\n"),
              std::string::npos)
        << r.out;
}

// A remedy is pasted as root some time after it is printed, and the owner
// may change what it names meanwhile: a path that the owner (or anyone but
// root) could still turn is said in words, with no command. Each case is a
// way the owner's settings and folders turned a printed command against a
// folder or file of root's.
TEST_F(RootRunTest, NoRemedyNamesWhatTheOwnerCouldStillTurn) {
    constexpr uid_t kThird = 65001;  // a third user, with no name
    const stdfs::path home = dir_ / "home";
    const stdfs::path owners_home = home / owner_name_;
    const stdfs::path thirds_home = home / "them";
    struct Case {
        const char* name;
        std::function<void()> lay;  // the owner's settings and folders
        std::vector<std::string> args;
        bool as_owner;  // the daemon, as the service user; else root runs the command
        std::vector<std::string> said;  // in the refusal, in place of a command
    };
    const auto config_line = [&](const stdfs::path& data_dir, std::string more = "") {
        write_config("data_dir = \"" + data_dir.string() + "\"\n" + more);
    };
    const auto checkout = [&] {
        // Root's folder named as the data directory, holding other files.
        const stdfs::path src = dir_ / "src" / "qx-collector";
        test::put_file(src / "scripts" / "install", "#!/bin/sh\n");
        test::put_file(src / "enrolled.json", "{}");
        return src;
    };
    const Case cases[] = {
        {"the owner's data directory through a link of its own, db_path a root file, the daemon",
         [&] {
             make_owners_dir(owners_home / "qx-collector", 0700);
             owners_link("qx-collector", owners_home / "l");
             const stdfs::path db = roots_file("collector.db", "root's", 0644);
             config_line(owners_home / "l/", "db_path = \"" + db.string() + "\"\n");
         },
         {}, true,
         {"leads to " + (owners_home / "qx-collector").string() + " (through " + (owners_home / "l").string() +
              "), in " + owners_home.string() + ", a folder of " +
              owner_name_ + "'s. " + owner_name_ + " can make or mend it there itself",
          "db_path in " + config().string() + " leads to " + (dir_ / "root" / "collector.db").string() +
              ", outside the data directory"}},
        {"a data directory to be made in a folder of the owner's it may not write, enrol",
         [&] {
             make_owners_dir(dir_ / "x", 0555);
             config_line(dir_ / "x" / "d");
         },
         enrol_args(), false,
         {"data_dir in " + config().string() + " leads to " + (dir_ / "x" / "d").string() + ", in " +
          (dir_ / "x").string() + ", a folder of " + owner_name_ + "'s. " + owner_name_ +
          " can make or mend it there itself"}},
        {"root's checkout named as the data directory, status",
         [&] { config_line(checkout()); }, {"status"}, false,
         {"leads to " + (dir_ / "src" / "qx-collector").string() + ", a folder of root's that holds " +
          (dir_ / "src" / "qx-collector" / "scripts").string() + ", which is not this collector's"}},
        {"root's checkout named as the data directory, reset",
         [&] { config_line(checkout()); }, {"reset", "--force"}, false, {"which is not this collector's"}},
        {"root's checkout named as the data directory, the daemon",
         [&] { config_line(checkout()); }, {}, true, {"which is not this collector's"}},
        {"a third user's folder named as the data directory, the daemon",
         [&] {
             stdfs::create_directories(thirds_home / "qx-collector");
             test::put_file(thirds_home / "qx-collector" / "enrolled.json", "{}");
             for (const auto& p : {thirds_home, thirds_home / "qx-collector", thirds_home / "qx-collector" / "enrolled.json"})
                 ASSERT_EQ(::chown(p.c_str(), kThird, kThird), 0);
             config_line(thirds_home / "qx-collector");
         },
         {}, true,
         {", in " + thirds_home.string() + ", a folder of user 65001's. A user other than root could change what it "
          "leads to",
          "or start the service:\n  sudo systemctl start qx-collector"}},
        {"the owner's configuration folder open to all, collector.toml a third user's link to a root file, status",
         [&] {
             ASSERT_EQ(::chmod(etc().c_str(), 01777), 0);
             const stdfs::path secret = roots_file("secret", "root's own\n", 0600);
             stdfs::remove(config());
             stdfs::create_symlink(secret, config());
             ASSERT_EQ(::lchown(config().c_str(), kThird, kThird), 0);
         },
         {"status"}, false,
         {"The configuration file " + config().string() + " leads to " + (dir_ / "root" / "secret").string() +
          " (through " + config().string() + ")"}},
        {"the service's own drop-in folder as the data directory, the daemon",
         [&] {
             stdfs::create_directories(dir_ / "sys" / "systemd" / "system");
             config_line(dir_ / "sys" / "systemd" / "system" / "qx-collector.service.d");
         },
         {}, true,
         {"leads to " + (dir_ / "sys" / "systemd" / "system" / "qx-collector.service.d").string() +
          ", a folder still to be made, not named qx-collector"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {home, dir_ / "root", dir_ / "src", dir_ / "sys", dir_ / "x"}) stdfs::remove_all(p);
        ASSERT_EQ(::chmod(etc().c_str(), 0755), 0);
        stdfs::create_directories(home);
        make_owners_dir(owners_home, 0755);
        c.lay();

        test::ProcessResult r;
        if (c.as_owner) {
            test::SpawnOptions o = command({});
            o.env.insert({{"QX_SOURCES", "host"}, {"QX_SETUP_PAGE", "0"}});
            std::string why;
            auto as = test::as_user(owner_.uid, QX_COLLECTOR_EXE, o, why);
            if (!as) GTEST_SKIP() << why;
            r = test::run_process(as->exe, as->options, 60s);
        } else {
            r = run(c.args);
        }
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        for (const std::string& said : c.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
        for (const char* command : {"sudo chown", "sudo install", "install -d", "sudo -u"})
            EXPECT_EQ(r.err.find(command), std::string::npos) << command << "\n" << r.err;
    }
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace daemon_fs = std::filesystem;

// The daemon started as root on a configuration of root's whose data_dir
// names a folder that holds other files (/etc, or /var/lib by a typo): it
// changes neither the folder's mode nor its owner and writes nothing into
// it (no lock, log or run record), and says why.
TEST_F(RootRunTest, ADaemonTakesNoFolderThatHoldsOtherFiles) {
    const daemon_fs::path system_dir = dir_ / "sysdir";
    test::put_file(system_dir / "passwd", "root:x:0:0::/root:/bin/sh\n");
    ASSERT_EQ(::chmod(system_dir.c_str(), 0755), 0);
    const daemon_fs::path roots_config = dir_ / "root" / "collector.toml";
    test::put_file(roots_config, "data_dir = \"" + system_dir.string() + "\"\n");
    test::SpawnOptions o = command({});
    o.args = {"--config", roots_config.string()};
    o.env["QX_SETUP_PAGE"] = "off";
    auto r = test::run_process(QX_COLLECTOR_EXE, std::move(o), 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("a folder that holds " + (system_dir / "passwd").string() +
                         ", which is not this collector's"),
              std::string::npos)
        << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(system_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> names;
    for (const auto& e : daemon_fs::directory_iterator(system_dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"passwd"});
}

// A configuration file of a user who is neither root nor the data
// directory's owner is refused for a run as root, before anything is made;
// and root is never sent to run the daemon as the owner from its own
// terminal, only to start the service.
TEST_F(RootRunTest, ARootDaemonTakesNoOtherUsersConfigurationAndIsSentToTheService) {
    write_config("data_dir = \"" + (dir_ / "new-data").string() + "\"\n");
    test::SpawnOptions o = command({});
    o.args = {"--config", config().string()};
    o.env["QX_SETUP_PAGE"] = "off";
    auto r = test::run_process(QX_COLLECTOR_EXE, o, 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("The configuration file " + config().string() + " belongs to " + owner_name_ +
                         ", but this daemon runs as root"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(daemon_fs::exists(dir_ / "new-data"));

    // The owner's configuration and data directory, as installed.
    write_config("data_dir = \"" + data().string() + "\"\n");
    r = test::run_process(QX_COLLECTOR_EXE, o, 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\n  sudo systemctl start qx-collector"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sudo -u"), std::string::npos) << r.err;
}

// The daemon holds keys and tokens: whoever started it, no process of its
// user's may attach to it (and through it to a terminal it was given). Its
// /proc files are root's, as the kernel makes them for a process that is
// not dumpable.
TEST_F(RootRunTest, TheDaemonCannotBeAttachedToByItsOwnUser) {
    if (!daemon_fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "/usr/bin/setpriv is not installed";
    test::SpawnOptions o = command({});
    o.args = {fmt::format("--reuid={}", owner_.uid), fmt::format("--regid={}", owner_.gid), "--clear-groups",
              QX_COLLECTOR_EXE, "--config", config().string()};
    o.env["QX_SETUP_PAGE"] = std::to_string(test::free_tcp_port());
    o.env["QX_LOG_DIR"] = (data() / "logs").string();
    test::Subprocess daemon("/usr/bin/setpriv", std::move(o));
    ASSERT_TRUE(daemon.wait_for_stderr("serving the setup page and waiting", 30s)) << daemon.stderr_so_far();
    struct stat st {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/environ", daemon.pid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the daemon of user " << owner_.uid << " is dumpable";
    daemon.signal(SIGTERM);
    (void)daemon.wait(30s);
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// diagnose run as root reads as the owner of the service's files: a logs
// folder of root's that keeps that owner out is named as root's, not as
// the service user's.
TEST_F(RootRunTest, ALogFolderOfRootsIsNamedAsRoots) {
    const std::filesystem::path logs = data() / "logs";
    test::put_file(logs / "collector.log", "root's log\n");
    ASSERT_EQ(::chmod(logs.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((logs / "collector.log").c_str(), 0600), 0);
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directories(out);
    auto r = run({"diagnose", "--out", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("belong to the service user"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("its folder " + logs.string() + " belongs to root"), std::string::npos) << r.err;
}

// The data directory a run as root left (root's, 0700, holding only the
// collector's files), started by the daemon as the service user, which
// cannot look inside: it sends root to status, which looks, judges and
// prints the command that gives it back.
TEST_F(RootRunTest, ARootLeftDataDirectoryGetsItsCommandFromStatus) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "/usr/bin/setpriv is not installed";
    ASSERT_EQ(::chown(data().c_str(), 0, 0), 0);
    test::put_file(data() / "device.id", "root's run\n");
    test::SpawnOptions o = command({});
    o.args = {fmt::format("--reuid={}", owner_.uid), fmt::format("--regid={}", owner_.gid), "--clear-groups",
              QX_COLLECTOR_EXE, "--config", config().string()};
    o.env["QX_SETUP_PAGE"] = "off";
    auto r = test::run_process("/usr/bin/setpriv", std::move(o), 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("cannot look inside it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  sudo qx-collector status"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("which is not this collector's"), std::string::npos) << r.err;

    auto status = run({"status"});
    EXPECT_NE(status.err.find(fmt::format("\n  sudo chown -R {}: {}", owner_name_, data().string())),
              std::string::npos)
        << status.out << status.err;
}

}  // namespace
}  // namespace qx::collector
