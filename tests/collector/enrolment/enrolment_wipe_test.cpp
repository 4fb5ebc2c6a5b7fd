/*
 * Checks that wiping enrolment state deletes the CA certificate and the local status file. It
 * expects both paths in the removed list, in that order, and no failures.
 */
#include "collector/enrolment/enrolment_wipe.hpp"

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

TEST(WipeEnrolmentState, ReportsWhatItRemoved) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "certs");
    std::ofstream(dir / "certs" / "ca.crt") << "x";
    std::ofstream(dir / "local_status.json") << "{}";
    auto r = wipe_enrolment_state(dir.path());
    EXPECT_EQ(r.removed,
              (std::vector<std::filesystem::path>{dir / "certs" / "ca.crt", dir / "local_status.json"}));
    EXPECT_TRUE(r.failed.empty());
    // A second wipe of the same directory finds nothing left, so its removed list is empty.
    EXPECT_TRUE(wipe_enrolment_state(dir.path()).removed.empty());
}

}  // namespace
}  // namespace qx::collector
