// Live data for the fleet: the bounded outbox the beat sender drains, the
// choice of stored rows shipped when an operator starts watching, and the
// test for a change of a domain's State columns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "collector/state/state.hpp"
#include "core/schema/schema.hpp"

namespace qx::collector {

// The recent past shipped when a live lease starts.
inline constexpr int64_t kLiveBackfillWindowMs = 900'000;
inline constexpr uint32_t kBackfillReadLimit = 1000;  // stored rows read per domain
inline constexpr size_t kBackfillShipLimit = 160;     // stored rows shipped per domain
// Urgent State changes of one domain are pushed at most this often.
inline constexpr int64_t kUrgentEventSpacingMs = 2'000;
// A domain with blobs ships a live-extra snapshot once a day.
inline constexpr int64_t kSnapshotPeriodMs = 86'400'000;

// Queues one item, dropping the oldest when kLiveOutboxCapacity are queued,
// and wakes the beat sender (or leaves the wake-up for its next wait).
void push_live_item(LiveContext& live, std::vector<Row> rows, LiveItemKind kind);

// Keeps at most kBackfillShipLimit rows, spread evenly over the list: the
// rows at ⌊i × n / limit⌋ for i below the limit, n being the list's size.
void thin_backfill_rows(std::vector<Row>& rows);

// Whether a State column changed from `previous` to `next`: a Null new cell
// is no change, a different cell type (a Null before included) is one, Real
// cells differ unless equal (a NaN always differs). Other kinds are ignored.
bool state_columns_changed(std::span<const ColumnDef> columns, std::span<const CellValue> previous,
                           std::span<const CellValue> next);

}  // namespace qx::collector
