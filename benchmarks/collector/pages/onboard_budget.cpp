// The onboard page's footprint as a small site computer sees it: the
// threads the page adds; resident memory with the page idle, after 1,000
// /partial answers to 50 keep-alive clients (20 each, back to back, with a
// browser's "Accept-Encoding: gzip, br") and again a minute after they
// stop; and the page's CPU milliseconds per answer. The clients run in
// a child process of their own, as a browser would be, so that neither
// their CPU nor their heap arenas and thread stacks count as the page's;
// like a browser, a client connects again when the server closes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "benchmarks/process_stats.hpp"
#include "collector/pages/onboard/onboard_server.hpp"
#include "collector/state/status_snapshot.hpp"
#include "platform/heap.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;
using namespace std::chrono_literals;

constexpr int kClients = 50;
constexpr int kEach = 20;

// The daemon's heap settings, made before any thread starts as the daemon
// makes them, so that the figures are the daemon's: two arenas, and the free
// heap the status writer leaves kept at hand.
[[maybe_unused]] const bool kDaemonHeap = [] {
    platform::limit_heap_arenas(2);
    platform::keep_free_heap(kFreeHeapSlack);
    return true;
}();

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct ClientTally {
    int answers = 0;
    int failures = 0;
    int reconnects = 0;
    int64_t bytes = 0;
};

// One keep-alive client: `each` requests, on one connection for as long as
// the server keeps it (a browser connects again when the server closes).
ClientTally keep_alive_client(uint16_t port, int each) {
    ClientTally t;
    const std::string request =
        "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\nAccept-Language: en\r\n\r\n";
    int fd = -1;
    std::string buf;
    char chunk[65536];
    for (int i = 0; i < each; ++i) {
        if (fd < 0) {
            fd = connect_loopback(port);
            buf.clear();
            if (i > 0) ++t.reconnects;
        }
        bool ok = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(request.size());
        size_t head_end = std::string::npos;
        while (ok && (head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) ok = false;
            else buf.append(chunk, static_cast<size_t>(n));
        }
        ok = ok && buf.starts_with("HTTP/1.1 200");
        size_t length = 0;
        bool closing = false;
        if (ok) {
            const std::string head = buf.substr(0, head_end);
            for (const char* key : {"Content-Length: ", "content-length: "})
                if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(key)));
            closing = head.find("Connection: close") != std::string::npos;
        }
        while (ok && buf.size() < head_end + 4 + length) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) ok = false;
            else buf.append(chunk, static_cast<size_t>(n));
        }
        if (ok) {
            ++t.answers;
            t.bytes += static_cast<int64_t>(length);
            buf.erase(0, head_end + 4 + length);
        } else {
            ++t.failures;
        }
        if (!ok || closing) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
    return t;
}

// Runs `clients` clients of `each` requests in a child process and waits for
// it; their tallies summed, or none when the child failed.
std::optional<ClientTally> run_clients_apart(uint16_t port, int clients_n, int each) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::atomic<int> answers{0}, failures{0}, reconnects{0};
        std::atomic<int64_t> bytes{0};
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < clients_n; ++i)
                clients.emplace_back([&] {
                    const ClientTally t = keep_alive_client(port, each);
                    answers += t.answers;
                    failures += t.failures;
                    reconnects += t.reconnects;
                    bytes += t.bytes;
                });
        }
        const ClientTally sum{answers.load(), failures.load(), reconnects.load(), bytes.load()};
        const bool sent = ::write(pipe_fds[1], &sum, sizeof sum) == static_cast<ssize_t>(sizeof sum);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    ClientTally sum;
    size_t got = 0;
    while (got < sizeof sum) {
        const ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(&sum) + got, sizeof sum - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof sum || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return sum;
}

void BM_OnboardBudget(benchmark::State& st) {
    auto state = seeded_state();
    const size_t threads_before = thread_count();
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    std::this_thread::sleep_for(200ms);
    const size_t threads_page = thread_count() - threads_before;
    const uint16_t port = server->local_addr.port;
    const int64_t rss_idle = status_kb("VmRSS:");
    std::atomic<int> answers{0}, errors{0}, reconnects{0};
    std::atomic<int64_t> bytes{0};
    double cpu = 0;
    int64_t rss_after = 0, rss_minute = 0;
    for (auto _ : st) {
        const double cpu0 = cpu_seconds();
        const std::optional<ClientTally> t = run_clients_apart(port, kClients, kEach);
        cpu = cpu_seconds() - cpu0;
        if (!t) {
            st.SkipWithError("the clients' process failed");
            break;
        }
        answers += t->answers;
        errors += t->failures;
        reconnects += t->reconnects;
        bytes += t->bytes;
        rss_after = status_kb("VmRSS:");
        std::this_thread::sleep_for(60s);
        rss_minute = status_kb("VmRSS:");
    }
    server->stop();
    server.reset();
    const double answered = std::max(1, answers.load());
    st.counters["threads_added"] = static_cast<double>(threads_page);
    st.counters["rss_idle_kb"] = static_cast<double>(rss_idle);
    st.counters["rss_after_kb"] = static_cast<double>(rss_after);
    st.counters["rss_minute_kb"] = static_cast<double>(rss_minute);
    st.counters["answers"] = answers.load();
    st.counters["cpu_ms_per_partial"] = cpu * 1000 / answered;
    st.counters["bytes_per_partial"] = static_cast<double>(bytes.load()) / answered;
    st.counters["errors"] = errors.load();
    st.counters["reconnects"] = reconnects.load();
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardBudget)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// The page's CPU per answer as one open page costs it: a single keep-alive
// client asking /partial back to back with a browser's headers (a browser
// asks every 5 s; the pause changes nothing the server does per answer).
void BM_OnboardOnePoller(benchmark::State& st) {
    constexpr int kRequests = 200;
    auto state = seeded_state();
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;
    // One answer first, so that start-up costs (the first render's caches,
    // the worker's first stack pages) are not counted.
    (void)run_clients_apart(port, 1, 1);
    double cpu = 0;
    ClientTally tally;
    for (auto _ : st) {
        const double cpu0 = cpu_seconds();
        const std::optional<ClientTally> t = run_clients_apart(port, 1, kRequests);
        cpu = cpu_seconds() - cpu0;
        if (!t) {
            st.SkipWithError("the client's process failed");
            break;
        }
        tally = *t;
    }
    server->stop();
    server.reset();
    const double answered = std::max(1, tally.answers);
    st.counters["answers"] = tally.answers;
    st.counters["cpu_ms_per_partial"] = cpu * 1000 / answered;
    st.counters["bytes_per_partial"] = static_cast<double>(tally.bytes) / answered;
    st.counters["errors"] = tally.failures;
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardOnePoller)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
