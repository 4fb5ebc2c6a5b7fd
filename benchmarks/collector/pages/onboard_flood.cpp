// The onboard page under a connection flood from many loopback addresses:
// `peers` addresses with 16 connections each, every one reopened as soon as
// the server ends it, either silent or asking for / or /partial and never
// reading the answer. Meanwhile another address asks /partial every 0.5 s
// on a new connection (answered 200 within 2 s, and the slowest), and a
// page already open asks it every second on its keep-alive connection
// (connecting again when the server closes it, as a browser does). The
// server runs in this process and the flood and the probes in a child, so
// that the process's CPU time and peak memory are the server's.
//
// Run it inside a network namespace of its own, with loopback at an
// Ethernet MTU for the never-read shape (at 64 KiB loopback hides the
// answers a reader leaves unsent):
//   unshare -n sh -c 'ip link set lo up mtu 1500; build-bench/benchmarks/bench_onboard_flood'
// QX_FLOOD_SECONDS sets each run's length (40 by default); run each case as a
// process of its own (--benchmark_filter), since the peak memory is the
// process's.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "benchmarks/process_stats.hpp"
#include "collector/pages/onboard/onboard_server.hpp"
#include "tests/support/page_load.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;
using namespace std::chrono_literals;
using FloodClock = std::chrono::steady_clock;

enum FloodShape : int64_t { kSilent = 0, kNeverRead = 1 };
constexpr int kPerPeer = 16;

struct FloodTally {
    int probes = 0;
    int probes_ok = 0;
    int64_t probe_max_ms = 0;
    int refreshes = 0;
    int refreshes_ok = 0;
    int64_t established = 0;
    int64_t ended = 0;
};

// The flood, the probes and the open page, for `seconds`; runs in the child.
FloodTally run_flood(uint16_t port, int peers, FloodShape shape, uint64_t seconds) {
    FloodTally t;
    test::PageUser page("127.0.1.2", "127.0.0.1", port, 1);
    page.load({"/partial"}, 5s);
    std::vector<std::string> requests;
    if (shape == kNeverRead)
        for (const char* path : {"/", "/partial"})
            requests.push_back(std::string("GET ") + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\nAccept-Language: en\r\n\r\n");
    test::ConnectionFlood flood("127.0.0.1", port, test::peer_addresses("127.0.2.", peers), kPerPeer, requests);
    const auto start = FloodClock::now();
    auto next_refresh = start + 1s;
    for (auto at = start + 1s; at < start + std::chrono::seconds(seconds); at += 500ms) {
        std::this_thread::sleep_until(at);
        ++t.probes;
        const test::TimedAnswer a = test::timed_get("127.0.1.1", "127.0.0.1", port, "/partial", 2s,
                                                    "Accept-Encoding: gzip, br\r\n");
        if (a.status == 200) {
            ++t.probes_ok;
            t.probe_max_ms = std::max<int64_t>(t.probe_max_ms, a.took.count());
        }
        if (FloodClock::now() >= next_refresh) {
            next_refresh += 1s;
            ++t.refreshes;
            if (page.refresh("/partial", 2s)) ++t.refreshes_ok;
        }
    }
    t.established = static_cast<int64_t>(flood.established());
    t.ended = static_cast<int64_t>(flood.ended());
    return t;
}

void BM_OnboardFlood(benchmark::State& st) {
    const int peers = static_cast<int>(st.range(0));
    const auto shape = static_cast<FloodShape>(st.range(1));
    const uint64_t seconds = test::count_from_env("QX_FLOOD_SECONDS", 40);
    test::raise_descriptor_limit(8192);
    auto state = seeded_state();
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;
    const int64_t rss_start = status_kb("VmRSS:");
    FloodTally t;
    double cpu = 0;
    for (auto _ : st) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) break;
        const double cpu0 = cpu_seconds();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            const FloodTally r = run_flood(port, peers, shape, seconds);
            const bool sent = ::write(pipe_fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
            ::_exit(sent ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        size_t got = 0;
        while (child > 0 && got < sizeof t) {
            const ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(&t) + got, sizeof t - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(pipe_fds[0]);
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        cpu = cpu_seconds() - cpu0;
        if (got != sizeof t) st.SkipWithError("the flood's process failed");
    }
    const int64_t rss_peak = status_kb("VmHWM:");
    server->stop();
    server.reset();
    st.counters["probes_ok"] = t.probes_ok;
    st.counters["probes"] = t.probes;
    st.counters["probe_max_ms"] = static_cast<double>(t.probe_max_ms);
    st.counters["refreshes_ok"] = t.refreshes_ok;
    st.counters["refreshes"] = t.refreshes;
    st.counters["server_cpu_pct"] = cpu * 100.0 / static_cast<double>(seconds);
    st.counters["rss_start_mb"] = static_cast<double>(rss_start) / 1024.0;
    st.counters["rss_peak_mb"] = static_cast<double>(rss_peak) / 1024.0;
    st.counters["flood_ended"] = static_cast<double>(t.ended);
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardFlood)
    ->ArgNames({"peers", "shape"})
    ->Args({20, kSilent})
    ->Args({60, kSilent})
    ->Args({20, kNeverRead})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
