// One pass of the collection loop over four instant fake sources (dish,
// host, connection and ping shaped), every one due in every pass: the CPU
// time and the heap allocations of a pass, with the rows stored in a real
// encrypted store or dropped by the sources.
//
// Counters: allocs_per_tick counts every allocation of a pass; of them,
// source_allocs_per_tick are made inside the fake sources' own calls
// (building their rows), the rest by the loop itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "collector/daemon/collect_loop_runner.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/log/logging.hpp"
#include "core/store/summary_store.hpp"
#include "source/host/host.hpp"
#include "source/source.hpp"
#include "tests/support/schema_fixture.hpp"

namespace {

// Relaxed atomics suffice because only differences across a whole pass are read, after
// wait_written has let the loop's other threads finish that pass's work.
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_source_allocs{0};
// Per thread, so only allocations made on the thread running a fake source's sample call count as
// source allocations.
thread_local bool t_in_source = false;

void count_alloc() {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (t_in_source) g_source_allocs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Every replaced allocation form ends in count_alloc, so each heap allocation in the process adds
// one, whatever thread makes it; a request of 0 bytes is made 1 so malloc still returns a distinct
// pointer, and failure throws as the throwing forms must.
void* operator new(std::size_t n) {
    count_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The array forms forward to the scalar forms so an allocation is counted once, not twice.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    count_alloc();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: n =
// 20, align = 64 gives (20 + 63) / 64 * 64 = 64.
void* operator new(std::size_t n, std::align_val_t a) {
    count_alloc();
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
// Every form of new gets its memory from malloc or aligned_alloc, both of which free releases, so
// each delete just frees.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace qx;

constexpr std::string_view kDekHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A domain of `columns` columns: a State text first, then reals and
// integers, with the dish's location columns when asked.
SourceSchema make_schema(std::string key, size_t columns, bool location) {
    SourceSchema s;
    s.domain_key = std::move(key);
    s.title = s.domain_key;
    s.columns.push_back(test::make_column("state", ValueType::Text, ColumnKind::State));
    if (location) {
        s.columns.push_back(test::make_column("latitude", ValueType::Real, ColumnKind::Last));
        s.columns.push_back(test::make_column("longitude", ValueType::Real, ColumnKind::Last));
        s.columns.push_back(test::make_column("location_status", ValueType::Text, ColumnKind::Last));
    }
    // Filling starts after the State and any location columns, so those count toward `columns`; i
    // % 3 == 0 gives an Int Level column, else a Real Tail. For connection (11): i = 1..10 gives
    // Int at 3, 6, 9 and seven Reals.
    for (size_t i = s.columns.size(); i < columns; ++i)
        s.columns.push_back(test::make_column("v" + std::to_string(i), i % 3 ? ValueType::Real : ValueType::Int,
                                   i % 3 ? ColumnKind::Tail : ColumnKind::Level));
    return s;
}

class InstantSource final : public Source {
public:
    // The schema is held by reference and must outlive the source; the schemas passed in here are
    // statics or the host schema reference.
    InstantSource(const SourceSchema& schema, bool store) : schema_(schema), store_(store), insert_(schema) {}

    const SourceSchema& schema() const override { return schema_; }
    SampleFuture sample(const SampleContext& ctx) override {
        // Set around the whole row build, including the ready future, so all of it counts as
        // source allocations; cleared before return so the loop's later work does not.
        t_in_source = true;
        Row r{schema_.domain_key, {}, ctx.now_ms};
        // One reservation so the values vector grows with a single allocation.
        r.values.reserve(schema_.columns.size());
        for (const auto& c : schema_.columns) {
            if (c.value_type == ValueType::Text) r.values.push_back(CellValue::Text("ok"));
            else if (c.value_type == ValueType::Real) r.values.push_back(CellValue::Real(12.5));
            else r.values.push_back(CellValue::Int(7));
        }
        std::vector<Row> rows;
        rows.push_back(std::move(r));
        auto f = ready_future(Result<std::vector<Row>>(std::move(rows)));
        t_in_source = false;
        return f;
    }
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override {
        // With storing off, success is reported without touching the connection, so the pass does
        // no inserts.
        if (!store_) return 1;
        return insert_.run(conn, collector_id, row);
    }
    Result<std::optional<Row>> latest_row(StoreConnection&, std::string_view) override {
        return Error("unused");
    }
    Result<std::vector<Row>> rows_since(StoreConnection&, std::string_view, int64_t, uint32_t) override {
        return Error("unused");
    }
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection&, int64_t) override {
        return Error("unused");
    }
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection&, std::span<const std::string>,
                                                    int64_t) override {
        return Error("unused");
    }

private:
    const SourceSchema& schema_;
    bool store_;
    RawInsert insert_;
};

// The daemon logs at info; the console goes to /dev/null.
void set_up_logging() {
    // A function-local static, so the redirect and logging set-up run once however many benchmark
    // runs call this; fd 2 points at /dev/null so console log lines cost their writes but show
    // nothing.
    static bool done = [] {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        ::close(null_fd);
        log::LogSettings s;
        s.filter = "info";
        s.format = log::LogFormat::Json;
        return log::init_logging(s);
    }();
    (void)done;
}

// A pass, and its rows through the loop's store writer: a tick's whole work.
void run_pass_written(collector::CollectLoop& loop) {
    loop.run_pass();
    // A false return from the hour-long wait aborts, since a pass whose rows were not written
    // would give short counts.
    if (!loop.wait_written({}, std::chrono::steady_clock::now() + std::chrono::hours(1))) std::abort();
}

void BM_CollectTick(benchmark::State& bench) {
    set_up_logging();
    const bool store_rows = bench.range(0) != 0;
    // Static because the sources and state->schemas keep references and pointers to them for the
    // loop's life.
    static const SourceSchema dish = make_schema("starlink", 61, true);
    static const SourceSchema connection = make_schema("connection", 11, false);
    static const SourceSchema ping = make_schema("ping", 7, false);

    char dir_template[] = "/tmp/qx-bench-collect-XXXXXX";
    // mkdtemp fills in the XXXXXX, giving each run its own empty store folder.
    const std::filesystem::path dir = ::mkdtemp(dir_template);
    auto state = std::make_shared<collector::CollectorState>();
    state->collector_id = "c-bench";
    {
        auto conn = open_encrypted_store(dir / "collector.db", kDekHex);
        if (!conn) {
            bench.SkipWithError(conn.error().compact().c_str());
            return;
        }
        *state->store.lock() = std::move(*conn);
    }
    std::vector<std::unique_ptr<Source>> sources;
    // Each schema is registered in the store before the loop starts, and a failure skips the run
    // rather than measuring a loop that cannot store.
    for (const SourceSchema* s : {&dish, &host_schema(), &connection, &ping}) {
        if (!ensure_registered(*state->store.lock(), *s)) {
            bench.SkipWithError("register failed");
            return;
        }
        state->schemas.push_back(s);
        sources.push_back(std::make_unique<InstantSource>(*s, store_rows));
    }

    // One manual clock for wall and steady time, so time moves only by advance; a 1 s step with a
    // 1 s poll interval makes every source due in every pass.
    ManualClock clock;
    collector::CollectSettings settings;
    settings.poll_interval_secs = 1;
    collector::CollectLoopOptions options;
    options.wall = &clock;
    options.steady = &clock;
    collector::CollectLoop loop(*state, std::move(sources), settings, options);
    loop.start();
    // Warm up: first rows, statement cache, live values.
    for (int i = 0; i < 3; ++i) {
        clock.advance(std::chrono::seconds(1));
        run_pass_written(loop);
    }

    uint64_t ticks = 0;
    uint64_t allocs = 0;
    uint64_t source_allocs = 0;
    for (auto _ : bench) {
        clock.advance(std::chrono::seconds(1));
        // Every 100th pass also rolls up and prunes; that is not a plain tick.
        if (loop.ticks() % 100 == 99) {
            bench.PauseTiming();
            run_pass_written(loop);
            bench.ResumeTiming();
            continue;
        }
        // The difference counts allocations of every thread during the pass, not just this one.
        const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
        const uint64_t s0 = g_source_allocs.load(std::memory_order_relaxed);
        run_pass_written(loop);
        allocs += g_allocs.load(std::memory_order_relaxed) - a0;
        source_allocs += g_source_allocs.load(std::memory_order_relaxed) - s0;
        ++ticks;
    }
    // Guards the division when no plain tick ran, as with very few iterations.
    if (ticks) {
        bench.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(ticks);
        bench.counters["source_allocs_per_tick"] =
            static_cast<double>(source_allocs) / static_cast<double>(ticks);
    }
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the benchmark.
    std::filesystem::remove_all(dir, ec);
}
// Two runs: store_rows 0 drops rows in the sources, 1 inserts them into the store.
BENCHMARK(BM_CollectTick)->ArgName("store_rows")->Arg(0)->Arg(1);

}  // namespace
