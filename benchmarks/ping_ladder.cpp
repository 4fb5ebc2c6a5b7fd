// One reachability ladder over 12 targets answered by a fake ping (a shell
// script printing a real iputils summary) and a fake ip with no default
// route. Reports the process's CPU time per ladder (ours and the children's
// separately), the peak thread count during a ladder, and the resident set
// after 1, 10 and 100 ladders (it must stay flat).
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "source/network/ping_ladder.hpp"

namespace {

namespace stdfs = std::filesystem;

// What every fake ping prints, whatever its target: three replies and the statistics summary.
constexpr const char* kReplies =
    "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
    "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.049 ms\n"
    "64 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=0.046 ms\n"
    "64 bytes from 10.0.0.1: icmp_seq=3 ttl=64 time=0.056 ms\n"
    "\n"
    "--- 10.0.0.1 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 405ms\n"
    "rtt min/avg/max/mdev = 0.046/0.050/0.056/0.004 ms\n";

struct FakeTools {
    stdfs::path dir;
    FakeTools() {
        // mkdtemp replaces the six Xs in place and creates a directory with a unique name.
        char tmpl[] = "/tmp/qx-bench-ping-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(dir / "replies") << kReplies;
        // The fake ping ignores its arguments and prints the replies file.
        std::ofstream(dir / "ping") << "#!/bin/sh\nexec cat '" << (dir / "replies").string() << "'\n";
        // The fake ip prints an empty JSON array.
        std::ofstream(dir / "ip") << "#!/bin/sh\necho '[]'\n";
        // owner_all gives the owner read, write and execute, so the scripts can run. With this
        // directory first in PATH for the process and its children, the ladder's ping and ip
        // resolve to these scripts.
        for (const char* p : {"ping", "ip"}) stdfs::permissions(dir / p, stdfs::perms::owner_all);
        ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~FakeTools() { stdfs::remove_all(dir); }
};

// Reads /proc/self/status one word at a time. On a matching key it reads the number that follows;
// otherwise it skips the rest of that line, up to 4096 characters. Returns -1 when no line has the
// key.
long proc_status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = 0;
    while (in >> k) {
        if (k == key) {
            in >> v;
            return v;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..".
long thread_count() {
    long n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// User plus system CPU seconds for `who`: 1 s 600000 µs of user time and 0 s 500000 µs of system
// time give 2.1. RUSAGE_CHILDREN counts only children that have ended and been waited for.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PingLadderTwelveTargets(benchmark::State& bench) {
    FakeTools tools;
    std::vector<qx::PingTarget> targets;
    for (int i = 1; i <= 12; ++i) targets.push_back(qx::PingTarget{"10.0.0." + std::to_string(i), "t", false, 0});
    qx::PingState state;
    qx::LadderInputs inputs{std::nullopt, targets, "", std::chrono::steady_clock::now()};
    // One ladder watched for its thread count, outside the timed ones.
    long peak_threads = 0;
    {
        std::atomic<bool> done{false};
        state.ladder_running = true;
        // The ladder runs on its own thread so this one can poll the thread count, and done tells
        // the polling loop when to stop. The jthread is joined when the block ends, before the
        // timed loop starts.
        std::jthread ladder([&] {
            qx::run_ping_ladder(inputs, state);
            done = true;
        });
        // Sampling every 200 µs can miss a thread that lives for less than that, so the peak is
        // the highest count seen, not a guaranteed maximum.
        while (!done) {  // the ladder and its probes, without this thread
            peak_threads = std::max(peak_threads, thread_count() - 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    long rss_1 = 0, rss_10 = 0, rss_100 = 0, ladders = 0;
    const double self_before = cpu_seconds(RUSAGE_SELF), children_before = cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : bench) {
        state.ladder_running = true;
        // Each ladder runs on a new thread that is joined at once, so each timed iteration also
        // includes starting and ending that thread.
        std::jthread([&] { qx::run_ping_ladder(inputs, state); }).join();
        ++ladders;
        // Iterations(100) fixes the count, so all three resident-set readings are taken, the last
        // one after the final ladder.
        if (ladders == 1) rss_1 = proc_status_kb("VmRSS:");
        if (ladders == 10) rss_10 = proc_status_kb("VmRSS:");
        if (ladders == 100) rss_100 = proc_status_kb("VmRSS:");
    }
    const double n = static_cast<double>(ladders);
    bench.counters["self_cpu_ms_per_ladder"] = (cpu_seconds(RUSAGE_SELF) - self_before) * 1000.0 / n;
    // Covers the fake ping and ip processes the ladders ran, counting only those that were waited
    // for.
    bench.counters["children_cpu_ms_per_ladder"] = (cpu_seconds(RUSAGE_CHILDREN) - children_before) * 1000.0 / n;
    bench.counters["peak_threads"] = static_cast<double>(peak_threads);
    bench.counters["rss_kb_after_1"] = static_cast<double>(rss_1);
    bench.counters["rss_kb_after_10"] = static_cast<double>(rss_10);
    bench.counters["rss_kb_after_100"] = static_cast<double>(rss_100);
}
BENCHMARK(BM_PingLadderTwelveTargets)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
