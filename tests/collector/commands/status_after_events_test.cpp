// `status` after something happened around the daemon: beside a running
// daemon after this machine's clock was set (the snapshot's age is the time
// that truly passed, so a clock set forward or back is named as such and
// never taken for a daemon that cannot write), and after a run by hand that
// served its setup page has ended (its enrolment words name that page).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/commands/status_command.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/service/run_record.hpp"
#include "core/clock.hpp"
#include "source/host/host.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kHourMs = 3'600'000;

// A data directory of a collector not enrolled, with a configuration file
// of its own (no installed service's), and status's text report of it.
class StatusAfter : public ::testing::Test {
protected:
    StatusAfter() {
        std::filesystem::create_directories(data_);
        config_.data_dir = data_.string();
        config_.data_dir_from_env = true;
        config_.db_path = (data_ / "collector.db").string();
        config_.config_path = (dir_ / "collector.toml").string();
        services_.build_sources = [](const std::vector<std::string>&,
                                     const Config&) -> Result<std::vector<std::unique_ptr<Source>>> {
            std::vector<std::unique_ptr<Source>> v;
            v.push_back(std::make_unique<HostSource>());
            return v;
        };
    }
    std::string status_text() {
        auto report = gather_status_report(config_, services_);
        if (!report) {
            ADD_FAILURE() << report.error().compact();
            return {};
        }
        return render_status_report(*report).text();
    }

    test::TempDir dir_;
    const std::filesystem::path data_ = dir_ / "data";
    Config config_;
    StatusServices services_;
};

TEST_F(StatusAfter, AClockSetSinceTheSnapshotIsNamedNotADiskThatCannotBeWritten) {
    const std::string disk_words = "(a full or read-only disk?)";
    struct Case {
        const char* name;
        std::chrono::milliseconds passed;  // truly, since the daemon's snapshot
        int64_t set_ms;                    // then the clock is set by this much
        const char* stream;                // the line that follows "Shipping"
        const char* clock;                 // the clock's line, if any
    };
    const Case cases[] = {
        {"not set", 4s, 0, "  stream        connected (as of 4s ago)\n", nullptr},
        {"set forward", 4s, 2 * kHourMs, "  stream        connected (as of 4s ago)\n",
         "  clock         this machine's clock was set forward by 2h 0m since this snapshot was written\n"},
        {"set back", 4s, -kHourMs, "  stream        connected (as of 4s ago)\n",
         "  clock         this machine's clock was set back by 1h 0m since this snapshot was written\n"},
        {"truly stale, set forward", 40s, kHourMs, nullptr,
         "  clock         this machine's clock was set forward by 1h 0m since this snapshot was written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        ManualClock clock(1'772'459'159'500);
        LinkStatus link;
        link.connected = true;
        write_status_snapshot(link, StoreNotice(), data_, 0, 0, clock.now_ms(), clock);
        // This process holds the data directory as the daemon would.
        auto lock = try_lock_data_dir(data_);
        ASSERT_TRUE(lock && *lock);
        clock.advance(c.passed);
        clock.set_wall_ms(clock.now_ms() + c.set_ms);
        services_.clock = &clock;
        services_.boot_clock = &clock;
        const std::string text = status_text();

        ASSERT_NE(text.find("\nShipping\n"), std::string::npos) << text;
        if (c.stream) {
            EXPECT_NE(text.find(std::string("\nShipping\n") + c.stream), std::string::npos) << text;
            EXPECT_EQ(text.find(disk_words), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("its status snapshot is 40s old"), std::string::npos) << text;
            EXPECT_NE(text.find(disk_words), std::string::npos) << text;
        }
        if (c.clock) EXPECT_NE(text.find(c.clock), std::string::npos) << text;
        else EXPECT_EQ(text.find("  clock  "), std::string::npos) << text;
        EXPECT_EQ(text.find("set back since it was written"), std::string::npos) << text;
    }
}

// A daemon started by hand that waited on its setup page, and was killed or
// stopped there: started again it serves that page again, so the enrolment
// words name it beside the variables; a last run that served none, or none
// recorded, leaves the variables alone.
TEST_F(StatusAfter, ARunByHandThatServedItsSetupPageIsNamedInTheEnrolmentWords) {
    const std::string page_words =
        "  state         NOT ENROLLED — start it and enrol on its setup page, http://127.0.0.1:41800/ where its last "
        "run served it, or set QX_SERVER + QX_TOKEN and start it\n";
    const std::string variable_words = "  state         NOT ENROLLED — set QX_SERVER + QX_TOKEN and start it\n";
    const int64_t since = 1'772'459'100'000;
    struct Case {
        const char* name;
        std::optional<RunRecord> last;
        std::string words;
    };
    const Case cases[] = {
        {"killed on its setup page", RunRecord{RunPhase::SetupPage, 4242, since, "127.0.0.1:41800"}, page_words},
        {"stopped on its setup page",
         RunRecord{RunPhase::Stopped, 4242, since + 5'000, "127.0.0.1:41800", {}, {}, RunPhase::SetupPage, since},
         page_words},
        {"stopped while it ran", RunRecord{RunPhase::Stopped, 4242, since, {}, {}, {}, RunPhase::Running, since},
         variable_words},
        {"no run recorded", std::nullopt, variable_words},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data_ / "run-state.json");
        if (c.last) ASSERT_TRUE(write_run_record(data_, *c.last));
        const std::string text = status_text();
        EXPECT_NE(text.find("\nEnrolment\n" + c.words), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace qx::collector
