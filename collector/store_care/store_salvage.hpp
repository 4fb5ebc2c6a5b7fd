// What the renewal of a damaged store (store_renewal.hpp) saves of it: an
// index found damaged is built again in the store, which then stays in
// service (mend_store_in_place), and where the store must go, the carry of
// what still reads of it is begun in the new store before it takes any
// reading (begin_carry_into_new_store), and goes on in steps on the care's
// worker (store_carry.hpp).
//
// Where these come among the care's steps: store_care.hpp.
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

#include "collector/store_care/store_context.hpp"
#include "core/clock.hpp"
#include "collector/store_care/row_carry.hpp"
#include "core/store/sql.hpp"

namespace qx::collector {

// How many indexes one mend builds again at most before it gives the store
// up: each round checks the store again.
inline constexpr int kMaxIndexMends = 8;

// Mends the damaged store that `conn` holds when all its damage lies in
// indexes: `conn` is closed without merging its log, the store opened
// again with `reopen`, checked on a reader of its own (`findings`, the
// problems of a check just made, stand for the first check when given),
// and each index the check's first problem lies in built again
// (index_rebuild.hpp), until a check finds the store whole.
// Then `conn` holds the mended store, its tables made with `make_tables`,
// and one WARN names the indexes, that they were built again and that
// nothing was lost: true. False when the store is not mended so (damage
// outside an index, a check that finds nothing, a rebuild or a check that
// fails): `conn` is left closed, its log not merged, for the move aside.
bool mend_store_in_place(StoreConnection& conn, const StoreOpener& reopen,
                         const std::function<Status(StoreConnection&)>& make_tables, std::string_view cause,
                         std::optional<std::vector<std::string>> findings = std::nullopt);

// The order a carry serves the tables in: the raw rows of the configured
// domains, then the summary tiers and the dish's samples, then every other
// table.
CarryPlan carry_plan(const StoreContext& store);

// Begins the carry into the new store `fresh` of the rows that read of the
// damaged store moved aside to `copy`, opened read-only with `key_hex` (its
// -wal read with it): records it in `fresh` before it takes a reading, for
// the care's worker (store_carry.hpp) to go through in steps. Said in one
// line; false when it cannot begin (the copy does not open), said in the
// carry's line, and nothing of the copy is carried.
bool begin_carry_into_new_store(StoreConnection& fresh, const std::filesystem::path& copy,
                                  std::string_view key_hex, const StoreContext& store, int64_t now_ms);

// The opener of a carry's copy, read-only with `key_hex`.
StoreOpener carry_copy_opener(const std::filesystem::path& copy, std::string_view key_hex);

// A carry the store at `db_path` records (`store`, open on it), as the
// care's worker takes it up: its record and how far it got, or, in
// `set_aside`, what makes the record one not to go on with (garbled, or
// naming no copy of the store beside its file), in words with its values
// shown visibly. The record is the service user's to write: the copy it
// names is only compared, never opened or looked up. Read so by the daemon
// and by `status` alike.
struct CarryOnRecord {
    RecordedCarry carry;
    std::optional<std::string> set_aside;
};
Result<std::optional<CarryOnRecord>> carry_on_record(const std::filesystem::path& db_path, StoreConnection& store);

// How far a carry under way has got: "a carry of what still reads of {copy}
// into the new store is under way since {began}: N rows carried so far,
// k of n tables through".
std::string carry_progress_words(const CarryRecord& record, const CarryReport& report);

// The one line said of a carry that ended, at `now_ms` (`began_ms` when it
// began).
std::string carry_words(const CarryReport& report, const std::filesystem::path& copy,
                        std::optional<int64_t> began_ms = std::nullopt, std::optional<int64_t> now_ms = std::nullopt);

// Says the carry's end in its line (INFO, or WARN when rows were lost or it
// stopped).
void log_carry_end(const CarryReport& report, const std::filesystem::path& copy, int64_t began_ms, int64_t now_ms);

}  // namespace qx::collector
