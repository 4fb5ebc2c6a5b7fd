// The two status documents scripts read, `status --json` and the setup
// page's /api/status, of one data directory: each fact both give reads the
// same in both.
#include "collector/report/status_json.hpp"

#include <gtest/gtest.h>

#include "collector/commands/status_command.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

constexpr int64_t kJsonNowMs = 1'800'000'000'000;

TEST(StatusJsonTest, BothDocumentsTellOneDataDirectoryAlike) {
    struct Case {
        const char* name;
        std::optional<std::string> record;    // enrolled.json
        bool identity = false;                // the fixture's identity files beside it
        std::optional<std::string> snapshot;  // status.json
        // The facts as both documents give them.
        json::Value collector_id;
        bool enrolled;
        json::Value server_url;
        json::Value age_secs;
        bool connected;
    };
    const std::string record =
        R"({"collector_id":"c-1","poll_interval":0,"server_url":"https://ops:hunter2@fleet.test/x"})";
    const Case cases[] = {
        {"nothing there", {}, false, {}, nullptr, false, nullptr, nullptr, false},
        {"enrolled, the fleet address with a password, streaming", record, true,
         serialize_status_snapshot({.snapshot_ms = kJsonNowMs - 5'500, .connected = true}), "c-1", true,
         "https://ops:***@fleet.test/x", 5, true},
        {"a record without its identity files", record, false,
         serialize_status_snapshot({.snapshot_ms = kJsonNowMs - 61'000}), nullptr, false, nullptr, 61, false},
        {"a snapshot dated ahead of the clock", record, true,
         serialize_status_snapshot({.snapshot_ms = kJsonNowMs + 2'000, .connected = true}), "c-1", true,
         "https://ops:***@fleet.test/x", -2, true},
        {"a snapshot that does not parse", {}, false, R"({"snapshot_ms":1.5})", nullptr, false, nullptr, nullptr,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::filesystem::path data = dir / "data";
        std::filesystem::create_directories(data);
        if (c.record) test::put_file(data / "enrolled.json", *c.record);
        if (c.identity) test::write_identity_fixture(data);
        if (c.snapshot) test::put_file(data / "status.json", *c.snapshot);
        Config config;
        config.data_dir = data.string();
        config.db_path = (data / "collector.db").string();

        ManualClock clock(kJsonNowMs);
        StatusServices services;
        services.clock = &clock;
        services.read_dek = [](const std::filesystem::path&) -> Result<SecretString> {
            return SecretString(test::kFixtureDekHex);
        };
        services.build_sources = [](const std::vector<std::string>&,
                                    const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
            return std::vector<std::unique_ptr<Source>>();
        };
        auto report = gather_status_report(config, services);
        ASSERT_TRUE(report.ok()) << report.error().compact();
        auto command = json::parse_strict(status_report_json(*report).text());
        ASSERT_TRUE(command.ok());

        SetupPageState state{data, config};
        state.seams.now_ms = [] { return kJsonNowMs; };
        auto page = json::parse_strict(api_status_json(state));
        ASSERT_TRUE(page.ok());

        EXPECT_EQ((*command)["collector_id"], c.collector_id);
        EXPECT_EQ((*page)["collector_id"], c.collector_id);
        EXPECT_EQ((*command)["enrolled"], c.enrolled);
        EXPECT_EQ((*page)["enrolled"], c.enrolled);
        EXPECT_EQ((*command)["server_url"], c.server_url);
        EXPECT_EQ((*page)["server_url"], c.server_url);
        EXPECT_EQ((*command)["ship_snapshot_age_secs"], c.age_secs);
        EXPECT_EQ((*page)["snapshot_age_secs"], c.age_secs);
        const json::Value& ship = (*command)["ship"];
        EXPECT_EQ(!ship.is_null() && ship["connected"] == true, c.connected);
        EXPECT_EQ((*page)["streaming"], c.connected);
    }
}

}  // namespace
}  // namespace qx::collector
