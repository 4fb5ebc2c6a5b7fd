// Confirming that the store is damaged before anything is done about it
// (the order of the care's steps: store_care.hpp). SQLite's word alone is not enough: the bundled SQLCipher
// reports a page read that failed once (EIO from a card that timed out or
// browned out) as damage ("database disk image is malformed", or "file is
// not a database" at the first page), and the connection that met it
// answers "out of memory" to every later call. So damage is confirmed only
// when the failed step, tried again on a connection of its own, fails too,
// and the check of the store's pages (check_store_pages) finds damage; a
// store whose check finds its pages whole stays in service.
//
// Start-up confirms a failure of its opening of the store, or of making its
// tables, before it renews the store (daemon.cpp). While the daemon runs,
// the store cell hands damage SQLite reported to the page check
// (store_check.hpp), which opens the store again in place of the connection
// that met it and confirms on a thread of its own.
//
// Thread contract: a plain function, run on the caller's thread; it uses
// only the connections it opens through what it is given. The check reads
// every page, which takes seconds on a large store: it runs only after a
// failure, never on a start or a use that succeeds.
#pragma once

#include <functional>
#include <optional>

#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx::collector {

// The failed step tried once more, on a connection of its own (at start:
// the store opened again and its tables made).
using TryAgain = std::function<Status()>;
// A read-only connection to the store, for its check.
using ReaderOpen = std::function<Result<StoreConnection>()>;

// Whether `reported`, a failure of the store that may come of damage
// (is_store_damage or failure_wants_check), is damage. `try_again` (none
// when the step cannot be tried again here) is run first: when it succeeds
// the failure passed, and nothing is checked. Otherwise the store's pages
// are checked on a reader from `open_reader`. The damage confirmed: the
// check's finding, or SQLite's word ("database disk image is malformed")
// when no reader opens for damage, twice; a check whose finding names a read
// the system failed is made once more, and confirms only what it finds
// again. None when the failure passed or the
// check found every page whole. An error when neither could tell: the step
// tried again failed for a cause of its own (a full disk, a lock), or the
// check could not run (its error).
Result<std::optional<Error>> confirm_store_damage(const Error& reported, const TryAgain& try_again,
                                                  const ReaderOpen& open_reader);

}  // namespace qx::collector
