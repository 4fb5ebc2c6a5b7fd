// The onboard page's /partial work over 15 minutes of rows at 1 s (900 dish
// rows, 900 ring samples, 30 connection rows) and a 123×123 obstruction map:
// the whole fragment, the part under the store lock, and the sky plot alone.
// Each also counts its C++ heap use per iteration through the counting
// operator new below: allocations, bytes, and the peak of live heap above
// where the iteration began (the store's own SQLite allocations are not
// C++ allocations and are not counted).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "collector/pages/onboard/onboard_fragment.hpp"
#include "source/dish/starlink_schema.hpp"
#include "tests/support/onboard_seed.hpp"

namespace heap {
std::atomic<uint64_t> allocations{0}, bytes{0};
std::atomic<int64_t> live{0}, peak{0};

void* take(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const auto size = static_cast<int64_t>(malloc_usable_size(p));
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
    const int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
    return p;
}

void give(void* p) {
    if (!p) return;
    live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

// Counts over the iterations of one benchmark run.
struct Counts {
    uint64_t allocations0 = allocations.load(), bytes0 = bytes.load();
    int64_t worst_peak = 0;
    // Around each iteration: the peak above the live heap where it began.
    void begin_iteration() {
        base = live.load();
        peak.store(base);
    }
    void end_iteration() { worst_peak = std::max(worst_peak, peak.load() - base); }
    void report(benchmark::State& st) const {
        const double n = static_cast<double>(st.iterations());
        st.counters["allocs_per_iter"] = static_cast<double>(allocations.load() - allocations0) / n;
        st.counters["alloc_kib_per_iter"] = static_cast<double>(bytes.load() - bytes0) / 1024.0 / n;
        st.counters["peak_heap_kib"] = static_cast<double>(worst_peak) / 1024.0;
    }
    int64_t base = 0;
};
}  // namespace heap

void* operator new(std::size_t n) { return heap::take(n); }
void* operator new[](std::size_t n) { return heap::take(n); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, std::size_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::give(p); }

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;

void BM_OnboardPartial(benchmark::State& st) {
    auto state = seeded_state();
    size_t bytes = 0;
    heap::Counts counts;
    for (auto _ : st) {
        counts.begin_iteration();
        {
            auto html = build_onboard_view(*state);
            if (!html) st.SkipWithError("render failed");
            bytes = html ? html->size() : 0;
            benchmark::DoNotOptimize(bytes);
        }
        counts.end_iteration();
    }
    counts.report(st);
    st.counters["fragment_bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardPartial)->Unit(benchmark::kMicrosecond);

void BM_OnboardGatherUnderLock(benchmark::State& st) {
    auto state = seeded_state();
    heap::Counts counts;
    for (auto _ : st) {
        counts.begin_iteration();
        {
            auto in = gather_onboard_inputs(*state, system_wall_clock().now_ms());
            benchmark::DoNotOptimize(in);
        }
        counts.end_iteration();
    }
    counts.report(st);
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardGatherUnderLock)->Unit(benchmark::kMicrosecond);

void BM_SkyDisc(benchmark::State& st) {
    const uint64_t n = static_cast<uint64_t>(st.range(0));
    const std::string text = test::onboard_map_text(n);
    const std::vector<uint8_t> blob(text.begin(), text.end());
    const SourceSchema& sl = starlink_schema();
    Row dish{std::string(kStarlinkDomain), std::vector<CellValue>(sl.columns.size()), 0};
    dish.values[test::onboard_column(sl, "obstruction_pct")] = CellValue::Real(1.5);
    size_t svg = 0;
    heap::Counts counts;
    for (auto _ : st) {
        counts.begin_iteration();
        {
            auto sky = build_sky_disc(&dish, blob);
            svg = sky && sky->svg ? sky->svg->size() : 0;
            benchmark::DoNotOptimize(svg);
        }
        counts.end_iteration();
    }
    counts.report(st);
    st.counters["svg_bytes"] = static_cast<double>(svg);
}
BENCHMARK(BM_SkyDisc)->Arg(123)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
