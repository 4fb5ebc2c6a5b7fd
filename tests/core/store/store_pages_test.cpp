// What the store's connection and its check of every page make of damage
// as a failing card leaves it: a page whose bytes no longer read back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

const std::string kPagesKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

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
        {"pages no tree uses",
         [](const std::filesystem::path& file) { test::leave_pages_to_no_tree(file, kPagesKey, "notes_key"); },
         malformed + "found: Page "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "collector.db";
        test::make_store_with_pages(file, kPagesKey);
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

// Which failures of a connection count towards a check of its store:
// those with no cause but the store's own; never damage itself (noted as
// such), nor a failure of this layer.
TEST(StorePages, TheConnectionCountsFailuresThatNameNoCause) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    test::make_store_with_pages(file, kPagesKey);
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
