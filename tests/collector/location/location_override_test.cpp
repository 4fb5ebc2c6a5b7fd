/*
 * Tests how a location config pushed by the fleet is applied, kept in location.json and reloaded.
 * apply_pushed_location parses the text, compares it with the held override and the local lock,
 * then saves or deletes the file through save_location_override. It reports a detail string,
 * whether the GPS reader must change, and which source the reader should run. The file is written
 * through location.json.tmp, which must not be a followed symlink, and a failed save is reported
 * in the detail and logged as a warning.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/location/location.hpp"
#include "core/fs.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace location;

// Returns nullopt when the file cannot be read, which lets the tests tell a missing file apart
// from an empty one.
std::optional<std::string> file_text(const std::filesystem::path& p) {
    auto t = fs::read_file(p);
    if (!t) return std::nullopt;
    return *t;
}

void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

constexpr const char* kFixedJson = R"({"source":"fixed","lat":48.2,"lon":16.4})";

// For each case the test gives the configured source, the lock, the held override and the pushed
// text. It then expects a detail string, the location.json contents afterwards, and the reader
// outcome. Rejected and unchanged pushes keep the held override and its file.
TEST(LocationOverride, PushedTextsToOutcomes) {
    const std::string locked_text = "recorded \u2014 a local lock is in charge";
    struct Case {
        const char* name;
        LocationSource configured;
        bool locked;
        std::optional<LocationSource> held;
        std::string pushed;
        std::string detail;
        std::optional<std::string> file;  // location.json afterwards (held written first when present)
        bool reader_changed;
        std::optional<LocationSource> reader_source;
    } cases[] = {
        {"fixed on the dish", Dish{}, false, std::nullopt, kFixedJson, "applied", kFixedJson, false, std::nullopt},
        {"same text again", Dish{}, false, Fixed{48.2, 16.4}, kFixedJson, "unchanged", kFixedJson, false,
         std::nullopt},
        {"same source reordered", Dish{}, false, Fixed{48.2, 16.4},
         R"( {"lon":16.4,"extra":[1],"lat":48.2,"source":"fixed"} )", "unchanged", kFixedJson, false, std::nullopt},
        {"array form", Dish{}, false, std::nullopt, R"(["fixed",1.5,2.5])", "applied",
         R"({"source":"fixed","lat":1.5,"lon":2.5})", false, std::nullopt},
        {"blank reverts", Dish{}, false, Fixed{48.2, 16.4}, " \n ", "reverted to the collector's own config",
         std::nullopt, false, std::nullopt},
        {"null reverts", Dish{}, false, Fixed{48.2, 16.4}, "null", "reverted to the collector's own config",
         std::nullopt, false, std::nullopt},
        {"null without override", Dish{}, false, std::nullopt, "null", "unchanged", std::nullopt, false,
         std::nullopt},
        {"gpsd over serial", Serial{}, false, std::nullopt, R"({"source":"gpsd","host":"localhost","port":2947})",
         "applied", R"({"source":"gpsd","host":"localhost","port":2947})", true, Gpsd{"localhost", 2947}},
        {"receiver to fixed", NmeaUdp{10110}, false, std::nullopt, kFixedJson, "applied", kFixedJson, true,
         std::nullopt},
        {"same receiver as configured", NmeaUdp{10110}, false, std::nullopt, R"({"source":"nmea_udp","port":10110})",
         "applied", R"({"source":"nmea_udp","port":10110})", false, NmeaUdp{10110}},
        {"locked push", Serial{}, true, std::nullopt, R"({"source":"gpsd","host":"localhost","port":2947})",
         locked_text, R"({"source":"gpsd","host":"localhost","port":2947})", false, Serial{}},
        {"locked revert", Dish{}, true, Fixed{1, 2}, "", locked_text, std::nullopt, false, std::nullopt},
        {"unknown variant", Dish{}, false, Fixed{1, 2}, R"({"source":"moon"})", "rejected: invalid location config",
         R"({"source":"fixed","lat":1.0,"lon":2.0})", false, std::nullopt},
        {"two numbers", Dish{}, false, std::nullopt, "[1,2]", "rejected: invalid location config", std::nullopt,
         false, std::nullopt},
        {"not json", Dish{}, false, std::nullopt, "fixed 1 2", "rejected: invalid location config", std::nullopt,
         false, std::nullopt},
        {"serial outside /dev", Dish{}, false, std::nullopt, R"({"source":"serial","device":"/etc/passwd"})",
         "rejected: invalid location config", std::nullopt, false, std::nullopt},
        {"serial relative", Dish{}, false, std::nullopt, R"({"source":"serial","device":"ttyUSB0"})",
         "rejected: invalid location config", std::nullopt, false, std::nullopt},
        {"serial climbing out", Dish{}, false, std::nullopt,
         R"({"source":"serial","device":"/dev/../etc/shadow"})", "rejected: invalid location config", std::nullopt,
         false, std::nullopt},
        {"serial under /dev", Dish{}, false, std::nullopt, R"({"source":"serial","device":"/dev/ttyUSB0"})",
         "applied", R"({"source":"serial","device":"/dev/ttyUSB0","baud":null})", true,
         Serial{"/dev/ttyUSB0", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        LocationState state;
        state.configured = c.configured;
        state.locked = c.locked;
        state.override = c.held;
        state.last_external_fix = LatLon{1, 2};
        // The file starts out matching the held override, just as it would after an earlier push.
        if (c.held) write_text(dir / "location.json", write_location_source(*c.held));
        const auto before = state.override;

        // In the "same receiver as configured" case, reader_changed is false because the
        // configured reader already runs that source. In the "locked push" case, the push is
        // recorded in the file, but reader_source stays the configured one.
        auto r = apply_pushed_location(state, dir.path(), c.pushed);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.reader_changed, c.reader_changed);
        EXPECT_EQ(r.reader_source, c.reader_source);
        EXPECT_EQ(file_text(dir / "location.json"), c.file);
        // The temporary file must never remain, whether the write succeeds or fails.
        EXPECT_FALSE(std::filesystem::exists(dir / "location.json.tmp"));
        EXPECT_EQ(state.last_external_fix.has_value(), !c.reader_changed);
        if (c.detail.starts_with("rejected") || c.detail == "unchanged") {
            EXPECT_EQ(state.override, before);
        }
        // What was recorded is what the next start loads.
        EXPECT_EQ(load_location_override(dir.path()), state.override);
    }
}

TEST(LocationOverride, SaveWritesCompactJsonAndDeletes) {
    test::TempDir dir;
    ASSERT_TRUE(save_location_override(dir.path(), Serial{}).ok());
    // The JSON is compact, and Serial{} writes its unset device and baud as null.
    EXPECT_EQ(file_text(dir / "location.json"), R"({"source":"serial","device":null,"baud":null})");
    ASSERT_TRUE(save_location_override(dir.path(), std::nullopt).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "location.json"));
    // Already gone counts as deleted.
    EXPECT_TRUE(save_location_override(dir.path(), std::nullopt).ok());
}

TEST(LocationOverride, TheTemporaryNameIsNeverFollowed) {
    test::TempDir dir;
    const auto victim = dir / "victim";
    write_text(victim, "keep");
    // Puts a symlink at the temporary name; the save must fail rather than write through it.
    std::filesystem::create_symlink(victim, dir / "location.json.tmp");
    EXPECT_FALSE(save_location_override(dir.path(), Off{}).ok());
    EXPECT_EQ(file_text(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "location.json"));
}

TEST(LocationOverride, AFailedSaveIsToldAndWarned) {
    auto run = test::run_logged([] {
        test::TempDir dir;
        const auto gone = dir / "missing";  // no such directory: the write fails
        LocationState state;
        // The directory does not exist, but the override is still applied in memory, and the
        // detail says it was not kept.
        auto r = apply_pushed_location(state, gone, kFixedJson);
        if (r.detail != "applied (not persisted)") return 10;
        if (!(state.override == LocationSource(Fixed{48.2, 16.4}))) return 11;
        // A directory in the file's place cannot be deleted as a file.
        std::filesystem::create_directory(dir / "location.json");
        state.override = Fixed{1, 2};
        r = apply_pushed_location(state, dir.path(), "null");
        if (r.detail != "reverted to the collector's own config (not persisted)") return 12;
        state.locked = true;
        // A locked push whose save fails also reports the failure, which brings the warnings to
        // three.
        r = apply_pushed_location(state, gone, kFixedJson);
        if (r.detail != "recorded \u2014 a local lock is in charge (not persisted)") return 13;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto warned = run.with_message("Could not save the location override");
    ASSERT_EQ(warned.size(), 3u) << run.err;
    EXPECT_EQ(warned[0]["target"], "qx_collector::location");
    EXPECT_TRUE(warned[0]["path"].get<std::string>().ends_with("missing/location.json"));
    EXPECT_FALSE(warned[0]["error"].get<std::string>().empty());
}

TEST(LocationOverride, EventsOfAPush) {
    auto run = test::run_logged([] {
        test::TempDir dir;
        LocationState state;
        // The first two pushes are rejected: "{" fails to parse, and "/tmp/x" is not under /dev.
        // The second rejection's error names the device.
        apply_pushed_location(state, dir.path(), "{");
        apply_pushed_location(state, dir.path(), R"({"source":"serial","device":"/tmp/x"})");
        apply_pushed_location(state, dir.path(), kFixedJson);
        state.locked = true;
        // A revert while locked is only recorded and logs the locked_ignored event.
        apply_pushed_location(state, dir.path(), "null");
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto rejected = run.with_message("Rejecting a malformed pushed location config");
    ASSERT_EQ(rejected.size(), 2u) << run.err;
    EXPECT_FALSE(rejected[0].contains("event"));
    EXPECT_NE(rejected[1]["error"].get<std::string>().find("/tmp/x"), std::string::npos);
    auto applied = run.with_message("Applied a fleet location");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["event"], "location.override_applied");
    EXPECT_EQ(applied[0]["target"], "qx_collector::location");
    auto locked = run.with_message("Recorded a fleet location, but a local lock is in charge");
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0]["event"], "location.locked_ignored");
}

}  // namespace
}  // namespace qx::collector
