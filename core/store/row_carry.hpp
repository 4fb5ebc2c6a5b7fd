// Rows carried from a damaged store (a copy moved aside) into the new store
// started in its place, as far as they still read: range by range of each
// table's row ids, passing over the ranges that no longer read, within a
// budget of time.
//
// SQLCipher reads a page that fails its check as nothing, and the
// connection that read it fails every later call: the copy is opened again
// (`open_from`) after each range that failed. A range that fails is read up
// from its start and down from its end, as far as each goes, and what lies
// between is halved and tried again until it is kCarryLostGrain rows or
// fewer (one page that no longer reads costs its own rows and no more).
// Rows are written with their row ids, INSERT OR IGNORE, so that a row the
// new store holds already stays as it is; columns the two tables share are
// carried, the rest take the new table's defaults.
//
// The plan says what goes first: the tables of `first` (the raw rows the
// summaries not yet acknowledged are made of), newest rows first, back to
// the first range whose rows are all older than `first_since_ms`; then the
// rest of them, then the tables of `then` in order, then every other table
// both stores hold. The budget is looked at between ranges; what it leaves
// stays in the copy.
//
// Thread contract: one call on the thread that owns `to` (the store's
// lock held); the copy's connections are its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx {

inline constexpr int64_t kCarryRangeRows = 2048;
inline constexpr int64_t kCarryLostGrain = 64;

struct CarryPlan {
    std::vector<std::string> first;
    int64_t first_since_ms = 0;
    std::vector<std::string> then;
};

// Rows that no longer read: their row ids, and the times of the rows read
// on either side of them (a table without a time column has none).
struct LostRows {
    int64_t first_rowid = 0;
    int64_t last_rowid = 0;
    // Whether the ids bound them (else they run from or to the table's end,
    // of a number not known).
    bool bounded = true;
    std::optional<int64_t> after_ms;
    std::optional<int64_t> before_ms;
};

struct TableCarry {
    std::string table;
    uint64_t carried = 0;
    std::vector<LostRows> lost;
    // Every range of the table was reached (else the budget ran out first),
    // or some (the table was begun).
    bool whole = false;
    bool begun = false;
    // The oldest time of the rows carried, when the table has a time column.
    std::optional<int64_t> oldest_ms;
    // Whether the table could not be read at all (its rows stay in the copy).
    std::optional<Error> unreadable;
};

struct CarryReport {
    // In the order carried; tables with no rows in the copy are left out.
    std::vector<TableCarry> tables;
    bool out_of_time = false;
    // The copy did not open, or the new store could not be written: what
    // was carried before it is kept.
    std::optional<Error> failed;
    uint64_t carried() const;
    // Rows lost in ranges bounded by ids (a bound, the ids not all in use).
    uint64_t lost_rows() const;
};

using StoreOpener = std::function<Result<StoreConnection>()>;

CarryReport carry_rows(const StoreOpener& open_from, StoreConnection& to, const CarryPlan& plan,
                       SteadyClock::duration budget, const SteadyClock& clock = system_steady_clock());

}  // namespace qx
