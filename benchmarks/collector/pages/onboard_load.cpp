// The onboard page under load on loopback: 50 keep-alive clients, each asking
// /partial every 5 s for 30 s (starts spread over the first 5 s), against the
// server on 127.0.0.1 over the benchmarks' 15 minutes of rows and 123x123 map.
// Reports the answers' p50/p99 latency, the most workers held by connections
// at once (established sockets on the server's port) and the process's RSS
// (server and clients share the process; rss_delta_kb is the growth from
// before the server started).
#include <benchmark/benchmark.h>

#include "benchmarks/process_stats.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "collector/pages/onboard/onboard_server.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr auto kPeriod = 5s;
constexpr auto kRun = 30s;

void BM_OnboardPartialLoad(benchmark::State& st) {
    auto state = seeded_state();
    const int64_t rss_before = status_kb("VmRSS:");
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;

    std::vector<double> latencies_ms;
    size_t errors = 0, bytes = 0;
    int busy_max = 0;
    for (auto _ : st) {
        std::mutex mu;
        const auto t0 = Clock::now();
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&, i] {
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    cli.set_read_timeout(5, 0);
                    std::vector<double> mine;
                    size_t failed = 0, last = 0;
                    const auto first = t0 + i * std::chrono::milliseconds(kPeriod) / kClients;
                    for (auto at = first; at < t0 + kRun; at += kPeriod) {
                        std::this_thread::sleep_until(at);
                        const auto a = Clock::now();
                        auto r = cli.Get("/partial");
                        const auto b = Clock::now();
                        if (!r || r->status != 200) {
                            ++failed;
                            continue;
                        }
                        last = r->body.size();
                        mine.push_back(std::chrono::duration<double, std::milli>(b - a).count());
                    }
                    std::lock_guard lock(mu);
                    latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
                    errors += failed;
                    bytes = std::max(bytes, last);
                });
            while (Clock::now() < t0 + kRun) {
                std::this_thread::sleep_for(500ms);
                busy_max = std::max(busy_max, established_on(port));
            }
        }
    }
    server->stop();
    server.reset();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto pct = [&](double p) {
        if (latencies_ms.empty()) return 0.0;
        return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<size_t>(p * latencies_ms.size()))];
    };
    st.counters["requests"] = static_cast<double>(latencies_ms.size());
    st.counters["errors"] = static_cast<double>(errors);
    st.counters["p50_ms"] = pct(0.50);
    st.counters["p99_ms"] = pct(0.99);
    st.counters["max_ms"] = latencies_ms.empty() ? 0.0 : latencies_ms.back();
    st.counters["busy_workers"] = busy_max;
    st.counters["fragment_bytes"] = static_cast<double>(bytes);
    st.counters["rss_kb"] = static_cast<double>(status_kb("VmRSS:"));
    st.counters["rss_delta_kb"] = static_cast<double>(status_kb("VmRSS:") - rss_before);
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardPartialLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
