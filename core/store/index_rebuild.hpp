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
// the table alone. Its old pages are then used by no tree: SQLite never
// reads them again, and the check's "Page N: never used" for them is no
// damage (is_unused_page_problem). An index that SQLite makes for a
// table's UNIQUE or PRIMARY KEY constraint has no statement of its own and
// cannot be made again so: only REINDEX is tried for it.
//
// Nothing here locks or logs; the caller serialises the connections' use.
#pragma once

#include <cstdint>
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

}  // namespace qx
