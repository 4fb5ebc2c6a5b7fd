#include "core/fs.hpp"

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

TEST(Fs, ReadFileWholeContent) {
    test::TempDir dir;
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const std::string cases[] = {"", "x", std::string(4095, 'a'), std::string(4096, 'b'), big};
    for (const std::string& content : cases) {
        const auto path = dir / "f";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        auto r = fs::read_file(path);
        ASSERT_TRUE(r.ok()) << content.size();
        EXPECT_EQ(r->size(), content.size());
        EXPECT_TRUE(*r == content) << content.size();
    }
}

TEST(Fs, ReadFileWithoutAKnownSize) {
    // Files of the kernel report a size of 0 and still have content, more
    // than one first read may hold.
    auto r = fs::read_file("/proc/self/maps");
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r->size(), 0u);
    EXPECT_EQ(r->back(), '\n');
    EXPECT_EQ(r->find('\0'), std::string::npos);
}

TEST(Fs, ReadFileFailures) {
    test::TempDir dir;
    auto missing = fs::read_file(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    auto directory = fs::read_file(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().code(), EISDIR);
}

}  // namespace
}  // namespace qx
