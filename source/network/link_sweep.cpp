/*
 * Measures reachability by opening TCP connections to all targets at once and timing each one,
 * then reduces the times to a LinkSweep. sweep does the work: for each target it parses host:port,
 * and either connects a literal address at once or joins a shared name lookup that runs on a
 * detached thread. It then loops on poll() over the pending sockets plus an eventfd, which the
 * lookup threads write to when they finish. A process-wide map of the lookups in flight, guarded
 * by g_lookups_mu, lets sweeps that ask for the same host and port share one thread. Each Lookup's
 * own mutex guards its answer and the eventfds to wake.
 */
#include "source/network/link_sweep.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/host_port.hpp"
#include "core/log/log.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "source/network/connection_state.hpp"
#include "source/network/failover.hpp"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
const char* const kDefaultTargets[] = {"1.1.1.1:443", "8.8.8.8:443", "9.9.9.9:443"};

std::vector<std::string> default_targets() { return {std::begin(kDefaultTargets), std::end(kDefaultTargets)}; }

// The port of a "host:port" entry, which has a host and a port's number
// (one or more decimal digits, optionally after a single "+").
std::optional<uint16_t> target_port(const HostPortSplit& split) {
    if (!split.ok() || split.parts.host.empty() || !split.parts.port) return std::nullopt;
    return parse_port(*split.parts.port, PortSign::Allowed);
}

bool valid_target(std::string_view entry) { return target_port(split_host_port(entry)).has_value(); }

// ---- Name resolution, at most one lookup per host:port in flight ----

struct Lookup {
    // done is set once, by the lookup thread or when that thread cannot start. addrs is meaningful
    // only after that.
    Mutex mu;
    bool done QX_GUARDED_BY(mu) = false;
    std::vector<sockaddr_storage> addrs QX_GUARDED_BY(mu);
    std::set<int> watchers QX_GUARDED_BY(mu);  // eventfds of the sweeps waiting for this lookup
};

Mutex g_lookups_mu;
std::map<std::string, std::shared_ptr<Lookup>>& lookups_in_flight() QX_REQUIRES(g_lookups_mu) {
    static auto* m = new std::map<std::string, std::shared_ptr<Lookup>>();  // outlives detached lookups
    return *m;
}

std::shared_ptr<Lookup> start_lookup(const std::string& host, const std::string& port) {
    // A second request for the same host and port while a lookup is running gets the same Lookup
    // and starts no thread.
    std::string key = host + "\n" + port;
    MutexLock g(g_lookups_mu);
    auto& flights = lookups_in_flight();
    if (auto it = flights.find(key); it != flights.end()) return it->second;
    auto lookup = std::make_shared<Lookup>();
    flights.emplace(key, lookup);
    try {
        // The thread holds its own reference to the Lookup, so the Lookup lives until the thread
        // ends, even after every sweep has let go of it.
        std::thread([lookup, host, port, key] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            std::vector<sockaddr_storage> addrs;
            if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
                for (addrinfo* a = res; a; a = a->ai_next) {
                    sockaddr_storage ss{};
                    // At most sizeof(sockaddr_storage) bytes are copied.
                    std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
                    addrs.push_back(ss);
                }
                ::freeaddrinfo(res);
            }
            {
                // The entry leaves the map before the answer is published. Answers are therefore
                // not cached, and a later sweep for the same pair resolves again.
                MutexLock g2(g_lookups_mu);
                lookups_in_flight().erase(key);
            }
            MutexLock l(lookup->mu);
            lookup->addrs = std::move(addrs);
            lookup->done = true;
            uint64_t one = 1;
            // Each waiting sweep is woken by writing 1 to its eventfd. Writing under lookup->mu
            // ensures a sweep that has removed its fd under the same lock is never written to
            // afterwards.
            for (int fd : lookup->watchers) (void)!::write(fd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        flights.erase(key);
        MutexLock l(lookup->mu);
        lookup->done = true;  // no thread: the target counts as lost
    }
    return lookup;
}

// ---- One sweep ----

struct Probe {
    // Addresses are tried in order, with next as the cursor. fd is the socket whose connect is
    // pending. ms is set only when a connect succeeds.
    std::vector<sockaddr_storage> addrs;
    size_t next = 0;
    int fd = -1;
    std::shared_ptr<Lookup> lookup;  // while resolving
    bool finished = false;
    std::optional<uint64_t> ms;
};

socklen_t addr_len(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The socket address of a literal target (IPv4, or IPv6 in brackets), or none.
std::optional<sockaddr_storage> literal_address(std::string_view host, uint16_t port) {
    sockaddr_storage ss{};
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6->sin6_addr) != 1) return std::nullopt;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        return ss;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return std::nullopt;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    return ss;
}

// Whole milliseconds, truncated.
uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Starts connecting to the probe's next address; finishes the probe when an
// attempt connects at once or none is left.
void connect_next(Probe& p, Clock::time_point start) {
    // A socket that cannot be created, or a connect that fails at once with anything but
    // EINPROGRESS, moves on to the next address. An immediate success closes the socket at once,
    // because reaching the target is all that is measured.
    while (p.next < p.addrs.size()) {
        const sockaddr_storage& a = p.addrs[p.next++];
        int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), addr_len(a)) == 0) {
            ::close(fd);
            p.ms = elapsed_ms(start);
            p.finished = true;
            return;
        }
        if (errno == EINPROGRESS) {
            p.fd = fd;
            return;
        }
        ::close(fd);
    }
    p.finished = true;
}

void close_probe(Probe& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
}

std::vector<std::optional<uint64_t>> sweep(std::span<const std::string> targets, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    std::vector<Probe> probes(targets.size());
    // If the eventfd cannot be created, name targets finish unreached at once, while literal
    // targets still work.
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    for (size_t i = 0; i < targets.size(); ++i) {
        Probe& p = probes[i];
        std::string_view t = targets[i];
        const HostPortSplit split = split_host_port(t);
        const std::optional<uint16_t> port = target_port(split);
        if (!port) {
            p.finished = true;
            continue;
        }
        std::string_view host = split.parts.host;
        if (auto literal = literal_address(host, *port)) {
            p.addrs.push_back(*literal);
            connect_next(p, start);
        } else if (wake < 0) {
            p.finished = true;
        } else {
            std::string name(host);
            // Brackets around a name are removed before the lookup.
            if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
            p.lookup = start_lookup(name, std::to_string(*port));
            // The eventfd is registered under the lookup's mutex, and the loop checks done before
            // it polls. A lookup that finishes either before or after registration is therefore
            // never missed.
            MutexLock l(p.lookup->mu);
            p.lookup->watchers.insert(wake);
        }
    }

    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    while (true) {
        // Lookups that have answered start connecting.
        for (auto& p : probes) {
            if (!p.lookup) continue;
            // The probe may hold the last reference: this copy keeps the
            // lookup, and its mutex, alive until the lock is released.
            const std::shared_ptr<Lookup> lookup = p.lookup;
            MutexLock l(lookup->mu);
            if (!lookup->done) continue;
            lookup->watchers.erase(wake);
            // The addresses are copied, because other sweeps may share the same lookup.
            p.addrs = lookup->addrs;
            p.lookup.reset();
            connect_next(p, start);
        }
        fds.clear();
        owner.clear();
        bool waiting = false;
        for (size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].finished) continue;
            waiting = true;
            if (probes[i].fd >= 0) {
                fds.push_back({probes[i].fd, POLLOUT, 0});
                owner.push_back(i);
            }
        }
        if (!waiting) break;
        // Rounding up means a remainder under 1 ms still waits 1 ms instead of spinning. When the
        // time is up, the probes still open end unreached.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // The eventfd goes last, so the first owner.size() entries match owner and fds.back() is
        // the eventfd.
        if (wake >= 0) fds.push_back({wake, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        // An interrupted poll just goes round the loop again with the time left recomputed. Any
        // other poll error ends the sweep.
        if (n < 0 && errno != EINTR) break;
        for (size_t k = 0; k < owner.size(); ++k) {
            if (!fds[k].revents) continue;
            Probe& p = probes[owner[k]];
            int err = 0;
            socklen_t len = sizeof err;
            // SO_ERROR gives the outcome of the pending connect. A failure goes on to the target's
            // next address.
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            close_probe(p);
            if (err == 0) {
                p.ms = elapsed_ms(start);
                p.finished = true;
            } else {
                connect_next(p, start);
            }
        }
        if (wake >= 0 && fds.back().revents) {
            // The eventfd is drained, or poll would report it again at once.
            uint64_t v;
            (void)!::read(wake, &v, sizeof v);
        }
    }

    std::vector<std::optional<uint64_t>> out;
    out.reserve(probes.size());
    for (auto& p : probes) {
        close_probe(p);
        if (p.lookup) {  // abandoned: the lookup finishes on its own
            MutexLock l(p.lookup->mu);
            // The fd is removed before it is closed, so the lookup thread never writes to a reused
            // descriptor number.
            p.lookup->watchers.erase(wake);
        }
        out.push_back(p.ms);
    }
    if (wake >= 0) ::close(wake);
    return out;
}

}  // namespace

std::vector<std::string> parse_link_targets(const std::optional<std::string>& value) {
    if (!value) return default_targets();
    std::vector<std::string> valid;
    std::string_view rest = *value;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view entry = text::trim(rest.substr(0, comma));
        if (!entry.empty()) {
            if (valid_target(entry)) valid.emplace_back(entry);
            else
                QX_WARN(kConnectionTarget, "QX_CONNECTION_TARGETS entry is not host:port — ignored",
                        {"event", "connection.target_invalid"}, {"target", entry});
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (valid.empty()) {
        QX_WARN(kConnectionTarget, "QX_CONNECTION_TARGETS left no usable targets — using the anycast defaults",
                {"event", "connection.targets_defaulted"});
        return default_targets();
    }
    std::string joined;
    for (const auto& v : valid) joined += (joined.empty() ? "" : ",") + v;
    QX_INFO(kConnectionTarget, "Link reachability targets overridden", {"event", "connection.targets_override"},
            {"targets", joined});
    return valid;
}

const std::vector<std::string>& link_targets() {
    // A function-local static is initialised once, even with concurrent callers.
    static const std::vector<std::string> targets = parse_link_targets(connection_env("TARGETS"));
    return targets;
}

std::optional<uint64_t> probe_link_target(std::string target, std::chrono::milliseconds deadline) {
    std::string one[] = {std::move(target)};
    return sweep(one, deadline)[0];
}

LinkSweep sweep_link_targets(std::span<const std::string> targets, std::chrono::milliseconds deadline) {
    LinkSweep s;
    // Example: three targets, two connecting in 20 and 40 ms, give reachable, rtt_ms 30 and
    // loss_pct 33.3…
    uint64_t sum = 0;
    size_t ok = 0;
    for (const auto& t : sweep(targets, deadline))
        if (t) {
            sum += *t;
            ++ok;
        }
    s.reachable = ok > 0;
    s.rtt_ms = ok ? static_cast<double>(sum) / static_cast<double>(ok) : 0.0;
    s.loss_pct = targets.empty() ? 0.0
                                 : static_cast<double>(targets.size() - ok) / static_cast<double>(targets.size()) * 100.0;
    return s;
}

LinkSweep run_link_sweep() { return sweep_link_targets(link_targets()); }

}  // namespace qx
