// What a check of every page would add to the daemon's start on a 90-day
// store (385 MiB): opening the store as the daemon does, alone and followed
// by SQLite's quick_check or SQLCipher's check of every page's HMAC. The
// daemon runs neither: it finds a damaged store at the first read or write
// that meets the damage. The store is made once, in the system's temporary
// folder, and removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/store/summary_store.hpp"

namespace {

using namespace qx;

const std::string kCheckKey = "5d4c3b2a19080706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a09f8e";

// About a 90-day store's size.
constexpr uint64_t kStoreBytes = 385ull << 20;

struct CheckedStore {
    std::filesystem::path dir;
    std::filesystem::path db;

    CheckedStore() {
        dir = std::filesystem::temp_directory_path() / fmt::format("qx-bench-store-check-{}", ::getpid());
        std::filesystem::remove_all(dir);
        db = dir / "collector.db";
        auto conn = open_encrypted_store(db, kCheckKey);
        if (!conn) throw std::runtime_error(conn.error().compact());
        // Host rows of 90 days at 10 s, then more of the same until the
        // file reaches the size (the tiers and other domains of a real site
        // take the rest of it).
        int64_t t = 1'700'000'000'000;
        while (std::filesystem::file_size(db) < kStoreBytes) {
            const std::string batch = fmt::format(
                "BEGIN;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, mem_total, "
                "mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                "SELECT 'bench-collector', {} + i * 10000, 'site-box', random() % 100 / 1.0, 4, 8589934592, "
                "random() % 8589934592, 274877906944, random() % 274877906944, 0.5, 0.4, 0.3, i FROM n;"
                "COMMIT;",
                t);
            if (!conn->execute_batch(batch)) throw std::runtime_error("fill");
            t += 50'000 * 10'000;
        }
        if (!checkpoint_and_close(*conn)) throw std::runtime_error("checkpoint");
    }
    ~CheckedStore() { std::filesystem::remove_all(dir); }
};

CheckedStore& store() {
    static CheckedStore s;
    return s;
}

void run_open(benchmark::State& state, const char* check) {
    CheckedStore& s = store();
    for (auto _ : state) {
        auto conn = open_encrypted_store(s.db, kCheckKey);
        if (!conn) {
            state.SkipWithError(conn.error().compact().c_str());
            break;
        }
        if (check != nullptr) {
            auto st = conn->prepare_uncached(check);
            if (!st) {
                state.SkipWithError(st.error().compact().c_str());
                break;
            }
            std::string verdict;
            for (auto row = st->step(); row && *row; row = st->step()) verdict += st->column_text(0);
            if (verdict != "ok" && !verdict.empty()) {
                state.SkipWithError(("the check found: " + verdict).c_str());
                break;
            }
        }
    }
    state.counters["store_MiB"] = static_cast<double>(std::filesystem::file_size(s.db)) / (1 << 20);
}

void BM_OpenStore(benchmark::State& state) { run_open(state, nullptr); }
void BM_OpenStoreQuickCheck(benchmark::State& state) { run_open(state, "PRAGMA quick_check"); }
void BM_OpenStoreCipherCheck(benchmark::State& state) { run_open(state, "PRAGMA cipher_integrity_check"); }

BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpenStoreQuickCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenStoreCipherCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
