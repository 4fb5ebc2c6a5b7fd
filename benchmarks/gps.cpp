// The GPS input path: decoding one NMEA line (RMC, GGA) and reading lines
// through the 8192-byte buffered reader from a socket pair.
//
// Counters: allocs_per_line counts every heap allocation of one decode.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "collector/location/gps_io.hpp"
#include "collector/location/gps_line.hpp"
#include "collector/location/nmea.hpp"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Counts each call of the global scalar new; the array form forwards here, so it is counted too.
// Asking malloc for at least one byte gives a zero-size request a distinct non-null block, because
// malloc(0) may return null and that would be taken for a failure.
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// Every delete form releases with free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qx;
using namespace qx::collector;

// Frames a body as an NMEA sentence. The checksum is the XOR of every byte between '$' and '*',
// printed as two upper-case hex digits, and the sentence ends with CR LF. For the body "AB": 0x41
// ^ 0x42 = 0x03, which gives "$AB*03\r\n".
std::string sentence(std::string_view body) {
    unsigned x = 0;
    for (char c : body) x ^= static_cast<unsigned char>(c);
    return fmt::format("${}*{:02X}\r\n", body, x);
}

const std::string kRmc = sentence("GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
const std::string kGga = sentence("GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

void decode(benchmark::State& state, const std::string& line) {
    uint64_t allocs = 0;
    for (auto _ : state) {
        // Read just before and after the parse, so only the decode's own allocations add up: 30
        // allocations over 10 iterations report 3 per line.
        const uint64_t before = g_allocs.load(std::memory_order_relaxed);
        auto s = parse_nmea_sentence(line);
        benchmark::DoNotOptimize(s);
        allocs += g_allocs.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs_per_line"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
}

void BM_ParseRmc(benchmark::State& state) { decode(state, kRmc); }
void BM_ParseGga(benchmark::State& state) { decode(state, kGga); }
BENCHMARK(BM_ParseRmc);
BENCHMARK(BM_ParseGga);

// Lines of RMC and GGA written by a thread into one end of a socket pair
// and read back as lines from the other.
void BM_ReadLinesFromSocket(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += kRmc + kGga;
    // The writer blocks in send while the socket buffer is full. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE, and an error or a zero return ends the loop.
    std::jthread writer([fd = sv[0], &chunk](std::stop_token stop) {
        while (!stop.stop_requested())
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    });
    // A default-constructed stop_token has no stop state, so this wake never asks the reader to
    // stop.
    const StopWake wake{std::stop_token{}};
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    GpsByteReader reader(
        [&](std::span<char> buf) { return recv_some(wake, sv[1], buf.data(), buf.size()); });
    std::string line;
    int64_t bytes = 0;
    for (auto _ : state) {
        auto got = read_gps_line(reader, line);
        if (!got || !*got) {
            state.SkipWithError("read failed");
            break;
        }
        // Adds 2 per line for the CR LF that every line built by sentence() ends with.
        bytes += static_cast<int64_t>((*got)->size()) + 2;
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
    ::shutdown(sv[1], SHUT_RDWR);
    writer.request_stop();
    ::close(sv[1]);
    writer.join();
    ::close(sv[0]);
}
BENCHMARK(BM_ReadLinesFromSocket);

}  // namespace
