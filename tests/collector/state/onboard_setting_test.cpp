/*
 * Tests applying the onboard-page setting that comes remotely, choosing the setting at start, and
 * the Watch that carries it. apply_remote_onboard_setting writes the command to local_status.json
 * in the data directory and logs. It publishes a new OnboardSetting on state.onboard_setting
 * unless onboard_local_override is set. Repeating the same command writes, publishes and logs
 * nothing new apart from a repeated bind error. initial_onboard_setting picks among
 * Config.local_status, the file and the config's site name. Watch versions rise by one per
 * publish, and subscribe returns the version current at that moment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "collector/config.hpp"
#include "collector/state/local_status.hpp"
#include "collector/state/onboard_setting.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using test::LogCapture;

// Gives "<missing>" when the file can't be read, so a failed comparison shows a readable value.
std::string setting_file_text(const std::filesystem::path& p) {
    auto r = fs::read_file(p);
    return r ? *r : std::string("<missing>");
}

TEST(OnboardSetting, WrittenFormHasNoFinalNewline) {
    // Keys are written in enabled, bind, site_name order with a two-space indent, and quotes in
    // the site name are escaped. The text ends at the closing brace.
    EXPECT_EQ(local_status_json({true, "10.0.0.2:9210", "Camp \"A\""}),
              "{\n  \"enabled\": true,\n  \"bind\": \"10.0.0.2:9210\",\n  \"site_name\": \"Camp \\\"A\\\"\"\n}");
}

// Each fixture uses its own temp folder as the data directory and captures log events from its
// construction on.
struct ApplyFixture {
    test::TempDir dir;
    CollectorState state;
    LogCapture log;
    ApplyFixture() { state.data_dir = dir.path(); }
};

TEST(OnboardSetting, ApplyOutcomesAndEvents) {
    struct Case {
        bool enabled;
        std::string bind;
        std::string outcome;
        std::optional<std::string> published;  // bind text, none for Off
        size_t bind_errors;
    };
    const Case cases[] = {
        {true, "", "applied", "0.0.0.0:9210", 0},
        {true, "127.0.0.2:9300", "applied", "127.0.0.2:9300", 0},
        {true, "off", "recorded — bind invalid, page stays off", std::nullopt, 0},
        {true, "nonsense", "recorded — bind invalid, page stays off", std::nullopt, 1},
        {false, "nonsense", "applied — page off", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ApplyFixture f;
        // Starts from a different published bind, so the first apply in every case is a change and
        // moves the version by exactly one.
        f.state.onboard_setting.publish(OnboardSetting{SocketAddress{"127.0.0.1", 9210}, std::nullopt});
        const uint64_t before = f.state.onboard_setting.subscribe();
        EXPECT_EQ(apply_remote_onboard_setting(f.state.data_dir, f.state, c.enabled, c.bind, "Camp"), c.outcome) << c.bind;
        auto [value, version] = f.state.onboard_setting.current();
        EXPECT_EQ(version, before + 1) << c.bind;
        EXPECT_EQ(value.bind ? std::optional(socket_address_text(*value.bind)) : std::nullopt, c.published);
        EXPECT_EQ(value.site_name, std::optional<std::string>("Camp"));
        EXPECT_EQ(f.log.with_message("Remote onboard-page bind invalid — staying OFF").size(), c.bind_errors);
        auto applied = f.log.with_message("Remote onboard-page setting applied");
        ASSERT_EQ(applied.size(), 1u);
        // The applied field reads "true" only when a bind was published.
        EXPECT_EQ(applied[0].field("applied"), c.published ? "true" : "false");
        // The file holds what was sent, an invalid bind included, not what was published.
        EXPECT_EQ(setting_file_text(f.dir.path() / "local_status.json"),
                  local_status_json({c.enabled, c.bind, "Camp"}));

        // The same command again: no write, no publish, no info line.
        f.log.clear();
        // With the mtime noted and the temp file removed, any rewrite of the file would show as a
        // changed mtime.
        const auto mtime = std::filesystem::last_write_time(f.dir.path() / "local_status.json");
        std::filesystem::remove(f.dir.path() / "local_status.json.tmp");
        EXPECT_EQ(apply_remote_onboard_setting(f.state.data_dir, f.state, c.enabled, c.bind, "Camp"), c.outcome);
        EXPECT_EQ(f.state.onboard_setting.current().second, before + 1);
        EXPECT_TRUE(f.log.with_message("Remote onboard-page setting applied").empty());
        EXPECT_EQ(std::filesystem::last_write_time(f.dir.path() / "local_status.json"), mtime);
        // Checked after log.clear(), so an invalid bind logs its error again on every repeat.
        EXPECT_EQ(f.log.with_message("Remote onboard-page bind invalid — staying OFF").size(), c.bind_errors);
    }
}

// A blank site name still counts as a change and clears site_name. " B " is kept with its spaces,
// so a non-blank name is not trimmed.
TEST(OnboardSetting, SiteNameAloneIsAChange) {
    ApplyFixture f;
    apply_remote_onboard_setting(f.state.data_dir, f.state, true, "", "A");
    const uint64_t v = f.state.onboard_setting.subscribe();
    apply_remote_onboard_setting(f.state.data_dir, f.state, true, "", "  ");
    EXPECT_EQ(f.state.onboard_setting.current().second, v + 1);
    EXPECT_EQ(f.state.onboard_setting.current().first.site_name, std::nullopt);
    apply_remote_onboard_setting(f.state.data_dir, f.state, true, "", " B ");
    EXPECT_EQ(f.state.onboard_setting.current().first.site_name, std::optional<std::string>(" B "));
}

// Under the local override the command is written to the file and logged with applied false, but
// nothing is published, so the version stays 0. The same command again logs nothing.
TEST(OnboardSetting, LocalOverrideRecordsOnly) {
    ApplyFixture f;
    f.state.onboard_local_override = true;
    EXPECT_EQ(apply_remote_onboard_setting(f.state.data_dir, f.state, true, "", "A"), "recorded — local override pinned");
    EXPECT_EQ(f.state.onboard_setting.current().second, 0u);
    auto info = f.log.with_message(
        "Remote onboard-page setting recorded — local override (QX_LOCAL_STATUS / collector.toml) stays in charge");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("applied"), "false");
    EXPECT_EQ(load_remote_setting(f.dir.path()), (RemoteSetting{true, "", "A"}));
    f.log.clear();
    EXPECT_EQ(apply_remote_onboard_setting(f.state.data_dir, f.state, true, "", "A"), "recorded — local override pinned");
    EXPECT_TRUE(f.log.events().empty());
}

TEST(OnboardSetting, UnwritableDirectoryWarnsAndStillApplies) {
    // Root can write into a 0555 folder, so the write would not fail.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    ApplyFixture f;
    ::chmod(f.dir.path().c_str(), 0555);
    // The write fails, yet the result is "applied" and the bind is published. The mode is restored
    // right after the call so the temp folder can be removed.
    EXPECT_EQ(apply_remote_onboard_setting(f.state.data_dir, f.state, true, "127.0.0.2:9400", ""), "applied");
    ::chmod(f.dir.path().c_str(), 0755);
    EXPECT_EQ(f.log.with_message("Could not persist the remote onboard-page setting").size(), 1u);
    EXPECT_EQ(socket_address_text(*f.state.onboard_setting.current().first.bind), "127.0.0.2:9400");
}

TEST(OnboardSetting, InitialChoiceTable) {
    struct Case {
        std::optional<std::string> local;
        std::optional<std::string> file;
        std::optional<std::string> bind;
        std::optional<std::string> site;
        size_t errors;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:9210", "Conf", 0},
        {std::nullopt, R"({"enabled":true,"bind":"","site_name":"Fleet"})", "0.0.0.0:9210", "Fleet", 0},
        {std::nullopt, R"({"enabled":true,"bind":"","site_name":""})", "0.0.0.0:9210", std::nullopt, 0},
        {"1", R"({"enabled":false,"bind":"","site_name":"Fleet"})", "0.0.0.0:9210", "Conf", 0},
        {"off", std::nullopt, std::nullopt, "Conf", 0},
        {"bogus", std::nullopt, std::nullopt, "Conf", 1},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        LogCapture log;
        if (c.file) std::ofstream(dir.path() / "local_status.json") << *c.file;
        Config config;
        config.local_status = c.local;
        config.site_name = "Conf";
        OnboardSetting s = initial_onboard_setting(config, dir.path());
        EXPECT_EQ(s.bind ? std::optional(socket_address_text(*s.bind)) : std::nullopt, c.bind);
        EXPECT_EQ(s.site_name, c.site);
        EXPECT_EQ(log.with_message("Onboard status setting invalid — staying OFF").size(), c.errors);
    }
}

// subscribe returns the version at call time, so a value published earlier counts as already seen.
// publish_if_changed skips an equal value and publishes a different one, after which wait_newer
// reports a newer version.
TEST(OnboardSetting, LateSubscriberMissesEarlierPublishes) {
    Watch<int> w(0);
    w.publish(1);
    const uint64_t seen = w.subscribe();
    EXPECT_FALSE(w.wait_newer(seen, {}, system_steady_clock().now()));
    EXPECT_FALSE(w.publish_if_changed(1));
    EXPECT_TRUE(w.publish_if_changed(2));
    EXPECT_TRUE(w.wait_newer(seen, {}, system_steady_clock().now()));
}

}  // namespace
}  // namespace qx::collector
