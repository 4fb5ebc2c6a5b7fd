// What the renewal of a damaged store (store_renewal.hpp) saves of it: an
// index found damaged is built again in the store, which then stays in
// service (mend_store_in_place), and where the store must go, what still
// reads of it goes with the new store (carry_into_new_store), before the
// new store takes any reading.
//
// The steps of a renewal, in order: the store is mended where SQLite can;
// else it is moved aside, the new store started, and the copy's rows
// carried into it; then the copies beyond their bound go.
//
// Thread contract: plain functions, called by the renewal under the store's
// lock, on the thread that runs it; each opens connections of its own to
// the damaged store or its copy and closes them before it returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/store/row_carry.hpp"
#include "core/store/sql.hpp"

namespace qx::collector {

// How many indexes one mend builds again at most before it gives the store
// up: each round checks the store again.
inline constexpr int kMaxIndexMends = 8;

// How long a carry may take: what it has not carried by then stays in the
// copy.
inline constexpr std::chrono::seconds kCarryBudget{20};

// Mends the damaged store that `conn` holds when all its damage lies in
// indexes: `conn` is closed without merging its log, the store opened
// again with `reopen`, checked on a reader of its own (`findings`, the
// problems of a check just made, stand for the first check when given),
// and each index the check's first problem lies in built again
// (core/store/index_rebuild.hpp), until a check finds the store whole.
// Then `conn` holds the mended store, its tables made with `make_tables`,
// and one WARN names the indexes, that they were built again and that
// nothing was lost: true. False when the store is not mended so (damage
// outside an index, a check that finds nothing, a rebuild or a check that
// fails): `conn` is left closed, its log not merged, for the move aside.
bool mend_store_in_place(StoreConnection& conn, const StoreOpener& reopen,
                         const std::function<Status(StoreConnection&)>& make_tables, std::string_view cause,
                         std::optional<std::vector<std::string>> findings = std::nullopt);

// Carries into the new store `fresh` the rows that read of the damaged
// store moved aside to `copy`, opened read-only with `key_hex` (its -wal
// read with it): first the raw rows of the configured domains the fleet
// has not acknowledged (after state.summary_cursor's bucket; all of them
// before any acknowledgement), newest first, then the rest of them, the
// summary tiers, the dish's samples and every other table. Says in one
// line what was carried, what was lost and what the budget left in the
// copy. Within `budget` on `clock`.
CarryReport carry_into_new_store(StoreConnection& fresh, const std::filesystem::path& copy,
                                 std::string_view key_hex, const CollectorState& state,
                                 SteadyClock::duration budget, const SteadyClock& clock);

// The one line said of a carry.
std::string carry_words(const CarryReport& report, const std::filesystem::path& copy);

}  // namespace qx::collector
