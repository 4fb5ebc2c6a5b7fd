// Rows per second through store_row into the encrypted store: the host
// schema (11 columns) and a synthetic 60-column schema, each row committed on
// its own and all rows inside one transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/store/summary_store.hpp"
#include "source/host/host.hpp"

namespace {

using namespace qx;

// The key for the scratch store.
const std::string kKey = "3c1f8e0d9a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d";

// A schema of 60 columns: 30 reals, 20 integers, 10 texts.
const SourceSchema& wide_schema() {
    // Built once on the first call, then shared by the WideSource and by registration.
    static const SourceSchema s = [] {
        SourceSchema w;
        w.domain_key = "wide";
        w.title = "Wide";
        for (int i = 0; i < 60; ++i) {
            ColumnDef c;
            c.name = fmt::format("c{:02}", i);
            c.label = c.name;
            // Columns 0–29 are Real, 30–49 are Int and 50–59 are Text. The first 50 are Tail and
            // the texts are State.
            c.value_type = i < 30 ? ValueType::Real : i < 50 ? ValueType::Int : ValueType::Text;
            c.kind = i < 50 ? ColumnKind::Tail : ColumnKind::State;
            w.columns.push_back(std::move(c));
        }
        return w;
    }();
    return s;
}

// These values follow the schema's column order: 30 reals, 20 integers, then 10 texts.
std::vector<CellValue> wide_values() {
    std::vector<CellValue> v;
    for (int i = 0; i < 60; ++i) {
        if (i < 30) v.push_back(CellValue::Real(i * 1.25));
        else if (i < 50) v.push_back(CellValue::Int(i * 1000));
        else v.push_back(CellValue::Text(fmt::format("state-{}", i)));
    }
    return v;
}

std::vector<CellValue> host_values() {
    // Eleven values. The byte counts are shifts; for example, 8LL << 30 is 8,589,934,592.
    return {CellValue::Text("site-box"), CellValue::Real(12.5),   CellValue::Int(4),
            CellValue::Int(8LL << 30),   CellValue::Int(3LL << 30), CellValue::Int(256LL << 30),
            CellValue::Int(100LL << 30), CellValue::Real(0.5),    CellValue::Real(0.4),
            CellValue::Real(0.3),        CellValue::Int(86'400)};
}

// Stores the synthetic schema's rows the way every raw-table source does.
class WideSource {
public:
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) {
        // Returns the insert's count, which run() requires to be 1.
        return insert_.run(conn, collector_id, row);
    }

private:
    RawInsert insert_{wide_schema()};
};

struct Bench {
    std::filesystem::path dir;
    StoreConnection conn;

    Bench() {
        // The folder name includes the process id, and any leftover folder is cleared before the
        // store is opened.
        dir = std::filesystem::temp_directory_path() / fmt::format("qx-bench-store-{}", ::getpid());
        std::filesystem::remove_all(dir);
        auto c = open_encrypted_store(dir / "collector.db", kKey);
        if (!c) throw std::runtime_error(c.error().compact());
        conn = std::move(*c);
        if (!ensure_registered(conn, host_schema()) || !ensure_registered(conn, wide_schema()))
            throw std::runtime_error("register");
    }
    ~Bench() {
        // The connection is closed before its folder is removed.
        conn = StoreConnection();
        std::filesystem::remove_all(dir);
    }
};

template <typename StoreFn>
void run(benchmark::State& state, Row row, StoreFn store, bool one_transaction) {
    Bench b;
    // With one_transaction, every store_row joins the open transaction. Otherwise each row commits
    // on its own.
    if (one_transaction && !b.conn.execute_batch("BEGIN")) state.SkipWithError("BEGIN failed");
    for (auto _ : state) {
        // Each iteration moves the timestamp by 1 ms, so every stored row has a distinct time.
        ++row.timestamp;
        auto n = store(b.conn, "bench-collector", row);
        if (!n || *n != 1) {
            state.SkipWithError("store_row failed");
            break;
        }
    }
    if (one_transaction && !b.conn.execute_batch("COMMIT")) state.SkipWithError("COMMIT failed");
    // The items count lets the report show rows per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_HostRows(benchmark::State& state) {
    HostSource source;
    run(state, Row{"host", host_values(), 1'700'000'000'000},
        [&](StoreConnection& c, std::string_view id, const Row& r) { return source.store_row(c, id, r); },
        state.range(0) != 0);
}

void BM_WideRows(benchmark::State& state) {
    WideSource source;
    run(state, Row{"wide", wide_values(), 1'700'000'000'000},
        [&](StoreConnection& c, std::string_view id, const Row& r) { return source.store_row(c, id, r); },
        state.range(0) != 0);
}

// Arg 0 commits each row on its own; Arg 1 stores all rows inside one transaction.
BENCHMARK(BM_HostRows)->ArgName("one_transaction")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_WideRows)->ArgName("one_transaction")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
