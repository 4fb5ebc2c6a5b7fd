// The status report's text, rendered from reports made for the purpose.
#include "collector/commands/status_command.hpp"
#include "collector/service/run_record.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/json.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "source/host/host.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/status_failure.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"
#include "tests/collector/commands/status_command_fixture.hpp"

namespace qx::collector {
namespace {

using namespace status_tests;

// The text report's rules, on reports made for the purpose.
class RenderTest : public ::testing::Test {
protected:
    // Every test starts from this enrolled report, so each case sets only the fields it checks.
    // The expected lines show now_ms as 2023-11-14 22:20 UTC, and the daemon_pid set here makes
    // any snapshot read as the present.
    RenderTest() {
        r_.enrolled = true;
        r_.collector_id = "c";
        r_.sources = {"host"};
        r_.now_ms = 1'700'000'400'000;
        // A daemon holds the data directory: its snapshot is the present.
        r_.daemon_pid = 4242;
    }

    // The report's line that starts with `prefix`, or "<none>".
    std::string line(const std::string& prefix) {
        // The report is rendered again on every call, so a change to r_ between two calls shows in
        // the next result. Searching for a newline before the prefix matches only at the start of
        // a line, so the report's first line is never found. The slice ends at the next newline,
        // or at the end of the text when none follows.
        std::string text = render_status_report(r_).text();
        auto pos = text.find("\n" + prefix);
        if (pos == std::string::npos) return "<none>";
        return text.substr(pos + 1, text.find('\n', pos + 1) - pos - 1);
    }

    // Sets the report's snapshot age as a side effect, so the caller must assign the result to
    // r_.ship for the two to agree. The age in seconds is truncated: 30'999 ms gives 30 and 31'000
    // gives 31, the two sides of the staleness step that SnapshotAge tests.
    StatusSnapshot ship(int64_t age_ms) {
        StatusSnapshot s;
        s.snapshot_ms = r_.now_ms - age_ms;
        r_.ship_snapshot_age_secs = age_ms / 1000;
        return s;
    }

    StatusReport r_;
};

// The cases mark where the unit changes. 1023 stays in bytes and 1024 becomes 1.0 KiB. 5 << 50
// stays in TiB as 5120.0, so no unit above TiB is used.
TEST_F(RenderTest, DatabaseSize) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "(db 0 B)"},
        {1023, "(db 1023 B)"},
        {1024, "(db 1.0 KiB)"},
        {1536, "(db 1.5 KiB)"},
        {uint64_t{3} << 30, "(db 3.0 GiB)"},
        {uint64_t{5} << 50, "(db 5120.0 TiB)"},
    };
    for (const auto& [bytes, shown] : cases) {
        r_.db_size_bytes = bytes;
        EXPECT_EQ(line("Local store"), std::string("Local store   ") + shown);
    }
}

// Serials longer than 16 characters are cut to 16, followed by an ellipsis. Days count toward
// zero: 3 h ahead is 0 days and 25 h behind is -1. A not_after equal to now is still valid, while
// 1 ms before it is expired and its minute falls back to 22:19.
TEST_F(RenderTest, Certificate) {
    struct Case {
        std::string serial;
        int64_t not_after_from_now_ms;
        std::string serial_line;
        std::string expires_line;
    };
    const int64_t h = 3'600'000;
    const Case cases[] = {
        {"0123456789abcdef", 400 * 24 * h, "  serial        0123456789abcdef",
         "  expires       2024-12-18 22:20 UTC (400 days, valid)"},
        {"0123456789abcdef0", 3 * h, "  serial        0123456789abcdef…",
         "  expires       2023-11-15 01:20 UTC (0 days, valid)"},
        {"1", -3 * h, "  serial        1", "  expires       2023-11-14 19:20 UTC (0 days, EXPIRED)"},
        {"1", -1, "  serial        1", "  expires       2023-11-14 22:19 UTC (0 days, EXPIRED)"},
        {"1", 0, "  serial        1", "  expires       2023-11-14 22:20 UTC (0 days, valid)"},
        {"1", -25 * h, "  serial        1", "  expires       2023-11-13 21:20 UTC (-1 days, EXPIRED)"},
    };
    for (const auto& c : cases) {
        r_.cert_serial = c.serial;
        r_.cert_not_after_ms = r_.now_ms + c.not_after_from_now_ms;
        EXPECT_EQ(line("  serial"), c.serial_line);
        EXPECT_EQ(line("  expires"), c.expires_line) << c.not_after_from_now_ms;
    }
    // Without a not_after, the whole Certificate heading is left out, not only the expires line.
    r_.cert_not_after_ms.reset();
    EXPECT_EQ(line("Certificate"), "<none>");
}

// At 30'999 ms the snapshot still reads as 30s and counts as fresh, so no daemon line appears. At
// 31'000 ms it is stale, and the daemon line explains why.
TEST_F(RenderTest, SnapshotAge) {
    r_.ship = ship(30'999);
    EXPECT_EQ(line("  stream"), "  stream        disconnected (as of 30s ago)");
    EXPECT_EQ(line("  daemon"), "<none>");
    r_.ship = ship(31'000);
    r_.ship->connected = true;
    // A live batch acknowledged since: the line is the summaries', which
    // tell that the fleet has the site's data.
    r_.ship->last_ack_ms = r_.now_ms - 5'000;
    r_.ship->acked_cursor = 77;
    r_.ship->last_summary_ack_ms = r_.now_ms - 45'500;
    r_.ship->summary_cursor = 1'700'000'100'000;
    r_.ship->reconnects = 3;
    EXPECT_EQ(line("  daemon"), "  daemon        running (process 4242), but its status snapshot is 31s old: it cannot "
                                "write status.json (a full or read-only disk?); its log says why");
    // With no daemon holding the data directory, the snapshot is its last
    // run's, never the present, however fresh.
    r_.daemon_pid.reset();
    // The summary ack, 45.5 s ago and truncated to 45s, is shown with its cursor. That cursor is
    // 300 s before now_ms, so 22:15 UTC. The live batch's ack 5 s ago at cursor 77 is not shown.
    std::string text = render_status_report(r_).text();
    EXPECT_TRUE(
        text.ends_with("Shipping\n"
                       "  stream        none, no daemon runs; at its last snapshot, 31s ago, it was connected\n"
                       "  last ack      45s ago · cursor 2023-11-14 22:15 UTC\n"
                       "  reconnects    3\n"))
        << text;
    // A snapshot with no ack at all: the wording depends only on whether a daemon holds the
    // directory.
    r_.ship = ship(2'000);
    EXPECT_EQ(line("  stream"), "  stream        none, no daemon runs; at its last snapshot, 2s ago, it was disconnected");
    EXPECT_EQ(line("  last ack"), "  last ack      none in its last run");
    r_.daemon_pid = 4242;
    EXPECT_EQ(line("  last ack"), "  last ack      none yet this run");
}

// Each case stores three domains: host holds the newest sample, starlink the oldest, and ping
// none. The gap must therefore be taken across domains, ignoring an empty one.
TEST_F(RenderTest, Backlog) {
    struct Case {
        int64_t acked_cursor;
        int64_t summary_cursor;
        int64_t oldest;  // the oldest stored sample, held by the second domain
        int64_t newest;  // the newest, held by the first
        std::string shown;
    };
    const int64_t t = 1'700'000'000'000;
    // A summary cursor of t confirms samples up to t + 300'000, as the first two cases show:
    // 301'000 past t leaves 1s, while 300'999 leaves 999 ms, under a second, so up to date. The
    // third case measures from the live cursor: 69'999 − 10'000 = 59'999 ms, shown as 59s.
    const Case cases[] = {
        {0, t, t - 5, t + 301'000, "newest local sample 1s ahead of last confirmed ack"},
        {0, t, t - 5, t + 300'999, "up to date"},
        {10'000, 0, 0, 69'999, "newest local sample 59s ahead of last confirmed ack"},
        {t + 400'000, t, t - 5, t + 301'000, "up to date"},  // behind the ack
        // Nothing acknowledged yet: the gap reaches back to the oldest
        // stored sample, never to 1970.
        {0, 0, t, t + 90'000, "newest local sample 1m 30s ahead of last confirmed ack"},
        {0, 0, t, t + 3'599'999, "newest local sample 59m 59s ahead of last confirmed ack"},
        {0, 0, t, t + 3'600'000, "newest local sample 1h 0m ahead of last confirmed ack"},
        {0, 0, t, t + 90'000'000, "newest local sample 1d 1h ahead of last confirmed ack"},
        {0, 0, t, t + 999, "up to date"},
        {0, 0, 0, 59'999, "newest local sample 59s ahead of last confirmed ack"},
    };
    // r_.ship is replaced in each case so that no field of the previous case remains; ship(0)
    // makes the snapshot current.
    for (const auto& c : cases) {
        r_.ship = ship(0);
        r_.ship->acked_cursor = c.acked_cursor;
        r_.ship->summary_cursor = c.summary_cursor;
        r_.domains = {StatusDomain{"host", 1, c.newest - 5, c.newest, {}}, StatusDomain{"ping", 0, {}, {}, {}},
                      StatusDomain{"starlink", 1, c.oldest, c.oldest, {}}};
        EXPECT_EQ(line("  backlog"), "  backlog       " + c.shown) << c.oldest << " " << c.newest;
    }
    // The window under way (it opened at now_ms, a bucket's start), every
    // closed one confirmed: no backlog while a daemon runs; with none, what
    // is stored stays unconfirmed.
    const int64_t open = r_.now_ms;
    // A summary cursor of open − 300'000 confirms everything up to open. The samples from 1 s to
    // 275 s after it lie in the window under way, and 275'000 ms shows as 4m 35s.
    r_.ship->acked_cursor = 0;
    r_.ship->summary_cursor = open - 300'000;
    r_.domains = {StatusDomain{"host", 1, open + 1'000, open + 275'000, {}}};
    EXPECT_EQ(line("  backlog"), "  backlog       none: the newest 4m 35s are the open 5-minute window, sent when it closes");
    r_.daemon_pid.reset();
    EXPECT_EQ(line("  backlog"), "  backlog       newest local sample 4m 35s ahead of last confirmed ack");
    r_.daemon_pid = 4242;
    // A domain with no samples gives no backlog line at all.
    r_.domains = {StatusDomain{"ping", 0, {}, {}, {}}};
    EXPECT_EQ(line("  backlog"), "<none>");
}

// The name column is 12 characters wide. The 13-character name overruns it and is followed by a
// single space, while host is padded. 59'999 ms still shows as 00:00 because the time is cut to
// the minute.
TEST_F(RenderTest, DomainLines) {
    r_.domains = {StatusDomain{"abcdefghijklm", 3, 0, 59'999, {{"A", "1"}}},
                  StatusDomain{"host", 0, {}, {}, {}}};
    std::string text = render_status_report(r_).text();
    EXPECT_NE(text.find("  abcdefghijklm 3 samples · covering 1970-01-01 00:00 UTC → 1970-01-01 00:00 UTC\n"
                        "    A: 1\n"
                        "  host         0 samples\n"),
              std::string::npos)
        << text;
}

// Times are floored to the minute: 13:45:59.999 shows as 13:45, and -1 ms shows as 1969-12-31
// 23:59, not the epoch. The int64 extremes render as a dash instead of a date.
TEST(FormatUtcMinute, Cases) {
    const std::pair<int64_t, const char*> cases[] = {
        {1772459159999, "2026-03-02 13:45 UTC"},
        {0, "1970-01-01 00:00 UTC"},
        {-1, "1969-12-31 23:59 UTC"},
        {253402300799999, "9999-12-31 23:59 UTC"},
        {std::numeric_limits<int64_t>::max(), "—"},
        {std::numeric_limits<int64_t>::min(), "—"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_utc_minute(ms), text) << ms;
}

}  // namespace
}  // namespace qx::collector
