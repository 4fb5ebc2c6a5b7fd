// Root at a terminal, beside the service's user: a scratch system user made
// for each test owns the service's configuration and data directory, as the
// installer lays them out, and root runs the daemon and the commands on a
// pseudo-terminal of its own. Nothing root does there leaves that user a way
// onto root's terminal (a process of that user's attached to a process on
// it, or sent there by a remedy), nor a token root typed.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_peer.hpp"
#include "tests/support/scratch_user.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// What a process of `user`'s reaches of the process `pid`: where its
// standard input leads (/proc/<pid>/fd/0, as a debugger or `ls -l` finds
// it) and that descriptor itself (pidfd_getfd: a copy of the terminal to
// type into).
struct Reached {
    bool ran = false;  // the probe became the user
    bool link = false;
    bool descriptor = false;
};

Reached reached_as(const test::ScratchUser& user, pid_t pid) {
    // Everything the child needs, made before the fork: it only makes calls.
    const std::string fd0 = fmt::format("/proc/{}/fd/0", pid);
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        int reached = 0;
        char buf[256];
        if (::readlink(fd0.c_str(), buf, sizeof buf) >= 0) reached |= 1;
        const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
        if (pidfd >= 0 && ::syscall(SYS_pidfd_getfd, pidfd, 0, 0) >= 0) reached |= 2;
        ::_exit(reached);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return {};
    return {true, (WEXITSTATUS(status) & 1) != 0, (WEXITSTATUS(status) & 2) != 0};
}

// `file` as a process of `user`'s reads it; none when it could not.
std::optional<std::string> read_as(const test::ScratchUser& user, const stdfs::path& file) {
    const std::string name = file.string();
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(1);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(2);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// Where the process `pid`'s standard input leads, as root sees it.
std::string stdin_of(pid_t pid) {
    std::error_code ec;
    return stdfs::read_symlink(fmt::format("/proc/{}/fd/0", pid), ec).string();
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The installed layout, for a scratch service user: <dir>/etc (its
// folder) with collector.toml, <dir>/qx-collector (0700, its data
// directory). Skips where no user can be made.
class RootTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!user_.why_not().empty()) GTEST_SKIP() << user_.why_not();
        if (!stdfs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "/usr/bin/setpriv is not installed";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        users_dir(etc(), 0755);
        users_dir(data(), 0700);
        test::put_file(config(), "data_dir = \"" + data().string() + "\"\n");
        ASSERT_EQ(::chown(config().c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_EQ(::chmod(config().c_str(), 0644), 0);
    }

    stdfs::path etc() const { return dir_ / "etc"; }
    stdfs::path data() const { return dir_ / "qx-collector"; }
    stdfs::path config() const { return etc() / "collector.toml"; }

    void users_dir(const stdfs::path& p, mode_t mode) const {
        stdfs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }

    // The program with the service's configuration, its standard input a
    // new terminal of root's.
    test::SpawnOptions on_roots_terminal(std::vector<std::string> args) const {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.args.insert(o.args.end(), {"--config", config().string()});
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"QX_SOURCES", "host"}};
        o.cwd = dir_.path();
        o.stdin_terminal = true;
        return o;
    }

    // The daemon as the service user, as `sudo -u` started it, waiting
    // unenrolled behind its setup page; `more` added to its environment.
    std::unique_ptr<test::Subprocess> users_daemon(const std::map<std::string, std::string>& more = {}) const {
        test::SpawnOptions o = on_roots_terminal({});
        o.env["QX_SETUP_PAGE"] = std::to_string(test::free_tcp_port());
        o.env.insert(more.begin(), more.end());
        std::string why;
        auto as = test::as_user(user_.uid(), QX_COLLECTOR_EXE, std::move(o), why, user_.gid());
        if (!as) return nullptr;
        return std::make_unique<test::Subprocess>(as->exe, std::move(as->options));
    }

    test::ScratchUser user_{"qx-svc"};
    test::TempDir dir_;
};

// The daemon of the service user's, started on root's terminal (as the
// remedy `sudo -u <user> qx-collector` once started it): no other process
// of that user's finds where its terminal leads or takes a copy of it to
// type into.
TEST_F(RootTerminalTest, TheServiceUsersDaemonOnRootsTerminalKeepsThatUserOut) {
    auto daemon = users_daemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_stderr("serving the setup page and waiting", 30s)) << daemon->stderr_so_far();
    // The case as it stands: a process of the user's, on root's terminal.
    const std::string terminal = stdin_of(daemon->pid());
    ASSERT_TRUE(terminal.starts_with("/dev/pts/")) << terminal;
    struct stat st {};
    ASSERT_EQ(::stat(terminal.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    const Reached reached = reached_as(user_, daemon->pid());
    ASSERT_TRUE(reached.ran);
    EXPECT_FALSE(reached.link) << "a process of " << user_.name() << "'s found where the daemon's terminal leads";
    EXPECT_FALSE(reached.descriptor) << "a process of " << user_.name() << "'s took the daemon's terminal";
    daemon->signal(SIGTERM);
    (void)daemon->wait(30s);
}

// Root starting the daemon itself on the service's configuration, at its
// terminal, is taught to start the service, never to run the daemon as
// the service user there; nothing is made in the user's folder.
TEST_F(RootTerminalTest, RootStartingTheDaemonIsSentToTheService) {
    auto r = test::run_process(QX_COLLECTOR_EXE, on_roots_terminal({}), 60s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\n  sudo systemctl start qx-collector"), std::string::npos) << r.err;
    for (const char* as_user : {"sudo -u", "runuser", "setpriv", "su -s"})
        EXPECT_EQ(r.err.find(as_user), std::string::npos) << as_user << "\n" << r.err;
    EXPECT_TRUE(test::names_in(data()).empty());
}

// Root's status while the service user's daemon keeps its environment out
// of reach (more than is read): status says so, and never sends root to run
// it, or anything, as the service's user from root's terminal.
TEST_F(RootTerminalTest, StatusNeverSendsRootToRunAsTheServiceUser) {
    std::map<std::string, std::string> bulk;
    for (int i = 0; i < 4; ++i) bulk[fmt::format("FILLER_{}", i)] = std::string(100 * 1024, 'x');
    auto daemon = users_daemon(bulk);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_stderr("serving the setup page and waiting", 30s)) << daemon->stderr_so_far();

    auto r = test::run_process(QX_COLLECTOR_EXE, on_roots_terminal({"status"}), 60s);
    ASSERT_FALSE(r.timed_out);
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(fmt::format("Service env   unreadable (/proc/{}/environ", daemon->pid())), std::string::npos)
        << said;
    for (const char* as_user : {"sudo -u", "runuser", "setpriv", "su -s", "service's user", "as the service user"})
        EXPECT_EQ(said.find(as_user), std::string::npos) << as_user << "\n" << said;
    daemon->signal(SIGTERM);
    (void)daemon->wait(30s);
}

// A token root gives on enrol's command line is gone from the process's
// arguments by the time enrol says anything, for the service user as for
// every local user, while enrol retries; the prompt is suggested once.
TEST_F(RootTerminalTest, ATokenOnRootsCommandLineIsGoneAtOnceAndThePromptSuggestedOnce) {
    const std::string token = "tok1.Secret-Part-That-Must-Go";
    auto o = on_roots_terminal(
        {"enrol", "--server", fmt::format("https://127.0.0.1:{}", test::free_tcp_port()), "--token", token});
    o.env["QX_SETUP_PAGE"] = "off";
    test::Subprocess enrol(QX_COLLECTOR_EXE, std::move(o));
    // Its first words: the arguments as they stand from then on.
    ASSERT_TRUE(enrol.wait_for_stdout("Enrolling with", 30s)) << enrol.stdout_so_far() << enrol.stderr_so_far();
    const auto cmdline = read_as(user_, fmt::format("/proc/{}/cmdline", enrol.pid()));
    ASSERT_TRUE(cmdline);
    EXPECT_NE(cmdline->find("--token"), std::string::npos) << *cmdline;
    EXPECT_EQ(cmdline->find("Secret-Part"), std::string::npos) << *cmdline;

    ASSERT_TRUE(enrol.wait_for_stderr("Attempt 1 failed", 30s)) << enrol.stderr_so_far();
    EXPECT_EQ(count_of(enrol.stdout_so_far() + enrol.stderr_so_far(), "leave --token out to be asked for it"), 1u)
        << enrol.stdout_so_far() << enrol.stderr_so_far();
    enrol.signal(SIGTERM);
    (void)enrol.wait(30s);
}

}  // namespace
}  // namespace qx::collector
