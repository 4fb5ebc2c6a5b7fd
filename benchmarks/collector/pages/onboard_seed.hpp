// The onboard page benchmarks' store: 15 minutes of rows at 1 s (900 dish
// rows, 900 ring samples, 30 connection rows) ending now (rows dated later
// than now would read as no recent data), and a 123x123 obstruction map
// published as the dish's blob. The store lives in a fresh directory under
// /tmp that the caller removes.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "collector/daemon/state.hpp"
#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"

namespace qx::bench {

using namespace qx::collector;

constexpr std::string_view kDek = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline size_t col(const SourceSchema& s, std::string_view name) {
    for (size_t i = 0; i < s.columns.size(); ++i)
        if (s.columns[i].name == name) return i;
    throw std::runtime_error("no column");
}

inline std::string map_text(uint64_t n) {
    std::vector<double> cells(n * n);
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<double>((i * 7919) % 100) / 99.0;
    return encode_obstruction_map(n, n, cells, 20, 80);
}

inline std::shared_ptr<CollectorState> seeded_state() {
    char tmpl[] = "/tmp/qx-bench-onboard-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    auto state = std::make_shared<CollectorState>();
    state->data_dir = tmpl;
    state->collector_id = "c-bench";
    state->config.poll_interval_secs = 1;
    state->schemas = {&starlink_schema(), &connection_schema()};
    auto conn = open_encrypted_store(state->data_dir / "collector.db", kDek);
    if (!conn) throw std::runtime_error(conn.error().compact());
    *state->store.lock() = std::move(*conn);
    auto store = state->store.lock();
    for (const SourceSchema* s : state->schemas)
        if (!ensure_registered(*store, *s)) throw std::runtime_error("register");
    const int64_t now = system_wall_clock().now_ms();
    const SourceSchema& sl = starlink_schema();
    RawInsert dish(sl);
    for (int i = 0; i < 900; ++i) {
        Row r{std::string(kStarlinkDomain), std::vector<CellValue>(sl.columns.size()), now - 899'000 + i * 1000};
        r.values[col(sl, "state")] = CellValue::Text("CONNECTED");
        r.values[col(sl, "downlink_mbps")] = CellValue::Real(100 + i % 50);
        r.values[col(sl, "uplink_mbps")] = CellValue::Real(10 + i % 7);
        r.values[col(sl, "ping_ms")] = CellValue::Real(30 + i % 11);
        r.values[col(sl, "pop_ping_drop_rate")] = CellValue::Real(0.01 * (i % 3));
        r.values[col(sl, "obstruction_pct")] = CellValue::Real(1.5);
        r.values[col(sl, "uptime_secs")] = CellValue::Int(90'000);
        if (!dish.run(*store, state->collector_id, r)) throw std::runtime_error("dish row");
        std::vector<SqlValue> p = {SqlValue(state->collector_id), SqlValue(int64_t{now - 899'000 + i * 1000}),
                                   SqlValue(100.0 + i % 50), SqlValue(10.0), SqlValue(30.0), SqlValue(0.0),
                                   SqlValue(50.0)};
        if (!store->execute("INSERT INTO starlink_ring (collector_id, timestamp, downlink_mbps, uplink_mbps, ping_ms, "
                            "pop_ping_drop_rate, power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            p))
            throw std::runtime_error("ring row");
    }
    const SourceSchema& cs = connection_schema();
    RawInsert link(cs);
    for (int i = 0; i < 30; ++i) {
        Row r{"connection", std::vector<CellValue>(cs.columns.size()), now - 870'000 + i * 30'000};
        r.values[0] = CellValue::Int(1);
        r.values[1] = CellValue::Int(0);
        r.values[2] = CellValue::Real(40);
        if (!link.run(*store, state->collector_id, r)) throw std::runtime_error("link row");
    }
    const std::string text = map_text(123);
    state->published_blobs.lock()->insert(
        {{std::string(kStarlinkDomain), std::string(kObstructionBlobName)},
         StoredBlob{std::vector<uint8_t>(text.begin(), text.end()), now}});
    return state;
}

}  // namespace qx::bench
