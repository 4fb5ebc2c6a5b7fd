// Damage made in a stopped store the way a failing card makes it: a page
// whose bytes no longer read back as written. The store is encrypted, so
// any changed byte of a page fails the page's check and SQLCipher reads
// nothing of it. The page a test wants it in is found by what SQLite says
// of the store with that page damaged (the store's own page numbers are
// not readable from outside it). And what the store's check and SQLite's
// own integrity_check say of a store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "core/store/summary_store.hpp"

namespace qx::test {

inline constexpr uint64_t kStorePageBytes = 4096;

inline uint64_t store_page_count(const std::filesystem::path& file) {
    return std::filesystem::file_size(file) / kStorePageBytes;
}

// Eight bytes of page `page` (numbered from 1) set to `bytes`, in its
// middle; the eight that were there.
inline std::string overwrite_store_page(const std::filesystem::path& file, uint64_t page,
                                        std::string bytes = std::string(8, '\xff')) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>((page - 1) * kStorePageBytes + kStorePageBytes / 2);
    std::string was(bytes.size(), '\0');
    f.seekg(at);
    f.read(was.data(), static_cast<std::streamsize>(was.size()));
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return was;
}

inline void damage_store_page(const std::filesystem::path& file, uint64_t page) {
    (void)overwrite_store_page(file, page);
}

// Damages the page that holds the root of table or index `name` in the
// closed store at `file` (made under `key`), its log merged into the file
// first: the store opens, and the damage is found at the first use of
// that table.
inline void damage_table_page(const std::filesystem::path& file, std::string_view name, std::string_view key) {
    int64_t root = 0, page_bytes = 0;
    {
        auto conn = open_encrypted_store(file, key);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        // The first column of the first row of `sql` as a number (SQLite
        // answers the page size as text), or 0.
        auto first = [&](std::string_view sql) -> int64_t {
            auto st = conn->prepare_uncached(sql);
            if (!st || (sql.find("?1") != std::string_view::npos && !st->bind_text(1, name).ok())) return 0;
            auto row = st->step();
            return row && *row ? st->column_int(0) : 0;
        };
        root = first("SELECT rootpage FROM sqlite_schema WHERE name = ?1");
        page_bytes = first("SELECT page_size FROM pragma_page_size");
        ASSERT_TRUE(checkpoint_and_close(*conn).ok());
    }
    ASSERT_GT(root, 1) << name;
    ASSERT_EQ(page_bytes, static_cast<int64_t>(kStorePageBytes)) << "the store's pages are not the size counted on";
    damage_store_page(file, static_cast<uint64_t>(root));
}

// The first page past page 1 whose damage makes `shows` true (asked with
// the page damaged), the store put back as it was after each try.
inline std::optional<uint64_t> find_store_page(const std::filesystem::path& file,
                                               const std::function<bool()>& shows) {
    for (uint64_t page = 2; page <= store_page_count(file); ++page) {
        const std::string was = overwrite_store_page(file, page);
        const bool found = shows();
        overwrite_store_page(file, page, was);
        if (found) return page;
    }
    return std::nullopt;
}

// SQLite's own integrity_check of the store `conn` reads: the lines it
// answers joined by `between`, with `after` after the last; or why it
// could not be run.
inline std::string integrity_words(StoreConnection& conn, std::string_view between, std::string_view after = {}) {
    auto st = conn.prepare_uncached("PRAGMA integrity_check");
    if (!st) return st.error().compact();
    std::string words;
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row) return row.error().compact();
        if (!*row) break;
        if (!first) words += between;
        words += st->column_text(0);
    }
    return words + std::string(after);
}

// What the store's check says of the stopped store at `file` ("" for a
// whole store, the failure to open it otherwise).
inline std::string store_check_words(const std::filesystem::path& file, std::string_view key) {
    auto reader = open_encrypted_store_read_only(file, key, StoreWriters::None);
    if (!reader) return reader.error().compact();
    auto found = check_store_pages(*reader);
    if (!found) return found.error().compact();
    return *found ? (*found)->compact() : std::string();
}

// Pages given back to the store's free list: a table of large rows made
// and dropped in `conn`.
inline Status fill_free_list(StoreConnection& conn) {
    return conn.execute_batch("CREATE TABLE filler (b BLOB);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
                              "INSERT INTO filler SELECT randomblob(3000) FROM n;"
                              "DROP TABLE filler;");
}

// A store with rows in a table of its own ("notes", 200 rows, and its
// index "notes_key"), and a free list, made at `file` with `key`. Closed.
inline void make_store_with_pages(const std::filesystem::path& file, std::string_view key) {
    auto conn = open_encrypted_store(file, key);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, key TEXT, body TEXT);"
                                    "CREATE INDEX notes_key ON notes (key);"
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                                    "INSERT INTO notes SELECT i, printf('k%05d', i), hex(randomblob(40)) FROM n;")
                    .ok());
    ASSERT_TRUE(fill_free_list(*conn).ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

// Takes the index `name` out of the schema of the stopped store at `file`
// (make_store_with_pages's) and makes it again, as the mend of an index
// whose page no longer reads does: its old pages are left to no tree, off
// the free list.
inline void leave_pages_to_no_tree(const std::filesystem::path& file, std::string_view key, const char* name) {
    auto conn = open_encrypted_store(file, key);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    const std::string sql = "CREATE INDEX notes_key ON notes (key)";
    ASSERT_TRUE(conn->execute_batch(std::string("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = '") +
                                    name + "'; PRAGMA writable_schema = RESET; " + sql)
                    .ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

// The first page of the free list's chain (a trunk page): with it damaged,
// the check finds the free list short.
inline std::optional<uint64_t> find_free_list_trunk(const std::filesystem::path& file, std::string_view key) {
    return find_store_page(file, [&] { return store_check_words(file, key).find("Freelist:") != std::string::npos; });
}

// A page of the schema beyond the first: with it damaged, the store does
// not open.
inline std::optional<uint64_t> find_schema_page(const std::filesystem::path& file, std::string_view key) {
    return find_store_page(file, [&] { return !open_encrypted_store_read_only(file, key, StoreWriters::None); });
}

// The root page of table or index `name`, from the schema.
inline std::optional<uint64_t> store_root_page(const std::filesystem::path& file, std::string_view key,
                                               std::string_view name) {
    auto reader = open_encrypted_store_read_only(file, key, StoreWriters::None);
    if (!reader) return std::nullopt;
    auto st = reader->prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
    if (!st || !st->bind_text(1, name)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return static_cast<uint64_t>(st->column_int(0));
}

// A raw connection to the file at `path` with `key` applied and nothing
// else done (no tables, the default journal): the caller closes it.
inline sqlite3* open_keyed_file(const std::filesystem::path& path, std::string_view key) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return db;
    const std::string keyed = "PRAGMA key = \"x'" + std::string(key) + "'\";";
    sqlite3_exec(db, keyed.c_str(), nullptr, nullptr, nullptr);
    return db;
}

// A copy at `copy` of a running store torn between its file and its log:
// the file taken while every table of the store was still in its log, the
// log after a merge had emptied it, so that the copy opens with its key and
// holds no tables. (A store kept its tables in its log so until its first
// merge when they were made after it had a log.)
inline bool make_torn_copy(const std::filesystem::path& dir, const std::filesystem::path& copy,
                           std::string_view key) {
    const auto live = dir / "torn-source.db";
    sqlite3* db = open_keyed_file(live, key);
    bool ok = db != nullptr &&
              sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
    std::error_code ec;
    ok = ok && std::filesystem::copy_file(live, copy, ec) &&
         sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) == SQLITE_OK;
    std::filesystem::path live_wal = live, copy_wal = copy;
    live_wal += "-wal";
    copy_wal += "-wal";
    ok = ok && std::filesystem::copy_file(live_wal, copy_wal, ec);
    sqlite3_close(db);
    return ok;
}

}  // namespace qx::test
