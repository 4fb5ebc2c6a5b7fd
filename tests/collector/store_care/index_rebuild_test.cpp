// The store rebuilt into a new file, which reclaims the pages an index's
// mend left to no tree.
#include "collector/store_care/index_rebuild.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

const std::string kPagesKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The lines of SQLite's own integrity_check of the store at `file`.
std::string integrity_words(const std::filesystem::path& file) {
    auto reader = open_encrypted_store_read_only(file, kPagesKey, StoreWriters::None);
    if (!reader) return reader.error().compact();
    return test::integrity_words(*reader, "\n", "\n");
}

// A store rebuilt into a new file: every row there, those still in its log
// included, its pages that no tree used gone, so that SQLite's own
// integrity_check passes; the file keeps its mode, and nothing is left
// beside it but the store's own files.
TEST(IndexRebuild, ARebuildReclaimsThePagesNoTreeUses) {
    const struct {
        const char* name;
        bool rows_in_log;
    } cases[] = {{"rows in the file", false}, {"rows still in the log", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "collector.db";
        test::make_store_with_pages(file, kPagesKey);
        test::leave_pages_to_no_tree(file, kPagesKey, "notes_key");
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

}  // namespace
}  // namespace qx
