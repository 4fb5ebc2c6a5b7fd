#include "collector/store_care/store_confirm.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include <sqlcipher/sqlite3.h>

#include "core/store/summary_store.hpp"

namespace qx::collector {

namespace {

// A failure that says what it is, and no check can tell more of.
bool has_own_cause(const Error& e) { return !is_store_damage(e) && !failure_wants_check(e); }

// Whether the check's finding names a read the system failed, not a page
// that read and did not hold what it should.
bool names_failed_read(const Error& found) {
    const std::string& words = found.message();
    return words.find(fmt::format("error code={}", SQLITE_IOERR_CORRUPTFS)) != std::string::npos ||
           words.find(sqlite3_errstr(SQLITE_IOERR)) != std::string::npos;
}

}  // namespace

Result<std::optional<Error>> confirm_store_damage(const Error& reported, const TryAgain& try_again,
                                                  const ReaderOpen& open_reader) {
    if (has_own_cause(reported)) return reported;
    if (try_again) {
        auto again = try_again();
        if (again) return std::optional<Error>();
        if (has_own_cause(again.error())) return std::move(again).error();
    }
    auto reader = open_reader();
    // A reader that does not open for damage is tried once more: its own
    // first read may fail for a moment as the step's did.
    if (!reader && is_store_damage(reader.error())) reader = open_reader();
    if (!reader) {
        // The key opened this store before: a reader it does not open finds
        // its first page, or its schema, damaged. SQLite's word for it, as a
        // run's damage is said.
        if (is_store_damage(reader.error()))
            return std::optional<Error>(
                Error(sqlite3_errstr(reader.error().code() & 0xff), ErrorKind::Other, reader.error().code()));
        return std::move(reader).error();
    }
    auto found = check_store_pages(*reader);
    // A check that met a read the system failed (EIO: "unable to get the
    // page. error code=8458") may have met a passing failure as the step
    // did: it is made once more, on a reader of its own, and only what it
    // finds again is damage.
    if (!found || !*found || !names_failed_read(**found)) return found;
    reader = StoreConnection();
    auto again = open_reader();
    if (!again) return is_store_damage(again.error()) ? std::move(found) : Result<std::optional<Error>>(again.error());
    return check_store_pages(*again);
}

}  // namespace qx::collector
