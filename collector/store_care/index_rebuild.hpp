// Damage confined to an index, found by SQLite's check of the store's
// pages, and the index built again from its table: an index holds nothing
// its table does not, so a store whose only damage lies in one loses
// nothing by it.
//
// SQLCipher reads a page that fails its check as nothing, and the
// connection that read it answers every later call with a failure of its
// own ("SQL logic error", "out of memory"): the check's first problem names
// the damaged page and its tree, and what it says after that may come of
// the failed read alone. So the check runs on a connection of its own (a
// reader), the rebuild on a writer that never read the damaged page, and
// the store is checked again afterwards, which finds any damage after the
// first.
//
// An index whose pages all read (the check counts its entries wrong) is
// rebuilt with REINDEX. One with a page that no longer reads cannot be
// cleared, as clearing reads every page of it: its entry in the schema is
// taken out and the index made again from its CREATE statement, which reads
// the table alone. Its old pages are then used by no tree, nor on the free
// list: SQLite never reads them again, nor uses them, and its check says
// "Page N: never used" of each (is_unused_page_problem). They are
// reclaimed by rebuilding the store into a new file (rebuild_store_file):
// a store so mended passes SQLite's integrity_check. An index that SQLite
// makes for a table's UNIQUE or PRIMARY KEY constraint has no statement of
// its own and cannot be made again so: only REINDEX is tried for it.
//
// Nothing here locks or logs; the caller serialises the connections' use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx {

// The problems SQLite's quick_check finds in the store `conn` reads, one a
// line, at most `max_problems`; none for a whole store. A check that a page
// ends (the read fails) gives what it found before, then the failure's
// own words as a line of its own.
Result<std::vector<std::string>> store_check_problems(StoreConnection& conn, int max_problems = 100);

// Whether a problem of the check says only that a page belongs to no tree:
// a page nothing reads, which holds nothing of the store's.
bool is_unused_page_problem(std::string_view problem);

struct DamagedIndex {
    std::string name;
    std::string table;
    // Its CREATE INDEX statement; empty for one SQLite made for a constraint.
    std::string sql;
    // Whether a page of it no longer reads (else its entries are wrong).
    bool page_unreadable = false;
};

// The index the check's first problem lies in, read from the schema of the
// store `conn` opens (a tree's root page, or the index the problem names):
// none when the first problem lies in a table, the schema, the free list or
// no tree the check names. Problems that say only that a page is unused are
// passed over.
Result<std::optional<DamagedIndex>> index_behind_problems(StoreConnection& conn,
                                                          std::span<const std::string> problems);

// Builds `index` again in the store `conn` writes, as the header says, in
// one transaction.
Status rebuild_index(StoreConnection& conn, const DamagedIndex& index);

// The pages of the store `conn` opens.
Result<int64_t> store_page_count(StoreConnection& conn);

// Room to spare beside the new file: a part of its size as large as this.
inline constexpr uint64_t kRebuildSpareDivisor = 8;

// Rebuilds the store that `conn` writes into a new file beside its file
// (SQLite's VACUUM INTO, under the store's own key, staged as
// core/staged_file stages: a hidden name of its own, removed on failure,
// its leftovers after a kill removed by the next stage of the same file),
// reads its schema back, merges and empties the store's log, and puts
// the new file in the store's place with the store's owner and mode. The
// store then holds every row it held, and no page that no tree uses.
// `conn` must be the store's only writer, outside a transaction; the
// caller opens the store again, whatever the outcome, as `conn` is closed
// once the log is merged. Nothing is changed in the store when it fails:
// when the disk has not the space free for a new file as large as the
// store's file and an eighth more ("the disk has {n} bytes free ...", kind
// Io, ENOSPC), when the new file does not read, when the log cannot be
// merged and emptied (another process reading the store holds it), or as
// SQLite or the system says.
Status rebuild_store_file(StoreConnection& conn);

// Removes what a rebuild of the store's file `file` (a link's end) that the
// process's end cut short left beside it: its staged file, which no live
// rebuild holds.
void remove_abandoned_rebuilds(const std::filesystem::path& file);

}  // namespace qx
