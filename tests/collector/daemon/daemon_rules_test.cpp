/*
 * Table-driven checks of two daemon rules. A re-enrol setting counts only as "1" or "true", in any
 * case, with surrounding spaces ignored. Re-enrolment is allowed only when it is requested and the
 * token's id, the part before the first "." or the whole token, is non-empty and differs byte for
 * byte from enrolled_via.
 */
#include "collector/daemon/daemon.hpp"

#include <gtest/gtest.h>

namespace qx::collector {
namespace {

TEST(ReenrolRequested, OneOrTrue) {
    struct Case {
        std::optional<std::string> value;
        bool want;
    } cases[] = {
        {{}, false}, {"", false}, {"  ", false}, {"1", true}, {" TRUE ", true}, {"tRuE", true},
        {"yes", false}, {"0", false}, {"11", false}, {"true1", false},
    };
    // A case with no value is traced as <unset>, since value_or stands in for the empty optional.
    for (const auto& c : cases) EXPECT_EQ(reenrol_requested(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(ReenrolAllowed, OnlyForATokenThatHasNotEnrolledUs) {
    struct Case {
        bool requested;
        std::optional<std::string> token;
        std::optional<std::string> enrolled_via;
        bool want;
    } cases[] = {
        {false, "abc.def", {}, false},
        {true, {}, {}, false},
        {true, "abc.def", {}, true},
        {true, "abc.def", "abc", false},
        {true, "abc.def", "xyz", true},
        {true, "abc", "abc", false},     // no "." compares the whole token
        {true, "abcd", "abc", true},
        {true, ".abc", {}, false},       // empty id never re-enrols
        {true, "", {}, false},
        {true, "ABC.x", "abc", true},    // byte for byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(reenrol_allowed(c.requested, c.token, c.enrolled_via), c.want)
            << c.requested << " " << c.token.value_or("<none>") << " " << c.enrolled_via.value_or("<none>");
}
}  // namespace
}  // namespace qx::collector
