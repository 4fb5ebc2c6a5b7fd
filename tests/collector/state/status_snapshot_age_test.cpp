// A status snapshot's age read on the boot clock written beside its wall
// time: a wall clock set forward or back since it was written ages it no
// more than the time that truly passed, and is told with how far it was set.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "collector/state/status_snapshot.hpp"
#include "core/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kHourMs = 3'600'000;

// A boot clock of another start of the machine, or of none known.
class OtherBoot final : public BootClock {
public:
    OtherBoot(std::string id, int64_t ms) : id_(std::move(id)), ms_(ms) {}
    int64_t boot_ms() const override { return ms_; }
    std::string boot_id() const override { return id_; }

private:
    std::string id_;
    int64_t ms_;
};

TEST(StatusSnapshotAge, TheBootClockTellsAClockSetSinceTheSnapshot) {
    struct Case {
        const char* name;
        std::chrono::milliseconds passed;  // truly, after the write
        int64_t set_ms;                    // then the wall clock is set by this much
        int64_t age_ms;
        std::optional<int64_t> clock_set_ms;
    };
    const Case cases[] = {
        {"not set", 4s, 0, 4'000, std::nullopt},
        {"set forward two hours", 4s, 2 * kHourMs, 4'000, 2 * kHourMs},
        {"set back an hour", 4s, -kHourMs, 4'000, -kHourMs},
        {"set back past the snapshot", 1s, -10'000, 1'000, -10'000},
        // What clocks kept in step drift apart by is no setting.
        {"slewed a second", 4s, 1'000, 4'000, std::nullopt},
        {"a day on, slewed by a minute", 24h, 60'000, 24 * kHourMs, std::nullopt},
        {"stale and set forward", 40s, kHourMs, 40'000, kHourMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ManualClock clock(1'772'459'159'500);
        LinkStatus link;
        link.connected = true;
        write_status_snapshot(link, StoreNotice(), dir.path(), 0, 0, clock.now_ms(), clock);
        clock.advance(c.passed);
        clock.set_wall_ms(clock.now_ms() + c.set_ms);

        const std::optional<StatusSnapshot> read = read_status_snapshot(dir.path());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->boot_id, ManualClock::kManualBootId);
        EXPECT_EQ(status_snapshot_age(*read, clock.now_ms(), clock), (SnapshotAge{c.age_ms, c.clock_set_ms}));
    }
}

// Without a boot clock reading of this start of the machine (a snapshot of
// an older writer, one written before the machine restarted, a clock that
// knows no start), the wall clock alone dates it.
TEST(StatusSnapshotAge, WithoutAReadingOfThisStartTheWallClockDatesIt) {
    const int64_t written = 1'772'459'159'500;
    const int64_t now = written + 2 * kHourMs;
    StatusSnapshot older;
    older.snapshot_ms = written;
    StatusSnapshot read_on_boot = older;
    read_on_boot.boot_ms = 50'000;
    read_on_boot.boot_id = "start-1";
    struct Case {
        const char* name;
        const StatusSnapshot& snapshot;
        OtherBoot now_boot;
    };
    const Case cases[] = {
        {"an older writer's", older, OtherBoot("start-1", 60'000)},
        {"written before a restart", read_on_boot, OtherBoot("start-2", 60'000)},
        {"no start known now", read_on_boot, OtherBoot("", 60'000)},
        {"a reading past the boot clock's", read_on_boot, OtherBoot("start-1", 40'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_snapshot_age(c.snapshot, now, c.now_boot), (SnapshotAge{2 * kHourMs, std::nullopt}));
    }
    // The same start: the boot clock's ten seconds, the clock set forward.
    EXPECT_EQ(status_snapshot_age(read_on_boot, now, OtherBoot("start-1", 60'000)),
              (SnapshotAge{10'000, 2 * kHourMs - 10'000}));
}

// The writer on its turns reads the boot clock it is given.
TEST(StatusSnapshotAge, TheWriterReadsTheBootClockGiven) {
    test::TempDir dir;
    ManualClock clock(1'772'459'159'500);
    auto link = std::make_shared<LinkStatus>();
    CursorCell acked = make_cursor_cell(), summary = make_cursor_cell();
    std::stop_source stop;
    stop.request_stop();  // one turn
    run_status_writer(stop.get_token(), dir.path(), link, StoreNotice(), acked, summary, clock, clock, {}, clock);
    const std::optional<StatusSnapshot> read = read_status_snapshot(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->boot_ms, clock.boot_ms());
    EXPECT_EQ(read->boot_id, ManualClock::kManualBootId);
}

}  // namespace
}  // namespace qx::collector
