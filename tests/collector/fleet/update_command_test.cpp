#include "collector/fleet/update_command.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& p) {
    auto t = fs::read_file(p);
    return t ? *t : "<missing>";
}

TEST(SanitiseVersion, KeepsOnlyTheAllowedCharacters) {
    EXPECT_EQ(sanitise_version("1.4.0; rm -rf /"), "1.4.0rm-rf");
    EXPECT_EQ(sanitise_version("2.0.0+build~1-rc.2"), "2.0.0+build~1-rc.2");
    EXPECT_EQ(sanitise_version(" / / "), "");
    EXPECT_EQ(sanitise_version("$(reboot)`x`\n\xC3\xA9"), "rebootx");
    EXPECT_EQ(sanitise_version(std::string(100, '7')), std::string(64, '7'));
}

struct UpdateFixture : ::testing::Test {
    UpdateFixture() {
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
    pthread_sigmask(SIG_BLOCK, &term, &before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvGuard env("QX_UPDATE_APPLY_CMD", c.command.c_str());
        EXPECT_EQ(run("1.4.0; rm -rf /"), c.outcome);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(read(dir / "seen"), "1.4.0rm-rf");
}

TEST_F(UpdateFixture, AnApplyCommandOverTheLimitIsKilledWithItsGroup) {
    options.apply_limit = 300ms;
    const auto marker = dir / "late";
    const std::string cmd = "(sleep 2; touch '" + marker.string() + "') & sleep 30";
    test::EnvGuard env("QX_UPDATE_APPLY_CMD", cmd.c_str());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("1.0.0"), "apply-command-failed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the background child died with the group";
}

TEST_F(UpdateFixture, BadVersionWhateverIsConfigured) {
    test::EnvGuard env("QX_UPDATE_APPLY_CMD", "exit 0");
    test::put_file(dir / "units/a.path", "");
    EXPECT_EQ(run(" / ; "), "bad-version");
    EXPECT_FALSE(std::filesystem::exists(dir / "update-requested"));
}

TEST_F(UpdateFixture, PathUnitsWriteTheFlagFile) {
    test::EnvGuard env("QX_UPDATE_APPLY_CMD", "   ");  // blank: ignored
    test::put_file(dir / "units/a.path", "");
    test::put_file(dir / "units/b.path", "");
    test::put_file(dir / "update-requested", "an older and longer request\n");
    EXPECT_EQ(run("1.4.0; rm -rf /"), "requested");
    EXPECT_EQ(read(dir / "update-requested"), "1.4.0rm-rf\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary left";

    std::filesystem::remove_all(dir / "units");
    test::put_file(dir / "units/b.path", "");
    std::filesystem::remove(dir / "update-requested");
    std::filesystem::create_directory(dir / "update-requested");
    EXPECT_EQ(run("2.0.0"), "flag-write-failed");
}

TEST_F(UpdateFixture, NeitherCommandNorUnitDisablesSelfUpdate) {
    test::EnvGuard env({{"QX_UPDATE_APPLY_CMD", nullptr}, {"QX_UPDATE_MANIFEST_URL", nullptr}});
    EXPECT_EQ(run("1.4.0"), "self-update-disabled");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace qx::collector
