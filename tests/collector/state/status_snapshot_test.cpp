/*
 * Checks the status snapshot end to end: the exact text written to status.json, what the parser
 * accepts and refuses, that a failed write leaves the earlier file and logs one warning, that
 * concurrent writers never leave a torn file, and that the periodic writer fires at once and then
 * ten clock seconds later. Each write goes through status.json.tmp, so the tests put a FIFO or a
 * directory at that path to force failures. The cursor cells written by the writer only grow,
 * which the last test pins down.
 */
#include "collector/state/status_snapshot.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log/logging.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(StatusSnapshot, WritesExactFileAndReadsItBack) {
    test::TempDir dir;
    LinkStatus link;
    link.connected = true;
    link.reconnects = 3;
    link.last_ack_ms = 1'700'000'000'123;
    // The boot clock read beside the wall clock comes last.
    const ManualClock boot;
    // The arguments after the directory are the acked cursor (42), the summary cursor, the
    // snapshot's wall time and the boot clock; the expected text below shows each landing in its
    // key.
    write_status_snapshot(link, StoreNotice(), dir.path(), 42, 1'699'999'800'000, 1'700'000'000'500, boot);
    // The whole text is compared: two-space indent, a fixed key order, no trailing newline, and
    // the boot reading after the six older keys.
    EXPECT_EQ(*fs::read_file(dir / "status.json"),
              "{\n"
              "  \"snapshot_ms\": 1700000000500,\n"
              "  \"connected\": true,\n"
              "  \"last_ack_ms\": 1700000000123,\n"
              "  \"acked_cursor\": 42,\n"
              "  \"summary_cursor\": 1699999800000,\n"
              "  \"reconnects\": 3,\n"
              "  \"boot_ms\": 3600000,\n"
              "  \"boot_id\": \"manual-clock\"\n"
              "}");
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(stdfs::exists(dir / "status.json.tmp"));
    auto back = read_status_snapshot(dir.path());
    ASSERT_TRUE(back);
    // The aggregate order is snapshot_ms, connected, last_ack_ms, acked_cursor, summary_cursor,
    // reconnects; the boot fields are set apart because they come after these.
    StatusSnapshot want{1'700'000'000'500, true, 1'700'000'000'123, 42, 1'699'999'800'000, 3};
    want.boot_ms = 3'600'000;
    want.boot_id = "manual-clock";
    EXPECT_EQ(*back, want);
}

// The daemon's own settings and its summaries' acknowledgement, written
// after the six keys that older readers take (and read back by status);
// a list of sources that does not read whole is none.
TEST(StatusSnapshot, CarriesTheDaemonsSettingsAndTheSummaryAck) {
    test::TempDir dir;
    LinkStatus link;
    link.last_ack_ms = 1'700'000'000'200;
    link.last_summary_ack_ms = 1'700'000'000'100;
    // The source list becomes "sources" and the string becomes "dish_source_off" in the text
    // below.
    link.set_run_settings({{"host", "starlink"}, std::string("QX_STARLINK_ADDR holds no dish address")});
    // A boot clock that knows no start of the machine: no reading of it.
    class NoStart final : public BootClock {
        // boot_ms returns 5, yet with an empty boot_id neither boot_ms nor boot_id appears in the
        // file: the id alone decides whether there is a reading.
        int64_t boot_ms() const override { return 5; }
        std::string boot_id() const override { return {}; }
    } no_start;
    write_status_snapshot(link, StoreNotice(), dir.path(), 42, 1'699'999'800'000, 1'700'000'000'500, no_start);
    // The settings and the summary acknowledgement follow reconnects, so a reader that takes only
    // the leading keys still finds them in place.
    EXPECT_EQ(*fs::read_file(dir / "status.json"),
              "{\n"
              "  \"snapshot_ms\": 1700000000500,\n"
              "  \"connected\": false,\n"
              "  \"last_ack_ms\": 1700000000200,\n"
              "  \"acked_cursor\": 42,\n"
              "  \"summary_cursor\": 1699999800000,\n"
              "  \"reconnects\": 0,\n"
              "  \"last_summary_ack_ms\": 1700000000100,\n"
              "  \"sources\": [\n"
              "    \"host\",\n"
              "    \"starlink\"\n"
              "  ],\n"
              "  \"dish_source_off\": \"QX_STARLINK_ADDR holds no dish address\"\n"
              "}");
    auto back = read_status_snapshot(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->last_summary_ack_ms, 1'700'000'000'100);
    EXPECT_EQ(back->sources, (std::vector<std::string>{"host", "starlink"}));
    EXPECT_EQ(back->dish_source_off, "QX_STARLINK_ADDR holds no dish address");

    // Only the required keys; last_ack_ms and summary_cursor are left out and take their defaults.
    const std::string six = R"("snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":2)";
    // A list holding a non-string, a bare string and null all still parse as a snapshot; only
    // sources comes back empty.
    for (const char* sources : {R"(["host", 1])", R"("host")", "null"}) {
        auto parsed = parse_status_snapshot("{" + six + R"(,"sources":)" + sources + "}");
        ASSERT_TRUE(parsed) << sources;
        EXPECT_FALSE(parsed->sources) << sources;
    }
}

// A FIFO at the temporary file's path is neither waited on (no reader) nor
// written and renamed into place as status.json (a reader there): the
// write fails at once and the last snapshot stays. An open that waits past
// the deadline is released by opening the FIFO for reading, and fails the
// test.
TEST(StatusSnapshot, AFifoAtTheTemporaryPathIsRefusedAtOnce) {
    test::TempDir dir;
    LinkStatus link;
    // No boot clock is passed, so this earlier file is written with the default boot clock.
    write_status_snapshot(link, StoreNotice(), dir.path(), 1, 2, 3);
    const std::string before = *fs::read_file(dir / "status.json");
    ASSERT_EQ(::mkfifo((dir / "status.json.tmp").c_str(), 0600), 0);
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader at the FIFO" : "no reader");
        fs::UniqueFd open_reader;
        // O_NONBLOCK lets this read end open at once although nothing has the FIFO open for
        // writing.
        if (reader) open_reader.reset(::open((dir / "status.json.tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // Run on its own thread so a writer stuck opening the FIFO cannot hang the test thread.
        auto write = std::async(std::launch::async, [&] { write_status_snapshot(link, StoreNotice(), dir.path(), 4, 5, 6); });
        // On timeout, opening the read end releases a writer blocked in open, so the future's
        // destructor, which waits for the task, can return.
        if (write.wait_for(10s) != std::future_status::ready) {
            fs::UniqueFd release(::open((dir / "status.json.tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ADD_FAILURE() << "the write waited on the FIFO";
            continue;
        }
        auto now = fs::read_file(dir / "status.json");
        // Prints the file, or the read error if status.json cannot be read.
        EXPECT_TRUE(now.ok() && *now == before) << (now.ok() ? *now : now.error().compact());
    }
}

TEST(StatusSnapshot, NoAcknowledgementIsNull) {
    // Both zero and a negative time count as no acknowledgement.
    for (int64_t ack : {int64_t{0}, int64_t{-5}}) {
        test::TempDir dir;
        LinkStatus link;
        link.last_ack_ms = ack;
        write_status_snapshot(link, StoreNotice(), dir.path(), 0, 0, 1);
        // A search instead of a full compare, since only this key's value matters here.
        EXPECT_NE(fs::read_file(dir / "status.json")->find("\"last_ack_ms\": null"), std::string::npos);
        EXPECT_FALSE(read_status_snapshot(dir.path())->last_ack_ms);
    }
}

// The parser takes keys in any order, surrounding whitespace and unknown keys, and defaults
// last_ack_ms to none and summary_cursor to 0. It refuses a negative reconnects (a negative
// acked_cursor is fine), fractions, wrong types, a null summary_cursor (a null last_ack_ms is
// fine), duplicate keys, trailing text, a non-object and empty text.
TEST(StatusSnapshot, ReaderCases) {
    struct Case {
        const char* text;
        std::optional<StatusSnapshot> expect;
    } cases[] = {
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":2})",
         StatusSnapshot{5, false, {}, 1, 0, 2}},
        {R"( {"reconnects":0,"extra":{"a":1},"snapshot_ms":5,"connected":true,"acked_cursor":-1,)"
         R"("last_ack_ms":null,"summary_cursor":9} )",
         StatusSnapshot{5, true, {}, -1, 9, 0}},
        {R"({"snapshot_ms":5,"connected":true,"acked_cursor":1,"reconnects":2,"last_ack_ms":7})",
         StatusSnapshot{5, true, 7, 1, 0, 2}},
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":-1})", std::nullopt},
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":1.5})", std::nullopt},
        {R"({"connected":false,"acked_cursor":1,"reconnects":1})", std::nullopt},
        {R"({"snapshot_ms":5.5,"connected":false,"acked_cursor":1,"reconnects":1})", std::nullopt},
        {R"({"snapshot_ms":5,"connected":1,"acked_cursor":1,"reconnects":1})", std::nullopt},
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":1,"last_ack_ms":"x"})", std::nullopt},
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":1,"summary_cursor":null})", std::nullopt},
        {R"({"snapshot_ms":5,"snapshot_ms":6,"connected":false,"acked_cursor":1,"reconnects":1})", std::nullopt},
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":1} {})", std::nullopt},
        {R"({"snapshot_ms":5,"connected":false,"acked_cursor":1,"reconnects":1} x)", std::nullopt},
        {R"([5])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_status_snapshot(c.text), c.expect) << c.text;
}

// A missing file is none, not an error.
TEST(StatusSnapshot, MissingFileReadsAsNone) {
    test::TempDir dir;
    EXPECT_FALSE(read_status_snapshot(dir.path()));
}

TEST(StatusSnapshot, FailedWriteKeepsEarlierFile) {
    test::TempDir dir;
    LinkStatus link;
    write_status_snapshot(link, StoreNotice(), dir.path(), 1, 2, 3);
    const std::string before = *fs::read_file(dir / "status.json");
    // A directory in the temporary file's place makes the write fail.
    stdfs::create_directory(dir / "status.json.tmp");
    // This write fails at the temporary path; 9 for every value would show if any of it reached
    // status.json.
    write_status_snapshot(link, StoreNotice(), dir.path(), 9, 9, 9);
    EXPECT_EQ(*fs::read_file(dir / "status.json"), before);
    // A missing data directory fails quietly as well.
    write_status_snapshot(link, StoreNotice(), dir / "gone", 1, 2, 3);
    // The writer does not create a missing data directory.
    EXPECT_FALSE(stdfs::exists(dir / "gone"));
}

TEST(StatusSnapshot, FailedWriteLogsOneWarning) {
    test::TempDir dir;
    // Logging is set up inside the child run, and its stderr comes back as one JSON object per
    // line.
    auto r = test::run_child([&] {
        log::init_logging({.filter = "info", .dir = std::nullopt, .format = log::LogFormat::Json});
        LinkStatus link;
        write_status_snapshot(link, StoreNotice(), dir / "gone", 1, 2, 3);
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    std::vector<json::Value> warnings;
    std::istringstream in(r.err);
    // Only lines that parse strictly as JSON with level WARN count, so other output cannot change
    // the count.
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse_strict(line); v && (*v)["level"] == "WARN") warnings.push_back(*v);
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    EXPECT_EQ(warnings[0]["message"], "Failed to write status snapshot");
    EXPECT_EQ(warnings[0]["target"], "qx_collector::status");
    EXPECT_FALSE(warnings[0].contains("event"));
    // The error names the temporary file in the missing directory, so the failure came while
    // creating that file.
    EXPECT_NE(warnings[0]["error"].get<std::string>().find((dir / "gone/status.json.tmp").string()),
              std::string::npos);
}

// The status writer, the stream session and the reconnect loop write the file
// from different threads; a reader must never see a torn file.
TEST(StatusSnapshot, ConcurrentWritersNeverTearTheFile) {
    test::TempDir dir;
    LinkStatus link;
    // Written first because a missing file also reads as none, and the reader would count it as
    // torn before any writer had run.
    write_status_snapshot(link, StoreNotice(), dir.path(), 0, 0, 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            // Any read that does not parse counts, whatever the cause.
            if (!read_status_snapshot(dir.path())) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                // Values of different lengths make a mixed file unparsable.
                int64_t v = (w % 2) ? int64_t{7} : int64_t{1'000'000'000'000'000} + i;
                write_status_snapshot(link, StoreNotice(), dir.path(), v, v, v);
            }
        });
    }
    for (auto& t : writers) t.join();
    // The reader stops only after every writer has joined, so it overlaps all 1,200 writes.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(read_status_snapshot(dir.path()));
}

TEST(StatusWriter, WritesAtOnceThenEveryTenSeconds) {
    test::TempDir dir;
    // The manual clock starts at 1,000 ms, which the first snapshot must carry.
    ManualClock clock(1'000);
    auto link = std::make_shared<LinkStatus>();
    CursorCell acked = make_cursor_cell(), summary = make_cursor_cell();
    std::jthread writer([&](std::stop_token st) {
        // The same manual clock is passed for both clock parameters.
        run_status_writer(st, dir.path(), link, StoreNotice(), acked, summary, clock, clock);
    });
    // The writer runs on its own thread: wait for its file, however slow
    // the machine, up to a deadline far past any scheduling delay.
    auto wait_for_ms = [&](int64_t ms) {
        std::optional<StatusSnapshot> s;
        const bool seen = test::eventually([&] {
            s = read_status_snapshot(dir.path());
            return s && s->snapshot_ms == ms;
        }, 60s);
        if (seen) return *s;
        ADD_FAILURE() << "no snapshot at " << ms << " within 60 s; the last seen was at "
                      << (s ? std::to_string(s->snapshot_ms) : "none");
        // After the failure is recorded a default snapshot is returned, so the remaining
        // expectations still run.
        return StatusSnapshot{};
    };
    // The writer measures its ten seconds from when it starts to sleep: the
    // clock moves only once it sleeps.
    auto wait_until_asleep = [&] {
        ASSERT_TRUE(test::eventually([&] { return clock.waiters() > 0; }, 60s)) << "the writer never slept on the clock";
    };
    // The first snapshot comes at once, at the start time, before the clock has moved.
    auto first = wait_for_ms(1'000);
    EXPECT_FALSE(first.connected);
    EXPECT_EQ(first.acked_cursor, 0);
    EXPECT_EQ(first.summary_cursor, 0);
    EXPECT_FALSE(first.last_ack_ms);

    // Raised before the next tick, so only the snapshot at 11,000 can carry it.
    raise_to(*summary, int64_t{300'000});
    wait_until_asleep();
    // 9,999 ms is one short of the ten seconds, so no new snapshot may come yet.
    clock.advance(9'999ms);
    // Waits until the writer has seen the advance, so the read below cannot pass merely because
    // the writer is slow.
    ASSERT_TRUE(test::waiter_caught_up(clock, 60s));
    EXPECT_EQ(read_status_snapshot(dir.path())->snapshot_ms, 1'000);
    // The last millisecond brings the clock to 1,000 + 10,000 = 11,000, when the second snapshot
    // is due.
    clock.advance(1ms);
    EXPECT_EQ(wait_for_ms(11'000).summary_cursor, 300'000);
}

TEST(CursorCell, OnlyGrows) {
    std::atomic<int64_t> cell{0};
    raise_to(cell, int64_t{500});
    // A lower value is ignored; the cell keeps 500.
    raise_to(cell, int64_t{300});  // an out-of-order acknowledgement
    EXPECT_EQ(cell.load(), 500);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            // Thread t offers i*4+t, so each value is offered once; the largest is 9,999*4+3 =
            // 39,999, from thread 3, and it must win whatever the interleaving.
            for (int64_t i = 0; i < 10'000; ++i) raise_to(cell, i * 4 + t);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(cell.load(), 9'999 * 4 + 3);
}

}  // namespace
}  // namespace qx::collector
