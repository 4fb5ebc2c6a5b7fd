// The live data relay: one item of the live outbox turned into protocol
// messages. Chart rows (History) become one LiveHistory per configured
// domain; all other rows (Readings) become ReadingBatches of at most 1000
// readings, oldest first, carrying the sources' recently published blobs.
//
// Thread contract: runs on the beat sender's thread. Takes only the lock of
// `recent_blobs`, never while sending. Keeps no state between items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "collector/state/state.hpp"
#include "collector/fleet/outbound.hpp"
#include "core/clock.hpp"
#include "source/column_format.hpp"

namespace qx::collector {

inline constexpr size_t kMaxBatchReadings = 1000;
// A recent blob older than this at a batch is dropped unsent.
inline constexpr int64_t kBlobMaxAgeMs = 90'000;

// The columns a LiveHistory of the schema carries, in order: the live
// columns by priority; without any, the numeric columns with a headline rank
// by rank; equal keys in schema order.
std::vector<IndexedColumn> select_history_columns(const SourceSchema& schema);

// One row as a Reading: a host row fills the host figures (domain and extra
// stay empty); any other row names its domain and carries its cells in extra.
pb::Reading to_reading(const Row& row, const SourceSchema& schema);

// Where to cut sorted timestamps into batches: the end index of each batch.
// A batch holds at most kMaxBatchReadings and ends at a change of timestamp
// when one lies inside it, so that rows sharing a timestamp stay together.
std::vector<size_t> batch_ends(std::span<const int64_t> sorted_timestamps);

// Sends the item's messages in order; false as soon as a send fails.
// The domains are the configured schemas of `identity`; the blobs are
// `live`'s recent ones.
bool relay_live_item(const LiveItem& item, const IdentityContext& identity, LiveContext& live, const SendFn& send,
                     const WallClock& wall = system_wall_clock());

}  // namespace qx::collector
