// The pages' HTTP server's turns and its half-closed connections, with the
// server in this process and its clients on other threads.
//
// BM_TurnsAcrossAddresses/N: N addresses each asking /partial back to back
// on one keep-alive connection, beside one address doing so on seven; a
// render takes 5 ms. Per address, the answers it got: the least, the most,
// their spread about the mean, the seven's share against one address's
// mean, and the median answer time.
//
// BM_HalfClosedReaders: one address opening connections 16 at a time, each
// asking for a 48 KiB answer with a 4 KiB receive buffer, then ending its
// side and never reading. The most the kernel held of the server's ends
// (their Send-Q, and the LAST-ACK count), and the kernel's TCP memory
// (/proc/net/sockstat, for the whole host) above its start.
//
// Run them in a network namespace of their own, loopback at an Ethernet MTU
// (at 64 KiB loopback hides what an unread answer costs):
//   unshare -n sh -c 'ip link set lo up mtu 1500; build-bench/benchmarks/bench_http_turns'
// QX_BENCH_SECONDS sets each run's length (20 by default).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collector/pages/http/http_server.hpp"
#include "tests/support/page_load.hpp"

namespace {

using namespace qx;
using namespace qx::collector::http;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

std::chrono::seconds bench_seconds() {
    return std::chrono::seconds(test::count_from_env("QX_BENCH_SECONDS", 20));
}

Site bench_site() {
    Site site;
    site.limits.threads = 2;
    site.limits.max_per_peer = 16;
    site.routes.push_back(Route{"GET", "/partial",
                                [](const Request&, Response& res) {
                                    std::this_thread::sleep_for(5ms);
                                    res.text(200, "partial", "text/plain");
                                },
                                nullptr});
    static const std::string big(48u << 10, 'b');
    site.routes.push_back(Route{"GET", "/big", [](const Request&, Response& res) { res.static_body = big; }, nullptr});
    return site;
}

void BM_TurnsAcrossAddresses(benchmark::State& st) {
    const int addresses = static_cast<int>(st.range(0));
    test::raise_descriptor_limit(4096);
    for (auto _ : st) {
        auto server = Server::start("127.0.0.1", 0, bench_site());
        if (!server) return st.SkipWithError("the server did not start");
        const uint16_t port = (*server)->port();
        const std::string request = "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<std::unique_ptr<test::BackToBackRequests>> ones;
        for (const std::string& source : test::peer_addresses("127.0.7.", addresses))
            ones.push_back(std::make_unique<test::BackToBackRequests>("127.0.0.1", port,
                                                                      std::vector<std::string>{source}, 1, request));
        test::BackToBackRequests seven("127.0.0.1", port, {"127.0.8.1"}, 7, request);
        std::this_thread::sleep_for(bench_seconds());
        std::vector<double> got;
        std::vector<uint32_t> times;
        uint64_t refused = seven.refused();
        for (auto& o : ones) {
            got.push_back(static_cast<double>(o->answered()));
            refused += o->refused();
            const auto t = o->times();
            times.insert(times.end(), t.begin(), t.end());
        }
        const double seven_got = static_cast<double>(seven.answered());
        ones.clear();
        const double mean = std::accumulate(got.begin(), got.end(), 0.0) / static_cast<double>(got.size());
        const auto [least, most] = std::minmax_element(got.begin(), got.end());
        st.counters["least"] = *least;
        st.counters["most"] = *most;
        st.counters["spread_pct"] = mean > 0 ? (*most - *least) * 100.0 / mean : 0;
        st.counters["seven_vs_one"] = mean > 0 ? seven_got / mean : 0;
        st.counters["p50_ms"] = test::percentile(times, 50);
        st.counters["p99_ms"] = test::percentile(times, 99);
        st.counters["not_200"] = static_cast<double>(refused);
    }
}
BENCHMARK(BM_TurnsAcrossAddresses)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

// The kernel's TCP memory in pages, for the whole host.
long long tcp_memory_pages() {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("TCP:")) continue;
        std::istringstream row(line);
        std::string word;
        while (row >> word)
            if (word == "mem" && row >> word) return std::atoll(word.c_str());
    }
    return 0;
}

void BM_HalfClosedReaders(benchmark::State& st) {
    test::raise_descriptor_limit(16384);
    for (auto _ : st) {
        auto server = Server::start("127.0.0.1", 0, bench_site());
        if (!server) return st.SkipWithError("the server did not start");
        const uint16_t port = (*server)->port();
        const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const long long mem_start = tcp_memory_pages();
        long long mem_most = mem_start;
        size_t opened = 0, last_ack_most = 0;
        uint64_t unsent_most = 0;
        std::vector<int> fds;
        const auto end = BenchClock::now() + bench_seconds();
        while (BenchClock::now() < end) {
            for (int i = 0; i < 16; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) break;
                const int small = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                ::inet_pton(AF_INET, "127.0.9.1", &from.sin_addr);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    ::close(fd);
                    continue;
                }
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(fd, SHUT_WR);
                fds.push_back(fd);
                ++opened;
            }
            std::this_thread::sleep_for(50ms);
            size_t last_ack = 0;
            uint64_t unsent = 0;
            for (const test::TcpSocket& s : test::tcp_sockets()) {
                const size_t colon = s.local.rfind(':');
                if (colon == std::string::npos || std::strtoul(s.local.c_str() + colon + 1, nullptr, 16) != port)
                    continue;
                last_ack += s.state == 9 ? 1 : 0;
                unsent += s.unsent;
            }
            last_ack_most = std::max(last_ack_most, last_ack);
            unsent_most = std::max(unsent_most, unsent);
            mem_most = std::max(mem_most, tcp_memory_pages());
        }
        for (const int fd : fds) ::close(fd);
        st.counters["opened"] = static_cast<double>(opened);
        st.counters["last_ack_most"] = static_cast<double>(last_ack_most);
        st.counters["send_q_most_mib"] = static_cast<double>(unsent_most) / (1 << 20);
        st.counters["tcp_mem_most_mib"] = static_cast<double>(mem_most - mem_start) * 4096 / (1 << 20);
    }
}
BENCHMARK(BM_HalfClosedReaders)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
