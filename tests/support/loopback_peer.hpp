// Loopback peers for the reader tests: a TCP listener on an ephemeral
// 127.0.0.1 port, UDP sockets, and waits with a time limit on their fds.
// Each object belongs to the test thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.hpp"

namespace qx::test {

class TcpListener {
public:
    // Listens on 127.0.0.1 at an ephemeral port (or `port`), with `backlog`.
    explicit TcpListener(uint16_t port = 0, int backlog = 8);
    uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // The next connection, or an empty fd when none came in time.
    fs::UniqueFd accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    fs::UniqueFd fd_;
    uint16_t port_ = 0;
};

// How tcp_connect makes its connection.
struct ConnectOptions {
    // The local address it comes from (a 127.x one); empty: the kernel's
    // choice. Its port is picked at connect, so that many connections from
    // one address never run out of them.
    std::string from;
    // The address it goes to.
    std::string to = "127.0.0.1";
    // The socket's receive buffer, set before connecting (a small one makes
    // a slow reader); 0 keeps the kernel's.
    int receive_buffer = 0;
    // Waits up to `timeout` for the connection and hands it back blocking;
    // false hands it back at once, non-blocking and still connecting (poll
    // it for POLLOUT), as a flood opens many.
    bool wait = true;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// A TCP connection to `to`:port as `options` say; empty on failure (no
// socket, a bad address, refused, or not up within the timeout).
fs::UniqueFd tcp_connect(uint16_t port, const ConnectOptions& options = {});

// A UDP socket bound to `address`:port (port 0: an ephemeral one); empty on failure.
fs::UniqueFd udp_bind(const char* address, uint16_t port);
uint16_t local_port(int fd);
// Sends one datagram to 127.0.0.1:port.
bool send_datagram(uint16_t port, std::string_view bytes);

// An ephemeral port that nothing listens on right now.
uint16_t free_tcp_port();
uint16_t free_udp_port();

bool send_all(int fd, std::string_view bytes);
// Exactly `n` bytes, or what came before the peer closed or the time ran out.
std::string read_bytes(int fd, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// True when the peer has closed (end of stream or reset) within the time.
bool wait_peer_closed(int fd, std::chrono::milliseconds timeout);

}  // namespace qx::test
