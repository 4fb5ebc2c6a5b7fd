// The onboard page's /partial work over 15 minutes of rows at 1 s (900 dish
// rows, 900 ring samples, 30 connection rows) and a 123×123 obstruction map:
// the whole fragment, the part under the store lock, and the sky plot alone.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "benchmarks/collector/pages/onboard_seed.hpp"
#include "collector/pages/onboard_fragment.hpp"
#include "source/dish/starlink_schema.hpp"
#include "tests/support/onboard_seed.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace qx::bench;

void BM_OnboardPartial(benchmark::State& st) {
    auto state = seeded_state();
    size_t bytes = 0;
    for (auto _ : st) {
        auto html = build_onboard_view(*state);
        if (!html) st.SkipWithError("render failed");
        bytes = html ? html->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    st.counters["fragment_bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(state->data_dir);
}
BENCHMARK(BM_OnboardPartial)->Unit(benchmark::kMicrosecond);

void BM_OnboardGatherUnderLock(benchmark::State& st) {
    auto state = seeded_state();
    for (auto _ : st) {
        auto in = gather_onboard_inputs(*state, system_wall_clock().now_ms());
        benchmark::DoNotOptimize(in);
    }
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
    for (auto _ : st) {
        auto sky = build_sky_disc(&dish, blob);
        svg = sky && sky->svg ? sky->svg->size() : 0;
        benchmark::DoNotOptimize(svg);
    }
    st.counters["svg_bytes"] = static_cast<double>(svg);
}
BENCHMARK(BM_SkyDisc)->Arg(123)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
