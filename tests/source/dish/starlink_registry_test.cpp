// The starlink source as the registry builds it from the dish address.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log/logging.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/builtin/registry.hpp"
#include "tests/source/dish/starlink_cells.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/log_child.hpp"

namespace qx {
namespace {

// Builds both named sources against a live address; the second source's schema and the builtin
// lookup for "starlink" must be the very same object as starlink_schema(), compared by address.
TEST(StarlinkRegistry, BuiltOnTheDishAddress) {
    test::FakeDish dish;
    const std::vector<std::string> names = {"host", "starlink"};
    auto sources = build_sources(names, dish.address());
    ASSERT_TRUE(sources) << sources.error().compact();
    ASSERT_EQ(sources->size(), 2u);
    EXPECT_EQ(&(*sources)[1]->schema(), &starlink_schema());
    EXPECT_EQ(builtin_schema("starlink"), &starlink_schema());
    // Building asks the dish nothing.
    EXPECT_TRUE(dish.calls().empty());
    // Besides no calls, accepted() stays 0, so building made no contact with the dish at all.
    EXPECT_EQ(dish.accepted(), 0u);
}

// Runs in a child process so the JSON logging set up by init_logging, and everything it writes to
// stderr, stays out of this test process; each nonzero return code names the step that failed.
TEST(StarlinkRegistry, UnusableAddressGivesPlaceholderMode) {
    auto run = test::run_child([] {
        log::init_logging({.filter = "debug", .dir = std::nullopt, .format = log::LogFormat::Json});
        const std::vector<std::string> names = {"starlink"};
        // The space in the host makes the address unusable, yet building still succeeds with one
        // source that samples in placeholder mode.
        auto sources = build_sources(names, "http://dish here:9200");
        if (!sources || sources->size() != 1) return 2;
        SampleContext ctx;
        ctx.now_ms = 1'765'000'000'000;
        auto rows = (*sources)[0]->sample(ctx).get();
        if (!rows || rows->size() != 1) return 3;
        if (test::cell(rows->front(), "software_version") != CellValue::Text("2026.06.0-placeholder")) return 4;
        if (!(*sources)[0]->take_ring_samples().empty()) return 5;
        return 0;
    });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream in(run.err);
    int warnings = 0;
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse_strict(line);
        // Stderr lines that are not JSON, or that carry another message, are skipped.
        if (!v || v->value("message", std::string()) != "invalid dish address \u2014 Starlink polling disabled")
            continue;
        ++warnings;
        EXPECT_EQ(v->value("level", std::string()), "WARN") << line;
        EXPECT_EQ(v->value("target", std::string()), "qx_source::starlink") << line;
        EXPECT_EQ(v->value("addr", std::string()), "http://dish here:9200") << line;
        EXPECT_NE(v->value("error", std::string()).find("invalid terminal address http://dish here:9200"),
                  std::string::npos)
            << line;
    }
    // The warning must appear once across building and sampling, not once per use.
    EXPECT_EQ(warnings, 1) << run.err;
}

}  // namespace
}  // namespace qx
