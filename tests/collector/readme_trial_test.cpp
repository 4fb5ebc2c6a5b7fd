// The README's trial blocks run beside an installed service: the block of
// "The whole loop on one machine" sets ports of its own for both local
// pages, and every address its commands ask is one of those, never the
// service's defaults (41700, 9210).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace qx::collector {
namespace {

TEST(ReadmeTrialTest, TheWholeLoopUsesPortsOfItsOwn) {
    auto readme = fs::read_file(std::filesystem::path(QX_SOURCE_DIR) / "README.md");
    ASSERT_TRUE(readme);
    const size_t section = readme->find("### The whole loop on one machine");
    ASSERT_NE(section, std::string::npos);
    const size_t start = readme->find("```sh\n", section);
    const size_t end = readme->find("```\n", start + 6);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string block = readme->substr(start, end - start);
    for (const char* taken : {"41700", "9210", "QX_SETUP_PAGE=on", "QX_LOCAL_STATUS=1 "})
        EXPECT_EQ(block.find(taken), std::string::npos) << taken << "\n" << block;
    for (const char* own : {"QX_SETUP_PAGE=41710", "QX_LOCAL_STATUS=127.0.0.1:9220", "http://127.0.0.1:9220/",
                            "http://127.0.0.1:41710/api/status"})
        EXPECT_NE(block.find(own), std::string::npos) << own << "\n" << block;
}

}  // namespace
}  // namespace qx::collector
