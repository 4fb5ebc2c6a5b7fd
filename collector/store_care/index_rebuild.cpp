/*
 * Finds the damage SQLite's quick_check reports and mends what can be mended without losing rows.
 * store_check_problems gathers the check's lines. index_behind_problems maps the first line that
 * is not an unused-page note to an index row in sqlite_schema, by root page or by name.
 * rebuild_index then either reindexes that index, or drops its schema row and runs its CREATE
 * statement again, in one transaction. rebuild_store_file copies the store into a staged file with
 * VACUUM INTO, reads that file's schema back, merges the log and swaps the file in, closing `conn`
 * on the way.
 */
#include "collector/store_care/index_rebuild.hpp"

#include <charconv>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <system_error>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

// The number that `text` begins with, and the text after it.
std::optional<int64_t> leading_number(std::string_view& text) {
    // std::from_chars skips no spaces and accepts a leading '-'. For "12: never used", n is 12 and
    // `text` is left as ": never used". With no digits, or a number too large for int64_t, it
    // gives nullopt and leaves `text` untouched.
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return n;
}

// The root page of the tree a problem names ("Tree 4 page 12: ...",
// "Tree 4 page 12 cell 3: ...").
std::optional<int64_t> tree_root(std::string_view problem) {
    // "Tree 4 page 12 cell 3: ..." gives 4. The text after the number must begin " page ", so
    // other messages that start with "Tree N" name no root.
    constexpr std::string_view kTree = "Tree ";
    if (!problem.starts_with(kTree)) return std::nullopt;
    problem.remove_prefix(kTree.size());
    auto root = leading_number(problem);
    if (!root || !problem.starts_with(" page ")) return std::nullopt;
    return root;
}

// The index a problem names by name ("wrong # of entries in index X").
std::optional<std::string_view> named_index(std::string_view problem) {
    // The rest of the line after the lead is taken whole as the name. For "row 5 missing from
    // index idx_a" the name is "idx_a"; a name with trailing words then matches no schema row.
    for (std::string_view lead : {"wrong # of entries in index ", "non-unique entry in UNIQUE index "})
        if (problem.starts_with(lead)) return problem.substr(lead.size());
    if (problem.starts_with("row ")) {
        const auto at = problem.find(" missing from index ");
        if (at != std::string_view::npos) return problem.substr(at + std::string_view(" missing from index ").size());
    }
    return std::nullopt;
}

// True for messages saying that a page could not be read at all, as opposed to entries that read
// but are wrong. Only problems found by a tree's root page are tested with it.
bool says_unreadable(std::string_view problem) {
    return problem.find("unable to get the page") != std::string_view::npos ||
           problem.find("btreeInitPage()") != std::string_view::npos ||
           problem.find("free space corruption") != std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> store_check_problems(StoreConnection& conn, int max_problems) {
    // quick_check(N) stops after N problems. A clean store gives the single line "ok", so the
    // result is then empty.
    auto st = conn.prepare_uncached(fmt::format("PRAGMA quick_check({})", max_problems));
    if (!st) return std::move(st).error();
    std::vector<std::string> problems;
    for (;;) {
        auto row = st->step();
        // A failed step still ends in success: the lines read so far are kept, and the error's
        // text is added as the last problem.
        if (!row) {
            // Read as far as the failure went: the failure is a problem too.
            problems.push_back(row.error().message());
            break;
        }
        if (!*row) break;
        // One row may carry several problems on separate lines. Blank lines, "ok" and lines
        // opening with "*** " are dropped, leaving only problem lines.
        for (std::string_view line : text::split_lines(st->column_text(0))) {
            if (line.empty() || line == "ok" || line.starts_with("*** ")) continue;
            problems.emplace_back(line);
        }
    }
    return problems;
}

bool is_unused_page_problem(std::string_view problem) {
    constexpr std::string_view kPage = "Page ";
    if (!problem.starts_with(kPage)) return false;
    problem.remove_prefix(kPage.size());
    // The rest of the line must be exactly ": never used" after the page number. "Page 17: never
    // used" is true; anything trailing makes it false.
    return leading_number(problem) && problem == ": never used";
}

Result<std::optional<DamagedIndex>> index_behind_problems(StoreConnection& conn,
                                                          std::span<const std::string> problems) {
    // Skips the unused-page lines. These come from pages left over after an earlier rebuild_index,
    // and no index can be blamed for them.
    const std::string* first = nullptr;
    for (const std::string& p : problems)
        if (!is_unused_page_problem(p)) {
            first = &p;
            break;
        }
    // Every problem was an unused page, or there were none: there is nothing an index rebuild
    // mends.
    if (first == nullptr) return std::optional<DamagedIndex>();
    const auto root = tree_root(*first);
    const auto name = named_index(*first);
    if (!root && !name) return std::optional<DamagedIndex>();
    // A root page, when present, decides the lookup; the name is used only for problems that carry
    // no "Tree N page".
    auto st = root ? conn.prepare_uncached("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE rootpage = ?1")
                   : conn.prepare_uncached("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name = ?1");
    if (!st) return std::move(st).error();
    if (auto bound = root ? st->bind_int(1, *root) : st->bind_text(1, *name); !bound) return std::move(bound).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    // The tree may be a table or the schema itself, or no schema row may have that root. All of
    // these give nullopt, as only an index can be rebuilt from its table.
    if (!*row || st->column_text(0) != "index") return std::optional<DamagedIndex>();
    DamagedIndex index;
    index.name = std::string(st->column_text(1));
    index.table = std::string(st->column_text(2));
    index.sql = std::string(st->column_text(3));
    // A problem found by name never sets this, so it always goes the REINDEX way.
    index.page_unreadable = root.has_value() && says_unreadable(*first);
    return std::optional<DamagedIndex>(std::move(index));
}

Status rebuild_index(StoreConnection& conn, const DamagedIndex& index) {
    // REINDEX reads the index's own pages. It is used when they all read, or when there is no
    // CREATE statement to run again (a constraint's index).
    if (!index.page_unreadable || index.sql.empty())
        return conn.execute_batch(fmt::format("REINDEX {}", quote_identifier(index.name)));
    // IMMEDIATE takes the write lock before the schema is touched. Deleting the schema row and
    // creating the index again then commit or roll back together.
    QX_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
    // The steps run in a lambda so that any failure among them reaches the single ROLLBACK below.
    const auto made = [&]() -> Status {
        // Without writable_schema, SQLite refuses to delete rows of sqlite_schema.
        QX_TRY(conn.execute_batch("PRAGMA writable_schema = ON"));
        auto st = conn.prepare_uncached("DELETE FROM sqlite_schema WHERE type = 'index' AND name = ?1");
        if (!st) return std::move(st).error();
        QX_TRY(st->bind_text(1, index.name));
        auto gone = st->execute();
        if (!gone) return std::move(gone).error();
        // The schema read again without it, so that it can be made anew.
        QX_TRY(conn.execute_batch("PRAGMA writable_schema = RESET"));
        // The CREATE INDEX statement fills the new index from the table alone, under the name just
        // freed.
        return conn.execute_batch(index.sql);
    }();
    if (!made) {
        (void)conn.execute_batch("ROLLBACK; PRAGMA writable_schema = RESET");
        return made;
    }
    return conn.execute_batch("COMMIT");
}

Result<int64_t> store_page_count(StoreConnection& conn) {
    auto st = conn.prepare_uncached("PRAGMA page_count");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->column_int(0) : 0;
}

Status rebuild_store_file(StoreConnection& conn) {
    // sqlite3_db_filename gives an empty name for an in-memory or temporary database. A closed
    // connection is treated the same way.
    const char* name = conn.is_open() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
    if (name == nullptr || *name == '\0') return make_error("the store has no file of its own to rebuild");
    const std::filesystem::path file(name);
    // A bare file name has no parent, so its folder is taken as the current one.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    // The new file takes at most what the store's file takes now.
    std::error_code size_ec;
    const uint64_t needed = std::filesystem::file_size(file, size_ec);
    if (size_ec) return Error::from_errno(size_ec.value()).context(fmt::format("read the size of {}", file.string()));
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        return Error::from_errno().context(fmt::format("read the space free beside {}", file.string()));
    // f_bavail counts the blocks an unprivileged process may use, and f_frsize is their size.
    const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    // With a store of 80,000,000 bytes and a divisor of 8, the disk needs 90,000,000 bytes free
    // (integer division).
    if (free_bytes < needed + needed / kRebuildSpareDivisor)
        return Error(fmt::format("the disk has {} bytes free, and a new file of the store takes up to {}, with room "
                                 "to spare",
                                 free_bytes, needed),
                     ErrorKind::Io, ENOSPC);

    // The store's file is opened only to read its owner and mode, which the staged file is made to
    // keep.
    auto held = fs::open_regular(file, O_RDONLY | O_CLOEXEC);
    if (!held) return std::move(held).error().context(fmt::format("open {}", file.string()));
    auto attributes = fs::file_attributes(held->get(), file);
    if (!attributes) return std::move(attributes).error();
    auto staged = fs::StagedFile::create(file, fs::StageOptions{.keep = std::move(*attributes)});
    if (!staged) return std::move(staged).error().context(fmt::format("stage a new file beside {}", file.string()));
    // The staged path is bound as a parameter, never formatted into SQL.
    const std::string into = staged->path().string();

    // Every row and index, written afresh, as the connection reads them
    // (its log too); pages no tree uses are left behind.
    auto vacuum = conn.prepare_uncached("VACUUM INTO ?1");
    if (!vacuum) return std::move(vacuum).error();
    QX_TRY(vacuum->bind_text(1, into));
    if (auto done = vacuum->execute(); !done) return std::move(done).error();
    // The new file opens under the store's own key and its schema reads
    // (attached); a full check would read it back from the page cache it
    // was just written through, and double the time the store is held.
    auto attach = conn.prepare_uncached("ATTACH ?1 AS rebuilt");
    if (!attach) return std::move(attach).error();
    QX_TRY(attach->bind_text(1, into));
    if (auto done = attach->execute(); !done) return std::move(done).error();
    std::string found;
    {
        auto schema = conn.prepare_uncached("SELECT count(*) FROM rebuilt.sqlite_schema");
        // A failed prepare is folded into a failed step, so a single check covers both cases.
        auto row = schema ? schema->step() : Result<bool>(schema.error());
        if (!row) found = row.error().compact();
        else if (!*row || schema->column_int(0) == 0) found = "it holds no tables";
    }
    // The attachment is dropped before a failure is returned, so `conn` never keeps the name
    // "rebuilt".
    QX_TRY(conn.execute_batch("DETACH rebuilt"));
    if (!found.empty()) return make_error("the new file of the store does not read: {}", found);
    // The staged file is finished before the log is merged. commit below, after the checkpoint, is
    // what puts it at the store's name.
    QX_TRY(staged->finish());

    // The store's log merged into its file and emptied, so that nothing at
    // the store's name belongs to the old file once the new one is there.
    if (auto merged = checkpoint_and_close(conn); !merged)
        return std::move(merged).error().context("merge the store's log before its new file takes its place");
    // After checkpoint_and_close, a log that still holds bytes belongs to another connection. A
    // log that is missing, or whose size cannot be read, counts as empty.
    std::filesystem::path wal = file;
    wal += "-wal";
    std::error_code wal_ec;
    const auto wal_bytes = std::filesystem::file_size(wal, wal_ec);
    if (!wal_ec && wal_bytes > 0)
        return make_error("the store's log {} still holds {} bytes (a reader of the store holds it)", wal.string(),
                          wal_bytes);
    if (auto placed = staged->commit(); !placed)
        return std::move(placed).error().context(fmt::format("put the new file in the place of {}", file.string()));
    return {};
}

// Only staged leftovers whose target is this store's file name are removed. The outcome is
// ignored, so a failure leaves them for the next call.
void remove_abandoned_rebuilds(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    (void)fs::remove_abandoned(file.parent_path().empty() ? "." : file.parent_path(),
                               [&](std::string_view target) { return target == name; });
}

}  // namespace qx
