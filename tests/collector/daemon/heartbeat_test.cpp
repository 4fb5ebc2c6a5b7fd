/*
 * Checks that run_heartbeat, running on its own thread, logs one JSON INFO line each period with
 * the shipping counts from CollectorState and the warn/error log counts, and that each tick takes
 * those counts back to zero. Each test runs in a child process, drives a ManualClock, waits for
 * the heartbeat to sleep before moving the clock, and then reads the heartbeat lines back from the
 * child's stderr.
 */
#include "collector/daemon/heartbeat.hpp"

#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log/logging.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_child.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// Parses each stderr line strictly as JSON and keeps only the heartbeat lines; any line that is
// not JSON is skipped rather than failing the test.
std::vector<json::Value> heartbeat_lines(const std::string& err) {
    std::vector<json::Value> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse_strict(line);
        if (v && (*v)["message"] == "Collector heartbeat") out.push_back(*v);
    }
    return out;
}

using test::eventually;

// The heartbeat thread and the global logging live in a child process.
TEST(Heartbeat, LogsEachPeriodsCountsAndDoesNotCatchUp) {
    auto r = test::run_child([] {
        log::init_logging({.filter = "info", .dir = std::nullopt, .format = log::LogFormat::Json});
        auto state = std::make_shared<CollectorState>();
        ManualClock clock;
        // Starting five seconds in the past puts the first tick's uptime at 60 + 5 = 65 s, which
        // is what the expected values below rely on.
        const auto start = clock.now() - 5s;
        std::jthread hb([&](std::stop_token st) { run_heartbeat(st, *state, start, 60, clock); });
        // The heartbeat takes its next deadline from the clock when it goes
        // to sleep: the clock moves only once it sleeps.
        auto asleep = [&] { return eventually([&] { return clock.waiters() > 0; }, 60s); };
        // Each failure point returns its own exit code, so a nonzero exit in the parent says which
        // step failed.
        if (!asleep()) return 9;
        state->beats_shipped += 3;
        state->buckets_shipped += 7;
        state->acks += 2;
        QX_WARN("qx_collector", "w1");
        QX_WARN("qx_collector", "w2");
        QX_ERROR("qx_collector", "e1");

        clock.advance(59s);
        // At 59 s the tick is not due, and the counters must still hold what was added.
        if (!test::waiter_caught_up(clock, 60s)) return 16;
        if (state->beats_shipped != 3) return 10;  // no tick before the period
        clock.advance(1s);
        // The tick at 60 s logs the counts and resets them, so a zero here means the first line
        // was written.
        if (!eventually([&] { return state->beats_shipped == 0; })) return 11;

        // A tick 90 s late comes once; the next is a full period after it.
        state->beats_shipped += 1;
        // The clock moves from 60 s to 210 s, which is 90 s past the 120 s deadline. Only one tick
        // comes, with uptime 210 + 5 = 215, and the next deadline is 270 s rather than 180 s.
        clock.advance(150s);
        if (!eventually([&] { return state->beats_shipped == 0; })) return 12;
        if (!asleep()) return 15;
        state->acks += 4;
        clock.advance(59s);
        if (!test::waiter_caught_up(clock, 60s)) return 17;
        if (state->acks != 4) return 13;
        clock.advance(1s);
        if (!eventually([&] { return state->acks == 0; })) return 14;
        // Waiting for the heartbeat to sleep again means the third line is on stderr before the
        // child exits.
        if (!test::waiter_caught_up(clock, 60s)) return 18;  // the third line written
        return 0;
    });
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = heartbeat_lines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;

    struct Want {
        uint64_t beats, buckets, acks, warns, errors, uptime;
    } want[] = {{3, 7, 2, 2, 1, 65}, {1, 0, 0, 0, 0, 215}, {0, 0, 4, 0, 0, 275}};
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        EXPECT_EQ(l["level"], "INFO");
        EXPECT_EQ(l["target"], "qx_collector");
        EXPECT_EQ(l["event"], "collector.heartbeat");
        EXPECT_EQ(l["beats_shipped"], want[i].beats) << i;
        EXPECT_EQ(l["buckets_shipped"], want[i].buckets) << i;
        EXPECT_EQ(l["acks"], want[i].acks) << i;
        EXPECT_EQ(l["warns"], want[i].warns) << i;
        EXPECT_EQ(l["errors"], want[i].errors) << i;
        EXPECT_EQ(l["uptime_secs"], want[i].uptime) << i;
    }
}

// Under a "warn" filter the INFO heartbeat line is dropped, so the shipping counters stay
// untouched while the warn/error counters are still taken.
TEST(Heartbeat, FilteredOutKeepsShippingCountsButTakesWarnings) {
    auto r = test::run_child([] {
        log::init_logging({.filter = "warn", .dir = std::nullopt, .format = log::LogFormat::Json});
        auto state = std::make_shared<CollectorState>();
        ManualClock clock;
        std::jthread hb([&](std::stop_token st) { run_heartbeat(st, *state, clock.now(), 60, clock); });
        if (!eventually([&] { return clock.waiters() > 0; }, 60s)) return 12;
        state->beats_shipped += 3;
        QX_WARN("qx_collector", "w1");
        clock.advance(60s);
        if (!test::waiter_caught_up(clock, 60s)) return 13;
        if (state->beats_shipped != 3) return 10;
        // The tick took the warning count even though it logged nothing.
        if (log::take_warn_error_counts().warnings != 0) return 11;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Nothing is logged, yet the tick still ran: the unchanged beat count and the emptied warning
    // count inside the child show that.
    EXPECT_TRUE(heartbeat_lines(r.err).empty());
}

}  // namespace
}  // namespace qx::collector
