// Serial ports for the GPS reader: checked opening (the path must resolve to
// a terminal device under /dev), line settings (8N1, raw, no flow control),
// exclusive use, reads with a timeout, and the Linux list of USB serial
// devices. A SerialPort belongs to one thread; the opener and the
// enumeration are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::collector {

class StopWake;

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(fs::UniqueFd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}

    int fd() const { return fd_.get(); }
    // Up to buf.size() bytes; 0 at end of stream; kind Timeout when nothing
    // came within the read timeout; the stop ends the wait at once.
    Result<size_t> read_some(const StopWake& wake, std::span<char> buf);

private:
    fs::UniqueFd fd_;
    std::chrono::milliseconds timeout_{1000};
};

using SerialOpener =
    std::function<Result<SerialPort>(const std::string& path, uint32_t baud, std::chrono::milliseconds timeout)>;

// Ok when `path`, links resolved, is a character device under /dev that the
// kernel calls a terminal; else "{path} is not a terminal device".
Status check_terminal_device(const std::string& path);

// Checks the path, opens it for reading and writing without becoming its
// controlling terminal, claims it (TIOCEXCL and an advisory lock, so two
// readers never share a port) and applies the line settings.
Result<SerialPort> open_serial_port_checked(const std::string& path, uint32_t baud,
                                            std::chrono::milliseconds timeout);

// /dev/ttyUSB* and /dev/ttyACM*, in name order (the on-board /dev/ttyS*
// ports are never listed).
Result<std::vector<std::string>> enumerate_serial_ports_default();

// True for an error of opening refused for lack of permission.
bool is_permission_error(const Error& e);

}  // namespace qx::collector
