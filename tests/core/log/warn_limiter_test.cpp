#include "core/log/warn_limiter.hpp"

#include <gtest/gtest.h>

namespace qx::log {
namespace {

TEST(WarnLimiter, OncePerPeriodPerKeyAndANewKeyNeverSilent) {
    WarnLimiter limiter(2, std::chrono::milliseconds(1000));
    struct Step {
        const char* key;
        int64_t at_ms;
        bool allowed;
    };
    const Step steps[] = {
        {"a", 0, true},    {"a", 999, false}, {"b", 1000, true}, {"a", 1001, true},
        // Past two keys, the one warned of longest ago is forgotten: a key
        // that comes back after that warns at once.
        {"c", 1100, true}, {"b", 1200, true}, {"a", 1300, true}, {"b", 1400, false},
        {"a", 2299, false}, {"a", 2300, true}, {"", 2400, true}, {"", 2401, false},
    };
    for (const auto& s : steps) EXPECT_EQ(limiter.allow(s.key, s.at_ms), s.allowed) << s.key << " at " << s.at_ms;
}

}  // namespace
}  // namespace qx::log
