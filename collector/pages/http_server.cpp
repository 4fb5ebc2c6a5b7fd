#include "collector/pages/http_server.hpp"

#include <arpa/inet.h>
// tcp_info with the bytes received, which glibc's <netinet/tcp.h> lacks.
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "collector/pages/http_framing.hpp"
#include "core/log/log.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

namespace qx::collector::http {
namespace {

using Clock = std::chrono::steady_clock;

// A streamed answer is handed over in pieces of this size.
constexpr size_t kBlockSize = 65'536;
// After a refusal the rest of a body in flight is read and dropped, up to
// this much, for this long at most and until the client pauses this long,
// so that the client reads the answer instead of a reset.
constexpr uint64_t kDrainLimit = 64u << 20;
constexpr std::chrono::seconds kDrainFor{2};
constexpr unsigned kDrainPauseSecs = 2;
// Bytes of a chunked body the library has read without handing any of them
// over, past which its 500 for a full buffer is a size line too long.
constexpr uint64_t kStuckLine = 4096;
constexpr int64_t kWarnEveryMs = 60'000;
constexpr size_t kRememberedWarnings = 64;
constexpr int kGzipLevel = 1;
constexpr const char* kKeeperName = "qx-http-keeper";
// How long a stop waits for the library to close the connections it ends,
// and how often it looks.
constexpr std::chrono::seconds kStopWait{2};
constexpr std::chrono::milliseconds kStopLook{10};
constexpr std::string_view kTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";


std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            text::hex_digit_value(s[i + 1]) >= 0 && text::hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void parse_target(std::string_view target, Request& req) {
    const size_t q = target.find('?');
    req.path = percent_decode(target.substr(0, q));
    if (q == std::string_view::npos) return;
    std::string_view query = target.substr(q + 1);
    if (const size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        req.params.emplace(percent_decode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    }
}

std::string peer_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa == nullptr) return {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
        std::string out = buf;
        if (a6->sin6_scope_id != 0) out += "%" + std::to_string(a6->sin6_scope_id);
        return out;
    }
    return {};
}

// A connection's peer address as bytes, to count the connections each peer
// holds by.
std::string peer_key(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* sa = info ? info->client_addr : nullptr;
    if (sa && sa->sa_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    if (sa && sa->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    return {};
}

// What the deadline keeper waits for on a connection.
enum class ConnWait {
    nothing,  // a request is being answered, or the connection is ending
    headers,  // the end of the next request's headers
    body,     // the next window's share of a body a sink takes
    drain,    // the end of a refused body's short drain
};

// A connection as the deadline keeper sees it.
struct Conn {
    int fd = -1;
    ConnWait wait = ConnWait::headers;
    // When the wait began: the connection's start or its previous answer,
    // the start of the body's current window, or the refusal.
    Clock::time_point since;
    // The bytes received from the peer when the wait (or window) began.
    uint64_t mark = 0;
    // The library's connection, and the polling thread that serves it.
    MHD_Connection* connection = nullptr;
    std::thread::id thread;
    // The peer's address, as bytes.
    std::string peer;
    // Ended to make room for a newer connection; no longer counted.
    bool evicted = false;
    // The bytes the library had read from the socket when it last handed
    // over a piece of body (or the request's headers).
    uint64_t taken = 0;
};

// The bytes the peer has sent on a TCP socket so far (as the kernel counts
// them, read or not); none when the kernel does not tell.
std::optional<uint64_t> http_peer_bytes_received(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return info.tcpi_bytes_received;
}

// The bytes the library has read from a TCP socket so far: those the peer
// sent less those still waiting in the socket.
std::optional<uint64_t> http_library_read(int fd) {
    const auto got = http_peer_bytes_received(fd);
    int waiting = 0;
    if (!got || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0 || static_cast<uint64_t>(waiting) > *got)
        return std::nullopt;
    return *got - static_cast<uint64_t>(waiting);
}

// One request in progress.
struct Exchange {
    std::string target;
    // The target in the library's buffer as it was first read, and its
    // bytes before the first zero; whether they hold a control character.
    const char* raw_target = nullptr;
    size_t raw_target_len = 0;
    bool target_controls = false;
    bool started = false;
    bool gzip_ok = false;
    bool head = false;
    std::unique_ptr<BodySink> sink;
    // The answer to a request without a body: queued once the library has
    // the whole request, since one queued earlier would end the connection.
    std::optional<Response> ready;
    // An answer was written ahead of the body; the rest is dropped.
    bool refused = false;
    uint64_t dropped = 0;
    // The body is chunked in a way the library passes through undecoded.
    std::optional<ChunkedReader> chunks;
    // The bytes the peer had sent once the whole request was in, before
    // its answer went out (none known: the most there is).
    uint64_t received_by_end = UINT64_MAX;
};

MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                         size_t value_size) {
    static_cast<std::vector<std::pair<std::string_view, std::string_view>>*>(cls)->emplace_back(
        std::string_view(key ? key : "", key ? key_size : 0), std::string_view(value ? value : "", value ? value_size : 0));
    return MHD_YES;
}

// What the library's reading of a request's head left out, from where it
// keeps the head and each field it read from it (the library reads the
// head in place: the head runs from the method for the size it reports,
// and each field's name and value point into it).
std::optional<Refusal> library_head_fault(MHD_Connection* connection, const Exchange& ex, const char* method,
                                          const char* version, size_t memory) {
    const Refusal fault{400, "a NUL byte or a folded line in the request head"};
    if (ex.target_controls) return Refusal{400, "a control character in the request target"};
    const MHD_ConnectionInfo* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!size || !method || !version || !ex.raw_target || size->header_size > memory) return fault;
    HeadLayout layout;
    layout.head = std::string_view(method, size->header_size);
    const auto offset = [&](const char* p) -> std::optional<size_t> {
        if (p < method || p >= method + size->header_size) return std::nullopt;
        return static_cast<size_t>(p - method);
    };
    const auto target = offset(ex.raw_target);
    const auto version_at = offset(version);
    if (!target || !version_at) return fault;
    layout.target_at = *target;
    layout.target_len = ex.raw_target_len;
    layout.version_at = *version_at;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collect_field, &fields);
    for (const auto& [name, value] : fields) {
        // A folded line's field has a name the library put together
        // elsewhere.
        const auto name_at = offset(name.data());
        const auto value_at = offset(value.data());
        if (!name_at || !value_at) return fault;
        layout.fields.push_back({*name_at, name.size(), *value_at, value.size()});
    }
    return head_layout_fault(layout);
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key ? key : "",
                                                                                     value ? value : "");
    return MHD_YES;
}

bool expects_continue(const Request& req) {
    auto e = req.header("Expect");
    return e && text::ascii_iequals(text::trim(*e), "100-continue");
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool accepts_gzip(std::string_view value) {
    double gzip_q = -1, any_q = -1;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(start, comma - start);
        start = comma + 1;
        double q = 1;
        const size_t semi = item.find(';');
        std::string_view coding = text::trim(item.substr(0, semi));
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            while (!params.empty()) {
                const size_t next = params.find(';');
                const std::string_view p = text::trim(params.substr(0, next));
                if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                    const std::string v(text::trim(p.substr(2)));
                    char* end = nullptr;
                    q = std::strtod(v.c_str(), &end);
                    if (end == v.c_str() || *end != '\0') q = 0;
                }
                if (next == std::string_view::npos) break;
                params = params.substr(next + 1);
            }
        }
        if (text::ascii_iequals(coding, "gzip") || text::ascii_iequals(coding, "x-gzip")) gzip_q = q;
        else if (coding == "*") any_q = q;
    }
    if (gzip_q >= 0) return gzip_q > 0;
    return any_q > 0;
}

std::string gzip_bytes(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return {};
    return out;
}

struct Server::Impl {
    Site site;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    // The listening socket; the library closes it when it stops.
    int listen_fd = -1;

    // The deadline keeper's state: every open connection, behind one lock
    // that the closing notification also takes, so that a socket is only
    // ever shut down while its connection still owns it. The keeper runs
    // only while connections are open: the first one starts it, and it
    // leaves once the last one has closed.
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<Conn*> conns;
    // The open connections that count against the limit: all but those
    // ended to make room, which the library closes a moment later.
    size_t counted = 0;
    // Of those, how many each peer holds.
    std::unordered_map<std::string, unsigned> held;
    bool quit = false;
    bool keeper_running = false;
    // What the keeper sleeps until (the end of time when it waits for no
    // deadline); it is awake while it holds `mu`.
    Clock::time_point keeper_wake = Clock::time_point::max();
    // A request came in since the quiet hook last ran (or was last due).
    bool asked = false;
    // The last connection has closed after requests: the hook is to run.
    bool quiet_due = false;
    // The server is stopping: a connection is ended as soon as it starts.
    bool closing = false;
    std::thread keeper;

    std::mutex warn_mu;
    std::unordered_map<std::string, int64_t> warned_at;

    explicit Impl(Site s) : site(std::move(s)) {}

    static int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }

    // At most one warning a minute per kind.
    bool warn_allowed(const std::string& kind) {
        std::lock_guard g(warn_mu);
        const int64_t now = now_ms();
        auto it = warned_at.find(kind);
        if (it != warned_at.end() && now - it->second < kWarnEveryMs) return false;
        if (it == warned_at.end() && warned_at.size() >= kRememberedWarnings) {
            for (auto i = warned_at.begin(); i != warned_at.end();)
                i = now - i->second >= kWarnEveryMs ? warned_at.erase(i) : std::next(i);
            if (warned_at.size() >= kRememberedWarnings) return false;
        }
        warned_at[kind] = now;
        return true;
    }

    void refused(std::string_view reason, int status) {
        if (warn_allowed(std::string(reason)))
            QX_WARN(site.log_target.c_str(), "HTTP request refused", {"reason", reason}, {"status", status});
    }

    // A connection ended without an answer.
    void dropped(std::string_view reason) {
        if (warn_allowed(std::string(reason)))
            QX_WARN(site.log_target.c_str(), "HTTP connection ended", {"reason", reason});
    }

    // ---- The deadline keeper ----

    Clock::time_point due_of(const Conn& c) const {
        switch (c.wait) {
            case ConnWait::headers: return c.since + site.limits.header_deadline;
            case ConnWait::body: return c.since + site.limits.body_window;
            case ConnWait::drain: return c.since + kDrainFor;
            case ConnWait::nothing: break;
        }
        return Clock::time_point::max();
    }

    struct Ends {
        size_t late = 0, idle = 0, stalled = 0;
    };

    // Under `mu`, with `c`'s wait due: ends the connection, or starts the
    // next window of a body that keeps coming.
    void settle(Conn& c, Clock::time_point now, Ends& ends) {
        const auto got = http_peer_bytes_received(c.fd);
        if (c.wait == ConnWait::body && got && *got >= c.mark && *got - c.mark >= site.limits.body_window_bytes) {
            c.mark = *got;
            c.since = now;
            return;
        }
        if (c.wait == ConnWait::headers) {
            if (got && *got == c.mark) {
                // Nothing sent since the connection began or its last
                // answer: a spare connection a browser opened ahead, or an
                // idle keep-alive one. It closes without an answer.
                ++ends.idle;
            } else {
                // Nothing else writes to a connection whose request is not
                // yet read, and its send buffer is empty: the short answer
                // goes out before the shutdown.
                ::send(c.fd, kTimeoutAnswer.data(), kTimeoutAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ++ends.late;
            }
        } else if (c.wait == ConnWait::body) {
            // A stalled body ends unanswered: an answer could cross one the
            // request's own thread is about to give.
            ++ends.stalled;
        }
        ::shutdown(c.fd, SHUT_RDWR);
        c.wait = ConnWait::nothing;
    }

    void run_keeper() {
        name_this_thread(kKeeperName);
        std::unique_lock lock(mu);
        while (true) {
            // A hook already due still runs when the server stops.
            if (quiet_due) {
                quiet_due = false;
                lock.unlock();
                site.quiet();
                lock.lock();
                continue;
            }
            if (quit || conns.empty()) break;
            const auto now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            Ends ends;
            for (Conn* c : conns) {
                if (c->wait == ConnWait::nothing) continue;
                if (due_of(*c) <= now) settle(*c, now, ends);
                if (c->wait != ConnWait::nothing) next = std::min(next, due_of(*c));
            }
            if (ends.late > 0) refused("request headers not received in time", 408);
            if (ends.stalled > 0) dropped("request body too slow");
            if (ends.idle > 0)
                QX_DEBUG(site.log_target.c_str(), "HTTP idle connections closed", {"count", ends.idle});
            keeper_wake = next;
            if (next != Clock::time_point::max()) cv.wait_until(lock, next);
            else cv.wait(lock);
            keeper_wake = Clock::time_point::min();
        }
        keeper_running = false;
    }

    // Under `mu`, with a connection just added: starts the keeper unless it
    // runs. One that has left its loop has also let go of `mu`, so joining
    // it here waits only for its thread to end.
    bool ensure_keeper() {
        if (keeper_running) return true;
        if (keeper.joinable()) keeper.join();
        try {
            keeper = std::thread([this] { run_keeper(); });
        } catch (const std::system_error&) {
            return false;
        }
        keeper_running = true;
        return true;
    }

    // Under `mu`: `c` now waits for `wait`, from now and from `mark` bytes
    // received; the keeper wakes when that comes before what it sleeps until.
    void watch(Conn* c, ConnWait wait, uint64_t mark) {
        c->wait = wait;
        c->since = Clock::now();
        c->mark = mark;
        if (due_of(*c) < keeper_wake) cv.notify_one();
    }

    // As watch, for the connection of a request in progress.
    void watch(MHD_Connection* connection, ConnWait wait) {
        Conn* c = conn_of(connection);
        if (!c) return;
        const uint64_t mark = wait == ConnWait::body ? http_peer_bytes_received(c->fd).value_or(UINT64_MAX) : 0;
        std::lock_guard g(mu);
        watch(c, wait, mark);
    }

    static Conn* conn_of(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Conn*>(info->socket_context) : nullptr;
    }

    // The library answers a request it refuses while reading its head
    // (a Content-Length it cannot read, a Cookie past the connection's
    // memory, an HTTP version it does not speak, a bare CR) with an answer
    // it queues itself; once its stop has begun, queueing sets no answer,
    // and its polling thread then reads the answer that is not there. So no
    // request may be in reach of the library when its stop begins: the
    // listener is shut, so that no one more is accepted, every connection
    // is ended (one starting meanwhile at once), and this waits until the
    // library has closed them all, and has had none for one more look (a
    // connection the listener gave it just before it was shut reports in
    // that long), or kStopWait has passed.
    void end_connections() {
        if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
        const auto until = Clock::now() + kStopWait;
        std::unique_lock lock(mu);
        closing = true;
        for (int empty_looks = 0; empty_looks < 2 && Clock::now() < until;) {
            for (Conn* c : conns) {
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
                c->wait = ConnWait::nothing;
            }
            empty_looks = conns.empty() ? empty_looks + 1 : 0;
            cv.wait_for(lock, kStopLook);
        }
    }

    // ---- The connection table ----

    // Under `mu`, with the table full: the connection to end for a new one.
    // Only connections waiting for a request's headers are candidates (a
    // connection being answered, or sending a body at its minimum rate,
    // does work), and only those of the peers that hold the most
    // connections, so that a peer with few is the last to lose one however
    // fast others open theirs. Of those, the one that has sent least for
    // longest: one that has sent nothing since it opened or since its last
    // answer first, the longest waiting of them; else the one that has sent
    // the fewest bytes of its headers, the longest waiting of equals. None
    // when every other connection is busy with a request.
    Conn* quietest(const Conn* except) {
        std::vector<Conn*> waiting;
        waiting.reserve(conns.size());
        unsigned most = 0;
        for (Conn* c : conns) {
            if (c == except || c->evicted || c->wait != ConnWait::headers) continue;
            const unsigned n = held[c->peer];
            if (n < most) continue;
            if (n > most) {
                most = n;
                waiting.clear();
            }
            waiting.push_back(c);
        }
        std::sort(waiting.begin(), waiting.end(), [](const Conn* a, const Conn* b) { return a->since < b->since; });
        Conn* best = nullptr;
        uint64_t least = UINT64_MAX;
        for (Conn* c : waiting) {
            // A socket the kernel tells nothing of counts as silent.
            const uint64_t got = http_peer_bytes_received(c->fd).value_or(c->mark);
            const uint64_t sent = got >= c->mark ? got - c->mark : 0;
            if (sent == 0) return c;
            if (sent < least) {
                least = sent;
                best = c;
            }
        }
        return best;
    }

    // Under `mu`: `c` no longer counts against the limits.
    void uncount(const Conn& c) {
        --counted;
        if (auto it = held.find(c.peer); it != held.end() && --it->second == 0) held.erase(it);
    }

    // Under `mu`: ends `c` to make room; the library closes it once it sees
    // the shutdown, on the polling thread that serves it.
    void evict(Conn& c) {
        c.evicted = true;
        c.wait = ConnWait::nothing;
        uncount(c);
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }

    // Under `mu`, with `c` just opened: counts it, ending the quietest
    // connection when the table is full (or `c` itself when every other
    // connection is busy), so that connections that send nothing, or
    // headers a byte at a time, never keep a new peer out.
    void admit(Conn& c) {
        ++counted;
        ++held[c.peer];
        if (counted <= site.limits.max_connections) return;
        Conn* victim = quietest(&c);
        if (victim == nullptr) {
            dropped("every connection busy");
            evict(c);
            return;
        }
        dropped("connection table full: the quietest connection ended");
        evict(*victim);
    }

    // ---- MHD callbacks ----

    static void on_log(void* cls, const char* fmt, va_list ap) {
        auto* self = static_cast<Impl*>(cls);
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        std::string_view msg = text::trim(buf);
        if (self->warn_allowed(std::string(msg)))
            QX_WARN(self->site.log_target.c_str(), "HTTP server notice", {"detail", msg});
        self->answer_header_refusal();
        if (msg.find("response code is 500") != std::string_view::npos) self->answer_body_refusal();
    }

    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            auto* c = new Conn;
            c->fd = info ? info->connect_fd : -1;
            c->peer = peer_key(connection);
            c->connection = connection;
            c->thread = std::this_thread::get_id();
            std::lock_guard g(self->mu);
            self->conns.insert(c);
            *socket_context = c;
            if (!self->closing && self->ensure_keeper()) {
                self->watch(c, ConnWait::headers, 0);
                self->admit(*c);
            } else {
                // The server is stopping, or no deadline could be kept for
                // it: it ends at once.
                c->wait = ConnWait::nothing;
                c->evicted = true;
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            }
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* c = static_cast<Conn*>(*socket_context);
            if (!c) return;
            bool wake = false;
            {
                std::lock_guard g(self->mu);
                self->conns.erase(c);
                if (!c->evicted) self->uncount(*c);
                if (self->conns.empty()) {
                    // The keeper leaves, after the quiet hook when requests
                    // came in.
                    if (self->asked && self->site.quiet) self->quiet_due = true;
                    self->asked = false;
                    wake = true;
                }
            }
            // The keeper, and a stop waiting for the last connection.
            if (wake) self->cv.notify_all();
            delete c;
            *socket_context = nullptr;
        }
    }

    static void* on_uri(void* cls, const char* uri, MHD_Connection* connection) {
        auto* ex = new Exchange;
        ex->target = uri ? uri : "";
        // The target is still as it came, up to the zero the library wrote
        // over the space before the version, or a NUL byte in it.
        ex->raw_target = uri;
        ex->raw_target_len = ex->target.size();
        for (const char ch : ex->target)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ex->target_controls = true;
        static_cast<Impl*>(cls)->check_query(connection, *ex);
        return ex;
    }

    static void on_completed(void* cls, MHD_Connection* connection, void** req_cls, MHD_RequestTerminationCode code) {
        auto* self = static_cast<Impl*>(cls);
        auto* ex = static_cast<Exchange*>(*req_cls);
        // What the peer sent by the time the request was all in belongs to
        // it: counted then, since a client may send its next request as
        // soon as it has read the answer, before this runs. (A pipelined
        // request already in counts with it: rare, and then its timeout is
        // only closed quietly.)
        const uint64_t mark = ex ? ex->received_by_end : UINT64_MAX;
        delete ex;
        *req_cls = nullptr;
        // The connection stays for another request: its headers are due anew.
        if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
        if (Conn* c = conn_of(connection)) {
            std::lock_guard g(self->mu);
            self->watch(c, ConnWait::headers, mark);
        }
    }

    static ssize_t read_source(void* cls, uint64_t pos, char* buf, size_t max) {
        auto* src = static_cast<ContentSource*>(cls);
        if (pos >= src->length) return MHD_CONTENT_READER_END_OF_STREAM;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(max, src->length - pos));
        auto got = src->read(pos, buf, want);
        if (!got || *got == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
        return static_cast<ssize_t>(std::min(*got, want));
    }
    static void free_source(void* cls) { delete static_cast<ContentSource*>(cls); }
    static void free_string(void* cls) { delete static_cast<std::string*>(cls); }

    static MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload, size_t* upload_size, void** req_cls) {
        auto* self = static_cast<Impl*>(cls);
        auto* ex = static_cast<Exchange*>(*req_cls);
        if (!ex) {
            ex = new Exchange;
            ex->target = url ? url : "";
            *req_cls = ex;
        }
        if (!ex->started) {
            // Refused at its request line: the connection is ending.
            if (ex->refused) return MHD_NO;
            ex->started = true;
            return self->begin(connection, *ex, method, version);
        }
        if (*upload_size > 0) {
            self->mark_taken(connection);
            const std::string_view piece(upload, *upload_size);
            *upload_size = 0;
            if (ex->refused) {
                ex->dropped += piece.size();
                return ex->dropped > kDrainLimit ? MHD_NO : MHD_YES;
            }
            if (!ex->sink) return MHD_YES;
            if (ex->chunks) return self->take_chunks(connection, *ex, piece);
            Response res;
            if (ex->sink->take(piece, res)) return MHD_YES;
            ex->sink.reset();
            res.close = true;
            return self->answer_ahead(connection, *ex, res);
        }
        // The whole request is in.
        if (ex->refused) return MHD_NO;
        if (const Conn* c = conn_of(connection))
            ex->received_by_end = http_peer_bytes_received(c->fd).value_or(UINT64_MAX);
        if (ex->ready) return self->queue(connection, *ex, *ex->ready);
        self->watch(connection, ConnWait::nothing);
        Response res;
        if (ex->sink) {
            ex->sink->finish(res);
            ex->sink.reset();
        } else {
            res.status = 500;
        }
        return self->queue(connection, *ex, res);
    }

    // ---- Requests the library would answer wrongly or not at all ----

    // Under `mu`: answers `r` with no body straight on the connection's
    // socket and ends it. Only for a request the library has not answered,
    // so nothing else is writing to the socket; what the library writes
    // after goes nowhere.
    void cut_short(Conn& c, const Refusal& r) {
        refused(r.reason, r.status);
        // 413 keeps the name clients have long known it by, as in answer_ahead.
        const char* phrase =
            r.status == 413 ? "Payload Too Large" : MHD_get_reason_phrase_for(static_cast<unsigned>(r.status));
        const std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                                            r.status, phrase && *phrase ? phrase : "Error");
        ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(c.fd, SHUT_RDWR);
        c.wait = ConnWait::nothing;
    }

    // The library keeps a record of each query field in the connection's
    // memory once this returns, and when they do not fit it answers nothing:
    // a query with more fields than the room for them is refused here.
    void check_query(MHD_Connection* connection, Exchange& ex) {
        if (query_field_count(ex.target) <= query_field_room(site.limits.connection_memory)) return;
        Conn* c = conn_of(connection);
        std::lock_guard g(mu);
        asked = true;
        if (c && c->wait == ConnWait::headers) cut_short(*c, Refusal{414, "too many query fields"});
        ex.refused = true;
    }

    // The library refuses a request while reading its header fields (a
    // Content-Length it cannot read, a Cookie past the connection's memory)
    // without calling the handler, and writes its answer's status line and
    // headers twice. Its report of the refusal comes first, on the polling
    // thread that serves the connection, while the request's headers are in
    // and nothing has answered it: the request is answered here, once.
    void answer_header_refusal() {
        const auto me = std::this_thread::get_id();
        std::lock_guard g(mu);
        for (Conn* c : conns) {
            if (c->wait != ConnWait::headers || c->thread != me || !c->connection) continue;
            if (!MHD_get_connection_info(c->connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE) ||
                MHD_get_connection_info(c->connection, MHD_CONNECTION_INFO_HTTP_STATUS))
                continue;
            std::vector<std::pair<std::string, std::string>> headers;
            MHD_get_connection_values(c->connection, MHD_HEADER_KIND, &collect_header, &headers);
            // The fields read sound: the library ran out of room for the
            // Cookie's parts.
            cut_short(*c, header_fault(headers, {}).value_or(Refusal{431, "request headers too large"}));
            return;
        }
    }

    // The library answers 500 with a page of its own when a chunked body's
    // size line (a long chunk extension) fills the connection's memory.
    // Its report comes first, on the polling thread that serves the
    // connection: of the bodies that thread reads, the one the library has
    // read most of since it last handed a piece over is answered here, once
    // (or, when its refusal is already out, only ended).
    void answer_body_refusal() {
        const auto me = std::this_thread::get_id();
        std::lock_guard g(mu);
        Conn* stuck = nullptr;
        uint64_t most = 0;
        for (Conn* c : conns) {
            if ((c->wait != ConnWait::body && c->wait != ConnWait::drain) || c->thread != me || !c->connection ||
                MHD_get_connection_info(c->connection, MHD_CONNECTION_INFO_HTTP_STATUS))
                continue;
            const uint64_t read = http_library_read(c->fd).value_or(0);
            if (read > c->taken && read - c->taken > most) {
                most = read - c->taken;
                stuck = c;
            }
        }
        // Far more than a chunk's size line: the library is stuck on it.
        if (!stuck || most < kStuckLine) return;
        // What has come of the line is dropped, so that the close is no
        // reset that could overtake the answer.
        char sink[16384];
        for (size_t dropped = 0; dropped < kDrainLimit;) {
            const ssize_t n = ::recv(stuck->fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            dropped += static_cast<size_t>(n);
        }
        if (stuck->wait == ConnWait::drain) {
            ::shutdown(stuck->fd, SHUT_RDWR);
            stuck->wait = ConnWait::nothing;
            return;
        }
        cut_short(*stuck, Refusal{400, "chunk size line too long"});
    }

    // On the polling thread of `connection`, with `mu` not held: the
    // library has handed over a body's piece, or its request's headers.
    void mark_taken(MHD_Connection* connection) {
        if (Conn* c = conn_of(connection)) {
            const uint64_t read = http_library_read(c->fd).value_or(0);
            std::lock_guard g(mu);
            c->taken = read;
        }
    }

    // A piece of a body the library passes on still chunked. The library
    // waits for such a body's end for ever, so the answer goes out ahead
    // once the reader has seen it.
    MHD_Result take_chunks(MHD_Connection* connection, Exchange& ex, std::string_view piece) {
        std::string data;
        const ChunkedReader::Step step = ex.chunks->read(piece, data);
        Response res;
        if (!data.empty() && !ex.sink->take(data, res)) {
            ex.sink.reset();
            res.close = true;
            return answer_ahead(connection, ex, res);
        }
        if (step == ChunkedReader::Step::more) return MHD_YES;
        if (step == ChunkedReader::Step::done) {
            ex.sink->finish(res);
        } else {
            const Refusal r = step == ChunkedReader::Step::too_large ? Refusal{413, "chunk size too large"}
                                                                     : Refusal{400, "malformed chunked framing"};
            refused(r.reason, r.status);
            res.status = r.status;
        }
        ex.sink.reset();
        res.close = true;
        return answer_ahead(connection, ex, res);
    }

    // ---- Answers ----

    MHD_Result begin(MHD_Connection* connection, Exchange& ex, const char* method_raw, const char* version_raw) {
        const std::string_view method = method_raw ? method_raw : "";
        const std::string_view version = version_raw ? version_raw : "";
        {
            std::lock_guard g(mu);
            if (Conn* c = conn_of(connection)) c->wait = ConnWait::nothing;
            asked = true;
        }
        Request req;
        req.method = std::string(method);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &req.headers);
        parse_target(ex.target, req);
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            req.remote_addr = peer_text(info->client_addr);
        req.local_port = port;
        ex.head = method == "HEAD";
        ex.gzip_ok = accepts_gzip(req.header("Accept-Encoding").value_or(""));

        const auto te = req.header("Transfer-Encoding");
        const bool has_body = te || declared_length(req.headers) > 0;
        size_t header_bytes = 0;
        for (const auto& [k, v] : req.headers) header_bytes += k.size() + v.size() + 4;

        Response res;
        bool answered = true;
        const Limits& lim = site.limits;
        if (method.size() + ex.target.size() + version.size() + 2 > lim.max_request_line) {
            refused("request line too long", 414);
            res.status = 414;
            res.close = true;
        } else if (req.headers.size() > lim.max_headers || header_bytes > lim.max_header_bytes) {
            refused("request headers too large", 431);
            res.status = 431;
            res.close = true;
        } else if (const auto fault = library_head_fault(connection, ex, method_raw, version_raw,
                                                          lim.connection_memory)) {
            refused(fault->reason, fault->status);
            res.status = fault->status;
            res.close = true;
        } else if (const auto fault = header_fault(req.headers, version)) {
            refused(fault->reason, fault->status);
            res.status = fault->status;
            res.close = true;
        } else if (site.guard && site.guard(req, res)) {
        } else {
            if (te && chunked_past_the_library(*te)) ex.chunks.emplace(lim.max_header_bytes);
            answered = route(req, res, ex);
        }
        if (!answered) {
            if (has_body) {
                mark_taken(connection);
                watch(connection, ConnWait::body);
            }
            return MHD_YES;
        }
        if (!has_body) {
            ex.ready = std::move(res);
            return MHD_YES;
        }
        // The body is left unread: the connection cannot carry another request.
        res.close = true;
        if (expects_continue(req)) return queue(connection, ex, res);
        return answer_ahead(connection, ex, res);
    }

    // Runs the route; false when a body sink now takes the body.
    bool route(const Request& req, Response& res, Exchange& ex) {
        const std::string_view want = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
        for (const Route& r : site.routes) {
            if (r.path != req.path || r.method != want) continue;
            if (r.handler) {
                r.handler(req, res);
                return true;
            }
            ex.sink = r.upload(req, res);
            return !ex.sink;
        }
        res.status = 404;
        return true;
    }

    MHD_Result queue(MHD_Connection* connection, Exchange& ex, Response& res) {
        MHD_Response* r = nullptr;
        const bool html = res.content_type.starts_with("text/html");
        bool gzipped = false;
        if (res.source) {
            auto* src = new ContentSource(std::move(*res.source));
            r = MHD_create_response_from_callback(src->length, kBlockSize, &read_source, src, &free_source);
            if (!r) delete src;
        } else if (!res.static_body.empty()) {
            r = MHD_create_response_from_buffer(res.static_body.size(), const_cast<char*>(res.static_body.data()),
                                                MHD_RESPMEM_PERSISTENT);
        } else {
            auto* body = new std::string(std::move(res.body));
            if (html && ex.gzip_ok && !body->empty()) {
                std::string packed = gzip_bytes(*body);
                if (!packed.empty()) {
                    *body = std::move(packed);
                    gzipped = true;
                }
            }
            r = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &free_string, body);
            if (!r) delete body;
        }
        if (!r) return MHD_NO;
        if (!res.content_type.empty()) MHD_add_response_header(r, "Content-Type", res.content_type.c_str());
        for (const auto& [k, v] : res.headers) MHD_add_response_header(r, k.c_str(), v.c_str());
        if (html) MHD_add_response_header(r, "Vary", "Accept-Encoding");
        if (gzipped) MHD_add_response_header(r, "Content-Encoding", "gzip");
        if (res.close) MHD_add_response_header(r, "Connection", "close");
        const MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(res.status), r);
        MHD_destroy_response(r);
        return ok;
    }

    // Writes the answer straight to the socket while the request's body may
    // still be in flight, then drops the rest of the body for a moment and
    // ends the connection.
    MHD_Result answer_ahead(MHD_Connection* connection, Exchange& ex, const Response& res) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return MHD_NO;
        // 413 keeps the name clients have long known it by.
        const char* reason = res.status == 413 ? "Payload Too Large"
                                               : MHD_get_reason_phrase_for(static_cast<unsigned>(res.status));
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason && *reason ? reason : "Error");
        const std::string_view body = res.source ? std::string_view() : !res.static_body.empty() ? res.static_body
                                                                                                 : std::string_view(res.body);
        if (!res.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", res.content_type);
        for (const auto& [k, v] : res.headers) out += fmt::format("{}: {}\r\n", k, v);
        out += fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n", body.size());
        if (!ex.head) out += body;
        std::string_view left = out;
        while (!left.empty()) {
            const ssize_t n = ::send(info->connect_fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return MHD_NO;
            left.remove_prefix(static_cast<size_t>(n));
        }
        ex.refused = true;
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kDrainPauseSecs);
        watch(connection, ConnWait::drain);
        return MHD_YES;
    }
};

namespace {

// A listening socket on ip:port with address reuse only (never port
// sharing), IPv6 sockets taking IPv4 too.
Result<int> listen_on(const std::string& ip, uint16_t port, uint16_t& bound) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &found); rc != 0)
        return Error(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::from_errno();
    int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // A long listen queue: when peers keep more connections than the
    // table holds, each one ended to make room comes straight back, and
    // those waiting to be taken fill a short queue, which then drops a new
    // peer's connection attempts (retried only after a second or more).
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    bound = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return fd;
}

// Room in the library for the connections ended to make room that it has
// not yet closed, on top of the server's own limit.
unsigned library_connection_limit(const Limits& lim) {
    return lim.max_connections + std::max(lim.max_connections / 2, 2 * std::max(1u, lim.threads));
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::start(const std::string& ip, uint16_t port, Site site) {
    auto impl = std::make_unique<Impl>(std::move(site));
    auto fd = listen_on(ip, port, impl->port);
    if (!fd) return std::move(fd).error();
    Impl* self = impl.get();
    self->listen_fd = *fd;
    const Limits& lim = self->site.limits;
    self->daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_USE_ITC, 0, nullptr, nullptr, &Impl::on_access, self,
        MHD_OPTION_EXTERNAL_LOGGER, &Impl::on_log, self,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(*fd),
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1u, lim.threads)),
        // The library takes connections past the limit, which the server
        // keeps itself: it ends the quietest connection for each one past it
        // (admit), and the library closes that one a moment later.
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(library_connection_limit(lim)),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(lim.max_per_peer),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(lim.idle_timeout_secs),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(lim.connection_memory),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, self,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, self,
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_uri, self,
        MHD_OPTION_END);
    if (!self->daemon) {
        self->listen_fd = -1;
        ::close(*fd);
        std::unique_ptr<Server> failed(new Server(std::move(impl)));
        failed->stop();
        return Error("the HTTP server could not start");
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
    if (!impl_) return;
    if (impl_->daemon) {
        impl_->end_connections();
        MHD_stop_daemon(impl_->daemon);
        impl_->daemon = nullptr;
    }
    {
        std::lock_guard g(impl_->mu);
        impl_->quit = true;
    }
    impl_->cv.notify_all();
    if (impl_->keeper.joinable()) impl_->keeper.join();
}

}  // namespace qx::collector::http
