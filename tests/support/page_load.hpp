// Peers that load a page server from outside, over real sockets: connections
// from chosen 127.x source addresses to any loopback target, a flood of
// connections that either send nothing or ask for pages (at once or a byte
// a second) and never read the answers (each reopened as soon as the
// server ends it), connections asking again as soon as each answer is in,
// timed requests from another address, a browser-like user that refreshes
// a page on keep-alive connections, the answers a server sends on one
// connection split one by one, and what a server process holds: its
// memory, its descriptors and the kernel's TCP states of its connections.
//
// Thread contract: the free functions are safe from any thread; each socket
// belongs to the thread that uses it. A ConnectionFlood and a
// BackToBackRequests run on a thread of their own from construction to
// destruction; their counters are safe from any thread. A PageUser belongs
// to the thread that made it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/fs.hpp"

namespace qx::test {

// `count` addresses "<prefix>1", "<prefix>2", ... (prefix such as "127.0.2.").
std::vector<std::string> peer_addresses(const std::string& prefix, int count);

// Raises this process's descriptor limit to at least `want`; false when the
// hard limit keeps it lower.
bool raise_descriptor_limit(uint64_t want);

// One answer on a connection, as a client reads it.
struct WireAnswer {
    int status = 0;
    std::string head;        // status line and fields, through the empty line
    uint64_t body_bytes = 0;
    bool close = false;      // the answer says Connection: close
};

// The answers in the bytes a server sent on one connection, in order, when
// each is a status line, fields and a body framed by Content-Length or
// chunks (or none for 1xx, 204 and 304; interim 1xx answers are skipped).
// `fault` says what is not such an answer; `cut` that the last one ends
// before its body does.
struct AnswerRun {
    std::vector<WireAnswer> answers;
    std::string fault;
    bool cut = false;
};
AnswerRun split_answers(std::string_view bytes);

// A GET of `path` from `source` to `target`:`port` that asks the server to
// close after the answer, and how long the whole answer took.
struct TimedAnswer {
    int status = 0;  // 0: no complete answer within the limit
    uint64_t body_bytes = 0;
    std::chrono::milliseconds took{0};
};
TimedAnswer timed_get(const std::string& source, const std::string& target, uint16_t port, const std::string& path,
                      std::chrono::milliseconds limit, const std::string& extra_fields = "");

// Reads one whole answer from `fd` within `limit`; none when the server
// closed first or the time ran out.
std::optional<WireAnswer> read_one_answer(int fd, std::chrono::milliseconds limit);

// How a flood's connections send their request.
enum class FloodPace {
    whole,          // all of it as soon as the connection is up
    byte_a_second,  // one byte a second, the same second for all of them
};

// Many connections from `sources` (`each` per address) to `target`:`port`.
// With no requests they connect and send nothing; otherwise each sends
// requests[i % requests.size()] once it is up, at `pace`, and never reads
// a byte of the answer. A connection the server ends (a close or a reset)
// is opened again at once, and sends its request from the start.
class ConnectionFlood {
public:
    ConnectionFlood(std::string target, uint16_t port, const std::vector<std::string>& sources, int each,
                    std::vector<std::string> requests = {}, FloodPace pace = FloodPace::whole);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    size_t size() const { return slots_.size(); }
    // Slots whose connection came up at least once.
    size_t established() const { return established_.load(); }
    // Connections the server ended with a reset, and with a close.
    size_t ended_by_reset() const { return resets_.load(); }
    size_t ended_by_close() const { return closes_.load(); }
    size_t ended() const { return ended_by_reset() + ended_by_close(); }
    // Of those, the ones ended with bytes of an answer waiting unread: the
    // server had taken them and begun to answer.
    size_t ended_with_answer() const { return ended_with_answer_.load(); }
    // Connections that failed before they came up (refused, or reset while
    // they waited to be taken), each opened again at once.
    size_t failed_to_connect() const { return failed_connects_.load(); }

private:
    struct Slot {
        std::string source;
        int fd = -1;
        bool up = false;
        bool ever_up = false;
        size_t request = 0;
        size_t sent = 0;  // of the request, at FloodPace::byte_a_second
    };
    void reopen(Slot& s);
    void run(std::stop_token stop);

    std::string target_;
    uint16_t port_;
    std::vector<std::string> requests_;
    FloodPace pace_;
    std::vector<Slot> slots_;
    std::atomic<size_t> established_{0};
    std::atomic<size_t> resets_{0};
    std::atomic<size_t> closes_{0};
    std::atomic<size_t> ended_with_answer_{0};
    std::atomic<size_t> failed_connects_{0};
    std::jthread runner_;
};

// Keep-alive connections from `sources` (`each` per address) to
// `target`:`port` that each send `request` again as soon as the answer to
// the last one has come whole, as clients polling without a pause do. A
// connection the server ends is opened again at once.
class BackToBackRequests {
public:
    BackToBackRequests(std::string target, uint16_t port, const std::vector<std::string>& sources, int each,
                       std::string request);
    ~BackToBackRequests();
    BackToBackRequests(const BackToBackRequests&) = delete;
    BackToBackRequests& operator=(const BackToBackRequests&) = delete;

    // Answers read whole so far, and of those the ones not 200.
    uint64_t answered() const { return answered_.load(); }
    uint64_t refused() const { return refused_.load(); }
    // Each answer's time from its request's sending, in milliseconds.
    std::vector<uint32_t> times() const;

private:
    struct Slot {
        std::string source;
        int fd = -1;
        bool up = false;
        std::string got;
        std::chrono::steady_clock::time_point asked{};
    };
    void reopen(Slot& s);
    void ask(Slot& s);
    void run(std::stop_token stop);

    std::string target_;
    uint16_t port_;
    std::string request_;
    std::vector<Slot> slots_;
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> refused_{0};
    mutable std::mutex mu_;
    std::vector<uint32_t> times_;
    std::jthread runner_;
};

// The nearest-rank `percent` percentile of `values` (0 when empty).
uint32_t percentile(std::vector<uint32_t> values, double percent);

// A browser-like user at `source`: it keeps `connections` keep-alive
// connections to the page and refreshes a path on them in turn, as a page
// open in a browser does. A connection the server has ended is counted as
// lost, opened again, and the refresh retried once on the new one.
class PageUser {
public:
    PageUser(std::string source, std::string target, uint16_t port, size_t connections);
    // Loads the page's parts once on its connections (each serves a request).
    bool load(const std::vector<std::string>& paths, std::chrono::milliseconds limit);
    // One refresh of `path` on the next connection; true when it was
    // answered 200 within `limit` (after a retry on a new connection when
    // the old one was lost).
    bool refresh(const std::string& path, std::chrono::milliseconds limit);
    // Checks every connection and counts the ones the server has ended.
    void check_all();

    size_t lost() const { return lost_; }
    size_t refreshes() const { return refreshes_; }
    size_t failed() const { return failed_; }

private:
    bool alive(size_t i);
    bool ask(size_t i, const std::string& path, std::chrono::milliseconds limit);

    std::string source_, target_;
    uint16_t port_;
    std::vector<fs::UniqueFd> conns_;
    size_t next_ = 0;
    size_t lost_ = 0, refreshes_ = 0, failed_ = 0;
};

// A process's resident bytes now, its peak resident bytes, and its open
// descriptors; 0 when the process is gone.
uint64_t process_resident_bytes(pid_t pid);
uint64_t process_peak_resident_bytes(pid_t pid);
size_t process_fd_count(pid_t pid);

// A TCP socket of this network namespace as the kernel lists it
// (/proc/self/net/tcp and tcp6): its local and remote ends as written there
// (hexadecimal address and port: "0100007F:1F90"), its state (1
// established, 4 FIN-WAIT-1, 8 CLOSE-WAIT, 10 listen, ...), the bytes it has
// sent and not had acknowledged or not sent yet, and whether no descriptor
// holds it any more (an orphan, which only the kernel ends).
struct TcpSocket {
    std::string local, remote;
    int state = 0;
    uint64_t unsent = 0;
    bool orphan = false;
};
std::vector<TcpSocket> tcp_sockets();

// The TCP sockets whose local port is `port` (the server's ends of its
// connections, and its listener) in the kernel's state `state`.
size_t tcp_sockets_in_state(uint16_t port, int state);
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpFinWait1 = 4;
inline constexpr int kTcpCloseWait = 8;

// An unsigned count from the environment (for a longer run by hand), else
// `fallback`.
uint64_t count_from_env(const char* name, uint64_t fallback);

// `bytes` with control and non-ASCII bytes written as \xNN, cut to `max`.
std::string printable(std::string_view bytes, size_t max = 300);

}  // namespace qx::test
