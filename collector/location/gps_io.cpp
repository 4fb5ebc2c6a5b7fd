/*
 * Socket waits, connect, receive and send for the GPS readers, each ending early on a stop
 * request. StopWake pairs the stop token with an eventfd that a stop callback writes to, and wait
 * polls the target descriptor beside it, so a stop wakes a blocked poll at once. The I/O functions
 * use non-blocking descriptors: they try the call, and on EAGAIN or EINPROGRESS go through wait,
 * returning stopped_error when a stop ended it.
 */
#include "collector/location/gps_io.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qx::collector {

StopWake::StopWake(std::stop_token stop) : stop_(std::move(stop)) {
    // If eventfd fails, event_ stays empty and wait polls the target alone, noticing a stop only
    // after that poll returns.
    event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int fd = event_.get();
    // The callback runs on the thread requesting the stop, or here at once if one was already
    // requested; callback_ is declared after event_, so it is destroyed and deregistered before
    // the eventfd closes.
    callback_.emplace(stop_, std::function<void()>([fd] {
                          const uint64_t one = 1;
                          [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                      }));
}

Error stopped_error() { return Error("stopped", ErrorKind::Unavailable, ECANCELED); }

bool is_stopped(const Error& e) { return e.kind() == ErrorKind::Unavailable && e.code() == ECANCELED; }

Status StopWake::wait(int fd, short events, std::optional<std::chrono::milliseconds> timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        if (stopped()) return stopped_error();
        pollfd fds[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
        int ms = -1;
        if (deadline) {
            // Remaining time is rounded up, so 0.4 ms left becomes a 1 ms poll rather than a 0 ms
            // spin, and capped at 60 s so the int cannot overflow; with no deadline the poll has
            // no limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            ms = left > 0 ? static_cast<int>(std::min<int64_t>(left, 60'000)) : 0;
        }
        const int n = ::poll(fds, event_ ? 2 : 1, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno();
        }
        if (stopped()) return stopped_error();
        // Any event on the target, errors and hang-ups included, counts as ready; the following
        // SO_ERROR check, recv or send is what reports them.
        if (fds[0].revents) return {};
        if (deadline && Clock::now() >= *deadline) return Error("timed out", ErrorKind::Timeout, ETIMEDOUT);
    }
}

Result<fs::UniqueFd> tcp_connect(const StopWake& wake, const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return Error(fmt::format("failed to look up address information: {}", ::gai_strerror(rc)),
                     ErrorKind::NotFound);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Error last("no addresses to connect to", ErrorKind::NotFound);
    // Each failure replaces last, so when every address fails the error of the final attempt is
    // returned; a stop ends the loop at once instead of trying the next address.
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (wake.stopped()) return stopped_error();
        fs::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last = Error::from_errno();
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = Error::from_errno();
                continue;
            }
            if (auto st = wake.wait(fd.get(), POLLOUT); !st) {
                if (is_stopped(st.error())) return std::move(st).error();
                last = std::move(st).error();
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // A connect pending on a non-blocking socket reports its outcome through SO_ERROR once
            // the socket is writable.
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                last = Error::from_errno(err);
                continue;
            }
        }
        return fd;
    }
    return last;
}

Result<size_t> recv_some(const StopWake& wake, int fd, char* buf, size_t n,
                         std::optional<std::chrono::milliseconds> timeout) {
    for (;;) {
        const ssize_t got = ::recv(fd, buf, n, 0);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno();
        if (auto st = wake.wait(fd, POLLIN, timeout); !st) return std::move(st).error();
    }
}

Status send_all(const StopWake& wake, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put > 0) {
            bytes.remove_prefix(static_cast<size_t>(put));
            continue;
        }
        if (put == 0) return Error("failed to write whole buffer", ErrorKind::Io);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno();
        if (auto st = wake.wait(fd, POLLOUT); !st) return std::move(st).error();
    }
    return {};
}

}  // namespace qx::collector
