#include "tests/support/loopback_peer.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx::test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Retries poll when a signal interrupts it; any other error, or running out of time, gives false.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

// Binding port 0 makes the kernel pick a free port, which is read back before the socket closes on
// return, so the port is only known to be free at that moment. 0 means the socket or the bind
// failed.
uint16_t free_port(int type) {
    fs::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    return local_port(fd.get());
}

}  // namespace

// With port 0 the real port comes from getsockname. On a failed bind or listen the fd is emptied
// and port_ stays 0. SO_REUSEADDR lets a fixed port be bound again while old connections linger in
// TIME_WAIT.
TcpListener::TcpListener(uint16_t port, int backlog) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), backlog) != 0) {
        fd_.reset();
        return;
    }
    port_ = local_port(fd_.get());
}

fs::UniqueFd TcpListener::accept(std::chrono::milliseconds timeout) {
    // Polling first means accept4 never blocks past the timeout.
    if (!wait_readable(fd_.get(), timeout)) return {};
    return fs::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

fs::UniqueFd tcp_connect(uint16_t port, const ConnectOptions& options) {
    // Non-blocking from the start, so connect returns at once with EINPROGRESS and the wait below
    // can keep to options.timeout.
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (options.receive_buffer > 0 &&
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer) != 0)
        return {};
    if (!options.from.empty()) {
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, options.from.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return {};
    }
    // loopback() supplies the family and the port; the address it sets is then overwritten by
    // options.to.
    sockaddr_in to = loopback(port);
    if (::inet_pton(AF_INET, options.to.c_str(), &to.sin_addr) != 1) return {};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return {};
    if (!options.wait) return fd;
    const auto end = std::chrono::steady_clock::now() + options.timeout;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
        // Rounding up keeps a remainder under a millisecond from becoming a zero-timeout poll that
        // returns at once; the time left is worked out again after each interrupted poll.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // The connection counts as up only when poll reported it writable and SO_ERROR holds no
    // pending error, such as a refusal. It is then made blocking again for the caller.
    if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

fs::UniqueFd udp_bind(const char* address, uint16_t port) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!fd || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return {};
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool send_datagram(uint16_t port, std::string_view bytes) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    return fd && ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                     static_cast<ssize_t>(bytes.size());
}

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
        // send of zero bytes also counts as failure, so the loop cannot spin.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string read_bytes(int fd, size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd, left)) break;
        char buf[4096];
        // Asks for no more than is still missing, so bytes past the n-th stay in the socket for a
        // later read.
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool wait_peer_closed(int fd, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd, left)) return false;
        char buf[4096];
        // Data that still arrives is read and dropped; only end of stream (0) or an error such as
        // a reset (negative) counts as closed.
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return true;
    }
}

}  // namespace qx::test
