// The carry of a damaged store's rows into the new store started in its
// place: a 7-day store of the four built-in domains at the daemon's
// cadence (host, dish and ping every 10 s, the connection every 30 s), its
// raw rows and their 5-minute, hourly and daily summaries, carried whole
// into an empty store with the same tables, its steps run one after
// another with nothing between them. The copy is made once, in the
// system's temporary folder, and removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "collector/store_care/row_carry.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_prune.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"

namespace {

using namespace qx;

// The same key opens the damaged copy and every new store built for the carry.
const std::string kCarryKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr int64_t kDays = 7;

// Registers each built-in domain's raw table and its three rollup tiers, skipping domains with no
// built-in schema. Both the copy and every fresh target are built by this function, so their
// tables match.
Status make_tables(StoreConnection& conn) {
    for (std::string_view domain : kBuiltinDomainKeys) {
        const SourceSchema* schema = builtin_schema(domain);
        if (!schema) continue;
        QX_TRY(ensure_registered(conn, *schema));
        for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
            QX_TRY(ensure_rollup_table(conn, *schema, tier));
    }
    return {};
}

struct CopiedStore {
    std::filesystem::path dir;
    std::filesystem::path db;
    uint64_t rows = 0;

    CopiedStore() {
        // The process id keeps concurrent runs apart, and any folder left by an earlier run with
        // the same id is removed first.
        dir = std::filesystem::temp_directory_path() / fmt::format("qx-bench-carry-{}", ::getpid());
        std::filesystem::remove_all(dir);
        db = dir / "collector.db.damaged";
        auto conn = open_encrypted_store(db, kCarryKey);
        if (!conn || !make_tables(*conn)) throw std::runtime_error("make");
        std::vector<const SourceSchema*> schemas;
        for (std::string_view domain : kBuiltinDomainKeys) {
            const SourceSchema* schema = builtin_schema(domain);
            if (!schema) continue;
            schemas.push_back(schema);
            // The connection domain is sampled every 30 s and the others every 10 s. Over 7 days
            // that is 20,160 and 60,480 rows per domain.
            const int64_t step_ms = domain == "connection" ? 30'000 : 10'000;
            const RawInsert insert(*schema);
            // One transaction per domain, so tens of thousands of inserts are not each committed
            // alone.
            if (!conn->execute_batch("BEGIN")) throw std::runtime_error("begin");
            for (int64_t t = kStartMs; t < kStartMs + kDays * kDayMs; t += step_ms) {
                Row row{schema->domain_key, {}, t};
                for (const auto& c : schema->columns) {
                    switch (c.value_type) {
                    // Values are derived from the timestamp, so every run writes the same rows.
                    case ValueType::Int: row.values.push_back(CellValue::Int(t % 1000)); break;
                    case ValueType::Real: row.values.push_back(CellValue::Real(static_cast<double>(t % 977) / 7)); break;
                    case ValueType::Text: row.values.push_back(CellValue::Text("eth0")); break;
                    }
                }
                if (!insert.run(*conn, "bench-collector", row)) throw std::runtime_error("insert");
                ++rows;
            }
            if (!conn->execute_batch("COMMIT")) throw std::runtime_error("commit");
        }
        (void)run_rollups(*conn, schemas, "bench-collector", kStartMs + kDays * kDayMs);
        // The copy is closed here, so the benchmark only ever opens it read-only.
        if (!checkpoint_and_close(*conn)) throw std::runtime_error("checkpoint");
    }
    ~CopiedStore() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared by every iteration. The static's destructor removes the
// folder at exit.
CopiedStore& copied() {
    static CopiedStore s;
    return s;
}

void BM_CarryWeekIntoNewStore(benchmark::State& state) {
    CopiedStore& s = copied();
    // carry_rows opens the copy through this opener, read-only and with no writers.
    const StoreOpener open_copy = [&] { return open_encrypted_store_read_only(s.db, kCarryKey, StoreWriters::None); };
    CarryPlan plan;
    // The plan lists each built-in domain's raw table name in domain order.
    for (std::string_view domain : kBuiltinDomainKeys) plan.first.push_back(raw_table_name(domain));
    uint64_t carried = 0;
    for (auto _ : state) {
        // Preparing an empty target store is kept out of the timing.
        state.PauseTiming();
        const auto fresh_db = s.dir / "collector.db";
        // The main file and its -wal and -shm files are deleted, so each iteration carries into an
        // empty store. Removing a missing file is not an error.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(fresh_db.string() + suffix);
        auto fresh = open_encrypted_store(fresh_db, kCarryKey);
        if (!fresh || !make_tables(*fresh)) {
            state.SkipWithError("new store");
            break;
        }
        state.ResumeTiming();
        // Only the carry itself is timed.
        CarryReport report = carry_rows(open_copy, *fresh, plan);
        if (report.failed) {
            state.SkipWithError(report.failed->compact().c_str());
            break;
        }
        carried = report.carried();
        state.PauseTiming();
        *fresh = StoreConnection();
        state.ResumeTiming();
    }
    // rows is the count from the last iteration, and raw_rows is what the copy was built with.
    state.counters["rows"] = static_cast<double>(carried);
    state.counters["raw_rows"] = static_cast<double>(s.rows);
    state.counters["store_MiB"] = static_cast<double>(std::filesystem::file_size(s.db)) / (1 << 20);
}

// Three iterations, because each one carries the whole week again.
BENCHMARK(BM_CarryWeekIntoNewStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
