/*
 * Tests the handling of an update command from the fleet. The requested version is sanitised
 * first, then acted on in one of three ways: a shell command named by QX_UPDATE_APPLY_CMD is run,
 * an update-requested flag file is written when path units exist, or a self-update task fetches a
 * manifest and a package. UpdateFixture points the handler at a temporary data directory with two
 * path-unit locations and an apply time limit. SelfUpdateCommandFixture adds a trust store, an
 * HTTP peer, a recording installer and a task set. Each test checks the returned outcome string
 * and the effects on files, processes, the peer and the installer.
 */
#include "collector/fleet/update_command.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_installer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;


TEST(SanitiseVersion, KeepsOnlyTheAllowedCharacters) {
    // Semicolons, spaces and slashes are dropped while digits, letters, dots and hyphens stay, so
    // "1.4.0; rm -rf /" becomes "1.4.0rm-rf".
    EXPECT_EQ(sanitise_version("1.4.0; rm -rf /"), "1.4.0rm-rf");
    EXPECT_EQ(sanitise_version("2.0.0+build~1-rc.2"), "2.0.0+build~1-rc.2");
    EXPECT_EQ(sanitise_version(" / / "), "");
    // Shell metacharacters, the newline and the non-ASCII bytes are all dropped, leaving only the
    // letters.
    EXPECT_EQ(sanitise_version("$(reboot)`x`\n\xC3\xA9"), "rebootx");
    // Output is capped at 64 characters, so a 100-character input keeps its first 64.
    EXPECT_EQ(sanitise_version(std::string(100, '7')), std::string(64, '7'));
}

struct UpdateFixture : ::testing::Test {
    UpdateFixture() {
        // Tests create these files to select the flag-file route; the second half of
        // PathUnitsWriteTheFlagFile shows that one existing unit is enough.
        options.path_units = {dir / "units/a.path", dir / "units/b.path"};
        options.apply_limit = 5s;
    }
    std::string run(std::string_view version) { return handle_update_command(dir.path(), version, options); }
    test::TempDir dir;
    UpdateCommandOptions options;
};

TEST_F(UpdateFixture, ApplyCommandOutcomes) {
    struct Case {
        const char* name;
        std::string command;
        const char* outcome;
    };
    // The first case writes the version it receives here, and the check after the loop compares
    // that with the sanitised form.
    const std::string out = (dir / "seen").string();
    const std::vector<Case> cases{
        {"exit 0 sees the sanitised version", "printf %s \"$QX_UPDATE_VERSION\" > '" + out + "'", "applying"},
        {"exit 3", "exit 3", "apply-command-failed"},
        {"killed by a signal", "kill -KILL $$", "apply-command-failed"},
        {"a TERM reaches it (mask emptied)", "kill -TERM $$; sleep 5", "apply-command-failed"},
    };
    // As in the daemon, SIGTERM is blocked in the calling thread; the child
    // must not inherit that.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The previous mask is saved in `before` so that it can be restored after the loop.
    pthread_sigmask(SIG_BLOCK, &term, &before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvGuard env("QX_UPDATE_APPLY_CMD", c.command.c_str());
        // Every case passes the unsafe version. Exit 3, a KILL and a TERM all map to
        // apply-command-failed.
        EXPECT_EQ(run("1.4.0; rm -rf /"), c.outcome);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(test::read_text(dir / "seen"), "1.4.0rm-rf");
}

// Whether process `pid` has ended (gone, or a zombie left for its reaper).
bool process_ended(pid_t pid) {
    // The command name in /proc/<pid>/stat is wrapped in parentheses and may itself contain ')',
    // so the state letter is read after the last ')'.
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // Text with no ')' counts as ended, as when the entry has gone.
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

TEST_F(UpdateFixture, AnApplyCommandOverTheLimitIsKilledWithItsGroup) {
    options.apply_limit = 1s;
    const auto child = dir / "child.pid";
    // A background child that would outlive the command by far, its id
    // written before the limit.
    const std::string cmd = "sleep 60 & echo $! > '" + child.string() + "'; sleep 30";
    test::EnvGuard env("QX_UPDATE_APPLY_CMD", cmd.c_str());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("1.0.0"), "apply-command-failed");
    // This bound lies between the 1 s limit and the 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the command's 30 s
    const auto written = fs::read_file(child);
    ASSERT_TRUE(written && !written->empty()) << "the command did not start its background child within the limit";
    const pid_t pid = static_cast<pid_t>(std::stol(*written));
    // eventually polls, because the kill need not have taken effect by the time run returns.
    EXPECT_TRUE(test::eventually([&] { return process_ended(pid); }))
        << "the background child " << pid << " outlived its group's kill";
}

TEST_F(UpdateFixture, BadVersionWhateverIsConfigured) {
    test::EnvGuard env("QX_UPDATE_APPLY_CMD", "exit 0");
    test::put_file(dir / "units/a.path", "");
    // Nothing allowed remains, so the version sanitises to empty. It is refused before either the
    // apply command or the flag file is used.
    EXPECT_EQ(run(" / ; "), "bad-version");
    EXPECT_FALSE(std::filesystem::exists(dir / "update-requested"));
}

TEST_F(UpdateFixture, PathUnitsWriteTheFlagFile) {
    test::EnvGuard env("QX_UPDATE_APPLY_CMD", "   ");  // blank: ignored
    test::put_file(dir / "units/a.path", "");
    test::put_file(dir / "units/b.path", "");
    // The older, longer content checks that the file is replaced whole rather than overwritten in
    // place, which would leave a tail.
    test::put_file(dir / "update-requested", "an older and longer request\n");
    EXPECT_EQ(run("1.4.0; rm -rf /"), "requested");
    EXPECT_EQ(test::read_text(dir / "update-requested"), "1.4.0rm-rf\n");
    // Only the units directory and update-requested may remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary left";

    std::filesystem::remove_all(dir / "units");
    test::put_file(dir / "units/b.path", "");
    std::filesystem::remove(dir / "update-requested");
    // A directory at the flag path makes the write fail.
    std::filesystem::create_directory(dir / "update-requested");
    EXPECT_EQ(run("2.0.0"), "flag-write-failed");
}

// The flag file takes the process's umask, as any file made with default
// permissions does.
TEST_F(UpdateFixture, FlagFileTakesTheUmask) {
    test::put_file(dir / "units/a.path", "");
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove(dir / "update-requested");
        // The umask is process-wide, so it is restored right after run and before any assertion
        // can return early.
        const mode_t old_umask = ::umask(mask);
        const std::string outcome = run("1.4.0");
        ::umask(old_umask);
        EXPECT_EQ(outcome, "requested");
        struct stat st {};
        ASSERT_EQ(::stat((dir / "update-requested").c_str(), &st), 0);
        // With mask 022 the file is 0644; with 077 it is 0600.
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
}

TEST_F(UpdateFixture, WithoutAPackageInstallerSelfUpdateIsOff) {
    // This build's platform has no installer: whatever the manifest
    // address, nothing is fetched and no task starts.
    ASSERT_FALSE(platform::system_package_installer().available());
    test::HttpPeer peer;
    const std::string url = peer.url("/m.json");
    SelfUpdateTasks tasks;
    options.tasks = &tasks;
    // Null unsets the variable, the second value is a real address and the third is blank; every
    // one gives self-update-disabled.
    for (const char* manifest : {static_cast<const char*>(nullptr), url.c_str(), "  "}) {
        SCOPED_TRACE(manifest ? manifest : "unset");
        test::EnvGuard env({{"QX_UPDATE_APPLY_CMD", nullptr}, {"QX_UPDATE_MANIFEST_URL", manifest}});
        EXPECT_EQ(run("1.4.0"), "self-update-disabled");
    }
    tasks.wait();
    EXPECT_TRUE(peer.paths().empty());
    // Nothing is written to the data directory either.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// With an installer (a recording one: nothing is ever installed).
struct SelfUpdateCommandFixture : UpdateFixture {
    SelfUpdateCommandFixture() : peer(pki().server_chain_pem(), pki().server.key_pem) {
        test::put_file(trust_dir / "root.pem", pki().transport_root.cert_pem);
        options.self_update.trust = curl::TrustStore::file((trust_dir / "root.pem").string());
        options.self_update.connect_limit = 2s;
        options.self_update.manifest_limit = 5s;
        options.self_update.package_limit = 5s;
        options.self_update.installer = &installer;
        options.tasks = &tasks;
    }
    // The function-local static builds the PKI once and shares it across all tests of this
    // fixture.
    static const test::TestPki& pki() {
        static const test::TestPki p;
        return p;
    }
    test::TempDir trust_dir;
    test::HttpPeer peer;
    test::RecordingInstaller installer;
    SelfUpdateTasks tasks;
};

TEST_F(SelfUpdateCommandFixture, StartsTheTaskAndAnswersApplying) {
    const std::string package = "a package";
    const std::string sha = "c0cd5ccfdb563a59366e33e73001b78fdb8cca5a6c48e2f90fffcde44b81f1f6";  // of `package`
    peer.script("/pkg/app.pkg", {.body = package});
    // The manifest names the sanitised version and points at the package on the same peer.
    peer.script("/m.json", {.body = R"({"version": "1.4.0rm-rf", "artifacts": {"app.pkg": {"url": ")" +
                                    peer.url("/pkg/app.pkg") + R"(", "sha256": ")" + sha + "\"}}}"});
    test::LogCapture logs;
    const std::string url = peer.url("/m.json");
    test::EnvGuard env({{"QX_UPDATE_APPLY_CMD", nullptr}, {"QX_UPDATE_MANIFEST_URL", url.c_str()}});
    EXPECT_EQ(run("1.4.0; rm -rf /"), "applying");
    // wait blocks until the background task ends, so the records of the peer and the installer are
    // complete.
    tasks.wait();
    EXPECT_EQ(peer.paths(), (std::vector<std::string>{"/m.json", "/pkg/app.pkg"}));
    // Any failure log becomes a test failure that carries its error field.
    for (const auto& e : logs.with_message("Self-update failed - the running version is untouched"))
        ADD_FAILURE() << e.field("error");
    // The package is saved in the data directory under a name built from the sanitised version and
    // the artifact's extension.
    const auto final_path = dir / "qx-collector-update-1.4.0rm-rf.pkg";
    ASSERT_EQ(installer.checked().size(), 1u);
    EXPECT_EQ(installer.checked()[0].package, final_path);
    EXPECT_EQ(installer.checked()[0].bytes, package);
    ASSERT_EQ(installer.installed().size(), 1u);
    EXPECT_EQ(installer.installed()[0].package, final_path);
}

TEST_F(SelfUpdateCommandFixture, ABlankManifestAddressStartsNothing) {
    test::EnvGuard env({{"QX_UPDATE_APPLY_CMD", nullptr}, {"QX_UPDATE_MANIFEST_URL", " \t "}});
    EXPECT_EQ(run("1.4.0"), "self-update-disabled");
    tasks.wait();
    EXPECT_TRUE(peer.paths().empty());
    EXPECT_TRUE(installer.checked().empty());
}

TEST_F(SelfUpdateCommandFixture, WithNowhereToRunTheTaskItWarnsAndAnswersApplying) {
    // With no task set, the handler still answers applying. It logs a WARN with reason no-runtime
    // and fetches nothing.
    options.tasks = nullptr;
    test::LogCapture logs;
    const std::string url = peer.url("/m.json");
    test::EnvGuard env({{"QX_UPDATE_APPLY_CMD", nullptr}, {"QX_UPDATE_MANIFEST_URL", url.c_str()}});
    EXPECT_EQ(run("1.4.0"), "applying");
    bool warned = false;
    for (const auto& e : logs.events())
        if (e.target == "qx_collector::update" && e.field("reason") == "no-runtime") {
            warned = true;
            EXPECT_EQ(e.level, "WARN");
            EXPECT_EQ(e.message, "");
            EXPECT_EQ(e.field("event"), "collector.update_failed");
        }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(peer.paths().empty());
}

}  // namespace
}  // namespace qx::collector
