// The onboard page under a connection flood from many loopback addresses:
// `peers` addresses with 16 connections each, every one reopened as soon as
// the server ends it, of one shape (silent; a request's headers a byte a
// second; or a whole request for / or /partial whose answer is never read).
// Meanwhile another address asks /partial every 0.5 s on a new connection
// (answered 200 within 2 s, and the slowest), and a page already open asks
// it every second on its keep-alive connection (connecting again when the
// server closes it, as a browser does). The server runs in this process and
// the flood and the probes in a child, so that the process's CPU time and
// peak memory are the server's.
//
// Run it inside a network namespace of its own, with loopback at an
// Ethernet MTU for the never-read shape (at 64 KiB loopback hides the
// answers a reader leaves unsent):
//   unshare -n sh -c 'ip link set lo up mtu 1500; build-bench/benchmarks/bench_onboard_flood'
// QX_FLOOD_SECONDS sets each run's length (40 by default).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "benchmarks/process_stats.hpp"
#include "collector/pages/onboard_server.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;
using namespace std::chrono_literals;
using FloodClock = std::chrono::steady_clock;

enum FloodShape : int64_t { kSilent = 0, kTrickle = 1, kNeverRead = 2 };
constexpr int kPerPeer = 16;

int64_t flood_seconds() {
    const char* v = std::getenv("QX_FLOOD_SECONDS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 40;
}

// A non-blocking connection from `source` to 127.0.0.1:port, still
// connecting; -1 when no socket could be made.
int connect_from(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const std::string& request_for(const char* path) {
    static const std::string root =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\nAccept-Language: en\r\n\r\n";
    static const std::string partial =
        "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\nAccept-Language: en\r\n\r\n";
    return std::strcmp(path, "/") == 0 ? root : partial;
}

// Reads one answer from `fd` (blocking, until `end`): its status, or none.
// `buf` keeps what came after it.
std::optional<int> read_answer(int fd, std::string& buf, FloodClock::time_point end) {
    char chunk[65536];
    auto fill = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - FloodClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    };
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    const std::string head = buf.substr(0, head_end);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return std::nullopt;
    size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "})
        if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(key)));
    while (buf.size() < head_end + 4 + length)
        if (!fill()) return std::nullopt;
    buf.erase(0, head_end + 4 + length);
    return std::atoi(head.c_str() + 9);
}

// Blocking send of all of `what`, until `end`.
bool send_all(int fd, const std::string& what, FloodClock::time_point end) {
    size_t sent = 0;
    while (sent < what.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - FloodClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::send(fd, what.data() + sent, what.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
}

// Waits until a connection is up, until `end`.
bool wait_up(int fd, FloodClock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - FloodClock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

struct FloodTally {
    int probes = 0;
    int probes_ok = 0;
    int64_t probe_max_ms = 0;
    int refreshes = 0;
    int refreshes_ok = 0;
    int64_t established = 0;
    int64_t reopened = 0;
};

struct FloodConn {
    std::string source;
    const char* path = "/partial";
    int fd = -1;
    bool up = false;
    size_t sent = 0;
};

// The flood, the probes and the open page, for `seconds`; runs in the child.
FloodTally run_flood(uint16_t port, int peers, FloodShape shape, int64_t seconds) {
    FloodTally t;
    static const std::string trickle_head =
        "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 's');
    std::vector<FloodConn> conns;
    for (int p = 0; p < peers; ++p)
        for (int i = 0; i < kPerPeer; ++i)
            conns.push_back(FloodConn{fmt::format("127.0.2.{}", p + 1), i % 2 ? "/" : "/partial"});
    auto reopen = [&](FloodConn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = connect_from(c.source, port);
        c.up = false;
        c.sent = 0;
    };
    for (auto& c : conns) reopen(c);

    const auto start = FloodClock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    auto next_probe = start + 1s;
    auto next_refresh = start + 1s;
    auto next_byte = start + 1s;
    int page_fd = -1;
    std::string page_buf;
    // The open page: connected before the flood fills the table.
    page_fd = connect_from("127.0.1.2", port);
    if (page_fd >= 0 && !wait_up(page_fd, start + 2s)) {
        ::close(page_fd);
        page_fd = -1;
    }

    std::vector<pollfd> fds(conns.size());
    while (FloodClock::now() < stop) {
        for (size_t i = 0; i < conns.size(); ++i) {
            fds[i] = pollfd{conns[i].fd, static_cast<short>(conns[i].up ? POLLIN : POLLOUT), 0};
        }
        ::poll(fds.data(), fds.size(), 20);
        for (size_t i = 0; i < conns.size(); ++i) {
            FloodConn& c = conns[i];
            if (c.fd < 0) {
                reopen(c);
                continue;
            }
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            if (!c.up) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (ev & (POLLERR | POLLHUP))) {
                    reopen(c);
                    ++t.reopened;
                    continue;
                }
                c.up = true;
                ++t.established;
                if (shape == kNeverRead) {
                    const std::string& req = request_for(c.path);
                    (void)::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                continue;
            }
            // A silent or trickling connection sees only the server's end;
            // a never-read one is only looked at for it (never read from).
            if (shape == kNeverRead) {
                if (ev & (POLLHUP | POLLERR | POLLRDHUP)) {
                    reopen(c);
                    ++t.reopened;
                }
                continue;
            }
            char buf[1024];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                reopen(c);
                ++t.reopened;
            }
        }
        const auto now = FloodClock::now();
        if (shape == kTrickle && now >= next_byte) {
            next_byte += 1s;
            for (auto& c : conns) {
                if (!c.up || c.sent >= trickle_head.size()) continue;
                if (::send(c.fd, trickle_head.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
            }
        }
        if (now >= next_probe) {
            next_probe += 500ms;
            ++t.probes;
            const auto t0 = FloodClock::now();
            const auto end = t0 + 2s;
            const int fd = connect_from("127.0.1.1", port);
            std::string buf;
            if (fd >= 0 && wait_up(fd, end) && send_all(fd, request_for("/partial"), end) &&
                read_answer(fd, buf, end) == 200) {
                ++t.probes_ok;
                t.probe_max_ms = std::max<int64_t>(
                    t.probe_max_ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(FloodClock::now() - t0).count());
            }
            if (fd >= 0) ::close(fd);
        }
        if (now >= next_refresh) {
            next_refresh += 1s;
            ++t.refreshes;
            const auto end = FloodClock::now() + 2s;
            bool ok = false;
            for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
                if (page_fd < 0) {
                    page_fd = connect_from("127.0.1.2", port);
                    page_buf.clear();
                    if (page_fd >= 0 && !wait_up(page_fd, end)) {
                        ::close(page_fd);
                        page_fd = -1;
                    }
                }
                if (page_fd < 0) break;
                ok = send_all(page_fd, request_for("/partial"), end) && read_answer(page_fd, page_buf, end) == 200;
                if (!ok) {
                    ::close(page_fd);
                    page_fd = -1;
                }
            }
            if (ok) ++t.refreshes_ok;
        }
    }
    if (page_fd >= 0) ::close(page_fd);
    for (auto& c : conns)
        if (c.fd >= 0) ::close(c.fd);
    return t;
}

void raise_fd_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void BM_OnboardFlood(benchmark::State& st) {
    const int peers = static_cast<int>(st.range(0));
    const auto shape = static_cast<FloodShape>(st.range(1));
    const int64_t seconds = flood_seconds();
    raise_fd_limit();
    auto state = seeded_state();
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;
    const int64_t rss_start = status_kb("VmRSS:");
    FloodTally t;
    double cpu = 0;
    for (auto _ : st) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) break;
        const double cpu0 = cpu_seconds();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            const FloodTally r = run_flood(port, peers, shape, seconds);
            const bool sent = ::write(pipe_fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
            ::_exit(sent ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        size_t got = 0;
        while (child > 0 && got < sizeof t) {
            const ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(&t) + got, sizeof t - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(pipe_fds[0]);
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        cpu = cpu_seconds() - cpu0;
        if (got != sizeof t) st.SkipWithError("the flood's process failed");
    }
    const int64_t rss_peak = status_kb("VmHWM:");
    server->stop();
    server.reset();
    st.counters["probes_ok"] = t.probes_ok;
    st.counters["probes"] = t.probes;
    st.counters["probe_max_ms"] = static_cast<double>(t.probe_max_ms);
    st.counters["refreshes_ok"] = t.refreshes_ok;
    st.counters["refreshes"] = t.refreshes;
    st.counters["server_cpu_pct"] = cpu * 100.0 / static_cast<double>(seconds);
    st.counters["rss_start_mb"] = static_cast<double>(rss_start) / 1024.0;
    st.counters["rss_peak_mb"] = static_cast<double>(rss_peak) / 1024.0;
    st.counters["reopened"] = static_cast<double>(t.reopened);
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardFlood)
    ->ArgNames({"peers", "shape"})
    ->Args({20, kSilent})
    ->Args({20, kTrickle})
    ->Args({60, kSilent})
    ->Args({60, kTrickle})
    ->Args({20, kNeverRead})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
