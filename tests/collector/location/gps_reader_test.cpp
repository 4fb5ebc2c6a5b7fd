/*
 * Tests the external GPS path from bytes to stored fix. Lines are split from a byte source under
 * an 8192-byte cap, decoded as NMEA or gpsd JSON, and only valid positions reach an
 * ExternalFixSlot. Readers for TCP, UDP and gpsd run in their own threads and are started, swapped
 * and stopped through replace_gps_reader on a guarded handle cell. The network tests run inside
 * run_logged and return a distinct exit code for each step that fails, then check the child's
 * structured log lines.
 */
#include "collector/location/location_reader.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <type_traits>
#include <cmath>
#include <netinet/in.h>
#include <sys/socket.h>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/location/gps_line.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/nmea_lines.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using namespace location;
using test::eventually;

// Copies the fix while holding the slot's mutex, so a test never reads it while a reader thread is
// writing it.
std::optional<ExternalFix> fix_of(ExternalFixSlot& slot) {
    std::lock_guard g(slot.mu);
    return slot.fix;
}

// Compares within 1e-6 degrees, because the stored value comes from parsing text.
bool has_lat(ExternalFixSlot& slot, double lat) {
    auto f = fix_of(slot);
    return f && std::fabs(f->lat - lat) < 1e-6;
}

// A short retry delay, so a test that drops the connection sees the reader reconnect within its
// wait.
GpsReaderOptions quick() {
    GpsReaderOptions o;
    o.retry_delay = 200ms;
    return o;
}

// Whether a thread waits for `mu`, held by the caller: glibc marks a mutex
// that a thread has found locked and sleeps on with 2 in its lock word.
// qx::Mutex holds its std::mutex as its only member, at its own address.
bool lock_has_waiters(qx::Mutex& held) {
    // The reinterpret_cast below relies on that layout; this assert stops the build if qx::Mutex
    // stops being standard-layout.
    static_assert(std::is_standard_layout_v<qx::Mutex>);
    auto& mu = reinterpret_cast<std::mutex&>(held);
    // Any lock word above 1 counts as contended, so a waiter is seen whatever the exact contended
    // value is.
    return __atomic_load_n(&mu.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) > 1;
}

// Connections to 127.0.0.1:`port` still waiting for the listener's answer
// (SYN_SENT), those from the local ports `except` left out.
size_t syn_sent_from_others(uint16_t port, const std::vector<uint16_t>& except) {
    // Each row gives hexadecimal local and remote address:port pairs, followed by the state as a
    // hexadecimal number.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // The first line holds column names, not a socket.
    std::getline(tcp, line);  // the heading
    size_t n = 0;
    while (std::getline(tcp, line)) {
        unsigned local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0, state = 0;
        // The pattern skips the slot number and reads both endpoints and the state; a row that
        // does not yield all five fields is ignored.
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x", &local_addr, &local_port, &remote_addr, &remote_port,
                        &state) != 5)
            continue;
        constexpr unsigned kSynSent = 2;
        // The bool adds 1 only for a SYN_SENT socket aimed at the port whose local port is not in
        // `except`.
        n += state == kSynSent && remote_port == port &&
             std::find(except.begin(), except.end(), local_port) == except.end();
    }
    return n;
}

// Stops a reader and waits for its thread to end.
bool stop_reader(Guarded<std::optional<GpsReaderHandle>>& cell, const std::shared_ptr<ExternalFixSlot>& slot) {
    // Takes a copy of the handle first, because the replacement empties the cell and the copy
    // keeps `finished` reachable for the wait.
    std::optional<GpsReaderHandle> old = *cell.lock();
    replace_gps_reader(cell, std::nullopt, slot);
    // Returns true when there was no reader. Otherwise the result is whether `finished` fired
    // within 30 s; a default stop_token can never be stopped, so only the timeout ends the wait
    // early.
    return !old || old->finished->wait_for(std::stop_token{}, 30s);
}

// ---- line reading ----

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // then the end of stream
};

std::vector<LineCase> line_cases() {
    const std::string rmc = test::rmc_line();
    // Drops the two-character line ending, which the reader strips, to give the text that the
    // "long line then rmc" case expects.
    const std::string rmc_text = rmc.substr(0, rmc.size() - 2);
    // The cap is 8192 bytes including a trailing carriage return. For example, 8191 'x' plus "\r"
    // is exactly 8192 and passes, while 8192 'x' plus "\r" is over. A line over the cap comes back
    // as "" and reading continues, but an oversized last line with no line feed yields nothing at
    // all.
    return {
        {"crlf and lf", "a\r\nb\n", {"a", "b"}},
        {"exactly the cap", std::string(8192, 'x') + "\n", {std::string(8192, 'x')}},
        {"one over the cap", std::string(8193, 'x') + "\nok\n", {"", "ok"}},
        {"cap counts the carriage return", std::string(8191, 'x') + "\r\n", {std::string(8191, 'x')}},
        {"carriage return over the cap", std::string(8192, 'x') + "\r\n", {""}},
        {"long line then rmc", std::string(10000, 'x') + "\n" + rmc, {"", rmc_text}},
        {"last line without line feed", "one\nlast", {"one", "last"}},
        {"oversized last line without line feed", std::string(9000, 'x'), {}},
        {"empty lines", "\n\n", {"", ""}},
        {"invalid utf-8", "\xFF\xE2\x82ok\n", {"\uFFFD\uFFFDok"}},
        {"only one carriage return goes", "a\r\r\n", {"a\r"}},
    };
}

TEST(GpsLineReading, LinesAndTheCap) {
    for (const auto& c : line_cases()) {
        // Chunks of 1, 3, 5000 and 8192 bytes split lines and the cap boundary across reads in
        // different places.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{5000}, size_t{8192}}) {
            SCOPED_TRACE(testing::Message() << c.name << " in chunks of " << chunk);
            size_t pos = 0;
            GpsByteReader reader([&](std::span<char> buf) -> Result<size_t> {
                // Returns 0 once the input is used up; the reader takes that as end of stream.
                const size_t n = std::min({chunk, buf.size(), c.input.size() - pos});
                std::copy_n(c.input.data() + pos, n, buf.data());
                pos += n;
                return n;
            });
            std::string line;
            std::vector<std::string> got;
            for (;;) {
                auto r = read_gps_line(reader, line);
                ASSERT_TRUE(r);
                // An empty optional in a successful result means end of stream.
                if (!*r) break;
                got.emplace_back(**r);
                // Stops a reader that keeps returning lines forever from looping without end.
                ASSERT_LE(got.size(), 10u);
            }
            EXPECT_EQ(got, c.lines);
        }
    }
}

// The first read returns "par", the second fails, and the third returns "x\n". The test expects
// the error to be returned and the line after it to be "x" rather than "parx".
TEST(GpsLineReading, ASourceErrorIsReturnedAndThePartialLineLost) {
    int calls = 0;
    GpsByteReader reader([&](std::span<char> buf) -> Result<size_t> {
        ++calls;
        if (calls == 1) {
            std::copy_n("par", 3, buf.data());
            return size_t{3};
        }
        if (calls == 2) return Error("boom", ErrorKind::Io);
        std::copy_n("x\n", 2, buf.data());
        return size_t{2};
    });
    std::string line;
    auto r = read_gps_line_blocking(reader, line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "boom");
    r = read_gps_line_blocking(reader, line);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "x");
}

TEST(GpsLineReading, LineText) {
    // Only the trailing carriage return is removed, and valid multi-byte UTF-8 is kept unchanged.
    EXPECT_EQ(gps_line_text("ab\r"), "ab");
    EXPECT_EQ(gps_line_text("caf\xC3\xA9"), "caf\xC3\xA9");
    // The expected results show that an invalid sequence becomes U+FFFD and that the rest of the
    // text is kept.
    EXPECT_EQ(gps_line_text("a\xE2\x82"), "a\uFFFD");
    EXPECT_EQ(gps_line_text("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(gps_line_text("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!");
}

// ---- the fix ----

TEST(ExternalFixStore, RefusesWhatNoPlaceHas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double lat, lon;
        bool stored;
    } cases[] = {{48.1, 11.5, true}, {-90, -180, true}, {90, 180, true},  {90.0001, 0, false},
                 {0, -180.5, false}, {nan, 0, false},   {0, inf, false}, {-inf, 0, false}};
    for (const auto& c : cases) {
        ExternalFixSlot slot;
        ManualClock clock(1'000);
        // The same ManualClock supplies both the at_ms timestamp and the stored_at time point, so
        // both can be compared with what it was set to.
        EXPECT_EQ(store_external_fix(slot, c.lat, c.lon, clock, clock), c.stored) << c.lat << "," << c.lon;
        ASSERT_EQ(slot.fix.has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(slot.fix->at_ms, 1'000);
            EXPECT_EQ(slot.fix->stored_at, clock.now());
        }
    }
}

TEST(ExternalFixStore, NmeaLinesWithAPositionOnly) {
    ExternalFixSlot slot;
    // An RMC sentence with status V carries coordinates but is not a fix, so nothing is stored for
    // it.
    handle_nmea_line(slot, test::nmea("GPRMC,123519,V,4807.038,N,01131.000,E,,,230394"));
    handle_nmea_line(slot, "garbage");
    EXPECT_FALSE(slot.fix);
    handle_nmea_line(slot, test::rmc_line());
    ASSERT_TRUE(slot.fix);
    EXPECT_NEAR(slot.fix->lat, 48.1173, 1e-9);
}

// ---- network readers ----

TEST(NmeaTcpReader, DropsTheOversizedLineAndReadsOn) {
    auto run = test::run_logged([] {
        test::TcpListener peer;
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        replace_gps_reader(cell, NmeaTcp{"127.0.0.1", peer.port()}, slot, quick());
        auto conn = peer.accept();
        if (!conn) return 10;
        // A 10000-byte line comes first; it must be dropped and the RMC after it still read.
        test::send_all(conn.get(), std::string(10000, 'x') + "\n" + test::rmc_line("1000.000"));
        if (!eventually([&] { return has_lat(*slot, 10); })) return 11;
        // The 8192 'y' line is exactly at the cap, so it is read, and being no sentence it gives
        // no fix. The 8193 'z' line is dropped, which makes the two drops the log must show.
        test::send_all(conn.get(), std::string(8192, 'y') + "\n" + std::string(8193, 'z') + "\n");
        test::send_all(conn.get(), test::rmc_line("2000.000"));
        if (!eventually([&] { return has_lat(*slot, 20); })) return 12;
        // A last line without its line feed, then the peer goes.
        std::string last = test::rmc_line("3000.000");
        // Removes the line ending, so this sentence is taken only when the stream ends.
        last.resize(last.size() - 2);
        test::send_all(conn.get(), last);
        // Closing the peer ends the stream, and the line left without a line feed must still be
        // stored.
        conn.reset();
        if (!eventually([&] { return has_lat(*slot, 30); })) return 13;
        // It comes back after the pause.
        if (!peer.accept(3s)) return 14;
        return stop_reader(cell, slot) ? 0 : 15;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto dropped = run.with_message("dropped an oversized GPS line");
    ASSERT_EQ(dropped.size(), 2u) << run.err;
    EXPECT_EQ(dropped[0]["cap"], 8192);
    EXPECT_EQ(dropped[0]["level"], "WARN");
    EXPECT_EQ(dropped[0]["target"], "qx_collector::location_reader");
    auto started = run.with_message("External GPS reader started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["event"], "location.reader_started");
    EXPECT_EQ(started[0]["source"], "nmea_tcp");
    EXPECT_EQ(started[0]["host"], "127.0.0.1");
    // One fix is logged for each stored sentence: latitudes 10, 20 and 30.
    EXPECT_EQ(run.with_message("external fix").size(), 3u);
    EXPECT_TRUE(run.with_message("nmea_tcp read error").empty());
    EXPECT_TRUE(run.with_message("nmea_tcp connect failed").empty());
}

TEST(GpsdReader, WatchesAndTakesOnlyTpvPositions) {
    auto run = test::run_logged([] {
        test::TcpListener gpsd;
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        replace_gps_reader(cell, Gpsd{"localhost", gpsd.port()}, slot, quick());
        auto conn = gpsd.accept();
        if (!conn) return 10;
        // The reader's first act on connecting is to send this 35-byte WATCH request.
        if (test::read_bytes(conn.get(), 35) != "?WATCH={\"enable\":true,\"json\":true}\n") return 11;
        // Only the last line may be stored. The others are: a latitude given as a string, a TPV
        // with no longitude, a SKY report, text that is not JSON, a JSON array, and latitude 91,
        // which is out of range.
        test::send_all(conn.get(),
                       "{\"class\":\"VERSION\",\"release\":\"3.22\"}\n"
                       "{\"class\":\"DEVICES\",\"devices\":[]}\n"
                       "{\"class\":\"TPV\",\"mode\":3,\"lat\":\"48.1\",\"lon\":11.5}\n"
                       "{\"class\":\"TPV\",\"mode\":3,\"lat\":48.1}\n"
                       "{\"class\":\"SKY\",\"lat\":1,\"lon\":2}\n"
                       "not json\n"
                       "[1,2]\n"
                       "{\"class\":\"TPV\",\"mode\":3,\"lat\":91,\"lon\":11.5}\n"
                       "{\"class\":\"TPV\",\"mode\":3,\"lat\":48.1,\"lon\":11}\n");
        if (!eventually([&] { return has_lat(*slot, 48.1); })) return 12;
        // A longitude of 11 rather than 11.5 shows that the fix came from the last line.
        if (fix_of(*slot)->lon != 11.0) return 13;
        return stop_reader(cell, slot) ? 0 : 14;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto fixes = run.with_message("external fix");
    ASSERT_EQ(fixes.size(), 1u) << run.err;
    EXPECT_EQ(fixes[0]["source"], "gpsd");
    EXPECT_EQ(fixes[0]["level"], "DEBUG");
    // The fix is noted, never its position.
    EXPECT_FALSE(fixes[0].contains("lat")) << fixes[0].dump();
    EXPECT_FALSE(fixes[0].contains("lon")) << fixes[0].dump();
    // The position text appears nowhere in the log output.
    EXPECT_EQ(run.err.find("48.1"), std::string::npos) << run.err;
    auto started = run.with_message("External GPS reader started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["source"], "gpsd");
    EXPECT_EQ(started[0]["host"], "localhost");
}

TEST(NmeaUdpReader, EveryLineOfADatagramAndNoneAcrossTwo) {
    auto run = test::run_logged([] {
        const uint16_t port = test::free_udp_port();
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        replace_gps_reader(cell, NmeaUdp{port}, slot, quick());
        // Bound once the port is no longer free.
        if (!eventually([&] { return !test::udp_bind("0.0.0.0", port); })) return 10;
        // Three sentences in one datagram give three fixes; the last one, at 30, is what the test
        // waits for.
        test::send_datagram(port, test::rmc_line("1000.000") + test::rmc_line("2000.000") + test::rmc_line("3000.000"));
        if (!eventually([&] { return has_lat(*slot, 30); })) return 11;
        const std::string split = test::rmc_line("4000.000");
        // The two halves arrive in separate datagrams, so neither half forms a line and 40 is
        // never stored.
        test::send_datagram(port, split.substr(0, 20));
        test::send_datagram(port, split.substr(20));
        test::send_datagram(port, "\xFF" + test::rmc_line("5000.000"));  // not UTF-8: skipped
        test::send_datagram(port, test::rmc_line("6000.000"));
        if (!eventually([&] { return has_lat(*slot, 60); })) return 12;
        return stop_reader(cell, slot) ? 0 : 13;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto fixes = run.with_message("external fix");
    // The count is the three fixes from the first datagram plus the one at 60; the split datagrams
    // and the non-UTF-8 one give no fix.
    ASSERT_EQ(fixes.size(), 4u) << run.err;
    // Each fix is noted, never its position.
    for (const auto& fix : fixes) {
        EXPECT_EQ(fix["source"], "nmea");
        EXPECT_FALSE(fix.contains("lat")) << fix.dump();
        EXPECT_FALSE(fix.contains("lon")) << fix.dump();
    }
}

// Milliseconds of the day from a log line's timestamp ("...THH:MM:SS.mmm...").
int64_t ms_of_day(const json::Value& line) {
    const std::string t = line["timestamp"].get<std::string>();
    const size_t at = t.find('T');
    // Needs the 12 characters of "HH:MM:SS.mmm" after the 'T' and returns -1 otherwise. For
    // example, "T12:00:05.250" gives 43200000 + 5250 = 43205250.
    if (at == std::string::npos || t.size() < at + 13) return -1;
    const int h = std::stoi(t.substr(at + 1, 2)), m = std::stoi(t.substr(at + 4, 2));
    const double s = std::stod(t.substr(at + 7, 6));
    return (h * 3600 + m * 60) * 1000 + static_cast<int64_t>(s * 1000);
}

TEST(NmeaUdpReader, ATakenPortWarnsEveryFiveSecondsUntilFree) {
    test::TempDir logs;
    const auto log_file = logs / "collector.log";
    // run_logged is given logs.path(), the directory holding the collector.log file that
    // warnings() reads.
    auto run = test::run_logged(
        [&] {
            const uint16_t port = test::free_udp_port();
            auto taken = test::udp_bind("0.0.0.0", port);
            if (!taken) return 10;
            auto slot = std::make_shared<ExternalFixSlot>();
            Guarded<std::optional<GpsReaderHandle>> cell;
            // No quick() options here, so the reader uses its default retry delay, which the gap
            // check below measures.
            replace_gps_reader(cell, NmeaUdp{port}, slot);
            // The port comes free once the reader has warned twice, however
            // late a busy machine lets the reader start.
            const auto warnings = [&] {
                const std::string text = test::read_text(log_file);
                size_t n = 0;
                // Counts each occurrence of the quoted message in the log file; ++at moves the
                // search past the match just found.
                for (size_t at = 0; (at = text.find("\"nmea_udp bind failed\"", at)) != std::string::npos; ++at) ++n;
                return n;
            };
            if (!eventually([&] { return warnings() >= 2; }, 60s)) return 13;
            taken.reset();
            const bool got = eventually(
                [&] {
                    // Sends again on every poll, because a datagram sent before the reader has
                    // bound the port is lost.
                    test::send_datagram(port, test::rmc_line());
                    return fix_of(*slot).has_value();
                },
                30s);
            if (!got) return 11;
            return stop_reader(cell, slot) ? 0 : 12;
        },
        {}, logs.path());
    ASSERT_EQ(run.exit_code, 0) << "13: no second warning; 11: no fix once the port was free; 12: the reader did not stop\n"
                                << run.err;
    auto failed = run.with_message("nmea_udp bind failed");
    ASSERT_EQ(failed.size(), 2u) << run.err;
    EXPECT_EQ(failed[0]["port"], failed[1]["port"]);
    EXPECT_NE(failed[0]["error"].get<std::string>().find("in use"), std::string::npos);
    // The gap between two bind warnings must lie in [4900, 9000) ms, which allows for scheduling
    // delay around a 5 s retry.
    const int64_t gap = ms_of_day(failed[1]) - ms_of_day(failed[0]);
    EXPECT_GE(gap, 4900);
    EXPECT_LT(gap, 9000) << "the reader retries every 5 s";
}

TEST(GpsReaderReplacement, NmeaTcpToGpsd) {
    auto run = test::run_logged([] {
        test::TcpListener nmea_peer, gpsd;
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        replace_gps_reader(cell, NmeaTcp{"127.0.0.1", nmea_peer.port()}, slot, quick());
        auto conn = nmea_peer.accept();
        if (!conn) return 10;
        test::send_all(conn.get(), test::rmc_line());
        if (!eventually([&] { return fix_of(*slot).has_value(); })) return 11;
        // Keeps a copy of the old handle, because replacing the reader overwrites the cell.
        const GpsReaderHandle old = **cell.lock();

        replace_gps_reader(cell, Gpsd{"127.0.0.1", gpsd.port()}, slot, quick());
        // replace_gps_reader has emptied the slot by the time it returns, before the new reader
        // can store anything.
        if (fix_of(*slot)) return 12;  // emptied before the new reader could store
        // Both stop signals are set: the stop request on abort_handle and the shared stop_flag.
        if (!old.abort_handle.stop_requested() || !old.stop_flag->load()) return 13;
        if (!test::wait_peer_closed(conn.get(), 30s)) return 14;
        if (!old.finished->wait_for(std::stop_token{}, 30s)) return 15;
        auto g = gpsd.accept();
        // Reading 35 bytes shows that the new reader sent its WATCH request.
        if (!g || test::read_bytes(g.get(), 35).size() != 35) return 16;
        // This TPV has no mode field and is still expected to be stored.
        test::send_all(g.get(), "{\"class\":\"TPV\",\"lat\":-33.9,\"lon\":151.2}\n");
        if (!eventually([&] { return has_lat(*slot, -33.9); })) return 17;

        // To a fixed coordinate: no reader at all.
        const GpsReaderHandle second = **cell.lock();
        replace_gps_reader(cell, std::nullopt, slot, quick());
        // Replacing the reader with nullopt leaves no handle in the cell and empties the slot.
        if (cell.lock()->has_value() || fix_of(*slot)) return 18;
        if (!test::wait_peer_closed(g.get(), 30s)) return 19;
        return second.finished->wait_for(std::stop_token{}, 30s) ? 0 : 20;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto started = run.with_message("External GPS reader started");
    ASSERT_EQ(started.size(), 2u) << run.err;
    EXPECT_EQ(started[0]["source"], "nmea_tcp");
    EXPECT_EQ(started[1]["source"], "gpsd");
}

// The replaced reader had decoded a line and waited for the slot's lock
// while the replacement asked it to stop and emptied the slot: its fix must
// not land in the emptied slot (for 30 s it would pass for the new
// receiver's).
TEST(GpsReaderReplacement, AReaderToldToStopLeavesTheEmptiedSlotEmpty) {
    auto run = test::run_logged([] {
        test::TcpListener peer;
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        replace_gps_reader(cell, NmeaTcp{"127.0.0.1", peer.port()}, slot, quick());
        auto conn = peer.accept();
        if (!conn) return 10;
        const GpsReaderHandle old = **cell.lock();
        {
            // Holding the slot's mutex makes the reader block after it has decoded the sentence,
            // just before it stores it.
            std::lock_guard held(slot->mu);
            if (!test::send_all(conn.get(), test::rmc_line())) return 11;
            // The reader has decoded the line and waits for the lock.
            if (!eventually([&] { return lock_has_waiters(slot->mu); })) return 14;
            // What replace_gps_reader does, in its order.
            old.abort_handle.request_stop();
            old.stop_flag->store(true);
            slot->fix.reset();
        }
        // After the lock is released, the reader must see the stop, return without storing, and
        // end.
        if (!old.finished->wait_for(std::stop_token{}, 30s)) return 12;
        return fix_of(*slot) ? 13 : 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
}

// Either wait would outlast stop_reader's bound by far (an hour's pause, a
// connect with no limit): a reader that ends within it was woken.
TEST(GpsReaderReplacement, StopsAtOnceInThePauseAndInAConnect) {
    // The pause: nothing listens, so the reader waits its hour, on a clock
    // that does not move.
    {
        ManualClock clock;
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        GpsReaderOptions o;
        // A one-hour retry delay, which only a stop request can cut short within the test's time
        // bound.
        o.retry_delay = std::chrono::hours(1);
        // The pause waits on this manual clock, which the test never advances.
        o.pause_clock = &clock;
        replace_gps_reader(cell, NmeaTcp{"127.0.0.1", test::free_tcp_port()}, slot, o);
        // A waiter on the clock means the reader has failed to connect and is now in its pause.
        ASSERT_TRUE(test::eventually([&] { return clock.waiters() > 0; })) << "the reader never paused";
        EXPECT_TRUE(stop_reader(cell, slot));
    }
    // A connect that hangs: the listener's queue is full, so its SYNs go unanswered.
    {
        // Per the comment above, the listener's queue is full, so the connects below are left
        // unanswered.
        test::TcpListener full(0, 0);
        std::vector<fs::UniqueFd> queued;
        std::vector<uint16_t> ours;
        // Four non-blocking connects fill the queue, so the reader's own connect hangs in
        // SYN_SENT.
        for (int i = 0; i < 4; ++i) {
            queued.push_back(test::tcp_connect(full.port(), {.wait = false}));
            // The local ports of the test's own connects, left out so that only the reader's
            // connect is counted.
            ours.push_back(test::local_port(queued.back().get()));
        }
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        replace_gps_reader(cell, Gpsd{"127.0.0.1", full.port()}, slot);
        ASSERT_TRUE(test::eventually([&] { return syn_sent_from_others(full.port(), ours) > 0; }))
            << "the reader's connect was never seen waiting";
        EXPECT_TRUE(stop_reader(cell, slot));
    }
}

TEST(GpsReaderStart, NoReaderForTheOtherSources) {
    auto slot = std::make_shared<ExternalFixSlot>();
    // Dish, Fixed and Off need no reader, so no handle is returned for them.
    EXPECT_FALSE(start_gps_reader(location::Dish{}, slot));
    EXPECT_FALSE(start_gps_reader(location::Fixed{1, 2}, slot));
    EXPECT_FALSE(start_gps_reader(location::Off{}, slot));
}

}  // namespace
}  // namespace qx::collector
