// Bytes the store writes in a simulated day at a 10 s poll with four sources
// (host, dish, connection and ping, with their real schemas), driven through
// the collection loop on a manual clock: 8,640 passes, the rollup and
// retention pass every 100th, the dish's ten one-second ring samples a pass.
//
// The store starts at a steady state: a week of rows of each domain, 48 hours
// of ring samples and their rollups, the write-ahead log checkpointed away.
// The fleet acknowledges every bucket as it finishes, so the raw prune runs
// as it would on a connected site.
//
// Method: a VFS layered over SQLite's own counts every byte the store hands
// to the file system, by file (database, write-ahead log, rollback journal),
// and every sync. That is what reaches the flash: each write of a page goes
// to a new or reused place in the log, and a checkpoint copies pages into the
// database. The shared-memory index (-shm) is a mapping the kernel writes
// back at most once per writeback interval; it is not counted. The kernel's
// own count (/proc/self/io write_bytes) is reported beside it, but it folds
// rewrites of a page still waiting in the page cache into one, which in a
// run compressed into seconds hides most of the checkpoint traffic.
// retention_passes_MB is the part written by the 86 passes that also rolled
// up and pruned (their own rows included).
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collector/daemon/collect_loop_runner.hpp"
#include "collector/daemon/retention.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/store/dish_ring.hpp"
#include "core/store/summary_store.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/host/host.hpp"
#include "source/source.hpp"

namespace {

using namespace qx;

// ---- The counting VFS ----

enum FileKind { kDb, kWal, kJournal, kOther, kKinds };

std::array<std::atomic<uint64_t>, kKinds> g_written{};
std::array<std::atomic<uint64_t>, kKinds> g_syncs{};

sqlite3_vfs* g_real = nullptr;

struct CountingFile {
    sqlite3_file base;
    FileKind kind;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CountingFile* as_counting(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }

int c_close(sqlite3_file* f) { return as_counting(f)->real()->pMethods->xClose(as_counting(f)->real()); }
int c_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return as_counting(f)->real()->pMethods->xRead(as_counting(f)->real(), p, n, off);
}
int c_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    g_written[as_counting(f)->kind] += static_cast<uint64_t>(n);
    return as_counting(f)->real()->pMethods->xWrite(as_counting(f)->real(), p, n, off);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return as_counting(f)->real()->pMethods->xTruncate(as_counting(f)->real(), size);
}
int c_sync(sqlite3_file* f, int flags) {
    ++g_syncs[as_counting(f)->kind];
    return as_counting(f)->real()->pMethods->xSync(as_counting(f)->real(), flags);
}
int c_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return as_counting(f)->real()->pMethods->xFileSize(as_counting(f)->real(), size);
}
int c_lock(sqlite3_file* f, int l) { return as_counting(f)->real()->pMethods->xLock(as_counting(f)->real(), l); }
int c_unlock(sqlite3_file* f, int l) {
    return as_counting(f)->real()->pMethods->xUnlock(as_counting(f)->real(), l);
}
int c_check_reserved(sqlite3_file* f, int* out) {
    return as_counting(f)->real()->pMethods->xCheckReservedLock(as_counting(f)->real(), out);
}
int c_file_control(sqlite3_file* f, int op, void* arg) {
    return as_counting(f)->real()->pMethods->xFileControl(as_counting(f)->real(), op, arg);
}
int c_sector_size(sqlite3_file* f) { return as_counting(f)->real()->pMethods->xSectorSize(as_counting(f)->real()); }
int c_device_characteristics(sqlite3_file* f) {
    return as_counting(f)->real()->pMethods->xDeviceCharacteristics(as_counting(f)->real());
}
int c_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return as_counting(f)->real()->pMethods->xShmMap(as_counting(f)->real(), page, size, extend, out);
}
int c_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return as_counting(f)->real()->pMethods->xShmLock(as_counting(f)->real(), offset, n, flags);
}
void c_shm_barrier(sqlite3_file* f) { as_counting(f)->real()->pMethods->xShmBarrier(as_counting(f)->real()); }
int c_shm_unmap(sqlite3_file* f, int del) {
    return as_counting(f)->real()->pMethods->xShmUnmap(as_counting(f)->real(), del);
}
int c_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return as_counting(f)->real()->pMethods->xFetch(as_counting(f)->real(), off, n, out);
}
int c_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return as_counting(f)->real()->pMethods->xUnfetch(as_counting(f)->real(), off, p);
}

const sqlite3_io_methods kCountingMethods = {
    3,          c_close,       c_read,           c_write,        c_truncate, c_sync,
    c_file_size, c_lock,       c_unlock,         c_check_reserved, c_file_control, c_sector_size,
    c_device_characteristics, c_shm_map, c_shm_lock, c_shm_barrier, c_shm_unmap, c_fetch,
    c_unfetch};

int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* cf = as_counting(f);
    cf->base.pMethods = nullptr;
    cf->kind = (flags & SQLITE_OPEN_MAIN_DB)        ? kDb
               : (flags & SQLITE_OPEN_WAL)          ? kWal
               : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? kJournal
                                                    : kOther;
    int rc = g_real->xOpen(g_real, name, cf->real(), flags, out_flags);
    if (cf->real()->pMethods != nullptr) cf->base.pMethods = &kCountingMethods;
    return rc;
}

sqlite3_vfs g_counting{};

void install_counting_vfs() {
    if (g_real) return;
    g_real = sqlite3_vfs_find(nullptr);
    g_counting = *g_real;
    g_counting.zName = "qx-counting";
    g_counting.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real->szOsFile;
    g_counting.xOpen = c_open;
    sqlite3_vfs_register(&g_counting, 1);
}

uint64_t proc_write_bytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

// ---- Sources ----

constexpr std::string_view kDekHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int64_t kT0 = 1'717'977'600'000;  // a UTC midnight
constexpr int64_t kPollMs = 10'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int kPassesPerDay = static_cast<int>(kDayMs / kPollMs);
constexpr int kRingPerPass = 10;

// A row of `schema` at `t` with plausible values: numbers that move, texts
// that mostly hold.
Row sample_row(const SourceSchema& schema, int64_t t, std::mt19937_64& rng) {
    std::lognormal_distribution<double> real(3.0, 0.6);
    Row r{schema.domain_key, {}, t};
    r.values.reserve(schema.columns.size());
    for (const auto& c : schema.columns) {
        switch (c.value_type) {
        case ValueType::Real: r.values.push_back(CellValue::Real(real(rng))); break;
        case ValueType::Int:
            r.values.push_back(CellValue::Int(c.kind == ColumnKind::State ? 0 : static_cast<int64_t>(rng() % 100'000)));
            break;
        case ValueType::Text: r.values.push_back(CellValue::Text(rng() % 500 ? "online" : "degraded")); break;
        }
    }
    return r;
}

class SimSource final : public Source {
public:
    SimSource(const SourceSchema& schema, std::optional<uint64_t> interval, bool ring)
        : schema_(schema), interval_(interval), ring_(ring), insert_(schema), rng_(schema.columns.size()) {}

    const SourceSchema& schema() const override { return schema_; }
    SampleFuture sample(const SampleContext& ctx) override {
        if (ring_) {
            pending_ring_.clear();
            for (int k = kRingPerPass; k >= 1; --k)
                pending_ring_.push_back(sample_row(schema_, ctx.now_ms - k * 1000 + 1, rng_));
        }
        return ready_future(Result<std::vector<Row>>(std::vector<Row>{sample_row(schema_, ctx.now_ms, rng_)}));
    }
    std::vector<Row> take_ring_samples() override { return std::exchange(pending_ring_, {}); }
    std::optional<uint64_t> default_interval_ms() const override { return interval_; }
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override {
        return insert_.run(conn, collector_id, row);
    }
    Result<std::optional<Row>> latest_row(StoreConnection&, std::string_view) override { return Error("not used"); }
    Result<std::vector<Row>> rows_since(StoreConnection&, std::string_view, int64_t, uint32_t) override {
        return Error("not used");
    }
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection&, int64_t) override {
        return Error("not used");
    }
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection&, std::span<const std::string>,
                                                    int64_t) override {
        return Error("not used");
    }

private:
    const SourceSchema& schema_;
    std::optional<uint64_t> interval_;
    bool ring_;
    RawInsert insert_;
    std::mt19937_64 rng_;
    std::vector<Row> pending_ring_;
};

struct Domain {
    const SourceSchema* schema;
    std::optional<uint64_t> interval;
    bool ring;
};

std::vector<Domain> domains() {
    return {{&host_schema(), 10'000, false},
            {&starlink_schema(), std::nullopt, true},
            {builtin_schema("connection"), 30'000, false},
            {builtin_schema("ping"), 60'000, false}};
}

// A week of each domain's rows at its cadence and 48 hours of ring samples
// before `now`, in one transaction.
void fill_history(StoreConnection& conn, const std::string& id, int64_t now) {
    std::mt19937_64 rng(1);
    if (!conn.execute_batch("BEGIN")) std::abort();
    for (const Domain& d : domains()) {
        RawInsert insert(*d.schema);
        const int64_t step = static_cast<int64_t>(d.interval.value_or(kPollMs));
        for (int64_t t = now - 7 * kDayMs; t < now; t += step)
            if (!insert.run(conn, id, sample_row(*d.schema, t, rng))) std::abort();
    }
    std::lognormal_distribution<double> real(3.0, 0.6);
    std::vector<RingSample> ring;
    for (int64_t t = now - 2 * kDayMs; t < now; t += 1000) {
        RingSample& sample = ring.emplace_back();
        sample.timestamp = t;
        for (auto& v : sample.values) v = real(rng);
    }
    if (!insert_ring_samples(conn, id, ring)) std::abort();
    if (!conn.execute_batch("COMMIT")) std::abort();
}

void BM_StoreWritesPerDay(benchmark::State& state) {
    install_counting_vfs();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qx-bench-store-writes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);

    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        ManualClock clock(kT0);
        auto shared = std::make_shared<collector::CollectorState>();
        shared->collector_id = "bench";
        auto conn = open_encrypted_store(dir / "collector.db", kDekHex);
        if (!conn) {
            state.SkipWithError(conn.error().compact().c_str());
            return;
        }
        std::vector<std::unique_ptr<Source>> sources;
        for (const Domain& d : domains()) {
            if (!ensure_registered(*conn, *d.schema)) std::abort();
            shared->schemas.push_back(d.schema);
            sources.push_back(std::make_unique<SimSource>(*d.schema, d.interval, d.ring));
        }
        fill_history(*conn, shared->collector_id, kT0);
        *shared->store.lock() = std::move(*conn);
        collector::CollectSettings settings;
        settings.poll_interval_secs = kPollMs / 1000;
        settings.hostname = "bench-host";
        collector::CollectLoopOptions options;
        options.wall = &clock;
        options.steady = &clock;
        const std::vector<const SourceSchema*> rolled = collector::rollup_schemas(shared->schemas);
        // The week's rollups, then a clean log: the day starts at a steady state.
        shared->summary_cursor->store(kT0 - 300'000);
        collector::run_rollup_and_retention_pass(*shared, *shared, shared->store, shared->carried_unshipped, rolled,
                                                 settings.retention, 0, kT0);
        if (!shared->store.lock()->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
        collector::CollectLoop loop(*shared, std::move(sources), settings, options);
        loop.start();

        const uint64_t size_before = store_size_bytes(dir / "collector.db");
        std::array<uint64_t, kKinds> written{}, syncs{};
        for (int k = 0; k < kKinds; ++k) {
            written[k] = g_written[k];
            syncs[k] = g_syncs[k];
        }
        const uint64_t proc_before = proc_write_bytes();
        state.ResumeTiming();

        uint64_t retention_bytes = 0;
        for (int pass = 0; pass < kPassesPerDay; ++pass) {
            const auto deadline = loop.schedule_next();
            if (deadline > clock.now())
                clock.advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()));
            // Every finished bucket is acknowledged.
            shared->summary_cursor->store((clock.now_ms() / 300'000 - 1) * 300'000);
            const bool retention = (loop.ticks() + 1) % 100 == 0;
            const uint64_t before = g_written[kWal] + g_written[kDb];
            loop.run_pass();
            // What the pass handed its store writer is written before it counts.
            if (!loop.wait_written({}, std::chrono::steady_clock::now() + std::chrono::hours(1))) std::abort();
            if (retention) retention_bytes += g_written[kWal] + g_written[kDb] - before;
        }

        state.PauseTiming();
        const double mb = 1e6;
        state.counters["wal_MB"] = static_cast<double>(g_written[kWal] - written[kWal]) / mb;
        state.counters["db_MB"] = static_cast<double>(g_written[kDb] - written[kDb]) / mb;
        state.counters["journal_MB"] = static_cast<double>(g_written[kJournal] - written[kJournal]) / mb;
        uint64_t total = 0;
        for (int k = 0; k < kKinds; ++k) total += g_written[k] - written[k];
        state.counters["written_MB"] = static_cast<double>(total) / mb;
        // Of them, written by the passes that also rolled up and pruned.
        state.counters["retention_passes_MB"] = static_cast<double>(retention_bytes) / mb;
        state.counters["syncs"] = static_cast<double>((g_syncs[kDb] - syncs[kDb]) + (g_syncs[kWal] - syncs[kWal]));
        state.counters["proc_write_MB"] = static_cast<double>(proc_write_bytes() - proc_before) / mb;
        state.counters["store_growth_MB"] =
            (static_cast<double>(store_size_bytes(dir / "collector.db")) - static_cast<double>(size_before)) / mb;
        state.counters["passes"] = static_cast<double>(loop.ticks());
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreWritesPerDay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
