/*
 * Keeps the dish's one-second samples in the starlink_ring table: a batch insert binds each sample
 * onto one prepared statement, a reader returns the newest rows after a time, and a prune deletes
 * old rows for every collector. Each function stops at the first failing bind, step or execute and
 * hands that error back.
 */
#include "core/store/dish_ring.hpp"

#include <algorithm>

namespace qx {

namespace {

// The primary key on (collector_id, timestamp) is what lets the insert skip a repeated sample.
constexpr std::string_view kCreate = R"sql(
CREATE TABLE IF NOT EXISTS starlink_ring (
    collector_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    downlink_mbps REAL,
    uplink_mbps REAL,
    ping_ms REAL,
    pop_ping_drop_rate REAL,
    power_w REAL,
    PRIMARY KEY (collector_id, timestamp)
);
)sql";

// OR IGNORE drops a row whose key exists, so re-sending an overlapping batch adds only new
// timestamps.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO starlink_ring (collector_id, timestamp, downlink_mbps, uplink_mbps, ping_ms, "
    "pop_ping_drop_rate, power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Newest first, so that the limit keeps the newest; turned oldest first by
// the reader.
constexpr std::string_view kSelectNewest =
    "SELECT timestamp, downlink_mbps, uplink_mbps, ping_ms, pop_ping_drop_rate, power_w\n"
    "         FROM starlink_ring WHERE collector_id = ?1 AND timestamp > ?2\n"
    "         ORDER BY timestamp DESC LIMIT ?3";

constexpr std::string_view kPrune = "DELETE FROM starlink_ring WHERE timestamp < ?1";

}  // namespace

Status ensure_ring_table(StoreConnection& conn) { return conn.execute_batch(kCreate); }

Status insert_ring_samples(StoreConnection& conn, std::string_view collector_id,
                           std::span<const RingSample> samples) {
    auto st = conn.prepare(kInsert);
    if (!st) return std::move(st).error();
    for (const RingSample& sample : samples) {
        QX_TRY(st->bind_text(1, collector_id));
        QX_TRY(st->bind_int(2, sample.timestamp));
        // values[k] binds parameter k+3, after collector_id and timestamp: values[0] goes to ?3,
        // downlink_mbps; an empty value binds NULL.
        for (size_t k = 0; k < kRingColumns.size(); ++k) {
            const int param = static_cast<int>(k + 3);
            QX_TRY(sample.values[k] ? st->bind_real(param, *sample.values[k]) : st->bind_null(param));
        }
        if (auto n = st->execute(); !n) return std::move(n).error();
    }
    return {};
}

Result<std::vector<RingSample>> read_newest_ring_samples(StoreConnection& conn, std::string_view collector_id,
                                                         int64_t since, uint32_t limit) {
    auto st = conn.prepare(kSelectNewest);
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, since));
    // The limit is widened to int64_t for binding; a limit of 0 returns no rows.
    QX_TRY(st->bind_int(3, int64_t{limit}));
    std::vector<RingSample> out;
    out.reserve(limit);
    while (true) {
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) break;
        RingSample sample;
        auto ts = st->get_int(0);
        if (!ts) return std::move(ts).error();
        sample.timestamp = *ts;
        // Column 0 is timestamp, so values[k] reads column k+1.
        for (size_t k = 0; k < kRingColumns.size(); ++k) {
            auto v = st->get_opt_real(static_cast<int>(k + 1));
            if (!v) return std::move(v).error();
            sample.values[k] = *v;
        }
        out.push_back(sample);
    }
    // Rows came newest first; reversing gives oldest first, e.g. timestamps 50, 49, 48 become 48,
    // 49, 50.
    std::reverse(out.begin(), out.end());
    return out;
}

// Timestamps equal to the cutoff are kept, as the comparison is strict.
Result<uint64_t> prune_ring(StoreConnection& conn, int64_t cutoff) {
    const SqlValue params[] = {cutoff};
    auto deleted = conn.execute(kPrune, params);
    if (!deleted) return std::move(deleted).error();
    return static_cast<uint64_t>(*deleted);
}

}  // namespace qx
