// What a failed `status` prints on standard output: nothing, or with
// --json a JSON document whose `error` holds the words of its line on
// standard error ("status: <words>").
//
// Thread contract: a plain check, called on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "tests/support/subprocess.hpp"

namespace qx::test {

inline void expect_status_failure_output(bool as_json, const ProcessResult& r) {
    if (!as_json) {
        EXPECT_EQ(r.out, "");
        return;
    }
    auto doc = json::parse_strict(r.out);
    ASSERT_TRUE(doc.ok()) << r.out;
    ASSERT_TRUE(r.err.starts_with("status: ") && r.err.ends_with("\n")) << r.err;
    EXPECT_EQ((*doc)["error"], r.err.substr(8, r.err.size() - 9)) << r.out;
}

}  // namespace qx::test
