#include "collector/service/run_record.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

TEST(RunRecordTest, WrittenWholeAndReadBack) {
    test::TempDir dir;
    const RunRecord waiting{RunPhase::SetupPage, 4242, 1'700'000'000'000, "127.0.0.1:41700", std::nullopt};
    ASSERT_TRUE(write_run_record(dir.path(), waiting).ok());
    EXPECT_EQ(read_run_record(dir.path()), waiting);
    // A failure's words survive as written, line ends and all; a long one is cut, never mid-character.
    const RunRecord failed{RunPhase::StartFailed, 7, 5, std::nullopt, "Unknown QX_SOURCES entry 'dish'\nsecond line"};
    ASSERT_TRUE(write_run_record(dir.path(), failed).ok());
    EXPECT_EQ(read_run_record(dir.path()), failed);
    std::string long_words(kRunRecordErrorMaxBytes - 1, 'x');
    long_words += "é and more";
    ASSERT_TRUE(write_run_record(dir.path(), {RunPhase::StartFailed, 7, 5, std::nullopt, long_words}).ok());
    auto cut = read_run_record(dir.path());
    ASSERT_TRUE(cut && cut->error);
    EXPECT_EQ(*cut->error, std::string(kRunRecordErrorMaxBytes - 1, 'x') + "…");
}

// The service user's file: anything but a record it wrote gives none.
TEST(RunRecordTest, AnythingElseIsNoRecord) {
    const char* texts[] = {
        "",
        "[]",
        R"({"phase":"running","pid":12})",
        R"({"phase":"resting","pid":12,"since_ms":5})",
        R"({"phase":"running","pid":0,"since_ms":5})",
        R"({"phase":"running","pid":-3,"since_ms":5})",
        R"({"phase":"running","pid":99999999999,"since_ms":5})",
        R"({"phase":"running","pid":"12","since_ms":5})",
        R"({"phase":"start_failed","pid":12,"since_ms":5,"error":7})",
        R"({"phase":"setup_page","pid":12,"since_ms":5,"setup_page":null})",
        R"({"phase":"running","pid":12,"since_ms":5,"pid":13})",
    };
    for (const char* t : texts) EXPECT_FALSE(parse_run_record(t)) << t;
    // Keys it does not know are left aside.
    auto r = parse_run_record(R"({"phase":"enrolling","pid":12,"since_ms":5,"later":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->phase, RunPhase::Enrolling);
    EXPECT_EQ(r->pid, 12);
}

}  // namespace
}  // namespace qx::collector
