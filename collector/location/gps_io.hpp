// Waits of the GPS readers that a stop request ends at once: an eventfd
// raised by a stop callback sits beside the socket or port in every poll.
// A StopWake belongs to one reader thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx::collector {

class StopWake {
public:
    explicit StopWake(std::stop_token stop);
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;

    bool stopped() const { return stop_.stop_requested(); }
    const std::stop_token& token() const { return stop_; }

    // Waits until `fd` has one of `events`. Errors: kind Unavailable when
    // stopped first, Timeout when `timeout` (none: no limit) passes first.
    Status wait(int fd, short events, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

private:
    std::stop_token stop_;
    fs::UniqueFd event_;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// The error of a wait ended by a stop request.
Error stopped_error();
bool is_stopped(const Error& e);

// Resolves `host` and connects to the addresses in turn, with no time limit
// but the stop. The socket is non-blocking and close-on-exec.
Result<fs::UniqueFd> tcp_connect(const StopWake& wake, const std::string& host, uint16_t port);

// Reads what is there (waiting for it); 0 at end of stream.
Result<size_t> recv_some(const StopWake& wake, int fd, char* buf, size_t n,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Writes every byte; a write that takes none is an error.
Status send_all(const StopWake& wake, int fd, std::string_view bytes);

}  // namespace qx::collector
