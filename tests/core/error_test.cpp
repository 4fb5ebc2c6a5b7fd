#include "core/error.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Error, ReportForms) {
    struct Case {
        std::vector<std::string> outer_to_inner;
        std::string report;
        std::string compact;
    };
    const Case cases[] = {
        {{"No certificates found"}, "No certificates found", "No certificates found"},
        {{"Failed to open database", "file is not a database"},
         "Failed to open database\n\nCaused by:\n    file is not a database",
         "Failed to open database: file is not a database"},
        {{"a", "b", "c"}, "a\n\nCaused by:\n    b\n    c", "a: b: c"},
    };
    for (const auto& c : cases) {
        Error e(c.outer_to_inner.back());
        for (auto it = c.outer_to_inner.rbegin() + 1; it != c.outer_to_inner.rend(); ++it) e.context(*it);
        EXPECT_EQ(e.report(), c.report);
        EXPECT_EQ(e.compact(), c.compact);
        EXPECT_EQ(e.message(), c.outer_to_inner.front());
    }
}

Result<int> half(int v) {
    if (v % 2) return make_error("{} is odd", v);
    return v / 2;
}

Result<int> quarter(int v) {
    auto h = half(v);
    if (!h) return std::move(h).error().context("Failed to halve");
    return half(*h).context("Failed to halve twice");
}

TEST(Error, ResultCarriesContext) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().compact(), "Failed to halve twice: 3 is odd");
}

TEST(Error, FromErrnoKeepsKind) {
    EXPECT_EQ(Error::from_errno(ENOENT).kind(), ErrorKind::NotFound);
    EXPECT_EQ(Error::from_errno(ECONNREFUSED).kind(), ErrorKind::Refused);
    EXPECT_EQ(Error::from_errno(ENOENT).code(), ENOENT);
}

}  // namespace
}  // namespace qx
