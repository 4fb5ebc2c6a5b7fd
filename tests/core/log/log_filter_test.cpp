#include "core/log/log_filter.hpp"

#include <string>
#include <string_view>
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

// Given the targets the program logs under, a bare word must be a level or
// select one of them; directives with a level are taken as before.
TEST(LogFilter, BareWordsAgainstTheProgramsTargets) {
    static constexpr std::string_view known[] = {"qx_collector", "qx_collector::stream", "qx_core::logging",
                                                 "grpc"};
    auto refused = [](std::string_view word) {
        return "'" + std::string(word) +
               "' is neither a level (trace, debug, info, warn, error, off) nor a target this program logs under";
    };
    struct Case {
        const char* text;
        std::string message;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"warning", refused("warning")},
        {"verbose", refused("verbose")},
        {"info,warning", refused("warning")},
        {" Warning ", refused("Warning")},
        {"qx", refused("qx")},                                   // no module boundary
        {"qx_coll", refused("qx_coll")},                         // a prefix of a name is no module path
        {"qx_collector::streams", refused("qx_collector::streams")},
        {"qx_core::logging::x", refused("qx_core::logging::x")},  // below a target: nothing logs there
        {"WARN", ""},
        {"off", ""},
        {"qx_collector", ""},
        {"qx_collector::stream", ""},
        {"qx_core", ""},  // a path above a target
        {"grpc", ""},
        {"warn,qx_collector::stream", ""},
        // With a level the directive is read as before, whatever the target.
        {"info,qx_elsewhere=debug", ""},
        {"qx_collector=loud", "invalid level 'loud' in directive 'qx_collector=loud'"},
        {"qx core", "invalid target 'qx core' in directive 'qx core'"},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.text, known);
        if (c.message.empty()) {
            EXPECT_TRUE(f.ok()) << c.text << ": " << f.error().message();
            continue;
        }
        ASSERT_FALSE(f.ok()) << c.text;
        EXPECT_EQ(f.error().message(), c.message) << c.text;
    }
    // A filter that selects a known target works as it did.
    auto f = Filter::parse("qx_core", known);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->enabled(Level::Trace, "qx_core::logging"));
    EXPECT_FALSE(f->enabled(Level::Error, "qx_collector"));
}

// The directives with a level whose target selects nothing the program logs
// under: a typo in a target stays in the filter, and is found here.
TEST(LogFilter, TargetsThatSelectNothing) {
    static constexpr std::string_view known[] = {"qx_collector", "qx_collector::stream", "qx_core::logging",
                                                 "grpc"};
    struct Case {
        const char* text;
        std::vector<std::string> none;  // longest first
    };
    const std::vector<Case> cases = {
        {"qx_colector=debug", {"qx_colector"}},
        {"info,qx_colector=debug", {"qx_colector"}},
        {"qx_collector::strem=trace,qx_core=debug", {"qx_collector::strem"}},
        {"qx_core::logging::x=debug", {"qx_core::logging::x"}},  // below a target: nothing logs there
        {"qx=debug", {"qx"}},                                    // no module boundary
        {"grpcx=warn,qx_colector=debug,qx_collector::streams=off",
         {"qx_collector::streams", "qx_colector", "grpcx"}},
        {"qx_collector=debug", {}},
        {"qx_collector::stream=debug", {}},
        {"qx_core=debug", {}},  // a path above a target
        {"grpc=error,qx_collector", {}},
        {"debug", {}},
        {"off", {}},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.text, known);
        ASSERT_TRUE(f.ok()) << c.text << ": " << f.error().message();
        EXPECT_EQ(f->targets_selecting_none(known), c.none) << c.text;
    }
    // Applied as written: the typo's filter passes nothing, errors included.
    auto f = Filter::parse("qx_colector=debug", known);
    ASSERT_TRUE(f.ok());
    for (std::string_view t : known) EXPECT_FALSE(f->enabled(Level::Error, t)) << t;
    EXPECT_TRUE(f->enabled(Level::Debug, "qx_colector"));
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
