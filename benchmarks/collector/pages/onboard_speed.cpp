// The onboard page with speed checks running, on loopback for 30 s: 50
// keep-alive pages (each probes /api/ping every 2 s and asks /partial every
// 5 s), 8 clients downloading 64 MiB answers while reading slowly (256 KiB
// then a 10 ms pause), and 4 clients uploading 32 MiB bodies back to back.
// Reports /api/ping p50/p99, the 503 answers (refused speed-test requests),
// the most workers held by connections at once, RSS, download MiB/s and the
// process's CPU seconds per GiB downloaded, and upload MiB/s. Server and
// clients share the process, so CPU and RSS include the clients.
// BM_OnboardDownloadCost: 8 downloads alone, read as fast as they come, for
// 10 s: the download path's own MiB/s and CPU seconds per GiB (server and
// client together).
#include <benchmark/benchmark.h>

#include "benchmarks/process_stats.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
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

constexpr int kPages = 50;
constexpr int kDownloads = 8;
constexpr int kUploads = 4;
constexpr auto kRun = 30s;
constexpr double kMiB = 1048576.0;

void BM_OnboardSpeedLoad(benchmark::State& st) {
    auto state = seeded_state();
    const int64_t rss_before = status_kb("VmRSS:");
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;

    std::mutex mu;
    std::vector<double> ping_ms;
    std::atomic<uint64_t> refused{0}, errors{0}, down_bytes{0}, up_bytes{0};
    int busy_max = 0;
    double cpu = 0, seconds = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        const auto end = t0 + kRun;
        const double cpu0 = cpu_seconds();
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kPages; ++i)
                clients.emplace_back([&, i] {
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    cli.set_read_timeout(5, 0);
                    std::vector<double> mine;
                    auto next_ping = t0 + i * 2000ms / kPages;
                    auto next_partial = t0 + i * 5000ms / kPages;
                    while (true) {
                        const auto at = std::min(next_ping, next_partial);
                        if (at >= end) break;
                        std::this_thread::sleep_until(at);
                        if (at == next_ping) {
                            const auto a = Clock::now();
                            auto r = cli.Get("/api/ping");
                            if (r && r->status == 204)
                                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
                            else
                                ++errors;
                            next_ping += 2s;
                        } else {
                            auto r = cli.Get("/partial");
                            if (!r || r->status != 200) ++errors;
                            next_partial += 5s;
                        }
                    }
                    std::lock_guard lock(mu);
                    ping_ms.insert(ping_ms.end(), mine.begin(), mine.end());
                });
            for (int i = 0; i < kDownloads; ++i)
                clients.emplace_back([&] {
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    cli.set_read_timeout(10, 0);
                    while (Clock::now() < end) {
                        size_t since_pause = 0;
                        auto r = cli.Get("/api/speedtest/down?mb=64", [&](const char*, size_t len) {
                            down_bytes += len;
                            since_pause += len;
                            if (since_pause >= 262'144) {
                                since_pause = 0;
                                std::this_thread::sleep_for(10ms);
                            }
                            return Clock::now() < end;
                        });
                        if (r && r->status == 503) {
                            ++refused;
                            std::this_thread::sleep_for(100ms);
                        }
                    }
                });
            for (int i = 0; i < kUploads; ++i)
                clients.emplace_back([&] {
                    static const std::string piece(262'144, 'u');
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    cli.set_write_timeout(10, 0);
                    while (Clock::now() < end) {
                        uint64_t sent = 0;
                        auto r = cli.Post(
                            "/api/speedtest/up", 32 * 1048576,
                            [&](size_t, size_t length, httplib::DataSink& sink) {
                                if (Clock::now() >= end) return false;
                                const size_t n = std::min(length, piece.size());
                                sent += n;
                                return sink.write(piece.data(), n);
                            },
                            "application/octet-stream");
                        if (r && r->status == 204) up_bytes += sent;
                        else if (r && r->status == 503) {
                            ++refused;
                            std::this_thread::sleep_for(100ms);
                        }
                    }
                });
            while (Clock::now() < end) {
                std::this_thread::sleep_for(250ms);
                busy_max = std::max(busy_max, established_on(port));
            }
        }
        cpu = cpu_seconds() - cpu0;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const int64_t rss_kb = status_kb("VmRSS:");
    server->stop();
    server.reset();
    std::sort(ping_ms.begin(), ping_ms.end());
    auto pct = [&](double p) {
        if (ping_ms.empty()) return 0.0;
        return ping_ms[std::min(ping_ms.size() - 1, static_cast<size_t>(p * ping_ms.size()))];
    };
    const double down_gib = static_cast<double>(down_bytes.load()) / (1024.0 * kMiB);
    st.counters["pings"] = static_cast<double>(ping_ms.size());
    st.counters["ping_p50_ms"] = pct(0.50);
    st.counters["ping_p99_ms"] = pct(0.99);
    st.counters["refused_503"] = static_cast<double>(refused.load());
    st.counters["errors"] = static_cast<double>(errors.load());
    st.counters["busy_workers"] = busy_max;
    st.counters["rss_kb"] = static_cast<double>(rss_kb);
    st.counters["rss_delta_kb"] = static_cast<double>(rss_kb - rss_before);
    st.counters["down_MiB_s"] = static_cast<double>(down_bytes.load()) / kMiB / seconds;
    st.counters["cpu_s_per_GiB"] = down_gib > 0 ? cpu / down_gib : 0.0;
    st.counters["up_MiB_s"] = static_cast<double>(up_bytes.load()) / kMiB / seconds;
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardSpeedLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_OnboardDownloadCost(benchmark::State& st) {
    auto state = seeded_state();
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;
    std::atomic<uint64_t> bytes{0}, refused{0};
    double cpu = 0, seconds = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        const auto end = t0 + 10s;
        const double cpu0 = cpu_seconds();
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kDownloads; ++i)
                clients.emplace_back([&] {
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    while (Clock::now() < end) {
                        auto r = cli.Get("/api/speedtest/down?mb=64", [&](const char*, size_t len) {
                            bytes += len;
                            return Clock::now() < end;
                        });
                        if (r && r->status == 503) {
                            ++refused;
                            std::this_thread::sleep_for(10ms);
                        }
                    }
                });
        }
        cpu = cpu_seconds() - cpu0;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    server->stop();
    server.reset();
    const double gib = static_cast<double>(bytes.load()) / (1024.0 * kMiB);
    st.counters["down_MiB_s"] = static_cast<double>(bytes.load()) / kMiB / seconds;
    st.counters["cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0.0;
    st.counters["refused_503"] = static_cast<double>(refused.load());
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardDownloadCost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
