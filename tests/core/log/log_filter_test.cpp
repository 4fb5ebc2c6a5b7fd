#include "core/log/log_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::log {
namespace {

TEST(LogFilter, ParseErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"loud", nullptr},  // a bare word that is no level is a target
        {"qx=loud", "invalid level 'loud' in directive 'qx=loud'"},
        {"info,qx_core=", "invalid level '' in directive 'qx_core='"},
        {"=info", "invalid target '' in directive '=info'"},
        {"qx core=info", "invalid target 'qx core' in directive 'qx core=info'"},
        {"qx:core=info", "invalid target 'qx:core' in directive 'qx:core=info'"},
        {"qx::=info", "invalid target 'qx::' in directive 'qx::=info'"},
        {"::qx", "invalid target '::qx' in directive '::qx'"},
        {"qx[span]=debug", "invalid target 'qx[span]' in directive 'qx[span]=debug'"},
        {"", "no directive in filter ''"},
        {" , ,", "no directive in filter ' , ,'"},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.text);
        if (!c.message) {
            EXPECT_TRUE(f.ok()) << c.text;
            continue;
        }
        ASSERT_FALSE(f.ok()) << c.text;
        EXPECT_EQ(f.error().message(), c.message);
    }
}

TEST(LogFilter, Matching) {
    struct Check {
        Level level;
        const char* target;
        bool want;
    };
    struct Case {
        const char* filter;
        std::vector<Check> checks;
    };
    const std::vector<Case> cases = {
        {"info",
         {{Level::Info, "qx_core::logging", true},
          {Level::Warn, "any", true},
          {Level::Debug, "qx_core::logging", false},
          {Level::Trace, "", false}}},
        {"ERROR", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
        {"off", {{Level::Error, "x", false}}},
        {" warn , qx_collector::stream=debug ",
         {{Level::Debug, "qx_collector::stream", true},
          {Level::Debug, "qx_collector::stream::beats", true},
          {Level::Trace, "qx_collector::stream", false},
          {Level::Debug, "qx_collector::streams", false},  // not a module boundary
          {Level::Debug, "qx_collector", false},
          {Level::Info, "qx_collector", false},
          {Level::Warn, "qx_collector", true}}},
        {"qx_collector=info,qx_collector::stream=off,qx_collector::stream::tls=trace",  // longest prefix wins
         {{Level::Info, "qx_collector::daemon", true},
          {Level::Error, "qx_collector::stream", false},
          {Level::Error, "qx_collector::stream::beats", false},
          {Level::Trace, "qx_collector::stream::tls", true},
          {Level::Error, "qx_core", false}}},  // no bare level: unnamed targets log nothing
        {"qx_core", {{Level::Trace, "qx_core::store", true}, {Level::Error, "qx_collector", false}}},
        {"debug,info", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},  // the later one wins
        {"qx=debug,qx=error", {{Level::Warn, "qx", false}, {Level::Error, "qx::a", true}}},
        {"error,qx=off", {{Level::Error, "qx", false}, {Level::Error, "qy", true}}},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.ok()) << c.filter << ": " << f.error().message();
        for (const auto& ch : c.checks)
            EXPECT_EQ(f->enabled(ch.level, ch.target), ch.want)
                << c.filter << " / " << level_name(ch.level) << " " << ch.target;
    }
}

}  // namespace
}  // namespace qx::log
