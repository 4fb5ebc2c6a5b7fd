// What the store's connection and its check of every page make of damage
// as a failing card leaves it: a page whose bytes no longer read back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/index_rebuild.hpp"
#include "core/store/summary_store.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

const std::string kPagesKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A store with rows in a table of its own (and its index), and a free
// list. Closed.
void make_store_with_pages(const std::filesystem::path& file) {
    auto conn = open_encrypted_store(file, kPagesKey);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, key TEXT, body TEXT);"
                                    "CREATE INDEX notes_key ON notes (key);"
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                                    "INSERT INTO notes SELECT i, printf('k%05d', i), hex(randomblob(40)) FROM n;")
                    .ok());
    ASSERT_TRUE(test::fill_free_list(*conn).ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

// Takes the index `name` out of the schema of the stopped store at `file`
// and makes it again, as the mend of an index whose page no longer reads
// does: its old pages are left to no tree, off the free list.
void leave_pages_to_no_tree(const std::filesystem::path& file, const char* name) {
    auto conn = open_encrypted_store(file, kPagesKey);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    const std::string sql = "CREATE INDEX notes_key ON notes (key)";
    ASSERT_TRUE(conn->execute_batch(std::string("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = '") +
                                    name + "'; PRAGMA writable_schema = RESET; " + sql)
                    .ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

// The lines of SQLite's own integrity_check of the store at `file`.
std::string integrity_words(const std::filesystem::path& file) {
    auto reader = open_encrypted_store_read_only(file, kPagesKey, StoreWriters::None);
    if (!reader) return reader.error().compact();
    auto st = reader->prepare_uncached("PRAGMA integrity_check");
    if (!st) return st.error().compact();
    std::string words;
    for (;;) {
        auto row = st->step();
        if (!row) return row.error().compact();
        if (!*row) break;
        words += std::string(st->column_text(0)) + "\n";
    }
    return words;
}

TEST(StorePages, TheCheckFindsDamageOfEveryKindOfPage) {
    const std::string malformed = "database disk image is malformed; its check ";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> harm;  // none for no damage
        std::string words;  // what the damage found begins with; "" for none
    };
    const auto damaged = [](std::function<std::optional<uint64_t>(const std::filesystem::path&)> page) {
        return [page](const std::filesystem::path& file) {
            const auto at = page(file);
            ASSERT_TRUE(at);
            test::damage_store_page(file, *at);
        };
    };
    const auto root = [&](const char* name) {
        return damaged([name](const std::filesystem::path& file) { return test::store_root_page(file, kPagesKey, name); });
    };
    const Case cases[] = {
        {"no damage", {}, ""},
        {"a page of a table", root("notes"), malformed},
        {"a page of an index", root("notes_key"), malformed},
        {"the free list's trunk page",
         damaged([](const std::filesystem::path& file) { return test::find_free_list_trunk(file, kPagesKey); }),
         malformed + "found: Freelist: size is 1 but should be "},
        // As SQLite's own integrity_check says of them.
        {"pages no tree uses", [](const std::filesystem::path& file) { leave_pages_to_no_tree(file, "notes_key"); },
         malformed + "found: Page "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "collector.db";
        make_store_with_pages(file);
        if (HasFatalFailure()) return;
        if (c.harm) c.harm(file);
        if (HasFatalFailure()) return;
        auto reader = open_encrypted_store_read_only(file, kPagesKey, StoreWriters::None);
        ASSERT_TRUE(reader.ok()) << reader.error().compact();
        auto found = check_store_pages(*reader);
        ASSERT_TRUE(found.ok()) << found.error().compact();
        if (c.words.empty()) {
            EXPECT_FALSE(*found) << (*found)->compact();
            continue;
        }
        ASSERT_TRUE(*found);
        EXPECT_TRUE((*found)->compact().starts_with(c.words)) << (*found)->compact();
        EXPECT_TRUE(is_store_damage(**found));
    }
}

// A store rebuilt into a new file: every row there, those still in its log
// included, its pages that no tree used gone, so that SQLite's own
// integrity_check passes; the file keeps its mode, and nothing is left
// beside it but the store's own files.
TEST(StorePages, ARebuildReclaimsThePagesNoTreeUses) {
    const struct {
        const char* name;
        bool rows_in_log;
    } cases[] = {{"rows in the file", false}, {"rows still in the log", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "collector.db";
        make_store_with_pages(file);
        leave_pages_to_no_tree(file, "notes_key");
        if (HasFatalFailure()) return;
        ASSERT_NE(integrity_words(file).find("never used"), std::string::npos) << integrity_words(file);
        std::filesystem::permissions(file, std::filesystem::perms(0640));
        auto conn = open_encrypted_store(file, kPagesKey);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        if (c.rows_in_log)
            ASSERT_TRUE(conn->execute_batch("INSERT INTO notes (key, body) VALUES ('late', 'in the log')").ok());
        const int64_t rows = c.rows_in_log ? 201 : 200;
        const auto before = store_page_count(*conn);
        ASSERT_TRUE(before.ok());

        auto rebuilt = rebuild_store_file(*conn);
        ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().compact();
        EXPECT_FALSE(conn->is_open());
        EXPECT_EQ(integrity_words(file), "ok\n");
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
        auto again = open_encrypted_store(file, kPagesKey);
        ASSERT_TRUE(again.ok()) << again.error().compact();
        {
            auto count = again->prepare("SELECT count(*) FROM notes INDEXED BY notes_key WHERE key > ''");
            ASSERT_TRUE(count.ok());
            auto row = count->step();
            ASSERT_TRUE(row.ok() && *row);
            EXPECT_EQ(count->column_int(0), rows);
        }
        const auto after = store_page_count(*again);
        ASSERT_TRUE(after.ok());
        EXPECT_LT(*after, *before);
        ASSERT_TRUE(checkpoint_and_close(*again).ok());
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"collector.db"});
    }
}

// Which failures of a connection count towards a check of its store:
// those with no cause but the store's own; never damage itself (noted as
// such), nor a failure of this layer.
TEST(StorePages, TheConnectionCountsFailuresThatNameNoCause) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    make_store_with_pages(file);
    const auto trunk = test::find_free_list_trunk(file, kPagesKey);
    ASSERT_TRUE(trunk);
    test::damage_store_page(file, *trunk);
    auto conn = open_encrypted_store(file, kPagesKey);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();

    struct Step {
        const char* name;
        std::function<Status()> run;
        std::string error;
        uint64_t counted;  // after the step
    };
    const SqlValue one[] = {int64_t{1}};
    const Step steps[] = {
        {"a wrong number of parameters", [&] {
             auto r = conn->execute("SELECT 1", one);
             return r ? Status() : Status(r.error());
         },
         "wrong number of SQL parameters: 1 given, 0 expected", 0},
        {"a page taken from the damaged free list",
         [&] { return conn->execute_batch("INSERT INTO notes (key, body) VALUES ('x', hex(randomblob(3000)))"); },
         "SQL logic error", 1},
        {"any use after it", [&] { return conn->execute_batch("SELECT count(*) FROM notes"); }, "out of memory", 2},
        {"a table that is not there", [&] { return conn->execute_batch("SELECT * FROM nowhere"); },
         "out of memory", 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const Status st = s.run();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().compact(), s.error);
        EXPECT_EQ(conn->unexplained_failures(), s.counted);
        EXPECT_FALSE(conn->damage());
    }
    conn->clear_unexplained_failures();
    EXPECT_EQ(conn->unexplained_failures(), 0u);
}

// A connection with damage noted closes without merging its log into the
// damaged file: the two stay as they were, for whoever reads them later.
TEST(StorePages, ADamagedConnectionLeavesItsLogAsItIs) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    auto conn = open_encrypted_store(file, kPagesKey);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')").ok());
    const auto wal = std::filesystem::path(file.string() + "-wal");
    const auto wal_bytes = std::filesystem::file_size(wal);
    ASSERT_GT(wal_bytes, 0u);
    conn->note_damage_found(Error("database disk image is malformed", ErrorKind::Other, 11));
    *conn = StoreConnection();
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_EQ(std::filesystem::file_size(wal), wal_bytes);
}

}  // namespace
}  // namespace qx
