// The words `status` gives a collector that is not enrolled: the installed
// service's ways (its setup page, `enrol` with sudo) where the
// configuration read is the service's, the environment's way elsewhere.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/commands/status_command.hpp"
#include "collector/config.hpp"

namespace qx::collector {
namespace {

TEST(ServiceWordsTest, ANotEnrolledCollectorIsToldTheWayItsKindEnrols) {
    struct Case {
        const char* name;
        std::optional<std::string> config_file;
        std::string says;
        std::vector<std::string> never_says;
    };
    const std::string service_file = default_config_paths().front().string();
    const Case cases[] = {
        {"the installed service's configuration", service_file,
         "  state         NOT ENROLLED — start the service (systemctl start qx-collector) and enrol on its setup page, "
         "or enrol with sudo qx-collector enrol\n",
         {"QX_SERVER + QX_TOKEN", "has not run since enrolment"}},
        {"a configuration of one's own", "/home/me/qx/collector.toml",
         "  state         NOT ENROLLED — set QX_SERVER + QX_TOKEN and start it\n", {"sudo", "has not run since enrolment"}},
        {"no configuration file", std::nullopt, "  state         NOT ENROLLED — set QX_SERVER + QX_TOKEN and start it\n",
         {"sudo", "has not run since enrolment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusReport r;
        r.config_file = c.config_file;
        r.data_dir = "/var/lib/qx-collector";
        r.now_ms = 1'700'000'000'000;
        const std::string text = render_status_report(r).text();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        for (const std::string& never : c.never_says) EXPECT_EQ(text.find(never), std::string::npos) << never << text;
        EXPECT_NE(text.find("(no snapshot — no daemon has run on this data directory)\n"), std::string::npos) << text;
    }
}

// The stream's failed attempts since it was last open are counted beside
// the reconnects, which count only sessions that opened it.
TEST(ServiceWordsTest, FailedAttemptsToOpenTheStreamAreCounted) {
    StatusReport r;
    r.enrolled = true;
    r.collector_id = "c";
    r.daemon_pid = 4242;
    r.now_ms = 1'700'000'000'000;
    r.ship = StatusSnapshot{};
    r.ship->snapshot_ms = r.now_ms - 2'000;
    r.ship_snapshot_age_secs = 2;
    r.ship->reconnects = 1;
    r.ship->failed_attempts = 5;
    const std::string text = render_status_report(r).text();
    EXPECT_NE(text.find("  reconnects    1; 5 attempts to open the stream failed since it was last open\n"),
              std::string::npos)
        << text;
    EXPECT_NE(status_report_json(r).text().find("\"failed_attempts\": 5"), std::string::npos);
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

// A daemon's snapshot dated ahead of this machine's clock (the clock set
// back since it was written) is named as such, not as a full disk.
TEST(ServiceWordsTest, ASnapshotDatedAheadOfTheClockNamesTheClock) {
    StatusReport r;
    r.enrolled = true;
    r.collector_id = "c";
    r.daemon_pid = 4242;
    r.now_ms = 1'700'000'000'000;
    r.ship = StatusSnapshot{};
    r.ship->connected = true;
    r.ship->snapshot_ms = r.now_ms + 3'596'000;
    r.ship_snapshot_age_secs = -3'596;
    const std::string text = render_status_report(r).text();
    EXPECT_NE(text.find("  stream        connected, by a snapshot dated 59m 56s ahead of this machine's clock: the "
                        "clock was set back since it was written\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("full or read-only disk"), std::string::npos) << text;
    EXPECT_EQ(text.find("(as of -"), std::string::npos) << text;
}

}  // namespace
}  // namespace qx::collector
