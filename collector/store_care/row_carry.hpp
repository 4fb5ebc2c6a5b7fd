// Rows carried from a damaged store (a copy moved aside) into the new store
// started in its place, as far as they still read, in steps: range by range
// of each table's row ids, newest first, every table served in turn, passing
// over the ranges that no longer read, until every table is read through.
//
// SQLCipher reads a page that fails its check as nothing, and the
// connection that read it fails every later call: the copy is opened again
// (`open_from`) after each range that failed. A range that fails is read up
// from its start and down from its end, as far as each goes, and what lies
// between is halved and tried again until it is kCarryLostGrain rows or
// fewer (one page that no longer reads costs its own rows and no more).
// Columns the two tables share are carried, the rest take the new table's
// defaults. A table whose ids the new store hands out in order
// (AUTOINCREMENT) keeps its rows' ids: its sequence is set past the copy's
// when the carry begins, so that the rows the new store takes meanwhile
// never meet them; other tables' rows take new ids, INSERT OR IGNORE, so
// that a row the new store holds already (by its key) stays as it is.
//
// The carry's record lives in the new store (kCarryRecordTables): the copy,
// each table's place and what came of it so far, written in the same
// transaction as the rows of each step, so that a carry cut short by the
// process's end goes on from its last step at the next start. The record
// goes with the last step.
//
// Thread contract: a RowCarry is used by one thread at a time; each call
// that takes the new store's connection runs with the store's lock held
// (the caller's), and lets it go between steps. The copy's connections are
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx {

inline constexpr int64_t kCarryRangeRows = 2048;
inline constexpr int64_t kCarryLostGrain = 64;

// The tables of a carry's record, in the store carried into; a carry never
// carries them.
inline constexpr std::string_view kCarryRecordTables[] = {"store_carry", "store_carry_tables", "store_carry_lost"};

// The order tables are served in: those of `first`, then of `then`, then
// every other table both stores hold.
struct CarryPlan {
    std::vector<std::string> first;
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
    // Every range of the table was reached, or some (the table was begun).
    bool whole = false;
    bool begun = false;
    // The oldest time of the rows carried, when the table has a time column.
    std::optional<int64_t> oldest_ms;
    // Whether the table could not be read at all (its rows stay in the copy).
    std::optional<Error> unreadable;
};

struct CarryReport {
    // In the order served.
    std::vector<TableCarry> tables;
    // The copy did not open, or the new store could not be written: what
    // was carried before it is kept.
    std::optional<Error> failed;
    // Every table read through (or the carry stopped for `failed`).
    bool finished = false;
    uint64_t carried() const;
    // Rows lost in ranges bounded by ids (a bound, the ids not all in use).
    uint64_t lost_rows() const;
    size_t tables_whole() const;
};

// What a carry is of: the copy's path, as its record keeps it, and when it
// began (Unix ms).
struct CarryRecord {
    std::string copy;
    int64_t began_ms = 0;
};

// The times of the rows one step carried into a table (those with a time
// column).
struct CarriedSpan {
    std::string table;
    int64_t oldest_ms = 0;
    int64_t newest_ms = 0;
};

using StoreOpener = std::function<Result<StoreConnection>()>;

// The record of a carry under way in `to`, none when no carry is.
Result<std::optional<CarryRecord>> carry_record(StoreConnection& to);

// A carry's record as `to` keeps it, read without the copy: what it is of,
// and what came of each table so far (report.tables; report.finished
// false). The record is the service user's to write: `garbled` says why
// one does not hold what a carry writes (a value missing or not of its
// kind, a count below zero), and such a record is not gone on with.
struct RecordedCarry {
    CarryRecord record;
    CarryReport report;
    std::optional<std::string> garbled;
};

// The carry recorded in `to`, none when no carry is.
Result<std::optional<RecordedCarry>> recorded_carry(StoreConnection& to);

// Ends the carry recorded in `to` without going on with it (its record
// removed).
Status forget_carry(StoreConnection& to);

class RowCarry {
public:
    RowCarry(RowCarry&&) noexcept;
    RowCarry& operator=(RowCarry&&) noexcept;
    ~RowCarry();

    // Begins a carry from the copy `open_from` opens into `to` (a new
    // store, before it takes a row): finds each table's ends in the copy,
    // sets the new store's sequences past them and writes the record. An
    // error when the copy does not open or the record cannot be written
    // (nothing then is recorded).
    static Result<RowCarry> begin(StoreOpener open_from, StoreConnection& to, CarryRecord record,
                                  const CarryPlan& plan);
    // The carry recorded in `to`, going on from its last step; an error
    // for a garbled record.
    static Result<RowCarry> resume(StoreOpener open_from, StoreConnection& to);

    // One step of about `budget` on `clock`: a range of each table in turn,
    // committed with the record. The spans carried; an error when the new
    // store could not be written (the step is undone, and this carry is of
    // no more use: resume it from its record). A copy that no longer opens
    // ends the carry (report().failed).
    Result<std::vector<CarriedSpan>> step(StoreConnection& to, SteadyClock::duration budget,
                                          const SteadyClock& clock = system_steady_clock());

    bool finished() const;
    const CarryReport& report() const;
    const CarryRecord& record() const;

private:
    struct Impl;
    explicit RowCarry(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A whole carry at once, begun and stepped until it finishes (for a copy no
// one writes into meanwhile).
CarryReport carry_rows(const StoreOpener& open_from, StoreConnection& to, const CarryPlan& plan,
                       std::string copy = {}, int64_t now_ms = 0);

}  // namespace qx
