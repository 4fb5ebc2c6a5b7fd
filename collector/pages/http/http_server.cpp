#include "collector/pages/http/http_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "collector/pages/http/connection_table.hpp"
#include "collector/pages/http/http_framing.hpp"
#include "core/log/log.hpp"
#include "core/log/warn_limiter.hpp"
#include "core/sync.hpp"

namespace qx::collector::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SrvClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// A content source is read this much at a time; a head or a body this much
// at a time (within the connection's memory).
constexpr size_t kSrvPieceBytes = 65'536;
constexpr size_t kSrvReadBytes = 16'384;
// After a refusal, or an answer that closes, what the client still sends is
// dropped, up to this much and for this long at most, so that it reads the
// answer rather than a reset.
constexpr uint64_t kSrvDrainLimit = 64u << 20;
constexpr std::chrono::seconds kSrvDrainFor{2};
constexpr std::chrono::seconds kSrvStopWait{2};
// A connection whose peer has ended its side looks this soon, then twice as
// long each time up to the most, whether the kernel has sent what it holds.
constexpr std::chrono::milliseconds kSrvSentFirstLook{10};
constexpr std::chrono::milliseconds kSrvSentLookMost{1000};
constexpr int kGzipLevel = 1;

// Why a request ended without its answer, when its peer went: the reasons
// logged (at most once a minute each, as every reason of the server's).
constexpr std::string_view kGoneInHead = "the client went before the whole request head";
constexpr std::string_view kGoneInBody = "the client went before the whole request body";
constexpr std::string_view kGoneInAnswer = "the client went before the whole answer";

// The peer's address as text, and as bytes to count its connections by.
std::string peer_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (sa->sa_family != AF_INET6) return {};
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    std::string out = buf;
    if (a6->sin6_scope_id != 0) out += "%" + std::to_string(a6->sin6_scope_id);
    return out;
}

std::string peer_key(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    }
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

std::string http_date() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12],
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// Gzips an HTML answer's own body in place when the client takes gzip;
// true when it did. The one place an answer is gzipped: on the request
// thread that made it.
bool gzip_html(Response& res, bool accepted) {
    if (!accepted || !res.content_type.starts_with("text/html") || res.source || !res.static_body.empty() ||
        res.body.empty())
        return false;
    std::string packed = gzip_bytes(res.body);
    if (packed.empty()) return false;
    res.body = std::move(packed);
    return true;
}

}  // namespace

struct Server::Impl {
    using Phase = ConnectionTable::Phase;
    using ConnId = ConnectionTable::Id;
    struct Conn;

    Site site;
    const HeadBounds head_bounds;
    uint16_t port = 0;
    // The table of open connections (connection_table.hpp: admission,
    // turns, the answers' unsent bound), and the connection of each id in
    // it; a request came in since the quiet hook last ran.
    Mutex mu;
    std::condition_variable emptied;
    ConnectionTable table QX_GUARDED_BY(mu);
    std::unordered_map<ConnId, Conn*> conns QX_GUARDED_BY(mu);
    bool asked QX_GUARDED_BY(mu) = false;
    Mutex quiet_mu;  // the quiet hook runs once at a time
    log::WarnLimiter warned;  // a minute per reason
    // After the table, so that they (and the connections the contexts still
    // hold) end first. Every connection's bytes move on the one I/O thread
    // (`ioc`); the requests' own code (guards, handlers, upload handlers, a
    // body's answer) runs on the `threads` request threads (`requests`), so
    // that no answer's bytes wait behind it (a quick route's on `ioc`). The requests' context ends
    // first: what it holds refers to sockets of the I/O context.
    std::optional<asio::io_context> ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> accept_pause;
    std::vector<std::thread> threads;
    std::optional<asio::io_context> requests;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> requests_work;
    std::vector<std::thread> request_threads;

    explicit Impl(Site s)
        : site(std::move(s)),
          head_bounds{site.limits.max_request_line, site.limits.max_headers, site.limits.max_header_bytes,
                      site.limits.connection_memory},
          table(ConnectionTable::Bounds{site.limits.max_connections, site.limits.max_per_peer, site.limits.threads,
                                        site.limits.answer_memory},
                // The table gives turns under `mu`.
                [this](ConnId id) QX_REQUIRES(mu) { return give_turn(id); }) {}

    bool warn_due(std::string_view reason) {
        return warned.allow(reason, SrvClock::now().time_since_epoch() / std::chrono::milliseconds(1));
    }
    void refused(std::string_view reason, int status) {
        if (warn_due(reason))
            QX_WARN(site.log_target.c_str(), "HTTP request refused", {"reason", reason}, {"status", status});
    }
    // A connection ended without an answer.
    void dropped(std::string_view reason) {
        if (warn_due(reason)) QX_WARN(site.log_target.c_str(), "HTTP connection ended", {"reason", reason});
    }

    void accept();
    bool take_connections();
    void admit(int fd, const sockaddr* from);
    // Under `mu`: the connection of `id`, while it is not being destroyed.
    std::shared_ptr<Conn> conn_of(ConnId id) QX_REQUIRES(mu);
    // Under `mu`: the turn the table gives `id` runs on the I/O thread;
    // false when it is being destroyed.
    bool give_turn(ConnId id) QX_REQUIRES(mu);
    // Under `mu`: `id`'s answer holds `bytes` unsent; past the bound in all,
    // others are ended to make room (true when any was).
    bool hold(ConnId id, uint64_t bytes) QX_REQUIRES(mu);
    // Under `mu`: takes `c` out of the table; true when the quiet hook is due.
    bool unlist(Conn& c) QX_REQUIRES(mu);

    // On the I/O thread: hands a request's code to the request threads,
    // starting them at the first request, so that a page nobody opens holds
    // its I/O thread alone. One that cannot be started is tried again at
    // the next request; meanwhile the work waits for its turn.
    template <typename Work>
    void to_requests(Work&& job) {
        if (request_threads.size() < request_thread_count()) start_request_threads();
        asio::post(*requests, std::forward<Work>(job));
    }
    unsigned request_thread_count() const { return std::max(1u, site.limits.threads); }
    void start_request_threads();
    // Runs `context` on the calling thread, named `name`, until it stops.
    void run_context(asio::io_context& context, const char* name);
};

// One connection: its socket, its buffer, its one timer and where it is.
// Everything but the table's look at its phase runs on the I/O thread; what
// a request says is read by http_framing, and its code runs on a request
// thread (run_request), the connection reading nothing meanwhile but
// whether the peer has gone.
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl& server, tcp::socket socket, ConnId table_id, std::string text)
        : srv(server), sock(std::move(socket)), timer(sock.get_executor()), id(table_id), remote(std::move(text)) {}
    ~Conn() { end_socket(true); }

    Impl& srv;
    tcp::socket sock;
    asio::steady_timer timer;
    const ConnId id;           // in the table, while it is listed
    const std::string remote;  // the peer's address as text
    // The bytes read and not yet taken, how far a head's end was sought,
    // and the empty lines read past before it; the last whole head read (its
    // bytes taken from `in`), or why it was refused.
    std::string in;
    size_t searched = 0, skipped = 0;
    std::variant<RequestHead, Refusal> head_read;
    uint64_t timer_turn = 0;
    // The request being served: its body's sink and framing; whether its
    // peer has gone (set here, read by its code), and the turn of the watch
    // for that while its code runs.
    bool head_only = false, gzip_ok = false, close_after = false;
    const std::shared_ptr<std::atomic<bool>> gone_flag = std::make_shared<std::atomic<bool>>(false);
    uint64_t watch_turn = 0;
    bool has_body = false, body_chunked = false, wants_continue = false;
    std::unique_ptr<BodySink> sink;
    std::optional<ChunkedReader> chunks;
    uint64_t body_left = 0, body_got = 0, body_mark = 0;
    // Its answer: the head, then the body's bytes (its own, or static ones)
    // or a content source's pieces.
    std::string out_head, out_body;
    std::string_view out_view;
    std::optional<ContentSource> out_src;
    std::unique_ptr<char[]> piece;
    // The pieces of the write under way: they must outlive write_more, since
    // the write keeps only a view of them until it completes.
    std::array<asio::const_buffer, 2> bufs;
    size_t head_at = 0, view_at = 0, piece_at = 0, piece_len = 0;
    uint64_t src_at = 0, sent = 0, answer_mark = 0, drained = 0;
    // The peer has ended its side: what the kernel still holds of the
    // answers handed over whole goes out before the close (`ending`), looked
    // at every `look` meanwhile.
    bool peer_ended = false, ending = false;
    SrvClock::duration look{};
    // What the kernel held of the last answer once it was handed over whole
    // (then at each window's end), and since when: the peer is held to the
    // answer's rate until it has taken all of it.
    uint64_t kernel_mark = 0;
    SrvClock::time_point kernel_since{};

    const Limits& lim() const { return srv.site.limits; }

    // The bytes of answers the kernel holds that the peer has not taken.
    uint64_t in_kernel() {
        int queued = 0;
        return ::ioctl(sock.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<uint64_t>(queued) : 0;
    }
    // The kernel has ended the connection (the peer reset it): nothing it
    // held will be sent.
    bool kernel_closed() {
        tcp_info info{};
        socklen_t len = sizeof info;
        return ::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
               info.tcpi_state == TCP_CLOSE;
    }

    // Under srv.mu: closed, or ended to make room and about to close.
    bool gone() const QX_REQUIRES(srv.mu) { return !srv.table.contains(id); }
    // Under srv.mu: moves to phase `p` as of now.
    void enter(Phase p) QX_REQUIRES(srv.mu) { srv.table.enter(id, p, SrvClock::now()); }
    void set_phase(Phase p) {
        MutexLock g(srv.mu);
        if (!gone()) enter(p);
    }
    bool closed() {
        MutexLock g(srv.mu);
        return gone();
    }
    void arm(SrvClock::duration after) {
        timer.expires_after(after);
        timer.async_wait([self = shared_from_this(), turn = ++timer_turn](ErrorCode ec) {
            if (!ec && turn == self->timer_turn) self->on_timer();
        });
    }
    // Calls `then` once the socket has bytes to read (or has ended).
    template <class Then>
    void when_readable(Then then) {
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), then](ErrorCode ec) {
            if (self->closed()) return;
            if (ec) return self->close(false);
            then(*self);
        });
    }
    // Reads what has come, up to `max` more bytes of `in`; false when the
    // peer has gone (the connection is then closed). Its end of the stream
    // ends only the reading: `peer_ended`, and the requests already in are
    // answered.
    // The first bytes of a request are read and told to the table at once,
    // so that it never takes the connection for one that sent nothing or
    // waits between requests once they are read.
    bool read_in(size_t max, bool first = false) {
        if (peer_ended) return true;
        const size_t old = in.size();
        in.resize(old + max);
        ErrorCode ec;
        size_t n = 0;
        if (first) {
            MutexLock g(srv.mu);
            n = sock.read_some(asio::buffer(in.data() + old, max), ec);
            // Empty lines before a request line are not yet a request.
            if (n > 0 && in.find_first_not_of("\r\n", old) < old + n) srv.table.heard(id);
        } else {
            n = sock.read_some(asio::buffer(in.data() + old, max), ec);
        }
        in.resize(old + n);
        if (ec == asio::error::eof) {
            peer_ended = true;
            gone_flag->store(true);
        } else if (ec && ec != asio::error::would_block) {
            // A request cut short is told; a connection between requests
            // that goes is not.
            if (sink) srv.dropped(kGoneInBody);
            else if (!in.empty()) srv.dropped(kGoneInHead);
            close(false);
            return false;
        }
        return true;
    }

    void start() {
        if (closed()) return;
        ErrorCode ec;
        sock.non_blocking(true, ec);
        arm(lim().header_deadline);
        next_head();
    }

    // ---- A request's head ----

    void next_head() {
        searched = skipped = 0;
        if (in.empty() && !peer_ended) return when_readable([](Conn& c) { c.on_head_bytes(); });
        on_head_bytes();
    }

    void on_head_bytes() {
        if (!read_in(std::min(kSrvReadBytes, lim().connection_memory + 1 - std::min(in.size(), lim().connection_memory)),
                     in.empty()))
            return;
        // Empty lines before a request line are read past, as many bytes of
        // them as a head may hold.
        const size_t empty_lines = std::min(in.find_first_not_of("\r\n"), in.size());
        in.erase(0, empty_lines);
        if ((skipped += empty_lines) > lim().connection_memory) return refuse({431, "request headers too large"});
        if (!in.empty()) {
            if (const auto end = head_end(in, searched)) return ready(*end);
            {
                // Only a head that came in part is seen in this phase.
                MutexLock g(srv.mu);
                if (const Phase now_in = srv.table.phase(id); now_in == Phase::fresh || now_in == Phase::idle)
                    enter(Phase::head);
            }
            searched = in.size() < 3 ? 0 : in.size() - 3;
            // The request line alone, or the whole head, past its bound.
            if (std::min(in.find('\n'), in.size()) > lim().max_request_line + 1)
                return refuse({414, "request line too long"});
            if (in.size() > lim().connection_memory) return refuse({431, "request headers too large"});
        }
        // The peer ended its side before a whole head: nothing to answer.
        if (peer_ended) {
            if (!in.empty()) srv.dropped(kGoneInHead);
            return end_when_sent();
        }
        when_readable([](Conn& c) { c.on_head_bytes(); });
    }

    // The head is in[0, end): read, its request is answered at once when
    // its route is quick; any other runs now, or when its turn comes.
    void ready(size_t end) {
        head_read = read_request_head(std::string_view(in).substr(0, end), srv.head_bounds);
        in.erase(0, end);
        const auto* head = std::get_if<RequestHead>(&head_read);
        const bool quick = head && !head->request.carries_body() && srv.site.quick(head->request.method, head->request.path);
        bool runs = false;
        {
            MutexLock g(srv.mu);
            if (gone()) return;
            srv.asked = true;
            // A quick request is busy with no turn, as one past its wait is.
            if (quick) enter(Phase::busy);
            else runs = srv.table.ready(id, SrvClock::now());
        }
        if (quick) return answer_quick();
        if (runs) return run_turn();
        // A request waiting for its turn has a head's time for it.
        arm(lim().header_deadline);
    }
    void run_turn() {
        // A request handed to a request thread ends its turn there.
        if (serve()) return;
        MutexLock g(srv.mu);
        srv.table.end_turn(id, SrvClock::now());
    }

    // Takes the request's framing from its head; false when the head was
    // refused (answered here).
    bool take_head() {
        head_only = gzip_ok = close_after = false;
        if (const auto* refusal = std::get_if<Refusal>(&head_read)) return refuse(*refusal), false;
        RequestHead& head = std::get<RequestHead>(head_read);
        Request& req = head.request;
        req.remote_addr = remote;
        req.local_port = srv.port;
        req.peer_gone = gone_flag;
        head_only = req.method == "HEAD";
        gzip_ok = head.gzip_ok;
        close_after = head.close;
        body_chunked = req.chunked;
        body_left = req.content_length;
        has_body = req.carries_body();
        wants_continue = head.wants_continue;
        return true;
    }

    // Hands the request to a request thread; false when its head was
    // refused here instead.
    bool serve() {
        if (!take_head()) return false;
        // The connection waits, reading nothing but whether the peer has
        // gone, until the request's code has run on a request thread: its
        // bytes never wait behind that code.
        srv.to_requests([self = shared_from_this(), req = std::move(std::get<RequestHead>(head_read).request),
                         gzip = gzip_ok] { self->run_request(req, gzip); });
        watch_peer();
        return true;
    }

    // A quick route's request (no body): its guard and handler run here, on
    // the I/O thread, with no turn.
    void answer_quick() {
        if (!take_head()) return;
        Response res;
        if (make_answer(std::get<RequestHead>(head_read).request, res) == Made::failed) return close(true);
        answer_unread(res, has_body);
    }

    // Who answered a request: its guard, its route (or the router's 404 or
    // 405), or nobody, as one of them threw (logged; the request that threw
    // takes its connection with it).
    enum class Made { guarded, routed, failed };
    // The guard, then the route's handler, or its upload handler (its sink
    // in `taker`).
    Made make_answer(const Request& req, Response& res, std::unique_ptr<BodySink>* taker = nullptr) {
        try {
            if (srv.site.guard && srv.site.guard(req, res)) return Made::guarded;
            const RouteMatch to = srv.site.match(req.method, req.path);
            if (!to.route) {
                res.status = to.status;
                if (!to.allow.empty()) res.set_header("Allow", to.allow);
            } else if (to.route->handler) {
                to.route->handler(req, res);
            } else if (taker) {
                *taker = to.route->upload(req, res);
            }
            return Made::routed;
        } catch (const std::exception& e) {
            QX_ERROR(srv.site.log_target.c_str(), "HTTP request handler failed", {"error", e.what()});
            return Made::failed;
        }
    }

    // While a request's code runs: sets gone_flag once the peer has ended
    // its side. Bytes sent meanwhile (a pipelined request) end the watch.
    void watch_peer() {
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), turn = ++watch_turn](ErrorCode ec) {
            if (turn != self->watch_turn || !self->sock.is_open()) return;
            pollfd p{self->sock.native_handle(), POLLRDHUP, 0};
            if (ec || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0))
                self->gone_flag->store(true);
        });
    }
    // The request's code has run: the watch ends.
    void unwatch_peer() { ++watch_turn; }

    // On a request thread: the guard, then the route's handler (its HTML
    // gzipped here), or its upload handler; then the turn ends and the
    // connection goes on with the outcome on the I/O thread.
    void run_request(const Request& req, bool gzip) {
        auto res = std::make_shared<Response>();
        std::unique_ptr<BodySink> taker;
        const Made made = make_answer(req, *res, &taker);
        const bool failed = made == Made::failed;
        const bool gzipped = made == Made::routed && !taker && gzip_html(*res, gzip);
        {
            MutexLock g(srv.mu);
            srv.table.end_turn(id, SrvClock::now());
        }
        asio::post(sock.get_executor(),
                   [self = shared_from_this(), res, taker = std::move(taker), gzipped, failed]() mutable {
                       self->unwatch_peer();
                       if (self->closed()) return;
                       if (failed) return self->close(true);
                       if (!taker) return self->answer_unread(*res, self->has_body, gzipped);
                       self->take_upload(std::move(taker));
                   });
    }

    // An upload's sink takes its body, after an interim answer when the
    // client waits for one.
    void take_upload(std::unique_ptr<BodySink> taker) {
        sink = std::move(taker);
        if (body_chunked) {
            chunks.emplace(lim().max_header_bytes);
            close_after = true;  // nothing after a chunked body is read
        }
        body_got = body_mark = 0;
        arm(lim().body_window);
        if (!wants_continue) return take_body();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(sock, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](ErrorCode e, size_t) {
                              if (self->closed()) return;
                              if (e) {
                                  self->srv.dropped(kGoneInBody);
                                  return self->close(true);
                              }
                              self->take_body();
                          });
    }

    // ---- A body ----

    // Gives the sink what has come of the body, then waits for more.
    void take_body() {
        if (!chunks && body_left == 0) return finish_body();
        if (!in.empty()) {
            Response res;
            body_got += in.size();
            if (chunks) {
                std::string data;
                const ChunkedReader::Step step = chunks->read(in, data);
                in.clear();
                if (!data.empty() && !sink->take(data, res)) return answer_refused_body(res);
                if (step == ChunkedReader::Step::done) return finish_body();
                if (step == ChunkedReader::Step::malformed) return refuse({400, "malformed chunked framing"});
                if (step == ChunkedReader::Step::too_large) return refuse({413, "chunk size too large"});
            } else {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(body_left, in.size()));
                const bool took = sink->take(std::string_view(in).substr(0, n), res);
                in.erase(0, n);
                body_left -= n;
                if (!took) return answer_refused_body(res);
                if (body_left == 0) return finish_body();
            }
        }
        // The peer ended its side before the whole body: nothing to answer.
        if (peer_ended) {
            srv.dropped(kGoneInBody);
            return end_when_sent();
        }
        when_readable([](Conn& c) {
            if (c.read_in(std::min(kSrvReadBytes, c.lim().connection_memory))) c.take_body();
        });
    }

    // The sink's answer is made on a request thread (it may take a while,
    // as an enrolment does), then written from the I/O thread.
    void finish_body() {
        chunks.reset();
        srv.to_requests([self = shared_from_this(), taker = std::move(sink), gzip = gzip_ok]() mutable {
            auto res = std::make_shared<Response>();
            bool failed = false, gzipped = false;
            try {
                taker->finish(*res);
                gzipped = gzip_html(*res, gzip);
            } catch (const std::exception& e) {
                QX_ERROR(self->srv.site.log_target.c_str(), "HTTP request handler failed", {"error", e.what()});
                failed = true;
            }
            taker.reset();
            asio::post(self->sock.get_executor(), [self, res, failed, gzipped] {
                self->unwatch_peer();
                if (self->closed()) return;
                if (failed) return self->close(true);
                self->answer(*res, gzipped);
            });
        });
        watch_peer();
    }

    void answer_refused_body(Response& res) {
        srv.refused("request body refused by its route", res.status);
        sink.reset();
        chunks.reset();
        res.close = true;
        answer(res);
    }

    // ---- The answer ----

    // An answer that leaves the request's body unread: nothing follows it.
    void answer_unread(Response& res, bool with_body, bool gzipped = false) {
        res.close = res.close || with_body;
        answer(res, gzipped);
    }

    void refuse(const Refusal& r) {
        srv.refused(r.reason, r.status);
        sink.reset();
        chunks.reset();
        head_only = false;
        Response res;
        res.status = r.status;
        res.close = true;
        answer(res);
    }

    // `gzipped`: the body is the gzipped HTML.
    void answer(Response& res, bool gzipped = false) {
        close_after = close_after || res.close;
        out_head = answer_head(res, {.gzipped = gzipped, .close = close_after, .date = http_date()});
        if (res.source) {
            out_src = std::move(res.source);
        } else if (!res.static_body.empty()) {
            out_view = res.static_body;
        } else {
            out_body = std::move(res.body);
            out_view = out_body;
        }
        if (head_only || bodiless_status(res.status)) {
            out_view = {};
            out_src.reset();
            std::string().swap(out_body);
        }
        head_at = view_at = piece_at = piece_len = 0;
        src_at = sent = answer_mark = 0;
        bool made_room = false;
        {
            MutexLock g(srv.mu);
            if (gone()) return;
            enter(Phase::answering);
            made_room = srv.hold(id, out_head.size() + out_body.size() + (out_src ? kSrvPieceBytes : 0));
        }
        if (made_room) srv.dropped("answers unsent past their bound: the oldest of the peer holding most ended");
        arm(lim().answer_window);
        write_more();
    }

    bool unsent() const {
        return head_at < out_head.size() || view_at < out_view.size() || piece_at < piece_len ||
               (out_src && src_at < out_src->length);
    }

    void write_more() {
        size_t n = 0;
        if (head_at < out_head.size()) bufs[n++] = asio::buffer(out_head.data() + head_at, out_head.size() - head_at);
        if (view_at < out_view.size()) {
            bufs[n++] = asio::buffer(out_view.data() + view_at, out_view.size() - view_at);
        } else if (out_src) {
            if (piece_at == piece_len && src_at < out_src->length) {
                if (!piece) piece = std::make_unique<char[]>(kSrvPieceBytes);
                const auto want = static_cast<size_t>(std::min<uint64_t>(kSrvPieceBytes, out_src->length - src_at));
                const auto got = out_src->read(src_at, piece.get(), want);
                if (!got || *got == 0) return close(true);
                piece_at = 0;
                piece_len = std::min(*got, want);
                src_at += piece_len;
            }
            if (piece_at < piece_len) bufs[n++] = asio::buffer(piece.get() + piece_at, piece_len - piece_at);
        }
        if (n == 0) return answered();
        {
            MutexLock g(srv.mu);
            srv.table.touch(id, SrvClock::now());
        }
        sock.async_write_some(std::span<const asio::const_buffer>(bufs.data(), n),
                              [self = shared_from_this()](ErrorCode ec, size_t k) {
                                  if (self->closed()) return;
                                  if (ec) {
                                      self->srv.dropped(kGoneInAnswer);
                                      return self->close(true);
                                  }
                                  self->wrote(k);
                              });
    }

    void wrote(size_t k) {
        sent += k;
        const size_t h = std::min(k, out_head.size() - head_at);
        head_at += h;
        (view_at < out_view.size() ? view_at : piece_at) += k - h;
        write_more();
    }

    // The whole answer is with the kernel.
    void answered() {
        {
            MutexLock g(srv.mu);
            srv.table.release(id, SrvClock::now());
        }
        out_head.clear();
        std::string().swap(out_body);
        out_view = {};
        out_src.reset();
        piece.reset();
        piece_at = piece_len = 0;
        kernel_mark = in_kernel();
        kernel_since = SrvClock::now();
        if (close_after) return linger();
        set_phase(Phase::idle);
        arm(lim().header_deadline);
        if (in.empty()) std::string().swap(in);
        next_head();
    }

    // ---- The end ----

    // The answer is out and the connection ends: what the client still
    // sends is dropped for a moment, so that its close is no reset.
    void linger() {
        set_phase(Phase::draining);
        ErrorCode ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        arm(kSrvDrainFor);
        drain();
    }

    void drain() {
        when_readable([](Conn& c) {
            char sink_bytes[kSrvReadBytes];
            for (;;) {
                ErrorCode ec;
                const size_t n = c.sock.read_some(asio::buffer(sink_bytes), ec);
                c.drained += n;
                if (ec == asio::error::would_block) return c.drain();
                c.peer_ended = ec == asio::error::eof;
                if (c.peer_ended && c.drained <= kSrvDrainLimit) return c.end_when_sent();
                if (ec || c.drained > kSrvDrainLimit) return c.close(false);
            }
        });
    }

    // The peer has ended its side and has every answer it will get: the
    // connection ends once the kernel has sent what it holds of them, at
    // the answer's rate (else with a reset). Until then it keeps its place
    // in the table, and what the kernel holds counts as its answer's unsent
    // bytes, so that peers which end their side and never read are bounded
    // as any other.
    void end_when_sent() {
        const uint64_t left = in_kernel();
        if (left == 0 || kernel_closed()) return close(false);
        bool made_room = false;
        {
            MutexLock g(srv.mu);
            if (gone()) return;
            enter(Phase::draining);
            made_room = srv.hold(id, left);
        }
        if (made_room) srv.dropped("answers unsent past their bound: the oldest of the peer holding most ended");
        ErrorCode ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        ending = true;
        look = kSrvSentFirstLook;
        arm(look);
    }

    void on_timer() {
        Phase now_in;
        {
            MutexLock g(srv.mu);
            now_in = srv.table.phase(id);
            srv.table.stop_waiting(id, SrvClock::now());
        }
        switch (now_in) {
            case Phase::fresh:
                // Nothing sent since it opened: a browser's spare connection.
                return close(false);
            case Phase::idle:
            case Phase::draining:
                // Nothing sent since its last answer, or its last answer
                // closes it: it ends once the peer has taken that answer from
                // the kernel, and meanwhile takes it at the answer's rate.
                if (const uint64_t left = in_kernel(); left > 0 && !(ending && kernel_closed())) {
                    const auto now = SrvClock::now();
                    if (now >= kernel_since + lim().answer_window) {
                        if (kernel_mark < left + lim().answer_window_bytes) {
                            srv.dropped("answer taken too slowly");
                            return close(true);
                        }
                        kernel_mark = left;
                        kernel_since = now;
                    }
                    if (!ending) return arm(kernel_since + lim().answer_window - now);
                    {
                        // What the kernel still holds counts, no more.
                        MutexLock g(srv.mu);
                        if (srv.table.holding(id) > left) {
                            srv.table.release(id, now);
                            srv.hold(id, left);
                        }
                    }
                    look = std::min<SrvClock::duration>(2 * look, kSrvSentLookMost);
                    return arm(std::min<SrvClock::duration>(look, kernel_since + lim().answer_window - now));
                }
                return close(false);
            case Phase::head:
                return refuse({408, "request headers not received in time"});
            case Phase::queued:
                return refuse({503, "no turn to run the request before its deadline"});
            case Phase::busy:
                if (!sink) return;
                if (body_got - body_mark >= lim().body_window_bytes) {
                    body_mark = body_got;
                    return arm(lim().body_window);
                }
                srv.dropped("request body too slow");
                return close(true);
            case Phase::answering:
                if (sent - answer_mark >= lim().answer_window_bytes) {
                    answer_mark = sent;
                    return arm(lim().answer_window);
                }
                srv.dropped("answer taken too slowly");
                return close(true);
            case Phase::closed:
                return;
        }
    }

    // Closes the socket: with a reset when asked, or when any of an answer
    // is unsent here or in the kernel, so that the kernel frees it (a close
    // never leaves an answer to the kernel).
    void end_socket(bool reset) {
        bool quiet_due = false;
        {
            MutexLock g(srv.mu);
            // Taking it out of the table releases what its answer held.
            if (srv.table.contains(id)) quiet_due = srv.unlist(*this);
        }
        if (sock.is_open()) {
            if (unsent() || in_kernel() > 0) reset = true;
            ErrorCode ec;
            if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
            sock.close(ec);
        }
        if (quiet_due) {
            MutexLock g(srv.quiet_mu);
            srv.site.quiet();
        }
    }

    void close(bool reset) {
        gone_flag->store(true);
        timer.cancel();
        end_socket(reset);
        sink.reset();
        chunks.reset();
        out_src.reset();
        piece.reset();
        std::string().swap(out_body);
        std::string().swap(in);
    }
};

void Server::Impl::run_context(asio::io_context& context, const char* name) {
    name_this_thread(name);
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            // The call that threw took its connection with it.
            QX_ERROR(site.log_target.c_str(), "HTTP request handler failed", {"error", e.what()});
        }
    }
}

void Server::Impl::start_request_threads() {
    try {
        while (request_threads.size() < request_thread_count())
            request_threads.emplace_back([this] { run_context(*requests, "qx-http"); });
    } catch (const std::system_error& e) {
        if (warn_due("request thread"))
            QX_ERROR(site.log_target.c_str(), "HTTP request thread could not start", {"error", e.what()});
    }
}

bool Server::Impl::unlist(Conn& c) {
    conns.erase(c.id);
    if (!table.unlist(c.id, SrvClock::now())) return false;
    emptied.notify_all();
    const bool due = asked && site.quiet && !table.stopping();
    asked = asked && !due;
    return due;
}

std::shared_ptr<Server::Impl::Conn> Server::Impl::conn_of(ConnId id) {
    const auto it = conns.find(id);
    // Null only while it is being destroyed, which takes it out of the table.
    return it == conns.end() ? nullptr : it->second->weak_from_this().lock();
}

bool Server::Impl::give_turn(ConnId id) {
    auto p = conn_of(id);
    if (!p) return false;
    asio::post(p->sock.get_executor(), [p] {
        if (!p->closed()) return p->run_turn();
        MutexLock g(p->srv.mu);
        p->srv.table.end_turn(p->id, SrvClock::now());
    });
    return true;
}

bool Server::Impl::hold(ConnId id, uint64_t bytes) {
    bool ended = false;
    for (const ConnId victim : table.hold(id, bytes, SrvClock::now())) {
        if (auto p = conn_of(victim)) {
            asio::post(p->sock.get_executor(), [p] { p->close(true); });
            ended = true;
        }
    }
    return ended;
}

// The answer to a connection past its address's bound.
constexpr std::string_view kPeerFullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 49\r\nConnection: close\r\n\r\nBusy: too many connections from this address now.";

void Server::Impl::admit(int fd, const sockaddr* from) {
    const std::string key = peer_key(from);
    std::shared_ptr<Conn> conn, evicted;
    std::string_view ended;
    bool peer_full = false;
    {
        MutexLock g(mu);
        const auto now = SrvClock::now();
        tcp::socket socket(*ioc);
        ErrorCode ec;
        if (socket.assign(from->sa_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec)) {
            table.refused(key, now);
        } else {
            const ConnectionTable::Admission a = table.admit(key, now, [this](ConnId id) QX_REQUIRES(mu) {
                // Bytes waiting to be read: its first request is on its way.
                const auto it = conns.find(id);
                int unread = 0;
                return it != conns.end() && ::ioctl(it->second->sock.native_handle(), FIONREAD, &unread) == 0 &&
                       unread > 0;
            });
            ended = a.ended;
            if (a.evicted != 0) {
                evicted = conn_of(a.evicted);
                conns.erase(a.evicted);
            }
            if (a.id != 0) {
                conn = std::make_shared<Conn>(*this, std::move(socket), a.id, peer_text(from));
                conns.emplace(a.id, conn.get());
            } else if (a.peer_full) {
                // Many clients behind one address (a guest network, a
                // forward): told the page is busy and when to ask again,
                // in one write that never waits, then let go.
                (void)::send(socket.native_handle(), kPeerFullAnswer.data(), kPeerFullAnswer.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
                ::shutdown(socket.native_handle(), SHUT_WR);
                peer_full = true;
            } else {
                // Refused by closing, with a reset: nothing of it stays.
                socket.set_option(asio::socket_base::linger(true, 0), ec);
            }
        }
        if (!conn && !socket.is_open()) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }
    if (!ended.empty()) dropped(ended);
    if (peer_full) refused("a client address holds the most connections one may: answered busy", 503);
    if (evicted) asio::post(evicted->sock.get_executor(), [evicted] { evicted->close(true); });
    if (!conn) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    asio::post(conn->sock.get_executor(), [conn] { conn->start(); });
}

// Takes up to 64 connections of the listen queue, so that the other calls
// of the server's threads have their turns in a flood (accept4 marks each
// socket close-on-exec at once, so that no command the daemon runs
// meanwhile holds a connection open); false when out of descriptors or
// memory.
bool Server::Impl::take_connections() {
    for (int turn = 0; turn < 64; ++turn) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&from), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) admit(fd, reinterpret_cast<const sockaddr*>(&from));
        else if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        else if (errno != EINTR && errno != ECONNABORTED) return false;
    }
    return true;
}

void Server::Impl::accept() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](ErrorCode ec) {
        if (ec) return;
        if (take_connections()) return accept();
        // A moment before the next try.
        accept_pause->expires_after(std::chrono::milliseconds(100));
        accept_pause->async_wait([this](ErrorCode e) {
            if (!e) accept();
        });
    });
}

RouteMatch Site::match(std::string_view method, std::string_view path) const {
    // A GET route answers HEAD too.
    const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
    RouteMatch out{nullptr, 404, {}};
    for (const Route& r : routes) {
        if (r.path != path) continue;
        if (r.method == want) return RouteMatch{&r, 0, {}};
        out.status = 405;
        if (!out.allow.empty()) out.allow += ", ";
        out.allow += r.method;
    }
    return out;
}

bool Site::quick(std::string_view method, std::string_view path) const {
    const RouteMatch to = match(method, path);
    return to.route && to.route->quick && to.route->handler;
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
    out.shrink_to_fit();
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return {};
    return out;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }

size_t Server::serving() const {
    MutexLock g(impl_->mu);
    return impl_->table.serving();
}

Result<std::unique_ptr<Server>> Server::start(const std::string& ip, uint16_t port, Site site) {
    auto impl = std::make_unique<Impl>(std::move(site));
    Impl& s = *impl;
    s.ioc.emplace(1);
    s.work.emplace(s.ioc->get_executor());
    s.requests.emplace(static_cast<int>(std::max(1u, s.site.limits.threads)));
    s.requests_work.emplace(s.requests->get_executor());
    s.acceptor.emplace(*s.ioc);
    // Address reuse only (never port sharing), IPv6 taking IPv4 too, and a
    // long listen queue: when peers keep more connections than the table
    // holds, each one refused comes straight back, and a short queue would
    // then drop a new peer's attempts (retried only after a second or more).
    ErrorCode ec;
    const tcp::endpoint at(asio::ip::make_address(ip, ec), port);
    if (ec) return Error(fmt::format("not an IP address: {}", ip));
    // Made close-on-exec as it is made: a child a source starts on another
    // thread meanwhile (ping, ip) would otherwise keep the port listening.
    if (const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); fd < 0)
        ec = ErrorCode(errno, asio::error::get_system_category());
    else if (s.acceptor->assign(at.protocol(), fd, ec))
        ::close(fd);
    if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && at.address().is_v6()) s.acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.acceptor->bind(at, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s.acceptor->non_blocking(true, ec);
    if (!ec) s.port = s.acceptor->local_endpoint(ec).port();
    if (ec) return Error::from_errno(ec.value());
    s.accept_pause.emplace(s.acceptor->get_executor());
    s.accept();
    try {
        s.threads.emplace_back([&s] { s.run_context(*s.ioc, "qx-http-io"); });
    } catch (const std::system_error& e) {
        std::unique_ptr<Server> failed(new Server(std::move(impl)));
        failed->stop();
        return Error(fmt::format("the HTTP server could not start: {}", e.what()));
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
    if (!impl_ || !impl_->ioc) return;
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Impl::Conn>> open;
    {
        MutexLock g(s.mu);
        s.table.stop();
        for (const auto& [id, c] : s.conns)
            if (auto p = c->weak_from_this().lock()) open.push_back(std::move(p));
    }
    // The listener closes once the threads have left (a turn may still take
    // a connection, which is refused).
    asio::post(s.acceptor->get_executor(), [&s] {
        ErrorCode ec;
        s.acceptor->cancel(ec);
        s.accept_pause->cancel();
    });
    for (auto& c : open) asio::post(c->sock.get_executor(), [c] { c->close(true); });
    open.clear();
    {
        MutexLock lock(s.mu);
        s.emptied.wait_for(lock.waitable(), kSrvStopWait, [&]() QX_REQUIRES(s.mu) { return s.table.empty(); });
    }
    s.work.reset();
    s.ioc->stop();
    for (auto& t : s.threads) t.join();
    s.threads.clear();
    // A request's code already running is waited for; one not begun never
    // runs.
    s.requests_work.reset();
    s.requests->stop();
    for (auto& t : s.request_threads) t.join();
    s.request_threads.clear();
    // What the contexts still hold (connections ended meanwhile) ends with
    // them, the requests' first.
    s.requests.reset();
    s.accept_pause.reset();
    s.acceptor.reset();
    s.ioc.reset();
}

}  // namespace qx::collector::http
