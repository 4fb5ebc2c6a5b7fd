/*
 * Raw-socket load tools for the page tests and the wire checks they share. split_answers parses a
 * byte stream into HTTP/1.x answers framed by length, by chunks or by the close, and
 * read_one_answer and timed_get build single requests on it. ConnectionFlood and
 * BackToBackRequests each drive many nonblocking connections from one poll thread, and PageUser
 * keeps a browser-like set of persistent connections. The remaining functions read /proc for a
 * process's memory, descriptors and TCP sockets, and format bytes for messages.
 */
#include "tests/support/page_load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/support/loopback_peer.hpp"

namespace qx::test {

namespace {

using namespace std::chrono_literals;
using LoadClock = std::chrono::steady_clock;

// Milliseconds until `end`, clamped at 0 for poll timeouts; once the deadline has passed, poll
// returns at once.
int ms_left(LoadClock::time_point end) {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - LoadClock::now()).count()));
}

// Sends all of `bytes`, waiting with poll for room until `end`. MSG_NOSIGNAL turns a closed peer
// into an error instead of SIGPIPE. False on any send error other than would-block or interrupt,
// and when poll times out.
bool send_whole(int fd, std::string_view bytes, LoadClock::time_point end) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // A return of 0 falls through to poll as well.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, ms_left(end)) != 1) return false;
    }
    return true;
}

bool same_name(std::string_view a, std::string_view b) {
    // ASCII case-insensitive comparison, where names of different lengths never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether the comma-separated list `v` holds `token` (any case).
bool lists(std::string_view v, std::string_view token) {
    while (!v.empty()) {
        const size_t comma = v.find(',');
        // Each item is trimmed of spaces and tabs, so "keep-alive, Close" holds close; with no
        // comma left, substr takes the rest.
        if (same_name(trimmed(v.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return false;
}

// The length of a chunked body at the start of `b`, through its trailers'
// empty line; none while it is incomplete; -1 when it is malformed.
std::optional<int64_t> chunked_length(std::string_view b) {
    size_t at = 0;
    for (;;) {
        const size_t eol = b.find("\r\n", at);
        if (eol == std::string_view::npos) return std::nullopt;
        std::string_view line = b.substr(at, eol - at);
        // Chunk extensions after ';' are dropped before the size is read.
        line = line.substr(0, line.find(';'));
        // More than 16 hex digits could overflow 64 bits, so such a line counts as malformed, as
        // does an empty size.
        if (line.empty() || line.size() > 16) return -1;
        uint64_t size = 0;
        for (char c : line) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
            // Hex digits of either case add up, so "1A" gives 26.
            size = size * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                          ? c - '0'
                                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        at = eol + 2;
        // A size of zero ends the data, and the length returned also covers the trailer lines and
        // the empty line after them.
        if (size == 0) {
            // Trailers, up to an empty line.
            for (;;) {
                const size_t end = b.find("\r\n", at);
                if (end == std::string_view::npos) return std::nullopt;
                const bool empty = end == at;
                at = end + 2;
                // For "0\r\n\r\n" the empty line starts at 3, so 5 is returned.
                if (empty) return static_cast<int64_t>(at);
            }
        }
        // The data and its CRLF must all have arrived before the chunk can be checked.
        if (b.size() < at + size + 2) return std::nullopt;
        // Data that is not followed by CRLF means the size line does not match the body.
        if (b.substr(at + size, 2) != "\r\n") return -1;
        at += size + 2;
    }
}

}  // namespace

// Numbers start at 1: a prefix of "127.0.4." with a count of 3 gives .1, .2 and .3.
std::vector<std::string> peer_addresses(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Raises the soft limit toward `want`, capped at the hard limit, then reads the limit again so the
// answer reflects what is really in force.
bool raise_descriptor_limit(uint64_t want) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want && lim.rlim_max > lim.rlim_cur) {
        lim.rlim_cur = std::min<rlim_t>(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur >= want;
}

// Walks the answers from the start of `b` and stops at a fault, at an incomplete answer (cut) or
// at the end. A cut answer is pushed only once its head is complete; a cut inside a head pushes
// nothing.
AnswerRun split_answers(std::string_view b) {
    AnswerRun run;
    size_t at = 0;
    while (at < b.size()) {
        const std::string_view rest = b.substr(at);
        const size_t head_end = rest.find("\r\n\r\n");
        const bool opens = rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 ");
        // Fewer than 9 bytes that begin "HTTP/1.1 " may still grow into a status line, so they
        // count as cut rather than as a fault.
        if (!opens && !(rest.size() < 9 && (std::string_view("HTTP/1.1 ").starts_with(rest)))) {
            run.fault = "bytes that are not an answer: " + printable(rest, 120);
            return run;
        }
        if (head_end == std::string_view::npos) {
            run.cut = true;
            return run;
        }
        WireAnswer a;
        a.head = std::string(rest.substr(0, head_end + 4));
        // The status line must be "HTTP/1.x " followed by three digits and then a space or the
        // line's end, so "HTTP/1.1 204\r\n" passes without a reason phrase.
        if (a.head.size() < 13 || !std::isdigit(static_cast<unsigned char>(a.head[9])) ||
            !std::isdigit(static_cast<unsigned char>(a.head[10])) ||
            !std::isdigit(static_cast<unsigned char>(a.head[11])) || (a.head[12] != ' ' && a.head[12] != '\r')) {
            run.fault = "a malformed status line: " + printable(a.head, 120);
            return run;
        }
        a.status = std::atoi(a.head.c_str() + 9);
        std::optional<uint64_t> length;
        bool chunked = false;
        // Walks the field lines after the status line. The bound head_end + 2 stops at the CRLF
        // that begins the empty line, and a head with only a status line runs no iterations.
        for (size_t line_at = a.head.find("\r\n") + 2; line_at < head_end + 2;) {
            const size_t eol = a.head.find("\r\n", line_at);
            const std::string_view line(a.head.data() + line_at, eol - line_at);
            line_at = eol + 2;
            const size_t colon = line.find(':');
            // A field name that is empty or holds a space or tab is a fault.
            if (colon == std::string_view::npos || colon == 0 ||
                line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
                run.fault = "a malformed field line in an answer: " + printable(line, 120);
                return run;
            }
            const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
            if (same_name(name, "Content-Length")) {
                const uint64_t n = std::strtoull(std::string(value).c_str(), nullptr, 10);
                // A repeated Content-Length is accepted when the values agree; a different value
                // is a fault.
                if (length && *length != n) {
                    run.fault = "an answer with two lengths: " + printable(a.head, 200);
                    return run;
                }
                length = n;
            } else if (same_name(name, "Transfer-Encoding")) {
                // Each Transfer-Encoding field overwrites the last, so only the last one decides
                // chunking.
                chunked = lists(value, "chunked");
            } else if (same_name(name, "Connection")) {
                // Close in any Connection field sets close, and a later field cannot clear it.
                a.close = a.close || lists(value, "close");
            }
        }
        at += a.head.size();
        // A 1xx answer has no body, and the loop goes on to the answers after it.
        if (a.status >= 100 && a.status < 200) continue;
        const std::string_view body = b.substr(at);
        // 204 and 304 answers take no body, whatever their fields say.
        if (a.status == 204 || a.status == 304) {
            a.body_bytes = 0;
        } else if (chunked) {
            const auto n = chunked_length(body);
            // An incomplete chunked body keeps the answer, for its status, but marks the run cut.
            if (!n) {
                run.cut = true;
                run.answers.push_back(std::move(a));
                return run;
            }
            if (*n < 0) {
                run.fault = "a malformed chunked answer body";
                return run;
            }
            a.body_bytes = static_cast<uint64_t>(*n);
        } else if (length) {
            // A short body is recorded with what has arrived so far, and the run is marked cut.
            if (body.size() < *length) {
                run.cut = true;
                a.body_bytes = body.size();
                run.answers.push_back(std::move(a));
                return run;
            }
            a.body_bytes = *length;
        } else {
            // Framed by the close.
            a.body_bytes = body.size();
        }
        // Steps over the body to where the next answer would begin.
        at += a.body_bytes;
        run.answers.push_back(std::move(a));
    }
    return run;
}

// Reads until the first answer is complete or `limit` passes, parsing the whole growing buffer
// again after each read. Returns none on a timeout, close, error or fault. When the run is cut its
// last answer is incomplete, so either two answers or one uncut answer are needed: a single cut
// answer keeps the loop reading.
std::optional<WireAnswer> read_one_answer(int fd, std::chrono::milliseconds limit) {
    const auto end = LoadClock::now() + limit;
    std::string got;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms_left(end)) != 1) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<size_t>(n));
        AnswerRun run = split_answers(got);
        if (!run.fault.empty()) return std::nullopt;
        if (run.answers.size() > (run.cut ? 1u : 0u)) return run.answers.front();
    }
}

// One GET on a fresh connection from `source`, asking for Connection: close. `extra_fields` must
// be whole field lines, each ending in CRLF, because the empty line follows it directly. The
// status is forced to 0 when the exchange took longer than `limit`, so a late answer reads like
// none.
TimedAnswer timed_get(const std::string& source, const std::string& target, uint16_t port, const std::string& path,
                      std::chrono::milliseconds limit, const std::string& extra_fields) {
    TimedAnswer out;
    const auto t0 = LoadClock::now();
    const auto end = t0 + limit;
    fs::UniqueFd fd = tcp_connect(port, {.from = source, .to = target, .timeout = limit});
    if (fd &&
        send_whole(fd.get(),
                   "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n" + extra_fields + "\r\n",
                   end)) {
        if (auto a = read_one_answer(fd.get(), std::chrono::milliseconds(ms_left(end)))) {
            out.status = a->status;
            out.body_bytes = a->body_bytes;
        }
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(LoadClock::now() - t0);
    if (out.took > limit) out.status = 0;
    return out;
}

ConnectionFlood::ConnectionFlood(std::string target, uint16_t port, const std::vector<std::string>& sources, int each,
                                 std::vector<std::string> requests, FloodPace pace)
    : target_(std::move(target)), port_(port), requests_(std::move(requests)), pace_(pace) {
    // Each source gets `each` slots. slots_.size(), read before the push, gives the new slot its
    // index, and that index picks its request, so the requests cycle over the slots.
    for (const auto& s : sources)
        for (int i = 0; i < each; ++i) slots_.push_back(Slot{s, -1, false, false, slots_.size(), 0});
    // The runner starts last, once every slot exists; the destructor stops and joins it before it
    // closes any descriptor.
    runner_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ConnectionFlood::~ConnectionFlood() {
    runner_.request_stop();
    runner_.join();
    for (auto& s : slots_)
        if (s.fd >= 0) ::close(s.fd);
}

// Connects without waiting. A negative fd is tried again on the next pass of run.
void ConnectionFlood::reopen(Slot& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = tcp_connect(port_, {.from = s.source, .to = target_, .wait = false}).release();
    s.up = false;
    s.sent = 0;
}

// Keeps every slot connected. A finished connect shows as writable; the slot then sends its whole
// request at once, sends it a byte a second, or sends nothing and only reads. Any end or failed
// connect reopens the slot. All counters change on this one thread only.
void ConnectionFlood::run(std::stop_token stop) {
    for (auto& s : slots_) reopen(s);
    std::vector<pollfd> fds(slots_.size());
    // With no requests the flood holds idle connections and reads whatever arrives.
    const bool unread = !requests_.empty();
    const bool trickle = unread && pace_ == FloodPace::byte_a_second;
    auto next_byte = LoadClock::now() + 1s;
    while (!stop.stop_requested()) {
        for (size_t i = 0; i < slots_.size(); ++i) {
            fds[i].fd = slots_[i].fd;
            // A connection that never reads learns of its end from the
            // peer's close or reset alone.
            fds[i].events = static_cast<short>(!slots_[i].up ? POLLOUT : unread ? POLLRDHUP : POLLIN);
            fds[i].revents = 0;
        }
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            // poll skips a negative fd, so such a slot is tried again on every pass, at most 100
            // ms apart.
            if (s.fd < 0) {
                reopen(s);
                continue;
            }
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // Until the slot is up, a writable event means the nonblocking connect has finished,
            // and SO_ERROR tells success from failure.
            if (!s.up) {
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (ev & (POLLERR | POLLHUP))) {
                    ++failed_connects_;
                    reopen(s);
                    continue;
                }
                s.up = true;
                // established_ counts each slot once, however often it reconnects.
                if (!s.ever_up) {
                    s.ever_up = true;
                    ++established_;
                }
                // At fast pace the whole request goes in one nonblocking send as soon as the
                // connection is up.
                if (unread && !trickle) {
                    const std::string& r = requests_[s.request % requests_.size()];
                    (void)::send(s.fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                continue;
            }
            bool reset = false, ended = false;
            // A slot that sent a request never reads, so its end shows only as POLLRDHUP or
            // POLLHUP, or as a reset in SO_ERROR or POLLERR.
            if (unread) {
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                reset = err == ECONNRESET || (ev & POLLERR);
                ended = reset || (ev & (POLLRDHUP | POLLHUP));
            } else {
                // Otherwise the slot reads and throws the bytes away; 0 bytes means an orderly
                // close.
                char buf[512];
                const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                reset = n < 0 && errno == ECONNRESET;
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (!ended) continue;
            ++(reset ? resets_ : closes_);
            int unread_bytes = 0;
            // FIONREAD counts the bytes left unread in the receive buffer, which tells whether the
            // server sent anything before the end.
            if (::ioctl(s.fd, FIONREAD, &unread_bytes) == 0 && unread_bytes > 0) ++ended_with_answer_;
            reopen(s);
        }
        // At trickle pace each up slot sends its next byte once a second until its request is all
        // out. next_byte moves by exactly 1 s, so the schedule does not drift with slow passes.
        if (trickle && LoadClock::now() >= next_byte) {
            next_byte += 1s;
            for (auto& s : slots_) {
                const std::string& r = requests_[s.request % requests_.size()];
                if (!s.up || s.sent >= r.size()) continue;
                if (::send(s.fd, r.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
            }
        }
    }
}

// The same slot layout as ConnectionFlood, but each connection sends `request` again as soon as
// the previous answer is complete, and each answer is timed.
BackToBackRequests::BackToBackRequests(std::string target, uint16_t port, const std::vector<std::string>& sources,
                                       int each, std::string request)
    : target_(std::move(target)), port_(port), request_(std::move(request)) {
    for (const auto& s : sources)
        for (int i = 0; i < each; ++i) slots_.push_back(Slot{s});
    runner_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BackToBackRequests::~BackToBackRequests() {
    runner_.request_stop();
    runner_.join();
    for (auto& s : slots_)
        if (s.fd >= 0) ::close(s.fd);
}

std::vector<uint32_t> BackToBackRequests::times() const {
    // Returns a copy taken under mu_, because run appends to times_ on its own thread.
    std::lock_guard g(mu_);
    return times_;
}

void BackToBackRequests::reopen(Slot& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = tcp_connect(port_, {.from = s.source, .to = target_, .wait = false}).release();
    s.up = false;
    // Clears any partial answer, so bytes from the old connection never mix with the new one.
    s.got.clear();
}

void BackToBackRequests::ask(Slot& s) {
    s.got.clear();
    // Starts a new timing. A short send reopens the slot, which drops this request.
    s.asked = LoadClock::now();
    // A request of a few hundred bytes fits the empty socket buffer whole.
    if (::send(s.fd, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(request_.size()))
        reopen(s);
}

void BackToBackRequests::run(std::stop_token stop) {
    for (auto& s : slots_) reopen(s);
    std::vector<pollfd> fds(slots_.size());
    while (!stop.stop_requested()) {
        for (size_t i = 0; i < slots_.size(); ++i)
            fds[i] = pollfd{slots_[i].fd, static_cast<short>(slots_[i].up ? POLLIN : POLLOUT), 0};
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (s.fd < 0) {
                reopen(s);
                continue;
            }
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            if (!s.up) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (ev & (POLLERR | POLLHUP))) {
                    reopen(s);
                    continue;
                }
                s.up = true;
                ask(s);
                continue;
            }
            char buf[16384];
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                reopen(s);
                continue;
            }
            s.got.append(buf, static_cast<size_t>(n));
            const AnswerRun run = split_answers(s.got);
            // Waits for more bytes while no complete answer is in, and reopens the slot when a
            // parse fault came instead.
            if (run.answers.empty() || run.cut) {
                if (!run.fault.empty()) reopen(s);
                continue;
            }
            // Time from the request's send until its first answer was complete.
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(LoadClock::now() - s.asked);
            ++answered_;
            // Every answer other than 200 counts as refused, server errors included.
            if (run.answers.front().status != 200) ++refused_;
            {
                std::lock_guard g(mu_);
                times_.push_back(static_cast<uint32_t>(took.count()));
            }
            // After a keep-alive answer the next request goes on the same connection; after a
            // close answer a new connection asks once its connect completes.
            if (run.answers.front().close) reopen(s);
            else ask(s);
        }
    }
}

// Nearest-rank percentile. With 10 values and 95, the rank is ceil(9.5) = 10, the largest; a
// percent of 0 is clamped to rank 1, the smallest. `values` is a copy, so sorting leaves the
// caller's vector alone.
uint32_t percentile(std::vector<uint32_t> values, double percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(percent / 100 * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

PageUser::PageUser(std::string source, std::string target, uint16_t port, size_t connections)
    : source_(std::move(source)), target_(std::move(target)), port_(port), conns_(connections) {
    // Connects every connection at the start, waiting for each one in turn.
    for (auto& c : conns_) c = tcp_connect(port_, {.from = source_, .to = target_});
}

// Peeks at one byte without taking it. Data waiting or would-block means open; 0 bytes (an orderly
// close) or any other error means the connection has ended.
bool PageUser::alive(size_t i) {
    if (!conns_[i]) return false;
    char b;
    const ssize_t n = ::recv(conns_[i].get(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool PageUser::ask(size_t i, const std::string& path, std::chrono::milliseconds limit) {
    if (!conns_[i]) return false;
    const auto end = LoadClock::now() + limit;
    // A keep-alive GET with no Connection field; only a 200 counts as success.
    if (!send_whole(conns_[i].get(), "GET " + path + " HTTP/1.1\r\nHost: " + target_ + "\r\n\r\n", end)) return false;
    const auto a = read_one_answer(conns_[i].get(), std::chrono::milliseconds(ms_left(end)));
    return a && a->status == 200;
}

bool PageUser::load(const std::vector<std::string>& paths, std::chrono::milliseconds limit) {
    bool all = true;
    // Asks each connection once and hands out paths in turn: 3 connections and 2 paths ask paths
    // 0, 1, 0. Every connection is asked even after a failure. `paths` must not be empty.
    for (size_t i = 0; i < conns_.size(); ++i) all = ask(i, paths[i % paths.size()], limit) && all;
    return all;
}

// Uses the connections in turn and reconnects one that has already ended. A failed ask is tried
// once more on a fresh connection before it counts as failed.
bool PageUser::refresh(const std::string& path, std::chrono::milliseconds limit) {
    ++refreshes_;
    const size_t i = next_++ % conns_.size();
    if (!alive(i)) {
        ++lost_;
        conns_[i] = tcp_connect(port_, {.from = source_, .to = target_});
    }
    if (ask(i, path, limit)) return true;
    // Ended while the request was on its way: a browser asks again on a
    // new connection.
    if (!alive(i)) ++lost_;
    conns_[i] = tcp_connect(port_, {.from = source_, .to = target_});
    if (ask(i, path, limit)) return true;
    ++failed_;
    return false;
}

void PageUser::check_all() {
    // Replaces every ended connection and counts each replacement as lost.
    for (size_t i = 0; i < conns_.size(); ++i)
        if (!alive(i)) {
            ++lost_;
            conns_[i] = tcp_connect(port_, {.from = source_, .to = target_});
        }
}

namespace {

// Reads the number after `key` in /proc/<pid>/status, which the kernel gives in kB; 0 when the
// process or the line is absent.
uint64_t status_kib(pid_t pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

}  // namespace

// VmRSS is the current resident size and VmHWM its peak, both turned from kB into bytes.
uint64_t process_resident_bytes(pid_t pid) { return status_kib(pid, "VmRSS:") * 1024; }
uint64_t process_peak_resident_bytes(pid_t pid) { return status_kib(pid, "VmHWM:") * 1024; }

// Counts the entries under /proc/<pid>/fd; an error, such as the process being gone, ends the
// count, which is 0 if it happens at the start.
size_t process_fd_count(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Parses the kernel's TCP tables for the network namespace of this process, IPv4 first and then
// IPv6. Addresses stay in the tables' hex form, and rows that do not parse are skipped.
std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> out;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, st, queues, timer, retransmits, uid, timeout, inode;
            TcpSocket s;
            if (!(row >> slot >> s.local >> s.remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            // The state column is hex.
            s.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
            // strtoull stops at the ':', so unsent holds the tx_queue alone.
            s.unsent = std::strtoull(queues.c_str(), nullptr, 16);  // tx_queue:rx_queue
            // An inode of 0 means no socket file holds the connection any longer.
            s.orphan = inode == "0";
            out.push_back(std::move(s));
        }
    }
    return out;
}

// Matches on the local port, read as hex after the last ':' of the address, so ":1F90" is port
// 8080.
size_t tcp_sockets_in_state(uint16_t port, int state) {
    size_t n = 0;
    for (const TcpSocket& s : tcp_sockets()) {
        const size_t colon = s.local.rfind(':');
        if (colon != std::string::npos && std::strtoul(s.local.c_str() + colon + 1, nullptr, 16) == port &&
            s.state == state)
            ++n;
    }
    return n;
}

uint64_t count_from_env(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    // An empty, zero or non-numeric value falls back.
    const uint64_t n = std::strtoull(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

// Escapes the first `max` bytes: CR, LF and backslash become \r, \n and \\, and any other control
// or non-ASCII byte becomes \xNN. A longer input also gets its full size appended.
std::string printable(std::string_view bytes, size_t max) {
    std::string out;
    for (unsigned char c : bytes.substr(0, max)) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    if (bytes.size() > max) out += fmt::format("... ({} bytes)", bytes.size());
    return out;
}

}  // namespace qx::test
