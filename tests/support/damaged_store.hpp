// A store damaged as a failing card damages it: bytes of one table's first
// page overwritten in the file, the rest whole, so that the store opens and
// the damage is found at the first use of that table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"
#include "tests/support/identity_fixture.hpp"

namespace qx::test {

// Overwrites 8 bytes of the first page of `table` in the store at `db` (made
// with the fixture's key, closed), its log merged first.
inline void damage_table_page(const std::filesystem::path& db, const std::string& table) {
    int64_t at = 0;
    {
        auto conn = open_encrypted_store(db, kFixtureDekHex);
        ASSERT_TRUE(conn.ok());
        {
            auto page = conn->prepare("SELECT (rootpage - 1) * (SELECT page_size FROM pragma_page_size) + 100 "
                                      "FROM sqlite_schema WHERE name = '" + table + "'");
            ASSERT_TRUE(page.ok());
            auto row = page->step();
            ASSERT_TRUE(row.ok() && *row);
            at = page->column_int(0);
        }
        ASSERT_TRUE(checkpoint_and_close(*conn).ok());
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
}

}  // namespace qx::test
