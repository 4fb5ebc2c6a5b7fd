// The encrypted measurement store: opening collector.db with the data key,
// its schema and upkeep, the domains' raw tables, and reads of raw rows.
//
// Every operation takes the open StoreConnection as its first argument and
// neither locks nor logs: the connection's owner serialises its use (the
// daemon holds its store lock across each call) and callers add the context
// of a failure. Errors are SQLite's own, unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/sql.hpp"
#include "core/schema/schema.hpp"

namespace qx {

// Opens (creating when missing) the database at `path`, encrypted with the
// raw 32-byte key whose hexadecimal text is `dek_hex`: exactly 64 hexadecimal
// digits, or the store refuses it before anything touches the file. A wrong
// key fails with ErrorKind::WrongKey, code 26 and "Incorrect database
// encryption key". On success the connection settings, legacy renames and
// the schema script have been applied. The connection can open read-only
// connections to the same store (StoreConnection::open_reader): it keeps the
// key text for them, wiped when the connection and its copies of the opener go.
Result<StoreConnection> open_encrypted_store(const std::filesystem::path& path, std::string_view dek_hex);

// Opens the store at `path` for reading only, with the key as
// open_encrypted_store takes it, and changes nothing on disk: no file is
// made, written or removed (the write-ahead log and its index included),
// nothing is checkpointed and the schema is read as it stands. A store
// whose write-ahead log ("<file>-wal", <file> being `path` with its
// symbolic links followed) holds no rows is read from its file alone, on a
// read-only file system too. Rows still in the log are read through its
// index ("<file>-shm") without writing to it, beside a daemon that has the
// store open or from a copy; a log holding rows without its index beside
// it cannot be read without making one, and fails with ErrorKind::NotFound
// naming both files. A wrong key fails as it does for open_encrypted_store.
// The connection opens no readers of its own (StoreConnection::open_reader).
//
// `writers` says whether a process may have the store open for writing.
// Beside one, a log without rows is read through the index the writer
// keeps, as the writer may be adding to it. With StoreWriters::None (no
// daemon holds the store), such a log is left aside whatever stands beside
// it, as a writer opening the store would leave it: SQLite reads a log
// holding its header alone (a power cut as the log began again leaves
// one) through an index nobody keeps as a log some writer has begun since,
// and gives up after ten seconds of retries ("locking protocol").
enum class StoreWriters { Possible, None };
Result<StoreConnection> open_encrypted_store_read_only(const std::filesystem::path& path,
                                                       std::string_view dek_hex,
                                                       StoreWriters writers = StoreWriters::Possible);

// Ok for a store that holds tables. A store made before that opens with its
// key but holds none at all is what a copy of the store's file and its -wal
// taken at different moments of a running daemon gives, when its tables were
// still in its log alone (a merge between the two copies leaves the file's
// first page and a log that no longer goes with it): an error naming it, as
// making the tables would turn it silently into an empty store.
// open_encrypted_store refuses such a file with it, unless reading it left
// it empty (a first commit cut short, taken back by its journal). A store it
// makes has its tables in its file before it has a log, so that no cut
// leaves one of its own stores so.
Status refuse_store_without_tables(StoreConnection& conn, const std::filesystem::path& path);

// The words for the store at `path` found damaged (`failure`, a failure
// is_store_damage takes): "The store {path} is damaged (SQLite's word for
// it); this is NOT a wrong-key error", with the remedy: move it aside with
// its -wal and -shm, or restore it from a copy. Keeps the failure's code.
Error damaged_store_error(const std::filesystem::path& path, const Error& failure);

// Merges the write-ahead log into the store's file and empties it, then
// closes the connection (closed afterwards whatever the outcome; SQLite
// removes the log and its index with the last connection of any process).
// The file then holds every committed row by itself, so that a copy of it
// alone is whole. The merge waits for readers in other processes as long
// as the busy timeout allows; its failure is returned as SQLite reports it.
Status checkpoint_and_close(StoreConnection& conn);

// SQLite's quick_check of every page of the store `conn` reads (a reader
// of the daemon's store, on a thread of its own: on a large store it takes
// seconds). None when it finds the store whole; pages that no tree uses
// (is_unused_page_problem), which the care reclaims, are a problem too, as
// SQLite's integrity_check says. The damage it found, as an
// error that is_store_damage takes (code SQLITE_CORRUPT), when it names a
// problem or cannot read a page: "database disk image is malformed; its
// check found: Freelist: size is 1 but should be 200, and 3 more problems"
// or "...; its check could not read it: SQL logic error". A check stopped
// by a lock, a full disk, a read-only file system, a want of memory or a
// read the card failed (an I/O error, in its course or as a problem it
// names: "error code=266") found nothing: that error is returned.
Result<std::optional<Error>> check_store_pages(StoreConnection& conn);

// Creates the domain's raw table or adds the columns it lacks, then records
// the schema version. The host table comes from the schema script; for it
// only the version is recorded.
Status ensure_registered(StoreConnection& conn, const SourceSchema& schema);

// The column names of `table`; empty when the table does not exist.
Result<std::set<std::string>> table_columns(StoreConnection& conn, std::string_view table);

Result<bool> table_exists(StoreConnection& conn, std::string_view table);

// Bytes on disk of the database and its write-ahead log and shared-memory
// index ("<file>-wal", "<file>-shm", where <file> is `path` with its
// symbolic links followed, as SQLite names them); a missing file counts 0.
// Never fails.
uint64_t store_size_bytes(const std::filesystem::path& path);

// "host_metrics" for the host domain, "metrics_<domain_key>" otherwise.
std::string raw_table_name(std::string_view domain_key);

// The SQL value a cell binds as: Null as NULL, Int as INTEGER, Real as REAL,
// Text as TEXT (copied).
SqlValue cell_to_sql(const CellValue& cell);

// The INSERT OR IGNORE of one row into a domain's raw table: collector_id,
// timestamp and the schema's columns in order as ?1 .. ?N. Built once per
// source; a repeated (collector_id, timestamp) is dropped silently.
class RawInsert {
public:
    explicit RawInsert(const SourceSchema& schema);
    // Inserted rows, 0 or 1. A row whose value count differs from the
    // schema's column count fails before any SQL runs.
    Result<int> run(StoreConnection& conn, std::string_view collector_id, const Row& row) const;
    const std::string& sql() const { return sql_; }

private:
    std::string sql_;
    size_t columns_;
};

// ---- Raw-table reads ----

struct TimeSpan {
    int64_t oldest = 0;
    int64_t newest = 0;
    bool operator==(const TimeSpan&) const = default;
};

// Oldest and newest timestamp of one collector's rows, or none without rows.
Result<std::optional<TimeSpan>> raw_time_span(StoreConnection& conn, std::string_view domain_key,
                                              std::string_view collector_id);
Result<int64_t> count_raw_rows(StoreConnection& conn, std::string_view domain_key, std::string_view collector_id);
// One collector's rows strictly after `since_ms`, oldest first, at most `limit`.
Result<std::vector<Row>> raw_rows_since(StoreConnection& conn, const SourceSchema& schema,
                                        std::string_view collector_id, int64_t since_ms, uint32_t limit);
// The newest `limit` of one collector's rows strictly after `since_ms`,
// oldest first.
Result<std::vector<Row>> newest_raw_rows_since(StoreConnection& conn, const SourceSchema& schema,
                                               std::string_view collector_id, int64_t since_ms, uint32_t limit);
// One collector's newest row, or none.
Result<std::optional<Row>> latest_raw_row(StoreConnection& conn, const SourceSchema& schema,
                                          std::string_view collector_id);

// Reads result column `col` as a cell of `type`: NULL as Null; Int only from
// an INTEGER; Real from REAL or INTEGER; Text from valid UTF-8 TEXT. Anything
// else is the invalid-column-type error.
Result<CellValue> read_cell(const Statement& st, int col, ValueType type);

}  // namespace qx
