// The bundled SQLCipher: version 4, and a wrong key is refused as "not a database".
#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

// Two raw keys that differ, so a file keyed with B cannot be read with the other.
const char* kKeyA = "PRAGMA key = \"x'0000000000000000000000000000000000000000000000000000000000000001'\"";
const char* kKeyB = "PRAGMA key = \"x'0000000000000000000000000000000000000000000000000000000000000002'\"";

// The first column of the first row as text; an empty string when the statement fails to prepare
// or yields no row.
std::string one_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // Called on every path: finalizing a statement that was never prepared is a no-op.
    sqlite3_finalize(st);
    return out;
}

TEST(SqlCipher, VersionFour) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Only the major version is checked: the text must begin with "4.".
    EXPECT_EQ(one_text(db, "PRAGMA cipher_version").substr(0, 2), "4.");
    sqlite3_close(db);
}

TEST(SqlCipher, WrongRawKeyFailsWithNotADatabase) {
    qx::test::TempDir dir;
    auto path = (dir / "t.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kKeyA, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // The file does not start with the plain SQLite header.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char head[16] = {};
    ASSERT_EQ(std::fread(head, 1, 16, f), 16u);
    std::fclose(f);
    // Only the 15 characters before the header's terminating NUL are compared, so any encrypted
    // first page differs.
    EXPECT_NE(std::memcmp(head, "SQLite format 3", 15), 0);

    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kKeyB, nullptr, nullptr, nullptr), SQLITE_OK);
    int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_NOTADB);
    // Both the named code and its number are pinned.
    EXPECT_EQ(rc, 26);
    sqlite3_close(db);

    // Reopening with the right key reads the row back, so the refused attempt left the file
    // unharmed.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kKeyA, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(one_text(db, "SELECT x FROM t"), "1");
    sqlite3_close(db);
}

}  // namespace
