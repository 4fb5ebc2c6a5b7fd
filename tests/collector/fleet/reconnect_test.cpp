/*
 * Runs the collector's reconnect loop through scripted sessions on a manual clock and checks four
 * things: the delays it sleeps, how it counts reconnects and failed attempts, and the log line for
 * each way a session ends. run_script plugs two fakes into ReconnectDeps. The session callback
 * plays the next scripted Session and advances the clock by its length. The sleep callback records
 * each delay and advances the clock by it. delay_ranges runs a script once with the lowest draw
 * and once with the highest, giving the bounds of each jittered delay. jittered_delay and
 * is_connection_refused are also tested directly.
 */
#include "collector/fleet/reconnect.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "collector/state/status_snapshot.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// How a scripted session returns: Clean gives success, Refused an ECONNREFUSED error wrapped in
// two contexts, Failed a plain "stream reset" error under one context.
enum class End { Clean, Refused, Failed };

// One scripted session: how long it runs, whether it opens the stream, how it ends.
struct Session {
    std::chrono::milliseconds lasts;
    bool opens;
    End end;
};

// Zero-length sessions that never open the stream, the shape of a connection attempt that failed
// before any data flowed.
constexpr Session refused{0ms, false, End::Refused};
constexpr Session failed{0ms, false, End::Failed};

// What one scripted run leaves behind, read after run_reconnect_loop has returned.
struct Run {
    // Every sleep the loop asked for, in whole seconds and in order.
    std::vector<uint64_t> delays;
    uint64_t reconnects = 0;
    // Empty if the loop wrote no status snapshot into the data directory.
    std::optional<StatusSnapshot> last_snapshot;
};

// The script must hold at least one session, since each session call indexes the script with no
// bound check. The loop is stopped by the sleep callback, not by the session callback.
Run run_script(const std::vector<Session>& script, const UniformDraw& draw) {
    test::TempDir dir;
    ManualClock clock;
    LinkStatus link;
    CursorCell acked = make_cursor_cell(), summary = make_cursor_cell();
    Run run;
    size_t next = 0;
    ReconnectDeps deps;
    // One ManualClock serves as both wall and steady clock, so a session's length and each sleep
    // move both clocks together.
    deps.wall = &clock;
    deps.steady = &clock;
    deps.draw = draw;
    deps.run_session = [&]() -> Status {
        const Session& s = script[next++];
        // Only sessions marked opens set link.connected; the counting tests tell opened sessions
        // from failed attempts this way.
        if (s.opens) link.connected = true;
        clock.advance(s.lasts);
        switch (s.end) {
            case End::Clean: return {};
            case End::Refused:
                // ECONNREFUSED sits two contexts deep, so the loop has to find it through the
                // chain, as in IsConnectionRefused.
                return Error::from_errno(ECONNREFUSED).context("tcp connect error").context("transport error");
            case End::Failed: return Error("stream reset").context("transport error");
        }
        return {};
    };
    // Advancing the clock by each delay keeps sessions and sleeps on one timeline, so a session's
    // length is measured from its own start.
    deps.sleep = [&](std::chrono::seconds d) {
        run.delays.push_back(static_cast<uint64_t>(d.count()));
        clock.advance(d);
        // Returns false once every scripted session has run. The last sleep is still recorded
        // first, so a script of n sessions yields n delays (seven sessions give seven ranges in
        // the table below).
        return next < script.size();
    };
    run_reconnect_loop(link, StoreNotice(), dir.path(), acked, summary, deps);
    run.reconnects = link.reconnects;
    // Read after the loop has returned, so it holds whatever the loop wrote last.
    run.last_snapshot = read_status_snapshot(dir.path());
    return run;
}

// The two draws pin the jitter to the ends of whatever range the loop asks for. Running a script
// with each gives the lower and upper bound of every delay.
const UniformDraw lowest = [](uint64_t lo, uint64_t) { return lo; };
const UniformDraw highest = [](uint64_t, uint64_t hi) { return hi; };

struct Range {
    uint64_t lo, hi;
    bool operator==(const Range&) const = default;
};

// Both runs make the same number of sleeps, because the script alone decides when sleep returns
// false. Pairing by index turns, for example, the delays 5 and 10 into the range {5, 10}.
std::vector<Range> delay_ranges(const std::vector<Session>& script) {
    auto lo = run_script(script, lowest).delays, hi = run_script(script, highest).delays;
    std::vector<Range> out;
    for (size_t i = 0; i < lo.size(); ++i) out.push_back({lo[i], hi[i]});
    return out;
}

// The expected ranges are half-to-whole of the table entries 2, 4, 10, 30, 60 and 120, and they
// stay at 120 once the table ends. A refusal among the first two attempts is a fixed 1 s. The last
// case traces as: failed {1,2}, failed {2,4}, a 90 s clean close {1,2} that resets the counter,
// refused {1,1} as attempt two, then refused {5,10} and refused {15,30}.
TEST(ReconnectLoop, DelaysFollowTheBackoff) {
    const Session long_clean{90s, true, End::Clean};
    const Session short_clean{30s, true, End::Clean};
    // One millisecond short of a minute; it must not reset the counter, while the 90 s close does.
    const Session almost_minute_clean{59'999ms, true, End::Clean};
    const Session hours_then_error{5h, true, End::Failed};
    struct Case {
        const char* name;
        std::vector<Session> script;
        std::vector<Range> delays;
    } cases[] = {
        {"refused connections: 1 s twice, then the table from its third entry",
         {refused, refused, refused, refused, refused, refused, refused},
         {{1, 1}, {1, 1}, {5, 10}, {15, 30}, {30, 60}, {60, 120}, {60, 120}}},
        {"other failures walk the whole table",
         {failed, failed, failed, failed, failed, failed, failed},
         {{1, 2}, {2, 4}, {5, 10}, {15, 30}, {30, 60}, {60, 120}, {60, 120}}},
        {"a clean close after 90 s resets the counter",
         {failed, failed, failed, long_clean},
         {{1, 2}, {2, 4}, {5, 10}, {1, 2}}},
        {"a clean close after 30 s continues the backoff",
         {failed, failed, short_clean, failed},
         {{1, 2}, {2, 4}, {5, 10}, {15, 30}}},
        {"59.999 s is not a whole minute",
         {failed, almost_minute_clean},
         {{1, 2}, {2, 4}}},
        {"a long session that ends with an error never resets the counter",
         {hours_then_error, hours_then_error, hours_then_error, hours_then_error, hours_then_error,
          hours_then_error, hours_then_error, long_clean},
         {{1, 2}, {2, 4}, {5, 10}, {15, 30}, {30, 60}, {60, 120}, {60, 120}, {1, 2}}},
        {"a refusal after two attempts gets the table, not 1 s",
         {failed, failed, refused},
         {{1, 2}, {2, 4}, {5, 10}}},
        {"a refusal right after a counter reset is retried after 1 s",
         {failed, failed, long_clean, refused, refused, refused},
         {{1, 2}, {2, 4}, {1, 2}, {1, 1}, {5, 10}, {15, 30}}},
    };
    // Whole vectors are compared, so an extra or missing sleep fails the case as well as a wrong
    // range.
    for (const auto& c : cases) EXPECT_EQ(delay_ranges(c.script), c.delays) << c.name;
}

// Of five sessions, only the two that set link.connected are counted. After the last one closes,
// the snapshot reports the stream as not connected.
TEST(ReconnectLoop, CountsOnlySessionsThatOpenedTheStream) {
    const Session opened_then_dropped{10s, true, End::Failed};
    const Session opened_then_closed{10s, true, End::Clean};
    auto run = run_script({refused, failed, opened_then_dropped, refused, opened_then_closed}, lowest);
    EXPECT_EQ(run.reconnects, 2u);
    ASSERT_TRUE(run.last_snapshot);
    EXPECT_EQ(run.last_snapshot->reconnects, 2u);
    EXPECT_FALSE(run.last_snapshot->connected);
}

// Each attempt that never opened the stream is counted, up to the next one
// that opens it: "reconnects 1" after five failed attempts says so.
TEST(ReconnectLoop, CountsTheAttemptsThatFailedSinceTheStreamWasOpen) {
    // The second case shows an attempt that opened the stream clears the count, even though that
    // session then dropped.
    const Session opened_then_dropped{10s, true, End::Failed};
    struct Case {
        const char* name;
        std::vector<Session> script;
        std::optional<uint64_t> failed;  // in the last snapshot
    } cases[] = {
        {"five failed attempts after a drop", {opened_then_dropped, refused, failed, refused, failed, failed}, 5},
        {"failed attempts, then the stream open again", {refused, failed, opened_then_dropped}, std::nullopt},
        {"never open", {failed, failed}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_script(c.script, lowest);
        ASSERT_TRUE(run.last_snapshot);
        // std::nullopt means the snapshot carries no failed-attempt count at all, which is
        // different from a count of 0.
        EXPECT_EQ(run.last_snapshot->failed_attempts, c.failed);
    }
}

// The session opened the stream before ending with ECONNREFUSED, so its delay comes from the table
// ({1, 2}) rather than the fixed 1 s for refusals.
TEST(ReconnectLoop, RefusedMeansOnlyBeforeTheStreamOpened) {
    // A refusal reported by a session that had opened the stream is a drop.
    const Session opened_then_refused{1s, true, End::Refused};
    EXPECT_EQ(delay_ranges({opened_then_refused}), (std::vector<Range>{{1, 2}}));
}

// Each way a session ends has its own line, all under the stream's target.
TEST(ReconnectLoop, LogsEachKindOfSessionEnd) {
    const Session opened_then_dropped{1s, true, End::Failed};
    const Session closed{1s, true, End::Clean};
    // The script runs inside run_logged. run.lines holds its log output as parsed JSON objects,
    // and run.err holds the raw error text for the failure messages.
    auto run = test::run_logged([&] {
        run_script({opened_then_dropped, refused, failed, closed}, lowest);
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    struct Line {
        std::string message;
        std::string level;
        json::Value fields;  // the line's own fields beyond message, level and target
    } expected[] = {
        {"Stream to fleet server dropped — reconnecting", "INFO", json::Value::object()},
        {"stream drop detail", "DEBUG", {{"error", "transport error: stream reset"}}},
        {"Stream connection failed — will retry", "WARN",
         {{"error", "transport error: tcp connect error: " + Error::from_errno(ECONNREFUSED).message()},
          {"refused", true}}},
        {"Stream connection failed — will retry", "WARN",
         {{"error", "transport error: stream reset"}, {"refused", false}}},
        {"Stream closed by fleet server — reconnecting", "INFO", json::Value::object()},
    };
    std::vector<json::Value> lines;
    for (const auto& l : run.lines)
        if (l.value("target", std::string()) == "qx_collector::stream") lines.push_back(l);
    // The two WARN lines show the refused flag: true for the ECONNREFUSED chain, false for the
    // stream reset.
    ASSERT_EQ(lines.size(), std::size(expected)) << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(lines[i]["message"], expected[i].message);
        EXPECT_EQ(lines[i]["level"], expected[i].level);
        // Only the listed fields are checked, so a line may carry other fields beyond these.
        for (const auto& [key, value] : expected[i].fields.items()) EXPECT_EQ(lines[i][key], value) << key;
        // Stream lines carry no event field, unlike the update task's lines, which do.
        EXPECT_FALSE(lines[i].contains("event"));
    }
}

// Every table entry here is even, so the highest draw gives exactly d. For d = 10, the range is 5
// to 10, six values.
TEST(JitteredDelay, StaysWithinHalfToWhole) {
    for (uint64_t d : reconnect_backoff_secs) {
        EXPECT_EQ(jittered_delay(d, lowest), d / 2);
        EXPECT_EQ(jittered_delay(d, highest), d / 2 + d / 2);
        std::set<uint64_t> seen;
        for (int i = 0; i < 4000; ++i) {
            // Uses the one-argument overload, which takes no draw from the test. Its 4000 calls
            // per entry must stay in range and, together, reach every whole second between d/2 and
            // d.
            uint64_t v = jittered_delay(d);
            ASSERT_GE(v, d / 2);
            ASSERT_LE(v, d);
            seen.insert(v);
        }
        // Every whole second of the range comes up.
        EXPECT_EQ(seen.size(), d / 2 + 1) << d;
    }
}

// A refusal is found at any depth of the context chain, either by errno or by a cause whose text
// reads like the OS message. ETIMEDOUT, a reset, and the bare lower-case phrase are not refusals.
TEST(IsConnectionRefused, LooksThroughTheChain) {
    struct Case {
        Error e;
        bool refused;
    } cases[] = {
        {Error::from_errno(ECONNREFUSED), true},
        {Error::from_errno(ECONNREFUSED).context("tcp connect").context("transport error"), true},
        {Error("error trying to connect: Connection refused (os error 111)").context("outer"), true},
        {Error("Connection reset by peer").context("transport error"), false},
        {Error::from_errno(ETIMEDOUT), false},
        {Error("connection refused"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_connection_refused(c.e), c.refused) << c.e.compact();
}

}  // namespace
}  // namespace qx::collector
