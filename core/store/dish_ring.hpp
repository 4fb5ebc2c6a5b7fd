// The dish's one-second samples (the table starlink_ring): its columns, its
// CREATE statement and every statement that writes, reads or deletes its
// rows. No other file names the table in SQL.
//
// Like the rest of the summary store these operations neither lock nor log;
// the caller serialises use of the connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx {

inline constexpr std::string_view kRingTable = "starlink_ring";

// The measured columns of a sample, in table order after collector_id and
// timestamp.
inline constexpr std::array<std::string_view, 5> kRingColumns = {"downlink_mbps", "uplink_mbps", "ping_ms",
                                                                 "pop_ping_drop_rate", "power_w"};

// One sample: its time and a value (or none) for each of kRingColumns.
struct RingSample {
    int64_t timestamp = 0;
    std::array<std::optional<double>, kRingColumns.size()> values{};
};

// Creates the table when missing.
Status ensure_ring_table(StoreConnection& conn);

// Inserts the samples of `collector_id` in order, a repeated
// (collector_id, timestamp) dropped silently. The first failure ends the
// inserts; those before it stay (they commit with the caller's transaction).
Status insert_ring_samples(StoreConnection& conn, std::string_view collector_id,
                           std::span<const RingSample> samples);

// The newest samples of `collector_id` after `since`, at most `limit`,
// oldest first: a window holding more than the limit still reaches the
// newest.
Result<std::vector<RingSample>> read_newest_ring_samples(StoreConnection& conn, std::string_view collector_id,
                                                         int64_t since, uint32_t limit);

// Deletes the samples older than `cutoff`, of every collector.
Result<uint64_t> prune_ring(StoreConnection& conn, int64_t cutoff);

}  // namespace qx
