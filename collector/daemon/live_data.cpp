/*
 * Helpers for the live-data path that keep no state of their own: queuing an item for the beat
 * sender, thinning a backfill list to its ship limit, and testing a domain's State columns for a
 * change. The outbox and its signal live in the LiveContext the caller passes in.
 */
#include "collector/daemon/live_data.hpp"

namespace qx::collector {

void push_live_item(LiveContext& live, std::vector<Row> rows, LiveItemKind kind) {
    live.live_outbox.push_drop_oldest(LiveItem{std::move(rows), kind});
    // The push comes before the wake-up, so a woken sender finds the item already queued.
    live.live_outbox_signal.notify_one();
}

void thin_backfill_rows(std::vector<Row>& rows) {
    const size_t n = rows.size();
    if (n <= kBackfillShipLimit) return;
    const double step = static_cast<double>(n) / static_cast<double>(kBackfillShipLimit);
    // Picked indexes only grow and never pass i's own slot backwards, so the
    // rows can be moved forward in place.
    for (size_t i = 0; i < kBackfillShipLimit; ++i) {
        // With n = 400 the step is 2.5: i = 0, 1, 2, 3 take rows 0, 2, 5, 7, and i = 159 takes row
        // 397.
        const auto from = static_cast<size_t>(static_cast<double>(i) * step);
        if (from != i) rows[i] = std::move(rows[from]);
    }
    rows.resize(kBackfillShipLimit);
}

bool state_columns_changed(std::span<const ColumnDef> columns, std::span<const CellValue> previous,
                           std::span<const CellValue> next) {
    // Only cells that the new row has are compared. A shorter previous row is allowed and handled
    // below.
    for (size_t i = 0; i < columns.size() && i < next.size(); ++i) {
        if (columns[i].kind != ColumnKind::State) continue;
        const CellValue& now = next[i];
        if (now.is_null()) continue;
        // A State cell the previous row lacks has no earlier value to match, so it counts as a
        // change.
        if (i >= previous.size()) return true;
        const CellValue& before = previous[i];
        if (before.type() != now.type()) return true;
        switch (now.type()) {
        case CellValue::Type::Int:
            if (*before.if_int() != *now.if_int()) return true;
            break;
        case CellValue::Type::Real:
            if (!(*before.if_real() == *now.if_real())) return true;
            break;
        case CellValue::Type::Text:
            if (*before.if_text() != *now.if_text()) return true;
            break;
        case CellValue::Type::Null: break;
        }
    }
    return false;
}

}  // namespace qx::collector
