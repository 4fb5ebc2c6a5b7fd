/*
 * Probes one reachability target and reads the platform ping's output. probe_target chooses either
 * a timed TCP connect or a run of the system ping. Both honour the ladder's stop token: the TCP
 * path through an eventfd polled beside the socket, the ICMP path through run_program's stop. A
 * TCP result is either the connect time with 0 % loss or no latency with 100 %, while an ICMP
 * result comes from parse_ping_output. A ping program that cannot run is warned about once per
 * process.
 */
#include "source/network/ping_probe.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/said_once.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "source/network/command.hpp"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// first() is true only on its first call, which is why warn_ping_unavailable logs just once.
log::SaidOnce ping_unavailable_warned;

PingProbeResult unreachable(std::string address) { return PingProbeResult{std::move(address), std::nullopt, 100.0}; }

// An optional sign, then digits with at most one "."; finite.
std::optional<double> plain_decimal(std::string_view s) {
    // The shape is checked before parsing, so forms a float parser may accept, such as exponents,
    // hex, inf or nan, are refused: "0.5" and "-3" pass, while "." and "1.2.3" do not.
    std::string_view digits = s;
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    bool point = false, any_digit = false;
    for (char c : digits) {
        if (c == '.') {
            if (point) return std::nullopt;
            point = true;
        } else if (c >= '0' && c <= '9') {
            any_digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!any_digit) return std::nullopt;
    auto v = text::parse_f64(s);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// The text between the nearest separator before `marker_at` and the marker,
// read as a plain decimal.
std::optional<double> number_before(std::string_view out, size_t marker_at, std::string_view separators) {
    // For example, in "3 received, 0% packet loss" with the marker at "%", the last space before
    // it bounds "0". With no separator before the marker there is no number.
    auto sep = out.substr(0, marker_at).find_last_of(separators);
    if (sep == std::string_view::npos) return std::nullopt;
    return plain_decimal(out.substr(sep + 1, marker_at - sep - 1));
}

// ---- TCP ----

struct Resolution {
    // Shared by the probe and a detached lookup thread, so whichever lets go last frees the
    // address list through the destructor, even after the probe has stopped waiting.
    Mutex mu;
    std::condition_variable cv;
    bool done QX_GUARDED_BY(mu) = false;
    addrinfo* list QX_GUARDED_BY(mu) = nullptr;
    ~Resolution() {
        if (list) ::freeaddrinfo(list);
    }
};

// The addresses of host:port within `deadline`. A numeric host resolves at
// once; a name is resolved on a helper thread that the probe stops waiting
// for at the deadline (it ends on its own with the resolver's time-outs).
addrinfo* resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
                  std::shared_ptr<Resolution>& keep) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The first try refuses name lookups, so a numeric address returns at once without a thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    keep = std::make_shared<Resolution>();
    if (addrinfo* numeric = nullptr; ::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
        MutexLock lock(keep->mu);
        keep->list = numeric;
        // The list stays owned by keep, so the caller must hold keep while walking it.
        return numeric;
    }
    // AI_ADDRCONFIG limits the name lookup to address families the host has configured.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    std::thread([res = keep, host, service, hints] {
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) list = nullptr;
        MutexLock lock(res->mu);
        res->list = list;
        res->done = true;
        res->cv.notify_all();
    }).detach();
    MutexLock lock(keep->mu);
    // At the deadline the probe gives up with no addresses. The helper still finishes later and
    // stores its list for the destructor to free.
    if (!keep->cv.wait_until(lock.waitable(), deadline, [&]() QX_REQUIRES(keep->mu) { return keep->done; }))
        return nullptr;
    return keep->list;
}

// One connect to `ai` until it completes, fails, the deadline passes or a
// stop is requested (signalled through `stop_fd`). True when connected.
bool connect_one(const addrinfo* ai, Clock::time_point deadline, int stop_fd) {
    // The socket is non-blocking so that connect returns at once and the wait below can also watch
    // the stop eventfd.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        while (true) {
            // Rounded up so that a remainder under a millisecond still polls once instead of
            // ending early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
            int r = ::poll(fds, 2, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            // A timeout, a poll error or a stop signal all count as not connected; otherwise the
            // socket's pending error tells whether the connect succeeded.
            if (r <= 0 || fds[1].revents) break;
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            break;
        }
    }
    ::close(fd);
    return ok;
}

PingProbeResult probe_tcp(const PingTarget& target, std::stop_token stop) {
    const auto start = Clock::now();
    const auto deadline = start + kTcpProbeLimit;
    // The eventfd turns a stop request into a readable descriptor for poll; the callback runs at
    // once if stop was already requested.
    int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return unreachable(target.address);
    std::stop_callback on_stop(stop, [stop_fd] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
    });
    std::shared_ptr<Resolution> keep;
    bool connected = false;
    // Addresses are tried in resolver order until one connects, a stop is requested or the
    // deadline passes. One deadline covers resolution and every attempt together.
    for (const addrinfo* ai = resolve(target.address, target.port, deadline, keep); ai && !connected;
         ai = ai->ai_next) {
        if (stop.stop_requested() || Clock::now() >= deadline) break;
        connected = connect_one(ai, deadline, stop_fd);
    }
    ::close(stop_fd);
    if (!connected) return unreachable(target.address);
    // Latency runs from the probe's start, so it includes name resolution and any earlier failed
    // addresses.
    std::chrono::duration<double, std::milli> took = Clock::now() - start;
    return PingProbeResult{target.address, took.count(), 0.0};
}

// ---- ICMP ----

PingProbeResult probe_icmp(const PingTarget& target, std::stop_token stop) {
    auto argv = icmp_probe_command(target.address);
    std::string program = argv.front();
    argv.erase(argv.begin());
    // The first element is the program and the rest are its arguments.
    auto ran = run_program(program, argv, CommandLimits{.time_limit = kIcmpProbeLimit, .stop = stop});
    if (!ran) {
        const Error& e = ran.error();
        // Only an Unavailable error, such as a missing program, is warned about; other failures
        // just read as unreachable.
        if (e.kind() == ErrorKind::Unavailable) warn_ping_unavailable(program, e.chain().back());
        return unreachable(target.address);
    }
    // A failed run with no output points to ping not running at all, so stderr is passed as the
    // detail. A failed run that did print, as with full loss, is still parsed below.
    if (!ran->status.success() && ran->out.empty())
        warn_ping_unavailable(program, text::lossy_utf8(ran->err));
    auto reading = parse_ping_output(text::lossy_utf8(ran->out));
    return PingProbeResult{target.address, reading.latency_ms, reading.loss_pct};
}

}  // namespace

// An address containing ":" is taken as IPv6 and sent to ping6 without the -W wait; both commands
// send three echoes.
std::vector<std::string> icmp_probe_command(std::string_view address) {
    // "--" keeps an address that begins with "-" from being read as an
    // option; -W is the per-reply wait in seconds.
    if (address.find(':') != std::string_view::npos) return {"ping6", "-c", "3", "--", std::string(address)};
    return {"ping", "-c", "3", "-W", "2", "--", std::string(address)};
}

PingProbeResult probe_target(const PingTarget& target, std::stop_token stop) {
    return target.tcp ? probe_tcp(target, stop) : probe_icmp(target, stop);
}

// Skips leading whitespace, then reads only digits and dots: "12ms" gives 12 and " 12.3 ms" gives
// 12.3. No sign is accepted here.
std::optional<double> leading_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' ||
                            s[i] == '\v'))
        ++i;
    size_t j = i;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    if (j == i) return std::nullopt;
    return plain_decimal(s.substr(i, j - i));
}

// For "rtt min/avg/max/mdev = 10.1/12.3/15.0/1.2 ms", the text after "=" and the first "/", up to
// the next "/", is "12.3", the average. Without that line, the form "Average = 12ms" gives 12.
PingReading parse_ping_output(std::string_view out) {
    PingReading r;
    if (auto marker = out.find("min/avg/max"); marker != std::string_view::npos) {
        if (auto eq = out.find('=', marker); eq != std::string_view::npos) {
            auto rest = text::trim(out.substr(eq + 1));
            if (auto slash = rest.find('/'); slash != std::string_view::npos) {
                auto second = rest.substr(slash + 1);
                r.latency_ms = leading_number(second.substr(0, second.find('/')));
            }
        }
    }
    if (!r.latency_ms)
        if (auto avg = out.find("Average = "); avg != std::string_view::npos)
            r.latency_ms = leading_number(out.substr(avg + 10));

    std::optional<double> loss;
    // Loss is read from "0% packet loss" or, failing that, "(0% loss)". No reading at all counts
    // as 100 %, and any value is clamped to 0..100.
    if (auto at = out.find("% packet loss"); at != std::string_view::npos) loss = number_before(out, at, " ,");
    if (!loss)
        if (auto at = out.find("% loss"); at != std::string_view::npos) loss = number_before(out, at, " (");
    r.loss_pct = std::clamp(loss.value_or(100.0), 0.0, 100.0);
    return r;
}

void warn_ping_unavailable(std::string_view command, std::string_view detail) {
    if (!ping_unavailable_warned.first()) return;
    QX_WARN(kPingLogTarget,
            "The platform ping cannot run — ICMP rungs will read as 100% loss. Install iputils-ping (and "
            "CAP_NET_RAW for unprivileged users), or set tcp:// probe targets in QX_PING_TARGETS.",
            {"event", "ping.unavailable"}, {"command", command}, {"detail", detail});
}

}  // namespace qx
