// scripts/install into a temporary root: the files the service needs, where
// the unit, the daemon and the README expect them, and a unit that systemd
// accepts. Nothing of this machine is changed and no systemd needs to run.
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace install_fs = std::filesystem;

constexpr const char* kInstalledUnit = "etc/systemd/system/qx-collector.service";

unsigned install_test_mode(const install_fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class ServiceInstallTest : public ::testing::Test {
protected:
    test::ProcessResult install(std::vector<std::string> args) {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        auto r = test::run_process(install_fs::path(QX_SOURCE_DIR) / "scripts" / "install", std::move(o));
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    std::string unit_text() { return test::read_text(root() / kInstalledUnit); }

    install_fs::path root() { return dir_ / "root"; }

    test::TempDir dir_;
};

TEST_F(ServiceInstallTest, InstallsWhatTheServiceNeeds) {
    auto r = install({"--root", root().string(), "--binary", QX_COLLECTOR_EXE});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    struct Case {
        const char* path;
        unsigned mode;
    };
    const Case cases[] = {
        {"usr/local/bin/qx-collector", 0755},
        {kInstalledUnit, 0644},
        {"var/lib/qx-collector", 0700},
        {"etc/quarvel-fleet", 0755},
        {"etc/quarvel-fleet/collector.toml", 0644},
    };
    for (const auto& c : cases) EXPECT_EQ(install_test_mode(root() / c.path), c.mode) << c.path;
    EXPECT_EQ(test::read_text(root() / "usr/local/bin/qx-collector"), test::read_text(QX_COLLECTOR_EXE));

    // The daemon and the commands find the same data directory: the one the
    // unit keeps writable.
    EXPECT_NE(test::read_text(root() / "etc/quarvel-fleet/collector.toml").find("\ndata_dir = \"/var/lib/qx-collector\"\n"),
              std::string::npos);
    const std::string unit = unit_text();
    for (const char* line : {"ExecStart=/usr/local/bin/qx-collector service-run\n", "User=qx-collector\n",
                             "StateDirectory=qx-collector\n", "WorkingDirectory=/var/lib/qx-collector\n",
                             "ReadWritePaths=-/etc/quarvel-fleet\n", "Restart=always\n", "NoNewPrivileges=yes\n",
                             "ProtectSystem=strict\n", "UMask=0077\n",
                             "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"})
        EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;

    // Installed again (a new build): the site's configuration stays.
    test::put_file(root() / "etc/quarvel-fleet/collector.toml", "data_dir = \"/srv/qx\"\n");
    r = install({"--root", root().string(), "--binary", QX_COLLECTOR_EXE});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_text(root() / "etc/quarvel-fleet/collector.toml"), "data_dir = \"/srv/qx\"\n");
}

// systemd's own check of the installed unit, against this machine's units
// copied into the root (the unit's default dependencies).
TEST_F(ServiceInstallTest, SystemdAcceptsTheUnit) {
    const install_fs::path analyze = "/usr/bin/systemd-analyze";
    const install_fs::path units = "/usr/lib/systemd/system";
    if (!install_fs::exists(analyze) || !install_fs::is_directory(units))
        GTEST_SKIP() << "systemd-analyze or systemd's units are not installed (Debian's package systemd)";
    ASSERT_EQ(install({"--root", root().string(), "--binary", QX_COLLECTOR_EXE}).exit_code, 0);
    install_fs::create_directories(root() / "usr/lib/systemd");
    install_fs::copy(units, root() / "usr/lib/systemd/system", install_fs::copy_options::recursive | install_fs::copy_options::copy_symlinks);

    test::SpawnOptions o;
    o.args = {"verify", "--root=" + root().string(), (root() / kInstalledUnit).string()};
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"SYSTEMD_LOG_LEVEL", "notice"}};
    auto r = test::run_process(analyze, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST_F(ServiceInstallTest, RefusesWhatItDoesNotTake) {
    const std::string usage = "Usage: scripts/install [--root <dir>] [--binary <path>]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--roo", root().string()}, "Unknown flag: --roo. " + usage},
        {{"--root"}, "--root needs a value. " + usage},
        {{"--root", root().string(), "--binary", (dir_ / "none").string()},
         "No executable at " + (dir_ / "none").string() + ": build it first (scripts/setup).\n"},
    };
    for (const auto& c : cases) {
        auto r = install(c.args);
        EXPECT_NE(r.exit_code, 0) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(install_fs::exists(root())) << c.err;
    }
}

}  // namespace
}  // namespace qx::collector
