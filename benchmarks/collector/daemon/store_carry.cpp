// The carry of a large damaged store into the new store beside a running
// collection and beat sender: a year of raw rows of the four built-in
// domains (host every 15 s, the connection every 30 s, ping every 60 s, the
// dish every 60 s for its last 60 days), more than 500 MB on disk, with one
// page of the host table damaged in the middle. The store is handed to the
// daemon's store cell with the daemon's renewal, which moves it aside and
// begins the carry; then the carry's worker (StoreCarry, stepped as its
// thread steps it) goes through it while a collection thread stores a host
// reading every second and the real beat sender sends a heartbeat and a
// summary beat every 5 s into an outbound queue a reader empties.
//
// Reported: the carry's time (carry_s), the rows it carried and lost, the
// largest gap between two heartbeats (max_heartbeat_gap_s; the period is
// period_s: it must stay within twice that), the longest wait of a stored
// reading for the store (max_store_wait_ms), the store's size (store_MiB).
// The store is made once per run in the system's temporary folder (one
// transaction, prepared statements) and removed at the end. Run it pinned:
//   taskset -c 0,1 build-bench/benchmarks/bench_store_carry
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "collector/fleet/beat_sender.hpp"
#include "collector/fleet/outbound.hpp"
#include "collector/state/state.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/store_care/store_care.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace std::chrono_literals;

const std::string kKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr int64_t kDayMsHere = 86'400'000;
constexpr int64_t kDays = 365;
constexpr uint64_t kPeriodSecs = 5;

Status make_tables(StoreConnection& conn, const std::vector<const SourceSchema*>& schemas) {
    for (const SourceSchema* schema : schemas) {
        QX_TRY(ensure_registered(conn, *schema));
        for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
            QX_TRY(ensure_rollup_table(conn, *schema, tier));
    }
    return {};
}

std::vector<const SourceSchema*> builtin_schemas() {
    std::vector<const SourceSchema*> out;
    for (std::string_view domain : kBuiltinDomainKeys)
        if (const SourceSchema* s = builtin_schema(domain)) out.push_back(s);
    return out;
}

Row row_at(const SourceSchema& schema, int64_t t) {
    Row row{schema.domain_key, {}, t};
    for (const auto& c : schema.columns) {
        switch (c.value_type) {
        case ValueType::Int: row.values.push_back(CellValue::Int(t / 1000 % 100'000)); break;
        case ValueType::Real: row.values.push_back(CellValue::Real(static_cast<double>(t % 977) / 7)); break;
        case ValueType::Text: row.values.push_back(CellValue::Text("eth0")); break;
        }
    }
    return row;
}

// Whether the host table still reads whole (a scan of its rows by id).
bool host_table_reads(const std::filesystem::path& db) {
    auto conn = open_encrypted_store_read_only(db, kKey, StoreWriters::None);
    if (!conn) return false;
    auto st = conn->prepare("SELECT count(*) FROM host_metrics NOT INDEXED WHERE uptime_secs >= 0");
    if (!st) return false;
    auto row = st->step();
    return row.ok();
}

struct BigStore {
    std::filesystem::path dir;
    std::filesystem::path db;
    uint64_t rows = 0;
    uint64_t bytes = 0;
    int64_t end_ms = 0;

    BigStore() {
        dir = std::filesystem::temp_directory_path() / fmt::format("qx-bench-store-carry-{}", ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db = dir / "collector.db";
        const auto schemas = builtin_schemas();
        auto conn = open_encrypted_store(db, kKey);
        if (!conn || !make_tables(*conn, schemas)) throw std::runtime_error("make");
        end_ms = (std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() /
                  300'000) *
                     300'000 -
                 3'600'000;
        const int64_t start = end_ms - kDays * kDayMsHere;
        if (!conn->execute_batch("BEGIN")) throw std::runtime_error("begin");
        for (const SourceSchema* schema : schemas) {
            const std::string_view d = schema->domain_key;
            const int64_t step = d == "host" ? 15'000 : d == "connection" ? 30'000 : 60'000;
            const int64_t from = d == "starlink" ? end_ms - 60 * kDayMsHere : start;
            const RawInsert insert(*schema);
            for (int64_t t = from; t < end_ms; t += step) {
                if (!insert.run(*conn, "bench-collector", row_at(*schema, t))) throw std::runtime_error("insert");
                ++rows;
            }
        }
        if (!conn->execute_batch("COMMIT")) throw std::runtime_error("commit");
        if (!checkpoint_and_close(*conn)) throw std::runtime_error("checkpoint");
        bytes = std::filesystem::file_size(db);
        // A page of the host table in the middle of the file: tried page by
        // page from there until the host table's scan fails (an index
        // page leaves it whole and is put back).
        const uint64_t pages = bytes / 4096;
        for (uint64_t page = pages / 2; page < pages; ++page) {
            std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
            const auto at = static_cast<std::streamoff>((page - 1) * 4096 + 2000);
            char was[8];
            f.seekg(at);
            f.read(was, 8);
            f.seekp(at);
            f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
            f.close();
            if (!host_table_reads(db)) return;
            std::fstream back(db, std::ios::in | std::ios::out | std::ios::binary);
            back.seekp(at);
            back.write(was, 8);
        }
        throw std::runtime_error("no page of the host table found");
    }
    ~BigStore() { std::filesystem::remove_all(dir); }
};

void BM_CarryBesideCollectionAndBeats(benchmark::State& bench) {
    for (auto _ : bench) {
        bench.PauseTiming();
        BigStore big;
        CollectorState state;
        state.db_path = big.db;
        state.data_dir = big.dir;
        state.collector_id = "bench-collector";
        state.schemas = builtin_schemas();
        auto link = std::make_shared<LinkStatus>();
        const StatusWrite write_status = [&state, link] {
            write_status_snapshot(*link, state.store_notice, state.data_dir, state.acked_cursor->load(),
                                  state.summary_cursor->load(), system_wall_clock().now_ms());
        };
        auto key = std::make_shared<const SecretString>(kKey);
        const auto schemas = state.schemas;
        state.store.set_renewal(damaged_store_renewal(
            state, write_status, key, [schemas](StoreConnection& c) { return make_tables(c, schemas); },
            system_wall_clock()));
        {
            auto opened = open_encrypted_store(big.db, kKey);
            if (!opened) throw std::runtime_error("open");
            auto store = state.store.lock();
            *store = std::move(*opened);
            (void)store->execute_batch("SELECT count(*) FROM host_metrics NOT INDEXED WHERE uptime_secs >= 0");
            if (!store->damage()) throw std::runtime_error("the damage was not met");
        }  // renewed here: moved aside, the carry begun
        bench.ResumeTiming();

        // The beat sender, its queue read as the stream's writer reads it.
        std::atomic<int64_t> max_gap_ms{0};
        auto outbound = std::make_shared<OutboundQueue>(32);
        Latch stop;
        BeatSenderOptions options;
        options.stop = &stop;
        options.period_secs = kPeriodSecs;
        std::jthread reader([&](std::stop_token st) {
            std::optional<std::chrono::steady_clock::time_point> last;
            while (auto msg = outbound->pop_until(st, std::chrono::steady_clock::now() + 1h)) {
                if (!msg->has_heartbeat()) continue;
                const auto now = std::chrono::steady_clock::now();
                if (last) {
                    const int64_t gap =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count();
                    max_gap_ms.store(std::max(max_gap_ms.load(), gap));
                }
                last = now;
            }
        });
        std::jthread sender([&](std::stop_token st) {
            run_beat_sender(st, state, outbound, state.summary_cursor, options);
        });
        // The collection: a host reading a second.
        std::atomic<int64_t> max_wait_us{0};
        std::jthread collect([&](std::stop_token st) {
            const RawInsert insert(*builtin_schema("host"));
            Notify never;
            while (!st.stop_requested()) {
                const auto asked = std::chrono::steady_clock::now();
                {
                    auto store = state.store.lock();
                    const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - asked)
                                               .count();
                    max_wait_us.store(std::max(max_wait_us.load(), waited));
                    (void)insert.run(*store, state.collector_id,
                                     row_at(*builtin_schema("host"), system_wall_clock().now_ms()));
                }
                never.wait_for(st, 1s);
            }
        });

        const auto began = std::chrono::steady_clock::now();
        StoreCarry carry(state, write_status, key);
        Notify pause;
        while (carry.step()) pause.wait_for(std::stop_token(), kCarryPause);
        const double carry_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        bench.PauseTiming();
        collect.request_stop();
        collect.join();
        sender.request_stop();
        sender.join();
        outbound->close();
        reader.request_stop();
        reader.join();
        uint64_t carried = 0;
        {
            auto store = state.store.lock();
            for (const SourceSchema* s : state.schemas) {
                auto st = store->prepare(fmt::format("SELECT count(*) FROM {} WHERE timestamp < {}",
                                                     raw_table_name(s->domain_key), big.end_ms));
                if (!st) continue;
                if (auto r = st->step(); r && *r) carried += static_cast<uint64_t>(st->column_int(0));
            }
            *store = StoreConnection();
        }
        bench.counters["carry_s"] = carry_s;
        bench.counters["raw_rows"] = static_cast<double>(big.rows);
        bench.counters["carried_raw_rows"] = static_cast<double>(carried);
        bench.counters["lost_raw_rows"] = static_cast<double>(big.rows - carried);
        bench.counters["store_MiB"] = static_cast<double>(big.bytes) / (1 << 20);
        bench.counters["period_s"] = static_cast<double>(kPeriodSecs);
        bench.counters["max_heartbeat_gap_s"] = static_cast<double>(max_gap_ms.load()) / 1000;
        bench.counters["max_store_wait_ms"] = static_cast<double>(max_wait_us.load()) / 1000;
        bench.ResumeTiming();
    }
}

BENCHMARK(BM_CarryBesideCollectionAndBeats)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
