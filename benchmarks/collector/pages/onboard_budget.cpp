// The onboard page's footprint as a small site computer sees it: the
// threads the page adds; resident memory with the page idle, after 1,000
// /partial answers to 50 keep-alive clients (20 each, back to back, with a
// browser's "Accept-Encoding: gzip, br") and again a minute after they
// stop; and the process's CPU milliseconds per answer. The clients read
// raw sockets and never decompress, so the CPU is nearly all the server's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "benchmarks/process_stats.hpp"
#include "collector/pages/onboard_server.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;
using namespace std::chrono_literals;

constexpr int kClients = 50;
constexpr int kEach = 20;

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// One keep-alive client: `kEach` requests on one connection; the answers'
// body bytes, or -1 on a failure.
int64_t keep_alive_client(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t bytes = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bytes = -1;
    const std::string request =
        "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\nAccept-Language: en\r\n\r\n";
    std::string buf;
    char chunk[65536];
    for (int i = 0; i < kEach && bytes >= 0; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            bytes = -1;
            break;
        }
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
        }
        if (head_end == std::string::npos || !buf.starts_with("HTTP/1.1 200")) {
            bytes = -1;
            break;
        }
        size_t length = 0;
        for (const char* key : {"Content-Length: ", "content-length: "})
            if (auto at = buf.find(key); at != std::string::npos && at < head_end)
                length = std::stoul(buf.substr(at + std::strlen(key)));
        while (buf.size() < head_end + 4 + length) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
        }
        if (buf.size() < head_end + 4 + length) {
            bytes = -1;
            break;
        }
        bytes += static_cast<int64_t>(length);
        buf.erase(0, head_end + 4 + length);
    }
    ::close(fd);
    return bytes;
}

void BM_OnboardBudget(benchmark::State& st) {
    auto state = seeded_state();
    const size_t threads_before = thread_count();
    std::optional<OnboardServer> server;
    serve_onboard_page(server, OnboardSetting{SocketAddress{"127.0.0.1", 0}, std::nullopt}, state);
    if (!server) {
        st.SkipWithError("the onboard server did not start");
        std::filesystem::remove_all(state->data_dir);
        return;
    }
    std::this_thread::sleep_for(200ms);
    const size_t threads_page = thread_count() - threads_before;
    const uint16_t port = server->local_addr.port;
    const int64_t rss_idle = status_kb("VmRSS:");
    std::atomic<int> errors{0};
    std::atomic<int64_t> bytes{0};
    double cpu = 0;
    int64_t rss_after = 0, rss_minute = 0;
    for (auto _ : st) {
        const double cpu0 = cpu_seconds();
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&] {
                    const int64_t got = keep_alive_client(port);
                    if (got < 0) ++errors;
                    else bytes += got;
                });
        }
        cpu = cpu_seconds() - cpu0;
        rss_after = status_kb("VmRSS:");
        std::this_thread::sleep_for(60s);
        rss_minute = status_kb("VmRSS:");
    }
    server->stop();
    server.reset();
    const double answers = kClients * kEach;
    st.counters["threads_added"] = static_cast<double>(threads_page);
    st.counters["rss_idle_kb"] = static_cast<double>(rss_idle);
    st.counters["rss_after_kb"] = static_cast<double>(rss_after);
    st.counters["rss_minute_kb"] = static_cast<double>(rss_minute);
    st.counters["cpu_ms_per_partial"] = cpu * 1000 / answers;
    st.counters["bytes_per_partial"] = static_cast<double>(bytes.load()) / answers;
    st.counters["errors"] = errors.load();
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardBudget)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
