// Percentile sketch costs: recording a window's values, encoding, decoding
// and merging, for a 5-minute window of 1 Hz values (300) and a day's (86,400).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/schema/sketch.hpp"

namespace {

// Latency-like values in ms: a log-normal body around 33 ms with a long tail.
qx::Sketch filled(int values, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> latency(3.5, 0.6);
    qx::Sketch s = qx::new_sketch();
    for (int i = 0; i < values; ++i) qx::record_value(s, latency(rng));
    return s;
}

void BM_SketchRecord(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    std::mt19937_64 rng(1);
    std::lognormal_distribution<double> latency(3.5, 0.6);
    std::vector<double> xs(static_cast<size_t>(values));
    for (auto& x : xs) x = latency(rng);
    for (auto _ : state) {
        qx::Sketch s = qx::new_sketch();
        for (double x : xs) qx::record_value(s, x);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_SketchRecord)->Arg(300)->Arg(86'400);

void BM_SketchEncode(benchmark::State& state) {
    const qx::Sketch s = filled(static_cast<int>(state.range(0)), 2);
    size_t bytes = 0;
    for (auto _ : state) {
        auto b = qx::encode_sketch(s);
        bytes = b->size();
        benchmark::DoNotOptimize(b);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SketchEncode)->Arg(300)->Arg(86'400);

void BM_SketchDecode(benchmark::State& state) {
    const auto bytes = *qx::encode_sketch(filled(static_cast<int>(state.range(0)), 3));
    for (auto _ : state) {
        auto s = qx::decode_sketch(bytes);
        benchmark::DoNotOptimize(s);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_SketchDecode)->Arg(300)->Arg(86'400);

// An hour from twelve 5-minute sketches; a day from twenty-four hourly ones.
void BM_SketchMerge(benchmark::State& state) {
    const int parts = static_cast<int>(state.range(0));
    const int values = static_cast<int>(state.range(1));
    std::vector<qx::Sketch> sketches;
    for (int i = 0; i < parts; ++i) sketches.push_back(filled(values, 10 + static_cast<uint64_t>(i)));
    for (auto _ : state) {
        qx::Sketch acc = sketches[0];
        for (int i = 1; i < parts; ++i) (void)qx::merge_sketch(acc, sketches[static_cast<size_t>(i)]);
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_SketchMerge)->Args({12, 300})->Args({24, 3600});

// Decode and merge as the tier merge does it: twelve stored window sketches
// into one hour.
void BM_SketchDecodeAndMergeHour(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> stored;
    for (int i = 0; i < 12; ++i)
        stored.push_back(*qx::encode_sketch(filled(300, 20 + static_cast<uint64_t>(i))));
    for (auto _ : state) {
        qx::Sketch acc = *qx::decode_sketch(stored[0]);
        for (size_t i = 1; i < stored.size(); ++i) (void)qx::merge_sketch(acc, *qx::decode_sketch(stored[i]));
        auto out = qx::encode_sketch(acc);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SketchDecodeAndMergeHour);

}  // namespace
