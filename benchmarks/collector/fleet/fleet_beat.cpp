// One SummaryBeat of 1000 five-minute buckets (one domain), as the beat
// sender builds it and the session encodes it: for the host schema and for a
// 61-column synthetic schema with 21 Tail columns. Rows every 5 s (60 a
// bucket). The beat is built without its size cap, so that every run does the
// work of 1000 buckets; BM_BeatSynthetic61Capped builds the beat the sender
// really sends. Counters: the whole build, the store lock's longest hold (the
// longest wait of another thread that tries the lock every 100 us all through
// the build), the encoding, the bytes before and after gzip, and the share of
// the 4 MiB receive limit a server would apply to the message.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "collector/state/state.hpp"
#include "collector/fleet/beat_sender.hpp"
#include "collector/fleet/fleet_codec.hpp"
#include "core/store/summary_store.hpp"
#include "source/host/host.hpp"

namespace {

using namespace qx;
using namespace qx::collector;

constexpr int64_t kStart = 1'717'977'600'000;  // a UTC midnight
constexpr int kBuckets = 1000;
constexpr int kRowsPerBucket = 60;
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

SourceSchema synthetic_schema() {
    SourceSchema s;
    s.domain_key = "wide";
    s.title = "Wide";
    struct Group {
        int n;
        ColumnKind kind;
        ValueType type;
    };
    const Group groups[] = {{21, ColumnKind::Tail, ValueType::Real},  {15, ColumnKind::Spread, ValueType::Real},
                            {10, ColumnKind::Level, ValueType::Int},  {4, ColumnKind::State, ValueType::Int},
                            {4, ColumnKind::State, ValueType::Text},  {7, ColumnKind::Last, ValueType::Real}};
    for (const auto& g : groups)
        for (int i = 0; i < g.n; ++i) {
            ColumnDef c;
            c.name = "c" + std::to_string(s.columns.size());
            c.label = c.name;
            c.kind = g.kind;
            c.value_type = g.type;
            s.columns.push_back(std::move(c));
        }
    return s;
}

Row make_row(const SourceSchema& s, int64_t t, std::mt19937_64& rng) {
    std::lognormal_distribution<double> latency(3.5, 0.4);
    Row r{s.domain_key, {}, t};
    for (const auto& c : s.columns) {
        if (c.name == "hostname") r.values.push_back(CellValue::Text("bench-host"));
        else if (c.kind == ColumnKind::State)
            r.values.push_back(c.value_type == ValueType::Text ? CellValue::Text(rng() % 64 ? "up" : "down")
                                                               : CellValue::Int(rng() % 64 ? 0 : 1));
        else if (c.value_type == ValueType::Int) r.values.push_back(CellValue::Int(static_cast<int64_t>(rng() % 1000)));
        else if (c.value_type == ValueType::Text) r.values.push_back(CellValue::Text("x"));
        else r.values.push_back(CellValue::Real(latency(rng)));
    }
    return r;
}

size_t gzip_size(const std::string& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size())) + 32;
    std::string out(n, '\0');
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const size_t total = z.total_out;
    deflateEnd(&z);
    return total;
}

struct Fixture {
    explicit Fixture(const SourceSchema& schema) : schema_(schema) {
        dir = std::filesystem::temp_directory_path() / ("qx-bench-beat-" + std::to_string(::getpid()) + schema.domain_key);
        std::filesystem::create_directories(dir);
        auto conn = open_encrypted_store(dir / "collector.db", kKey);
        if (!conn) throw std::runtime_error(conn.error().compact());
        (void)ensure_registered(*conn, schema);
        std::mt19937_64 rng(7);
        RawInsert insert(schema);
        (void)conn->execute_batch("BEGIN");
        for (int b = 0; b < kBuckets; ++b)
            for (int k = 0; k < kRowsPerBucket; ++k)
                (void)insert.run(*conn, "bench", make_row(schema, kStart + b * 300'000LL + k * 5'000LL, rng));
        (void)conn->execute_batch("COMMIT");
        state.collector_id = "bench";
        state.schemas = {&schema_};
        *state.store.lock() = std::move(*conn);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    const SourceSchema& schema_;
    std::filesystem::path dir;
    CollectorState state;
};

// Another user of the store trying its lock all through a build: the longest
// it waited is the longest time the build held the lock.
class LockProbe {
public:
    explicit LockProbe(CollectorState& state)
        : thread_([this, &state] {
              while (!done_.load()) {
                  const auto t0 = std::chrono::steady_clock::now();
                  { auto store = state.store.lock(); }
                  const auto waited = std::chrono::steady_clock::now() - t0;
                  longest_ = std::max(longest_, waited);
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          }) {}
    // Stops the probe; the longest wait in seconds.
    double finish() {
        done_ = true;
        thread_.join();
        return std::chrono::duration<double>(longest_).count();
    }

private:
    std::atomic<bool> done_{false};
    std::chrono::steady_clock::duration longest_{};
    std::thread thread_;
};

pb::SummaryBeat build(CollectorState& state, int64_t tick, size_t max_bytes) {
    auto built = build_summary_beat(state, state.store, 0, tick, 0, max_bytes);
    return std::get<pb::SummaryBeat>(std::move(built));
}

void run_beat(benchmark::State& st, const SourceSchema& schema, size_t max_bytes = SIZE_MAX) {
    Fixture f(schema);
    const int64_t tick = kStart + (kBuckets + 1) * 300'000LL;
    double build_s = 0, encode_s = 0, longest_hold_s = 0;
    size_t bytes = 0, gz = 0;
    int64_t n = 0;
    int buckets = 0;
    for (auto _ : st) {
        LockProbe probe(f.state);
        const auto t0 = std::chrono::steady_clock::now();
        pb::SummaryBeat built = build(f.state, tick, max_bytes);
        const auto t1 = std::chrono::steady_clock::now();
        longest_hold_s = std::max(longest_hold_s, probe.finish());
        pb::CollectorMessage msg;
        *msg.mutable_summary_beat() = std::move(built);
        std::string out;
        encode_collector_message(msg, out);
        const auto t2 = std::chrono::steady_clock::now();
        build_s += std::chrono::duration<double>(t1 - t0).count();
        encode_s += std::chrono::duration<double>(t2 - t1).count();
        bytes = out.size();
        if (gz == 0) gz = gzip_size(out);
        if (max_bytes == SIZE_MAX && msg.summary_beat().buckets_size() != kBuckets)
            st.SkipWithError("wrong bucket count");
        buckets = msg.summary_beat().buckets_size();
        ++n;
    }
    st.counters["build_ms"] = build_s / static_cast<double>(n) * 1000;
    st.counters["store_lock_longest_ms"] = longest_hold_s * 1000;
    st.counters["buckets"] = buckets;
    st.counters["encode_ms"] = encode_s / static_cast<double>(n) * 1000;
    st.counters["bytes"] = static_cast<double>(bytes);
    st.counters["gzip_bytes"] = static_cast<double>(gz);
    st.counters["of_4MiB"] = static_cast<double>(bytes) / (4.0 * 1024 * 1024);
}

void BM_BeatHost(benchmark::State& st) { run_beat(st, host_schema()); }
void BM_BeatSynthetic61(benchmark::State& st) {
    static const SourceSchema s = synthetic_schema();
    run_beat(st, s);
}

void BM_BeatSynthetic61Capped(benchmark::State& st) {
    static const SourceSchema s = synthetic_schema();
    run_beat(st, s, kMaxBeatBytes);
}

BENCHMARK(BM_BeatHost)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BeatSynthetic61)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BeatSynthetic61Capped)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
