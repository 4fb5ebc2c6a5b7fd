// One rollup pass over a week of 1 Hz rows of a 60-column domain (604,800
// rows): 2016 five-minute windows summarised, merged into 168 hours and 7 days.
//
// The rows are written by a child process, so that the reported peak RSS is
// the pass's own and not the loading's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/store/summary_store.hpp"
#include "core/store/summary_store_rollup.hpp"

namespace {

// A UTC midnight: 1,717,977,600,000 / 86,400,000 is exactly 19,884 days. The 5-minute, hourly and
// daily windows therefore start together with the first row.
constexpr int64_t kStart = 1'717'977'600'000;  // a UTC midnight
// One row per second for 7 days: 604,800 rows.
constexpr int64_t kRows = 7 * 86'400;
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

qx::SourceSchema wide_schema() {
    qx::SourceSchema s;
    s.domain_key = "wide";
    s.title = "Wide";
    // 20 Tail, 15 Spread, 10 Level, 8 State, 7 Last.
    struct Group {
        int n;
        qx::ColumnKind kind;
        qx::ValueType type;
    };
    // The two State groups of 4 Int and 4 Text make the 8 State columns, 60 columns in all.
    const Group groups[] = {
        {20, qx::ColumnKind::Tail, qx::ValueType::Real}, {15, qx::ColumnKind::Spread, qx::ValueType::Real},
        {10, qx::ColumnKind::Level, qx::ValueType::Int}, {4, qx::ColumnKind::State, qx::ValueType::Int},
        {4, qx::ColumnKind::State, qx::ValueType::Text}, {7, qx::ColumnKind::Last, qx::ValueType::Real}};
    for (const auto& g : groups) {
        for (int i = 0; i < g.n; ++i) {
            qx::ColumnDef c;
            // Names come from the running column count, c0 through c59.
            c.name = "c" + std::to_string(s.columns.size());
            c.label = c.name;
            c.kind = g.kind;
            c.value_type = g.type;
            s.columns.push_back(std::move(c));
        }
    }
    return s;
}

qx::Row make_row(const qx::SourceSchema& s, int64_t t, std::mt19937_64& rng) {
    // Real columns draw from a log-normal distribution with a median of e^3.5, about 33. The
    // distributions are rebuilt for each row but all draw from the caller's rng.
    std::lognormal_distribution<double> latency(3.5, 0.4);
    std::uniform_int_distribution<int> state(0, 3);
    qx::Row r{s.domain_key, {}, t};
    r.values.reserve(s.columns.size());
    for (const auto& c : s.columns) {
        switch (c.kind) {
        case qx::ColumnKind::Tail:
        case qx::ColumnKind::Spread:
        case qx::ColumnKind::Last: r.values.push_back(qx::CellValue::Real(latency(rng))); break;
        case qx::ColumnKind::Level:
            // Level values fall in 0 to 999.
            r.values.push_back(qx::CellValue::Int(static_cast<int64_t>(rng() % 1000)));
            break;
        case qx::ColumnKind::State:
            // Mostly steady, with an occasional change.
            if (c.value_type == qx::ValueType::Int)
                r.values.push_back(qx::CellValue::Int(rng() % 64 == 0 ? state(rng) : 0));
            else
                r.values.push_back(qx::CellValue::Text(rng() % 64 == 0 ? "degraded" : "ok"));
            break;
        }
    }
    return r;
}

// Runs in the forked child. Any failure ends it with status 2, which the parent reads as a failed
// load.
void fill(const std::filesystem::path& db, const qx::SourceSchema& s) {
    auto conn = qx::open_encrypted_store(db, kKey);
    if (!conn || !qx::ensure_registered(*conn, s)) std::exit(2);
    qx::RawInsert ins(s);
    // A fixed seed gives the same 604,800 rows on every run.
    std::mt19937_64 rng(1);
    if (!conn->execute_batch("BEGIN")) std::exit(2);
    for (int64_t i = 0; i < kRows; ++i) {
        // All inserts share the one transaction opened just before the loop.
        if (!ins.run(*conn, "c1", make_row(s, kStart + i * 1000, rng))) std::exit(2);
    }
    if (!conn->execute_batch("COMMIT")) std::exit(2);
}

// A scratch directory removed at the end.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qx-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place and creates a folder with a unique name.
        if (!mkdtemp(tmpl.data())) std::exit(2);
        path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is the process's high-water mark, in KiB on Linux. It never decreases, so a later
    // read is never below an earlier one.
    return ru.ru_maxrss;
}

void BM_RollupWeekOfOneHertz(benchmark::State& state) {
    ScratchDir dir;
    const auto db = dir.path / "collector.db";
    const qx::SourceSchema schema = wide_schema();
    // Loading happens in a child, so its memory never counts toward this process's peak RSS.
    pid_t child = fork();
    if (child == 0) {
        fill(db, schema);
        // _Exit ends the child without returning, so the child's copy of dir is never destroyed
        // and the folder survives for the parent.
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("loading the rows failed");
        return;
    }
    auto conn = qx::open_encrypted_store(db, kKey);
    if (!conn) {
        state.SkipWithError("open failed");
        return;
    }
    const qx::SourceSchema* domains[] = {&schema};
    // Taken after opening the store, so any later rise comes from the rollup passes.
    const long rss_before = peak_rss_kib();
    uint64_t written = 0;
    for (auto _ : state) {
        // The cutoff is one day past the last row, so every window of the week lies before it.
        auto rolled = qx::run_rollups(*conn, domains, "c1", kStart + 8 * 86'400'000LL);
        state.PauseTiming();
        if (!rolled) state.SkipWithError("rollup failed");
        written = rolled ? *rolled : 0;
        // Emptying the three tier tables means the next iteration summarises the same week again.
        // This runs outside the timing.
        if (!conn->execute_batch("DELETE FROM metrics_wide_5min; DELETE FROM metrics_wide_hourly; "
                                 "DELETE FROM metrics_wide_daily;"))
            state.SkipWithError("reset failed");
        state.ResumeTiming();
    }
    state.counters["buckets"] = static_cast<double>(written);
    state.counters["rows"] = static_cast<double>(kRows);
    state.counters["rss_before_kib"] = static_cast<double>(rss_before);
    // Because of the fork, this peak reflects the rollup passes and the open store, not the
    // loading.
    state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
    state.counters["db_mib"] = static_cast<double>(qx::store_size_bytes(db)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RollupWeekOfOneHertz)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
