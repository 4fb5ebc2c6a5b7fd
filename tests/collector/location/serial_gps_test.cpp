/*
 * Tests the serial GPS reader against pseudo-terminals. It checks which paths count as terminal
 * devices and that an open port keeps a second opener out. It checks that a reader started by
 * replace_gps_reader fills an ExternalFixSlot and frees its port when replaced with nothing, and
 * how find_serial_gps probes bauds. It also checks that probe failures are warned once per path,
 * that a configured port is retried, and that only USB serial devices are listed. Logging tests
 * run their body through test::run_logged, return a distinct code per failed step, and then
 * inspect the logged records.
 */
#include "collector/location/serial_gps.hpp"

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/location/serial_port.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/nmea_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A pseudo-terminal standing in for a serial GPS: the test writes to the
// master side, the reader opens the slave by its path.
struct Pty {
    // If openpty fails the path stays empty, and every test checks for that before using the pty.
    Pty() {
        int m = -1, s = -1;
        if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
        master.reset(m);
        ::fcntl(m, F_SETFL, O_NONBLOCK);  // a full buffer never blocks the talker
        // The slave's name is taken before the slave is closed; the reader later reopens it by
        // this path.
        path = ::ttyname(s);
        termios t{};
        ::tcgetattr(s, &t);
        ::cfmakeraw(&t);  // no echo back to the master
        ::tcsetattr(s, TCSANOW, &t);
        ::close(s);
    }
    // The write's result is ignored; because the master is non-blocking, bytes that do not fit are
    // simply not written.
    void write(std::string_view bytes) const { [[maybe_unused]] auto n = ::write(master.get(), bytes.data(), bytes.size()); }

    fs::UniqueFd master;
    std::string path;
};

// Writes a line to the pty every 100 ms while it lives.
class Talker {
public:
    // Holds the pty by reference, so a Talker must be destroyed before its Pty; it is declared
    // after it. The jthread requests stop and joins when destroyed.
    Talker(const Pty& pty, std::string line)
        : thread_([&pty, line = std::move(line)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  pty.write(line);
                  std::this_thread::sleep_for(100ms);
              }
          }) {}

private:
    std::jthread thread_;
};

// Copies the slot's fix while holding its mutex, since the reader thread writes it.
std::optional<ExternalFix> serial_fix_of(ExternalFixSlot& slot) {
    std::lock_guard g(slot.mu);
    return slot.fix;
}

// A pty and a symlink to it pass. /dev/null, a regular file and a directory are refused with the
// path as given, the symlink's own path rather than its target. A missing path reports the OS
// error text.
TEST(SerialPort, OnlyTerminalDevicesAreOpened) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    test::TempDir dir;
    std::filesystem::create_symlink(pty.path, dir / "gps");
    std::filesystem::create_symlink("/dev/null", dir / "null");
    struct Case {
        std::string path;
        bool ok;
        std::string error;
    } cases[] = {
        {pty.path, true, ""},
        {(dir / "gps").string(), true, ""},
        {"/dev/null", false, "/dev/null is not a terminal device"},
        {(dir / "null").string(), false, (dir / "null").string() + " is not a terminal device"},
        {"/etc/hostname", false, "/etc/hostname is not a terminal device"},
        {"/dev", false, "/dev is not a terminal device"},
        {"/dev/qx-no-such-port", false, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto st = check_terminal_device(c.path);
        EXPECT_EQ(st.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error().compact(), c.error);
        }
    }
    // Opened: a second reader of ours is kept out, root or not.
    auto port = open_serial_port_checked(pty.path, 9600, 1s);
    ASSERT_TRUE(port) << port.error().compact();
    EXPECT_TRUE(::isatty(port->fd()));
    // While the first port is held, another open of the same pty is refused.
    EXPECT_FALSE(open_serial_port_checked(pty.path, 9600, 1s));
    EXPECT_FALSE(open_serial_port_checked(pty.path, 12345, 1s));
}

TEST(SerialGps, ReadsAPtyAndLetsGoOfItOnAReplacement) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Talker talker(pty, test::rmc_line());
    auto slot = std::make_shared<ExternalFixSlot>();
    Guarded<std::optional<GpsReaderHandle>> cell;
    GpsReaderOptions o;
    // Shortened so retries and shutdown fit the test's waits.
    o.retry_delay = 200ms;
    // No baud is given here.
    replace_gps_reader(cell, location::Serial{pty.path, std::nullopt}, slot, o);
    ASSERT_TRUE(eventually([&] { return serial_fix_of(*slot).has_value(); }));
    EXPECT_NEAR(serial_fix_of(*slot)->lat, 48.1173, 1e-9);
    EXPECT_FALSE(open_serial_port_checked(pty.path, 9600, 1s));  // held by the reader

    // The replacement wakes the reader wherever it waits; it closes the port
    // and ends (the deadlines are room for a loaded machine).
    const GpsReaderHandle old = **cell.lock();
    replace_gps_reader(cell, std::nullopt, slot, o);
    EXPECT_TRUE(eventually([&] { return open_serial_port_checked(pty.path, 9600, 1s).ok(); }, 30s));
    // A default stop_token can never be stopped, so only the reader finishing or the 30 s timeout
    // ends this wait.
    EXPECT_TRUE(old.finished->wait_for(std::stop_token{}, 30s));
    // The stopped reader leaves the slot empty.
    EXPECT_FALSE(serial_fix_of(*slot));
}

// With no device configured, each enumerated port is tried at 9600, 38400, 115200 and then 4800.
// The opener sends every baud but 4800 to a silent pty, so the search must reach 4800. A
// configured device, even "auto", is returned as is, at 9600 when no baud is set, without opening
// anything.
TEST(SerialGps, FindsTheReceiverAtTheBaudItSpeaks) {
    auto run = test::run_logged([] {
        Pty live, silent;
        if (live.path.empty() || silent.path.empty()) return 10;
        Talker talker(live, test::rmc_line());
        std::vector<uint32_t> tried;
        GpsReaderOptions o;
        o.enumerate_serial_ports = [&]() -> Result<std::vector<std::string>> {
            return std::vector<std::string>{live.path};
        };
        // A pty ignores the baud: this opener hears the receiver only at 4800.
        o.open_serial_port = [&](const std::string& path, uint32_t baud, std::chrono::milliseconds t) {
            tried.push_back(baud);
            return open_serial_port_checked(baud == 4800 ? path : silent.path, baud, t);
        };
        auto found = find_serial_gps(std::nullopt, std::nullopt, o);
        if (!found || found->first != live.path || found->second != 4800) return 11;
        if (tried != std::vector<uint32_t>{9600, 38400, 115200, 4800}) return 12;
        // A configured device is taken as it is, nothing opened.
        tried.clear();
        found = find_serial_gps(std::string("auto"), std::nullopt, o);
        if (!found || found->first != "auto" || found->second != 9600 || !tried.empty()) return 13;
        found = find_serial_gps(std::string("/dev/x"), 4800, o);
        if (!found || found->second != 4800) return 14;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Exactly one detection record is logged, carrying its event name, baud and target.
    auto detected = run.with_message("Auto-detected a serial GPS");
    ASSERT_EQ(detected.size(), 1u) << run.err;
    EXPECT_EQ(detected[0]["event"], "location.serial_detected");
    EXPECT_EQ(detected[0]["baud"], 4800);
    EXPECT_EQ(detected[0]["target"], "qx_collector::location_reader");
}

// Two full scans both fail, yet each path's failure is warned only once. A permission failure gets
// a message with a group hint, other errors the plain message.
TEST(SerialGps, AProbeOpenFailureIsWarnedOncePerPath) {
    auto run = test::run_logged([] {
        Pty pty;
        if (pty.path.empty()) return 10;
        // Root opens anything: drop to an unprivileged user (the pty stays
        // root's, mode 0620), or, not being root, shut our own pty.
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 11;
        } else if (::chmod(pty.path.c_str(), 0) != 0) {
            return 12;
        }
        GpsReaderOptions o;
        o.enumerate_serial_ports = [&]() -> Result<std::vector<std::string>> {
            return std::vector<std::string>{pty.path, "/dev/null"};
        };
        // Each scan must find nothing, since neither port can be opened.
        for (int i = 0; i < 2; ++i)
            if (find_serial_gps(std::nullopt, std::nullopt, o)) return 13;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto warned = run.with_message(
        "Serial port could not be opened for GPS probe (permission denied \u2014 add the service user to the "
        "dialout/uucp group)");
    ASSERT_EQ(warned.size(), 1u) << run.err;
    EXPECT_EQ(warned[0]["event"], "location.serial_open_failed");
    auto plain = run.with_message("Serial port could not be opened for GPS probe");
    ASSERT_EQ(plain.size(), 1u) << run.err;
    EXPECT_EQ(plain[0]["port"], "/dev/null");
    EXPECT_EQ(plain[0]["error"], "/dev/null is not a terminal device");
}

// A configured port that fails to open is retried after each retry_delay, and replacing the source
// moves the retries to the new port. Two "started" records are expected, one per source.
TEST(SerialGps, AConfiguredPortThatCannotBeOpenedIsRetried) {
    auto run = test::run_logged([] {
        auto slot = std::make_shared<ExternalFixSlot>();
        Guarded<std::optional<GpsReaderHandle>> cell;
        GpsReaderOptions o;
        o.retry_delay = 200ms;
        // Each port's tries, counted as they begin: a try's failure is
        // logged before the next one begins.
        struct Tries {
            std::atomic<int> null{0}, missing{0};
        };
        auto tries = std::make_shared<Tries>();
        o.open_serial_port = [tries](const std::string& path, uint32_t baud, std::chrono::milliseconds timeout) {
            // Picks the counter by path and counts the try before it is attempted.
            ++(path == "/dev/null" ? tries->null : tries->missing);
            return open_serial_port_checked(path, baud, timeout);
        };
        replace_gps_reader(cell, location::Serial{"/dev/null", 4800}, slot, o);
        if (!eventually([&] { return tries->null >= 3; }, 30s)) return 11;
        replace_gps_reader(cell, location::Serial{"/dev/qx-no-such-port", std::nullopt}, slot, o);
        if (!eventually([&] { return tries->missing >= 2; }, 30s)) return 12;
        const GpsReaderHandle last = **cell.lock();
        replace_gps_reader(cell, std::nullopt, slot, o);
        return last.finished->wait_for(std::stop_token{}, 30s) ? 0 : 10;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto failed = run.with_message("serial open failed");
    ASSERT_GE(failed.size(), 4u) << run.err;
    EXPECT_EQ(failed[0]["port"], "/dev/null");
    EXPECT_EQ(failed[0]["error"], "/dev/null is not a terminal device");
    EXPECT_EQ(failed.back()["port"], "/dev/qx-no-such-port");
    auto started = run.with_message("External GPS reader started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]["source"], "serial");
    EXPECT_EQ(started[0]["device"], "/dev/null");
    EXPECT_EQ(started[0]["baud"], 4800);
    // The second source left its baud unset and is started at 9600.
    EXPECT_EQ(started[1]["baud"], 9600);
}

// The listed ports must be sorted and each must be /dev/ttyUSB* or /dev/ttyACM*; an empty list
// passes.
TEST(SerialGps, ListsOnlyUsbSerialDevices) {
    auto ports = enumerate_serial_ports_default();
    ASSERT_TRUE(ports);
    EXPECT_TRUE(std::is_sorted(ports->begin(), ports->end()));
    for (const auto& p : *ports) EXPECT_TRUE(p.starts_with("/dev/ttyUSB") || p.starts_with("/dev/ttyACM")) << p;
}

}  // namespace
}  // namespace qx::collector
