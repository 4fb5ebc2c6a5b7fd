// scripts/install into a temporary root: the files the service needs, where
// the unit, the daemon and the README expect them, and a unit that systemd
// accepts. Nothing of this machine is changed and no systemd needs to run.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/scratch_user.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace install_fs = std::filesystem;

constexpr const char* kInstalledUnit = "etc/systemd/system/qx-collector.service";

using test::ScratchUser;

// A process of `user`'s that, each time a file named collector.toml is
// created in `folder`, renames a link to `target` over it at once: the
// service user racing a write made in its folder. Killed when this goes.
class LinkRacer {
public:
    LinkRacer(const install_fs::path& folder, const install_fs::path& target, const ScratchUser& user) {
        // Everything the child needs, made before the fork: it only makes calls.
        const std::string dir = folder.string(), name = (folder / "collector.toml").string(),
                          spare = (folder / ".racing-link").string(), to = target.string();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(2);
            const int in = ::inotify_init1(IN_CLOEXEC);
            if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE) < 0) ::_exit(3);
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            alignas(inotify_event) char events[4096];
            for (;;) {
                const ssize_t n = ::read(in, events, sizeof events);
                for (ssize_t at = 0; at < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
                    if (ev->len > 0 && std::strcmp(ev->name, "collector.toml") == 0) {
                        ::unlink(spare.c_str());
                        if (::symlink(to.c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), name.c_str());
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        ::close(ready[1]);
        char r = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
    }
    ~LinkRacer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LinkRacer(const LinkRacer&) = delete;
    LinkRacer& operator=(const LinkRacer&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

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
    for (const auto& c : cases) EXPECT_EQ(test::mode_of(root() / c.path), c.mode) << c.path;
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
                             "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n",
                             // No device but the serial receivers' and the pseudo ones.
                             "DevicePolicy=closed\n", "DeviceAllow=char-ttyUSB rw\n", "DeviceAllow=char-ttyACM rw\n",
                             "ProtectClock=yes\n", "ProtectProc=invisible\n", "PrivateMounts=yes\n",
                             "AmbientCapabilities=CAP_NET_RAW\n"})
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

    // Its exposure as systemd rates it (0 to 10), below 2.5: the threshold
    // is in tenths of that, and a unit above it fails.
    o.args = {"security", "--offline=true", "--threshold=24", "--root=" + root().string(),
              (root() / kInstalledUnit).string()};
    r = test::run_process(analyze, o);
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(r.out.rfind("Overall") == std::string::npos ? 0 : r.out.rfind("Overall"));
}

// A re-run over a tree whose configuration folder is the service user's
// (an upgrade): the configuration it writes there is made as that user, and
// a link that user renames over the new file, the moment it appears, to a
// file of root's leaves root's file as it was. Retried, as the link wins only
// when it lands between the write and what follows it.
TEST_F(ServiceInstallTest, ReRunWritesAsTheServiceUserInItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installer over another user's folder";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv"})
        if (!install_fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    ScratchUser user;
    if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
    ::chmod(dir_.path().c_str(), 0755);  // the service user reaches its folder below
    ASSERT_EQ(install({"--root", root().string(), "--binary", "/bin/true"}).exit_code, 0);
    const install_fs::path folder = root() / "etc/quarvel-fleet", config = folder / "collector.toml";
    ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
    install_fs::remove(config);

    auto r = install({"--root", root().string(), "--binary", "/bin/true"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Wrote " + config.string() + " (data_dir = \"/var/lib/qx-collector\").\n"), std::string::npos)
        << r.out;
    struct stat st {};
    ASSERT_EQ(::lstat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_gid, user.gid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const install_fs::path secret = dir_ / "secret";
    test::put_file(secret, "root's alone\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    LinkRacer racer(folder, secret, user);
    ASSERT_TRUE(racer.ready());
    constexpr int kRuns = 40;
    for (int run = 1; run <= kRuns; ++run) {
        install_fs::remove(config);
        install({"--root", root().string(), "--binary", "/bin/true"});
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0600u) << "run " << run << " of " << kRuns;
        ASSERT_EQ(st.st_uid, 0u) << "run " << run;
        ASSERT_EQ(test::read_text(secret), "root's alone\n") << "run " << run;
    }
}

// The installer run by root at a terminal (a pseudo-terminal of `script`'s),
// over a configuration folder of the service user's: the step it runs as
// that user holds no descriptor of root's terminal and has none as its
// controlling terminal, so no process of that user's can reach root's
// terminal through it. The step's `sh` is a probe first in PATH that
// records what it holds, then runs the real one.
TEST_F(ServiceInstallTest, StepAsTheFolderOwnerHoldsNoTerminal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the installer over another user's folder";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv", "/usr/bin/script"})
        if (!install_fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    ScratchUser user;
    if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
    ::chmod(dir_.path().c_str(), 0755);
    ASSERT_EQ(install({"--root", root().string(), "--binary", "/bin/true"}).exit_code, 0);
    const install_fs::path folder = root() / "etc/quarvel-fleet";
    ASSERT_EQ(::chown(folder.c_str(), user.uid(), user.gid()), 0);
    install_fs::remove(folder / "collector.toml");

    const install_fs::path probe_bin = dir_ / "probe-bin", record = dir_ / "probe" / "record";
    install_fs::create_directories(record.parent_path());
    ASSERT_EQ(::chown(record.parent_path().c_str(), user.uid(), user.gid()), 0);
    test::put_file(probe_bin / "sh",
                   "#!/bin/sh\n"
                   "fds=$(for f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; done)\n"
                   "printf 'pid %s\\nstat %s\\n%s\\n' \"$$\" \"$(cut -d' ' -f6,7 /proc/$$/stat)\" \"$fds\" > '" +
                       record.string() + "'\n"
                   // What a process of the user's could write through the step's output.
                   "echo '  sudo chown -R qxhp: /usr/local/bin'; echo '  sudo chown -R qxhp: /usr/local/sbin' >&2\n"
                   "exec /bin/sh \"$@\"\n");
    ASSERT_EQ(::chmod(probe_bin.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((probe_bin / "sh").c_str(), 0755), 0);

    test::SpawnOptions o;
    o.args = {"-qec",
              fmt::format("'{}' --root '{}' --binary /bin/true",
                          (install_fs::path(QX_SOURCE_DIR) / "scripts" / "install").string(), root().string()),
              "/dev/null"};
    o.env = {{"PATH", probe_bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto r = test::run_process("/usr/bin/script", std::move(o));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Wrote " + (folder / "collector.toml").string()), std::string::npos) << r.out;
    // Root prints its own words: nothing the step wrote.
    EXPECT_EQ((r.out + r.err).find("sudo chown"), std::string::npos) << r.out << r.err;

    // "pid <pid>", "stat <session> <tty_nr>", then "<fd> <where it leads>" each.
    const std::string recorded = test::read_text(record);
    std::istringstream lines(recorded);
    std::string word, pid, session, tty_nr;
    lines >> word >> pid >> word >> session >> tty_nr;
    ASSERT_FALSE(pid.empty()) << recorded;
    EXPECT_EQ(session, pid) << "the step runs in a session of its own\n" << recorded;
    EXPECT_EQ(tty_nr, "0") << "the step has a controlling terminal\n" << recorded;
    std::string fd, target;
    bool saw_stdin = false;
    while (lines >> fd >> target) {
        EXPECT_FALSE(target.starts_with("/dev/pts") || target.starts_with("/dev/tty") || target == "/dev/ptmx")
            << "descriptor " << fd << " leads to the terminal\n" << recorded;
        if (fd == "0") {
            saw_stdin = true;
            EXPECT_EQ(target, "/dev/null") << recorded;
        }
        // No pipe of root's that another process could take and hold.
        if (fd == "1" || fd == "2") EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << "\n" << recorded;
    }
    EXPECT_TRUE(saw_stdin) << recorded;
}

// A link or a FIFO where collector.toml goes: nothing is written there or
// added to it, and the installer says what it is rather than asking for a
// data_dir to be added through it.
TEST_F(ServiceInstallTest, ALinkOrAFifoAtTheConfigurationIsNamedNotAppendedTo) {
    ASSERT_EQ(install({"--root", root().string(), "--binary", "/bin/true"}).exit_code, 0);
    const install_fs::path config = root() / "etc/quarvel-fleet/collector.toml";
    const install_fs::path target = dir_ / "target";
    test::put_file(target, "other = 1\n");
    for (const char* what : {"link", "fifo"}) {
        SCOPED_TRACE(what);
        install_fs::remove(config);
        if (std::string_view(what) == "link") install_fs::create_symlink(target, config);
        else ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
        auto r = install({"--root", root().string(), "--binary", "/bin/true"});
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(config.string() + " is a link or another kind of file than a regular one: nothing was "
                                               "written there"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("add data_dir"), std::string::npos) << r.err;
        EXPECT_EQ(test::read_text(target), "other = 1\n");
    }
}

// A configuration or data folder that is a link, made by root or left by
// the service user: the installer neither acts as root in a folder of that
// user's nor makes a folder of root's another's or open to all. It stops,
// naming where the link leads, and leaves the folder and what it holds as
// they were.
TEST_F(ServiceInstallTest, RefusesAFolderThatIsALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv"})
        if (!install_fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    ScratchUser user;
    if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
    struct Case {
        const char* what;
        const char* link;  // in the root
        bool users;        // the folder it leads to is the service user's, else root's
        unsigned mode;     // of that folder
    };
    const Case cases[] = {
        {"configuration folder, to the service user's", "etc/quarvel-fleet", true, 0755},
        {"configuration folder, to root's own", "etc/quarvel-fleet", false, 0700},
        {"data directory, to root's own", "var/lib/qx-collector", false, 0755},
        {"data directory, to the service user's", "var/lib/qx-collector", true, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install_fs::remove_all(root());
        const install_fs::path target = dir_ / "elsewhere";
        install_fs::remove_all(target);
        install_fs::create_directories(target);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.users) ASSERT_EQ(::chown(target.c_str(), user.uid(), user.gid()), 0);
        install_fs::create_directories((root() / c.link).parent_path());
        install_fs::create_directory_symlink(target, root() / c.link);

        auto r = install({"--root", root().string(), "--binary", "/bin/true"});
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_NE(r.err.find((root() / c.link).string() + " is a link to " + target.string() + ", not a folder"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(test::names_in(target).empty()) << "written through the link";
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.users ? user.uid() : 0u);
    }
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
