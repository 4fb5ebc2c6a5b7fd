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
// BM_OnboardDownloadBesidePollers/<single>/<many>: `single` addresses
// (127.0.7.x) asking /partial back to back on one connection each, and one
// more address on `many` connections (0: none), as the browser test floods
// the page; a page at 127.0.0.1 starts the speed check's download 20 times
// in turn: how long its answer's head takes (p50, max), and the fragments
// the pollers were answered while it waited (most of any one address).
#include <benchmark/benchmark.h>

#include "benchmarks/process_stats.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "tests/support/loopback_peer.hpp"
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
// Each client stops starting work once this much time has passed since t0, and a download still
// streaming at that moment is cut short by its receiver returning false.
constexpr auto kRun = 30s;
// Bytes in a MiB; a GiB is 1024 of these, which is how down_gib and gib are computed.
constexpr double kMiB = 1048576.0;

void BM_OnboardSpeedLoad(benchmark::State& st) {
    auto state = seeded_state();
    // RSS is read before the server starts, so rss_delta_kb covers the server, the 62 client
    // threads (50 + 8 + 4) and their buffers.
    const int64_t rss_before = status_kb("VmRSS:");
    std::optional<OnboardServer> server;
    // If the server cannot be started on loopback, the benchmark returns before any iteration and
    // no counters are set.
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;

    // mu guards only ping_ms. The counters are atomics because every client thread adds to them.
    std::mutex mu;
    std::vector<double> ping_ms;
    std::atomic<uint64_t> refused{0}, errors{0}, down_bytes{0}, up_bytes{0};
    // busy_max, cpu and seconds are written only by the benchmark's own thread, so they need no
    // lock.
    int busy_max = 0;
    double cpu = 0, seconds = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        const auto end = t0 + kRun;
        // The CPU seconds are for the whole process, so they include the clients.
        const double cpu0 = cpu_seconds();
        {
            // The jthreads join when this block closes. cpu and seconds are therefore read after
            // every client has finished, which can be a little past end if a request is still in
            // flight.
            std::vector<std::jthread> clients;
            for (int i = 0; i < kPages; ++i)
                clients.emplace_back([&, i] {
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    cli.set_read_timeout(5, 0);
                    std::vector<double> mine;
                    // Start times are spread over one period. Page i pings first at t0 + i·40 ms
                    // and asks /partial first at t0 + i·100 ms; for example, page 25 starts at
                    // 1000 ms and 2500 ms. This keeps the 50 pages from firing together.
                    auto next_ping = t0 + i * 2000ms / kPages;
                    auto next_partial = t0 + i * 5000ms / kPages;
                    while (true) {
                        // The earlier of the two deadlines runs next. When they are equal, the
                        // ping runs, because at then equals next_ping.
                        const auto at = std::min(next_ping, next_partial);
                        if (at >= end) break;
                        std::this_thread::sleep_until(at);
                        if (at == next_ping) {
                            const auto a = Clock::now();
                            auto r = cli.Get("/api/ping");
                            // Only a 204 adds a ping time. Any other status, or a failed request,
                            // counts as an error and adds no sample, so the pings counter is the
                            // number of successful pings.
                            if (r && r->status == 204)
                                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
                            else
                                ++errors;
                            // The deadline moves on by the period rather than from now. After a
                            // slow answer, the next request therefore fires at once instead of
                            // every later one drifting.
                            next_ping += 2s;
                        } else {
                            auto r = cli.Get("/partial");
                            if (!r || r->status != 200) ++errors;
                            next_partial += 5s;
                        }
                    }
                    // Each page merges its samples once, after its loop, so the lock is taken 50
                    // times rather than once per ping.
                    std::lock_guard lock(mu);
                    ping_ms.insert(ping_ms.end(), mine.begin(), mine.end());
                });
            for (int i = 0; i < kDownloads; ++i)
                clients.emplace_back([&] {
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    // The 10 s read timeout allows for the pauses this reader makes.
                    cli.set_read_timeout(10, 0);
                    while (Clock::now() < end) {
                        size_t since_pause = 0;
                        // Once end passes, the receiver returns false and httplib abandons the
                        // download. That answer is then not a 503, and the loop ends on its own
                        // condition.
                        auto r = cli.Get("/api/speedtest/down?mb=64", [&](const char*, size_t len) {
                            down_bytes += len;
                            since_pause += len;
                            // After every 256 KiB received, the reader sleeps 10 ms. The pauses
                            // alone cap each reader at about 262,144 B / 0.01 s, roughly 25 MiB/s.
                            if (since_pause >= 262'144) {
                                since_pause = 0;
                                std::this_thread::sleep_for(10ms);
                            }
                            return Clock::now() < end;
                        });
                        // A 503 is a refused speed test. It is counted, then the client backs off
                        // 100 ms so refusals do not turn into a tight loop.
                        if (r && r->status == 503) {
                            ++refused;
                            std::this_thread::sleep_for(100ms);
                        }
                    }
                });
            for (int i = 0; i < kUploads; ++i)
                clients.emplace_back([&] {
                    // A function-local static is initialised once, safely across threads, so the
                    // four uploaders share one 256 KiB block and send it over and over.
                    static const std::string piece(262'144, 'u');
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_keep_alive(true);
                    cli.set_write_timeout(10, 0);
                    while (Clock::now() < end) {
                        uint64_t sent = 0;
                        // The body is declared as 32 MiB (33,554,432 bytes) and supplied by the
                        // provider. Each call writes at most one 256 KiB block, or less when
                        // length is smaller.
                        auto r = cli.Post(
                            "/api/speedtest/up", 32 * 1048576,
                            [&](size_t, size_t length, httplib::DataSink& sink) {
                                // Returning false after end abandons the body mid-send. Such an
                                // upload does not get a 204, and its bytes are not added to
                                // up_bytes.
                                if (Clock::now() >= end) return false;
                                const size_t n = std::min(length, piece.size());
                                sent += n;
                                return sink.write(piece.data(), n);
                            },
                            "application/octet-stream");
                        // Only uploads answered with 204 add their bytes, so up_MiB_s leaves out
                        // each client's unfinished last body.
                        if (r && r->status == 204) up_bytes += sent;
                        else if (r && r->status == 503) {
                            ++refused;
                            std::this_thread::sleep_for(100ms);
                        }
                    }
                });
            // The main thread samples established_on for the port every 250 ms, about 120 times
            // over 30 s, and keeps the highest value as busy_workers.
            while (Clock::now() < end) {
                std::this_thread::sleep_for(250ms);
                busy_max = std::max(busy_max, established_on(port));
            }
        }
        cpu = cpu_seconds() - cpu0;
        // seconds is the measured wall time including the join, not the nominal 30 s, and both
        // MiB/s counters divide by it.
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // RSS is read before the server stops, while everything it holds is still allocated.
    const int64_t rss_kb = status_kb("VmRSS:");
    server->stop();
    server.reset();
    // pct is nearest-rank without interpolation: index = floor(p·size), capped at size−1. With
    // 1000 samples, p50 is index 500 and p99 is index 990. With no samples it returns 0.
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
    // If no bytes were downloaded, the cost is reported as 0 rather than dividing by zero.
    st.counters["cpu_s_per_GiB"] = down_gib > 0 ? cpu / down_gib : 0.0;
    st.counters["up_MiB_s"] = static_cast<double>(up_bytes.load()) / kMiB / seconds;
    // The seeded data directory is removed only after the server is gone.
    std::filesystem::remove_all(state->data_dir);
}
// One 30 s iteration. The counters come from that single run.
BENCHMARK(BM_OnboardSpeedLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same 64 MiB downloads as in the load test, but with no pacing and no other clients, so CPU
// per GiB reflects the download path alone.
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
                        // The receiver aborts the transfer once end passes. This client sets no
                        // read timeout of its own.
                        auto r = cli.Get("/api/speedtest/down?mb=64", [&](const char*, size_t len) {
                            bytes += len;
                            return Clock::now() < end;
                        });
                        if (r && r->status == 503) {
                            ++refused;
                            // After a refusal the client backs off only 10 ms, so refused requests
                            // stay visible in refused_503.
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

namespace {

// Reads one answer's head from `fd` (into `buf`, what follows kept there);
// its Content-Length, or -1 when the connection failed first.
long read_head(int fd, std::string& buf) {
    // Receives until the blank line that ends the head. One recv can carry head and body together,
    // so whatever follows the head stays in buf for skip_body.
    char chunk[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // n <= 0 covers both a connection closed by the peer and a recv error.
        if (n <= 0) return -1;
        buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    // Only the copied head is lowercased, so the header match ignores case while the body bytes in
    // buf are untouched.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    // The leading CRLF skips the status line and matches only a header named content-length. The
    // offset 17 is the length of that search string, and atol skips the space, so "content-length:
    // 512" gives 512. A head with no such header is taken as bodiless (0).
    return at == std::string::npos ? 0 : std::atol(head.c_str() + at + 17);
}

// Reads `n` bytes of body from `fd`, those in `buf` first.
bool skip_body(int fd, std::string& buf, size_t n) {
    // Buffered body bytes are used first. For example, 3000 bytes in buf of a 5000-byte body leave
    // 2000 to receive; bytes in buf past n stay for the next head.
    const size_t had = std::min(n, buf.size());
    buf.erase(0, had);
    n -= had;
    char chunk[65536];
    while (n > 0) {
        // recv is never asked for more than remains, so none of the next answer's bytes are taken
        // here.
        const ssize_t got = ::recv(fd, chunk, std::min(n, sizeof chunk), 0);
        if (got <= 0) return false;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void BM_OnboardDownloadBesidePollers(benchmark::State& st) {
    const int single = static_cast<int>(st.range(0)), many = static_cast<int>(st.range(1));
    constexpr int kDownloadsMeasured = 20;
    auto state = seeded_state();
    std::optional<OnboardServer> server;
    if (!serve_on_loopback(st, state, server)) return;
    const uint16_t port = server->local_addr.port;
    // HTTP/1.1 keeps the connection open by default, so each poller reuses one connection for
    // every request.
    const std::string partial = "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";

    // Fragments answered per polling address, read while the pollers run.
    std::map<std::string, std::atomic<uint64_t>> answered;
    std::vector<std::string> from;
    for (int i = 1; i <= single; ++i) from.push_back("127.0.7." + std::to_string(i));
    for (int i = 0; i < many; ++i) from.push_back("127.0.8.1");
    // Every key is created here, before any thread starts, so the map's shape never changes later.
    // The pollers' at() only finds an existing atomic and increments it.
    for (const auto& f : from) answered[f];
    auto snapshot = [&] {
        std::map<std::string, uint64_t> out;
        for (const auto& [a, n] : answered) out[a] = n.load();
        return out;
    };
    auto total = [&] {
        uint64_t n = 0;
        for (const auto& [a, count] : answered) n += count.load();
        return n;
    };
    std::vector<double> head_ms;
    uint64_t most_while_waiting = 0;
    for (auto _ : st) {
        std::stop_source stop;
        {
            std::vector<std::jthread> pollers;
            for (const auto& f : from)
                pollers.emplace_back([&, f] {
                    // A poller whose connect fails skips its loop and ends at once.
                    auto fd = test::tcp_connect(port, {.from = f});
                    std::string buf;
                    while (fd && !stop.stop_requested()) {
                        if (!test::send_all(fd.get(), partial)) return;
                        const long length = read_head(fd.get(), buf);
                        if (length < 0 || !skip_body(fd.get(), buf, static_cast<size_t>(length))) return;
                        // A fragment counts only after its whole body has been read.
                        ++answered.at(f);
                    }
                });
            // The pollers under way: a hundred fragments answered.
            const auto started = Clock::now();
            while (total() < 100 && Clock::now() - started < 30s) std::this_thread::sleep_for(10ms);
            // Each of the 20 downloads uses a fresh connection with Connection: close. Only the
            // time to its head is measured, and its 16 MiB body is never read.
            for (int d = 0; d < kDownloadsMeasured; ++d) {
                auto fd = test::tcp_connect(port);
                std::string buf;
                const auto before = snapshot();
                const auto t0 = Clock::now();
                if (!fd || !test::send_all(fd.get(), "GET /api/speedtest/down?mb=16 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                     "Connection: close\r\n\r\n") ||
                    read_head(fd.get(), buf) < 0) {
                    // A download that gets no head stops the measurements; counters are still
                    // filled from the samples taken so far.
                    st.SkipWithError("the download was not answered");
                    break;
                }
                head_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                const auto after = snapshot();
                for (const auto& [a, n] : after) most_while_waiting = std::max(most_while_waiting, n - before.at(a));
            }
            stop.request_stop();
            // Each poller ends at its next answer; the server's stop ends the rest.
            server->stop();
        }
    }
    server.reset();
    std::sort(head_ms.begin(), head_ms.end());
    // With 20 samples this takes index 10, the 11th smallest.
    st.counters["head_p50_ms"] = head_ms.empty() ? 0.0 : head_ms[head_ms.size() / 2];
    st.counters["head_max_ms"] = head_ms.empty() ? 0.0 : head_ms.back();
    st.counters["most_answers_while_waiting"] = static_cast<double>(most_while_waiting);
    st.counters["fragments_answered"] = static_cast<double>(total());
    std::filesystem::remove_all(state->data_dir);
}
// Two shapes: 10 single addresses beside 7 connections from one address, and 50 single addresses
// with no crowd.
BENCHMARK(BM_OnboardDownloadBesidePollers)->Args({10, 7})->Args({50, 0})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
