// The warnings of the rollup and prune passes: their texts, target, level and
// fields, and that they carry no event name. Each is provoked in a forked
// child whose JSON console lines are read back.
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log/logging.hpp"
#include "core/store/summary_store_prune.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "tests/support/log_child.hpp"
#include "tests/core/store/rollup_fixture.hpp"

namespace qx {
namespace {

using test::kDay;
using test::kHour;
using test::kT0;

using test::kStoreKey;

// True when every statement of the batch succeeded.
bool run_sql(StoreConnection& c, const std::string& sql) { return c.execute_batch(sql).ok(); }

// Empty buckets of `schema` in `tier`, one every `step` ms from kT0.
bool write_buckets(StoreConnection& c, const SourceSchema& schema, RollupTier tier, int n, int64_t step) {
    // All buckets go in one transaction; the first write that fails ends the set-up with false.
    if (!run_sql(c, "BEGIN")) return false;
    for (int i = 0; i < n; ++i) {
        const int64_t start = kT0 + i * step;
        // A bucket covers its tier's full width from its start and counts one sample, with one
        // empty summary per column in the schema's order.
        BucketSummary b{start, start + tier_width_ms(tier), 1, {}};
        for (const auto& col : schema.columns) b.summaries.push_back(empty_summary(col.kind));
        if (!write_rollup_row(c, schema, tier, "c1", b).ok()) return false;
    }
    return run_sql(c, "COMMIT");
}

// Registers the schema and creates all three tier tables; false at the first failure.
bool registered_with_tiers(StoreConnection& c, const SourceSchema& s) {
    if (!ensure_registered(c, s).ok()) return false;
    for (auto tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
        if (!ensure_rollup_table(c, s, tier).ok()) return false;
    return true;
}

// What a pass returned; none when it failed.
std::optional<uint64_t> counted(const Result<uint64_t>& r) {
    // A failed pass becomes nullopt, which compares false with `>` and `==` against any count, so
    // a failed pass always fails its case's set-up.
    if (!r) return std::nullopt;
    return *r;
}

// Runs the rollups for this one domain as collector "c1".
std::optional<uint64_t> pass(StoreConnection& c, const SourceSchema& s, int64_t now) {
    const SourceSchema* domains[] = {&s};
    return counted(run_rollups(c, domains, "c1", now));
}

// Each case uses its own domain, so its warning is told apart from the others by the `domain`
// field.
struct Case {
    const char* name;
    std::string domain;
    // Sets the store up and runs the pass that warns; false when the set-up failed.
    std::function<bool(StoreConnection&, const std::string& domain)> provoke;
    std::string message;
    const char* tier;           // the `tier` field, or null when the event has none
    const char* error_excerpt;  // part of the `error` field, or null when the event has none
};

const Case kCases[] = {
    {"raw backlog beyond the cap; the next pass finishes it quietly", "capraw",
     [](StoreConnection& c, const std::string& d) {
         SourceSchema s = test::synthetic_schema(d);
         if (!registered_with_tiers(c, s) || !run_sql(c, "BEGIN")) return false;
         RawInsert insert(s);
         // 4100 raw rows five minutes apart, one per 5-minute window.
         for (int i = 0; i < 4100; ++i) {
             Row r{d, {CellValue::Real(1.0), CellValue::Real(1.0), CellValue::Int(1), CellValue::Text("a"),
                       CellValue::Int(1), CellValue::Text("n")},
                   kT0 + i * 300'000LL};
             if (!insert.run(c, "c1", r).ok()) return false;
         }
         if (!run_sql(c, "COMMIT")) return false;
         // `now` is 5000 windows past kT0, beyond the last row at window 4099, so every window
         // counts as closed.
         const int64_t now = kT0 + 5000 * 300'000LL;
         // The first pass must roll up more than 4000 windows and warn of the cap; the second must
         // still find rows left over.
         return pass(c, s, now) > 4000u && pass(c, s, now) > 0u;
     },
     "rollup hit the per-pass cap; a raw backlog remains (will continue next pass)", "5min", nullptr},
    {"five-minute backlog beyond the hourly cap", "caphour",
     [](StoreConnection& c, const std::string& d) {
         SourceSchema s = test::synthetic_schema(d);
         // 4001 five-minute buckets an hour apart fall into 4001 hourly buckets, all closed by kT0
         // plus 4100 hours, and the pass must merge at least 4000 of them.
         return registered_with_tiers(c, s) && write_buckets(c, s, RollupTier::FiveMin, 4001, kHour) &&
                pass(c, s, kT0 + 4100 * kHour) >= 4000u;
     },
     "rollup-merge hit the per-pass cap; a finer-tier backlog remains (will continue next pass)", "hourly",
     nullptr},
    {"hourly backlog beyond the daily cap", "capday",
     [](StoreConnection& c, const std::string& d) {
         SourceSchema s = test::synthetic_schema(d);
         // The same shape one tier up: 4001 hourly buckets a day apart, closed by kT0 plus 4100
         // days.
         return registered_with_tiers(c, s) && write_buckets(c, s, RollupTier::Hourly, 4001, kDay) &&
                pass(c, s, kT0 + 4100 * kDay) >= 4000u;
     },
     "rollup-merge hit the per-pass cap; a finer-tier backlog remains (will continue next pass)", "daily",
     nullptr},
    {"a raw table without the schema's columns", "broken",
     [](StoreConnection& c, const std::string& d) {
         // A table with the domain's raw-table name but no schema columns: the pass must warn "no
         // such column" yet still return a count of 0 rather than a failure.
         return run_sql(c, "CREATE TABLE metrics_" + d +
                            " (id INTEGER PRIMARY KEY, collector_id TEXT NOT NULL, timestamp INTEGER NOT NULL);"
                            "INSERT INTO metrics_" + d + " (collector_id, timestamp) VALUES ('c1', " +
                            std::to_string(kT0) + ")") &&
                pass(c, test::synthetic_schema(d), kT0 + kDay) == 0u;
     },
     "rollup failed for domain \u2014 continuing with the others", nullptr, "no such column"},
    {"a 5-minute tier without bucket_start", "badfine",
     [](StoreConnection& c, const std::string& d) {
         const std::vector<std::string_view> domains = {d};
         // The hourly table has bucket_start but the 5-minute one does not, so the guarded prune
         // fails only on the finer tier and still returns 0.
         return run_sql(c, "CREATE TABLE metrics_" + d + "_5min (collector_id TEXT); CREATE TABLE metrics_" + d +
                            "_hourly (collector_id TEXT, bucket_start INTEGER)") &&
                counted(prune_tiers_guarded(c, RollupTier::FiveMin, kT0, domains)) == 0u;
     },
     "frontier-guarded tier prune failed for domain \u2014 continuing", "5min", "no such column: bucket_start"},
    {"an hourly tier without bucket_start", "badhour",
     [](StoreConnection& c, const std::string& d) {
         const std::vector<std::string_view> domains = {d};
         return run_sql(c, "CREATE TABLE metrics_" + d + "_hourly (collector_id TEXT); CREATE TABLE metrics_" + d +
                            "_daily (collector_id TEXT, bucket_start INTEGER)") &&
                counted(prune_tiers_guarded(c, RollupTier::Hourly, kT0, domains)) == 0u;
     },
     "frontier-guarded tier prune failed for domain \u2014 continuing", "hourly", "no such column: bucket_start"},
    {"a raw table without a 5-minute tier", "norolls",
     [](StoreConnection& c, const std::string& d) {
         const std::vector<std::string_view> domains = {d};
         // The domain is registered but no tier table is made, so the raw prune fails on the
         // missing 5-minute table and returns 0.
         return ensure_registered(c, test::synthetic_schema(d)).ok() &&
                counted(prune_raw_rows(c, "c1", 1, 0, kT0, domains)) == 0u;
     },
     "raw prune failed for domain \u2014 continuing", nullptr, "no such table: metrics_norolls_5min"},
};

TEST(SummaryStoreLog, PassWarningsNameTheDomainAndCarryNoEvent) {
    // Runs in a forked child so the process-wide JSON logging set here does not reach the rest of
    // the test binary.
    auto child = test::run_child([] {
        log::init_logging({.filter = "debug", .dir = std::nullopt, .format = log::LogFormat::Json});
        test::TempDir dir;
        auto conn = open_encrypted_store(dir / "collector.db", kStoreKey);
        if (!conn.ok()) return 2;
        int failed_setups = 0;
        // All cases share one store in the child, in the order of kCases.
        for (const auto& c : kCases)
            if (!c.provoke(*conn, c.domain)) failed_setups |= 1 << (&c - kCases);
        return failed_setups == 0 ? 0 : 10 + failed_setups;
    });
    // A child killed by a signal prints which signal it was.
    ASSERT_TRUE(child.exited) << child.signal;
    ASSERT_EQ(child.exit_code, 0) << child.err;

    std::vector<json::Value> lines;
    std::istringstream in(child.err);
    // Lines that are not a JSON object, such as other output on stderr, are skipped.
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse_strict(line); v.ok() && v->is_object()) lines.push_back(std::move(*v));

    for (const auto& c : kCases) {
        std::vector<const json::Value*> hits;
        for (const auto& l : lines)
            if (l.value("message", "") == c.message && l.value("domain", "") == c.domain) hits.push_back(&l);
        // Exactly one line per case: for "capraw" this also proves the second pass gave no
        // warning.
        ASSERT_EQ(hits.size(), 1u) << c.name << "\n" << child.err;
        const json::Value& l = *hits[0];
        EXPECT_EQ(l.value("level", ""), "WARN") << c.name;
        EXPECT_EQ(l.value("target", ""), "qx_core::summary_store") << c.name;
        std::set<std::string> keys;
        for (const auto& [k, v] : l.items()) keys.insert(k);
        // The only fields allowed; `tier` and `error` are added just for the cases that name them.
        std::set<std::string> want = {"timestamp", "level", "target", "message", "domain"};
        if (c.tier) want.insert("tier");
        if (c.error_excerpt) want.insert("error");
        EXPECT_EQ(keys, want) << c.name;  // no `event` field, nothing else
        if (c.tier) EXPECT_EQ(l.value("tier", ""), c.tier) << c.name;
        // The `error` field need only contain the excerpt, not equal it.
        if (c.error_excerpt)
            EXPECT_NE(l.value("error", "").find(c.error_excerpt), std::string::npos)
                << c.name << ": " << l.value("error", "");
    }
}

}  // namespace
}  // namespace qx
