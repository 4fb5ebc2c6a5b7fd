/*
 * Opens and reads the serial ports the GPS reader uses on Linux. check_terminal_device resolves
 * the path and accepts only a character device under /dev that is a pseudo-terminal or whose sysfs
 * subsystem is tty. open_serial_port_checked runs that check, then opens the port non-blocking,
 * claims it with flock and TIOCEXCL, and sets raw 8N1 at the chosen speed. SerialPort::read_some
 * then reads, waiting on the StopWake whenever nothing is there.
 */
#include "collector/location/serial_port.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/location/gps_io.hpp"

namespace qx::collector {

namespace {

// Maps a numeric baud to its termios constant; any other value gives B0, which the opener reports
// as unsupported (4800 gives B4800, 14400 gives B0).
speed_t speed_of(uint32_t baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return B0;
    }
}

Error not_a_terminal(const std::string& path) {
    return Error(fmt::format("{} is not a terminal device", path), ErrorKind::Other, ENOTTY);
}

}  // namespace

// Only EACCES and EPERM count; any other code, ENOTTY included, is not a permission error.
bool is_permission_error(const Error& e) { return e.code() == EACCES || e.code() == EPERM; }

Status check_terminal_device(const std::string& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return Error::from_errno(ec.value());
    const std::string r = real.string();
    // The canonical path is tested, so a link is judged by its target: one pointing outside /dev
    // is refused.
    if (!r.starts_with("/dev/")) return not_a_terminal(path);
    struct stat st {};
    if (::stat(r.c_str(), &st) != 0) return Error::from_errno();
    if (!S_ISCHR(st.st_mode)) return not_a_terminal(path);
    // Pseudo-terminals pass without the sysfs lookup below.
    if (r.starts_with("/dev/pts/")) return {};
    // The device's major:minor locates its sysfs node; a missing link counts as not a terminal,
    // just like a subsystem other than tty.
    const auto link = fmt::format("/sys/dev/char/{}:{}/subsystem", major(st.st_rdev), minor(st.st_rdev));
    const auto subsystem = std::filesystem::read_symlink(link, ec);
    if (ec || subsystem.filename() != "tty") return not_a_terminal(path);
    return {};
}

Result<SerialPort> open_serial_port_checked(const std::string& path, uint32_t baud,
                                            std::chrono::milliseconds timeout) {
    if (auto st = check_terminal_device(path); !st) return std::move(st).error();
    const speed_t speed = speed_of(baud);
    if (speed == B0) return make_error("unsupported baud rate {}", baud);
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Error::from_errno();
    // The check above went by path; this one tests the descriptor actually opened.
    if (!::isatty(fd.get())) return not_a_terminal(path);
    // TIOCEXCL keeps other processes out (root aside); the lock keeps out
    // a second reader of ours, root or not.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // With LOCK_NB, EWOULDBLOCK means another open descriptor already holds the lock.
        if (errno == EWOULDBLOCK) return Error("the port is in use by another GPS reader", ErrorKind::Io, EBUSY);
        return Error::from_errno();
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return Error::from_errno();
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) return Error::from_errno();
    ::cfmakeraw(&tio);
    // Clears the size, parity, two-stop-bit and hardware flow bits, then sets 8 data bits, ignores
    // modem lines and enables the receiver.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1: with O_NONBLOCK an empty read is EAGAIN, so a read of 0 means
    // the line hung up (VMIN 0 would read 0 whenever nothing is there).
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return Error::from_errno();
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return Error::from_errno();
    return SerialPort(std::move(fd), timeout);
}

Result<size_t> SerialPort::read_some(const StopWake& wake, std::span<char> buf) {
    for (;;) {
        // Non-blocking: nothing there reads as EAGAIN, a hang-up as 0 or EIO.
        const ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno();
        // Waits up to timeout_ for input; a timeout or stop comes back as the error, otherwise the
        // loop reads again.
        if (auto st = wake.wait(fd_.get(), POLLIN, timeout_); !st) return std::move(st).error();
    }
}

Result<std::vector<std::string>> enumerate_serial_ports_default() {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev", ec);
    if (ec) return Error::from_errno(ec.value()).context("listing /dev");
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) out.push_back(entry.path().string());
    }
    // Directory order is arbitrary, so sorting keeps the probe order stable, for example
    // /dev/ttyACM0 before /dev/ttyUSB0.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qx::collector
