// The rollup and retention pass of every 100th collection pass: its
// settings, what it rolls up, and what it may delete.
#include "collector/daemon/retention.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "core/store/dish_ring.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/failing_reads.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using test::CollectHarness;
using test::kCollectT0;

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;

TEST(RetentionSettings, FromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        uint64_t raw, fine, coarse;
    } cases[] = {
        {{}, 7, 90, 365},
        {{{"QX_LOCAL_RETENTION_DAYS", "3"}}, 3, 90, 365},
        // A set first variable decides alone, even when it does not parse.
        {{{"QX_RAW_RETENTION_DAYS", "abc"}, {"QX_LOCAL_RETENTION_DAYS", "3"}}, 7, 90, 365},
        {{{"QX_RAW_RETENTION_DAYS", "5"}, {"QX_LOCAL_RETENTION_DAYS", "3"}}, 5, 90, 365},
        {{{"QX_RAW_RETENTION_DAYS", "0"}}, 7, 90, 365},
        {{{"QX_LOCAL_RETENTION_DAYS", "0"}}, 7, 90, 365},
        {{{"QX_RAW_RETENTION_DAYS", "+14"}}, 14, 90, 365},
        {{{"QX_FINE_RETENTION_DAYS", "30"}, {"QX_COARSE_RETENTION_DAYS", "400"}}, 7, 30, 400},
        {{{"QX_FINE_RETENTION_DAYS", "99999999999999999999"}, {"QX_COARSE_RETENTION_DAYS", " 400"}},
         7, 90, 365},
        {{{"QX_COARSE_RETENTION_DAYS", "18446744073709551615"}}, 7, 90, 18446744073709551615u},
    };
    for (const auto& c : cases) {
        auto r = retention_settings([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(r.raw_days, c.raw);
        EXPECT_EQ(r.fine_days, c.fine);
        EXPECT_EQ(r.coarse_days, c.coarse);
    }
}

TEST(RetentionPass, WalksTheBuiltInDomainsInTheirFixedOrder) {
    const SourceSchema* configured[] = {&test::fake_ping_schema(), &test::fake_dish_schema(),
                                        &test::fake_connection_schema()};
    auto schemas = rollup_schemas(configured);
    ASSERT_EQ(schemas.size(), 4u);
    EXPECT_EQ(schemas[0], &host_schema());
    EXPECT_EQ(schemas[1], &test::fake_dish_schema());
    EXPECT_EQ(schemas[2], &test::fake_connection_schema());
    EXPECT_EQ(schemas[3], &test::fake_ping_schema());
    // A configuration without the host, starlink or connection source still
    // rolls their tables up.
    const SourceSchema* ping_only[] = {&test::fake_ping_schema()};
    EXPECT_EQ(rollup_schemas(ping_only), (std::vector<const SourceSchema*>{&host_schema(), &starlink_schema(),
                                                                         &connection_schema(),
                                                                         &test::fake_ping_schema()}));
}

// Ten host rows a minute apart from `start` (two 5-minute buckets).
void prefill(CollectHarness& h, int64_t start) {
    auto store = h.state->store.lock();
    RawInsert insert(host_schema());
    for (int64_t k = 0; k < 10; ++k) {
        auto r = insert.run(*store, "c-test", test::plain_row(host_schema(), start + k * kMinuteMs));
        if (!r) throw std::runtime_error(r.error().compact());
    }
}

void put_ring_row(CollectHarness& h, int64_t t) {
    const SqlValue params[] = {std::string("c-test"), t};
    auto n = h.state->store.lock()->execute(
        "INSERT INTO starlink_ring (collector_id, timestamp) VALUES (?1, ?2)", params);
    if (!n) throw std::runtime_error(n.error().compact());
}

// The collector as the daemon runs it with the host source alone, over a
// store holding raw rows from before this run.
class HostRollup : public ::testing::Test {
protected:
    void SetUp() override {
        HostSourceOptions o;
        o.clock = &h.clock;
        h.add_source(std::make_unique<HostSource>(o));
        for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
            ASSERT_TRUE(ensure_rollup_table(*h.state->store.lock(), host_schema(), tier).ok());
        for (int64_t days : {100, 30, 10, 1}) prefill(h, kCollectT0 - days * kDayMs);
        put_ring_row(h, kCollectT0 - 49 * kHourMs);
        put_ring_row(h, kCollectT0 - 47 * kHourMs);
        h.start(10);
    }

    int64_t raw_rows_between(int64_t from, int64_t to) {
        return h.count(fmt::format("SELECT COUNT(*) FROM host_metrics WHERE timestamp >= {} AND timestamp < {}",
                                   from, to));
    }
    int64_t buckets(std::string_view table, int64_t from, int64_t to) {
        return h.count(fmt::format("SELECT COUNT(*) FROM {} WHERE bucket_start >= {} AND bucket_start < {}",
                                   table, from, to));
    }
    int64_t days_ago(int64_t d) const { return kCollectT0 - d * kDayMs; }

    CollectHarness h;
};

TEST_F(HostRollup, TheHundredthPassRollsUpAndPrunesOnlyWhatItMay) {
    h.steps(99);
    EXPECT_EQ(buckets("host_metrics_5min", INT64_MIN, INT64_MAX), 0);
    EXPECT_EQ(raw_rows_between(kCollectT0, INT64_MAX), 99);  // the host source's own rows
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM starlink_ring"), 2);

    h.step();  // pass 100, at T0 + 1000 s
    // Finished 5-minute buckets: two of each old day and three of this run.
    EXPECT_EQ(buckets("host_metrics_5min", days_ago(30), days_ago(29)), 2);
    EXPECT_EQ(buckets("host_metrics_5min", days_ago(10), days_ago(9)), 2);
    EXPECT_EQ(buckets("host_metrics_5min", days_ago(1), kCollectT0), 2);
    EXPECT_EQ(buckets("host_metrics_5min", kCollectT0, INT64_MAX), 3);
    // Older than the 90 days of the 5-minute tier, once the hourly tier holds them.
    EXPECT_EQ(buckets("host_metrics_5min", INT64_MIN, days_ago(90)), 0);
    EXPECT_EQ(buckets("host_metrics_hourly", days_ago(100), days_ago(99)), 1);
    EXPECT_EQ(buckets("host_metrics_daily", days_ago(100), days_ago(99)), 1);

    // Nothing acknowledged: raw rows go only at four times the retention.
    EXPECT_EQ(raw_rows_between(INT64_MIN, days_ago(28)), 0);
    EXPECT_EQ(raw_rows_between(days_ago(10), days_ago(9)), 10);
    EXPECT_EQ(raw_rows_between(days_ago(1), kCollectT0), 10);
    EXPECT_EQ(raw_rows_between(kCollectT0, INT64_MAX), 100);
    // The ring keeps 48 hours.
    EXPECT_EQ(h.count("SELECT MIN(timestamp) FROM starlink_ring"), kCollectT0 - 47 * kHourMs);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM starlink_ring"), 1);

    // The fleet acknowledges the first of the two buckets ten days ago.
    h.state->summary_cursor->store(days_ago(10));
    h.steps(100);
    EXPECT_EQ(raw_rows_between(days_ago(10), days_ago(10) + 5 * kMinuteMs), 0);
    EXPECT_EQ(raw_rows_between(days_ago(10) + 5 * kMinuteMs, days_ago(9)), 5);
    // Younger than the raw retention: kept although acknowledged later on.
    h.state->summary_cursor->store(kCollectT0 + 600'000);
    h.steps(100);
    EXPECT_EQ(raw_rows_between(days_ago(10), days_ago(9)), 0);
    EXPECT_EQ(raw_rows_between(days_ago(1), kCollectT0), 10);
    EXPECT_EQ(raw_rows_between(kCollectT0, INT64_MAX), 300);
    // The daily tier keeps everything.
    EXPECT_EQ(buckets("host_metrics_daily", days_ago(100), days_ago(99)), 1);
}

TEST(RetentionPass, RawRowsThatCannotBeRolledUpStayWhileTheOtherDomainsGoOn) {
    CollectHarness h;
    h.add(host_schema(), std::nullopt);
    h.add(test::fake_ping_schema(), std::nullopt);
    prefill(h, kCollectT0 - 60 * kDayMs);
    {
        auto store = h.state->store.lock();
        RawInsert insert(test::fake_ping_schema());
        for (int64_t k = 0; k < 3; ++k) {
            const Row row = test::plain_row(test::fake_ping_schema(), kCollectT0 - 60 * kDayMs + k);
            ASSERT_TRUE(insert.run(*store, "c-test", row).ok());
        }
        // A 5-minute table that cannot take the ping domain's buckets.
        ASSERT_TRUE(store->execute_batch("CREATE TABLE metrics_ping_5min (nonsense INTEGER)").ok());
    }
    h.start(10);
    h.steps(100);
    const std::string old = " WHERE timestamp < " + std::to_string(kCollectT0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM metrics_ping" + old), 3);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM host_metrics" + old), 0);
}

TEST(RetentionPass, FailuresAreLoggedAndThePassGoesOn) {
    auto run = test::run_logged([] {
        CollectHarness h;
        HostSourceOptions o;
        o.clock = &h.clock;
        h.add_source(std::make_unique<HostSource>(o));
        prefill(h, kCollectT0 - 30 * kDayMs);
        if (!h.state->store.lock()->execute_batch("DROP TABLE starlink_ring")) return 10;
        h.start(10);
        h.steps(100);
        if (h.count("SELECT COUNT(*) FROM host_metrics WHERE timestamp < " + std::to_string(kCollectT0)) != 0)
            return 11;
        return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    struct Want {
        const char* message;
        const char* level;
        const char* field;
        int64_t value;
    } want[] = {
        {"Collection running", "DEBUG", "ticks", 100},
        {"Rolled up local summaries", "DEBUG", nullptr, 0},
        {"Ring prune failed", "WARN", nullptr, 0},
        {"Pruned raw samples", "DEBUG", "removed", 10},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.message);
        auto lines = run.with_message(w.message);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0]["level"], w.level);
        EXPECT_EQ(lines[0]["target"], "qx_collector::collect");
        if (w.field) EXPECT_EQ(lines[0][w.field], w.value);
    }
    EXPECT_GT(run.with_message("Rolled up local summaries").at(0)["buckets"].get<int64_t>(), 0);
    EXPECT_TRUE(run.with_message("Ring prune failed").at(0).contains("error"));
    EXPECT_EQ(run.with_message("Pruned raw samples").at(0)["raw_days"], 7);
}

// As the daemon's renewal does: a new store, at `fresh`, in the damaged
// one's place (a connection left closed would be renewed again at the next
// use, as one whose new store could not be started), counted in `renewals`.
void renew_into(CollectorState& state, const std::filesystem::path& fresh, int& renewals) {
    state.store.set_renewal([fresh, &renewals](StoreConnection& c) {
        ++renewals;
        auto opened = open_encrypted_store(fresh, test::kCollectDekHex);
        c = opened ? std::move(*opened) : StoreConnection();
    });
}

// One pass of host rows over the store at `file`, opened as the daemon holds
// it, renewed into fresh.db beside it; `before` runs once it is open. The
// renewals, or -1 when the store did not open.
int retention_pass_over(const std::filesystem::path& file, const std::function<void()>& before = {}) {
    CollectorState state;
    state.collector_id = "c-test";
    auto conn = open_encrypted_store(file, test::kCollectDekHex);
    if (!conn) return -1;
    *state.store.lock() = std::move(*conn);
    int renewals = 0;
    renew_into(state, file.parent_path() / "fresh.db", renewals);
    if (before) before();
    const SourceSchema* configured[] = {&host_schema()};
    run_rollup_and_retention_pass(state, state, state.store, state.carried_unshipped, rollup_schemas(configured),
                                  RetentionSettings{}, 100, kCollectT0);
    return renewals;
}

// The lines of a run above INFO.
std::vector<json::Value> warnings_in(const test::LoggedRun& run) {
    std::vector<json::Value> warnings;
    for (const auto& l : run.lines)
        if (l["level"] != "DEBUG" && l["level"] != "INFO") warnings.push_back(l);
    return warnings;
}

// A closed store of ten host rows of a day ago, merged.
void store_day_old_host_rows(const std::filesystem::path& file) {
    auto conn = open_encrypted_store(file, test::kCollectDekHex);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    ASSERT_TRUE(ensure_registered(*conn, host_schema()).ok());
    RawInsert insert(host_schema());
    for (int64_t k = 0; k < 10; ++k)
        ASSERT_TRUE(
            insert.run(*conn, "c-test", test::plain_row(host_schema(), kCollectT0 - kDayMs + k * kMinuteMs)).ok());
    ASSERT_TRUE(checkpoint_and_close(*conn).ok());
}

// A pass that finds the store damaged (the page of the host table, as a
// failing card leaves it) stops there: one WARN for the failure that found
// it, none for the rest of the pass, whose every call the damaged
// connection answers "out of memory", and the store renewed once, as the
// pass lets it go.
TEST(RetentionPass, APassStopsAtTheDamageItFinds) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    ASSERT_NO_FATAL_FAILURE(store_day_old_host_rows(file));
    const auto page = test::store_root_page(file, test::kCollectDekHex, "host_metrics");
    ASSERT_TRUE(page);
    test::damage_store_page(file, *page);

    auto run = test::run_logged([&] { return retention_pass_over(file) == 1 ? 0 : 11; });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<json::Value> warnings = warnings_in(run);
    ASSERT_EQ(warnings.size(), 1u) << run.err;
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["message"], "rollup failed for domain \u2014 continuing with the others");
    EXPECT_EQ(warnings[0]["domain"], "host");
    EXPECT_EQ(warnings[0]["error"], "database disk image is malformed");
}

// A card failing the store's reads through a pass, for longer than the
// store waits: the connection that met the failed read answers "out of
// memory" to every later call (the bundled SQLCipher's word), which the
// pass's warnings name as the card's failing reads, never as memory; none
// of them is damage, and the store is not renewed.
TEST(RetentionPass, ACardFailingReadsIsNamedNotMemory) {
    test::TempDir dir;
    const auto file = dir / "collector.db";
    ASSERT_NO_FATAL_FAILURE(store_day_old_host_rows(file));

    auto run = test::run_logged([&] {
        test::StorePatience patience(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        test::FailingReads reads(file);
        const int renewals = retention_pass_over(file, [&] { reads.fail_reads(1, UINT64_MAX / 2); });
        if (renewals < 0) return 10;
        if (reads.failed() == 0) return 11;
        return renewals == 0 ? 0 : 12;
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<json::Value> warnings = warnings_in(run);
    ASSERT_GE(warnings.size(), 2u) << run.err;
    EXPECT_EQ(warnings.front()["error"], "disk I/O error") << run.err;
    size_t named = 0;
    for (const json::Value& w : warnings) {
        const std::string error = w.value("error", std::string());
        EXPECT_EQ(error.find("out of memory"), std::string::npos) << error;
        EXPECT_EQ(error.find("malformed"), std::string::npos) << error;
        if (error.starts_with("the card holding the store is failing reads (")) ++named;
    }
    // Each prune of the pass after the failed read: the ring's, two tiers'
    // and the raw rows'.
    EXPECT_GE(named, 3u) << run.err;
}

// The pages of table `table` and of its indexes, in the closed store at
// `file`: damaged all, whichever way a statement reads the table meets it.
void damage_table_and_indexes(const std::filesystem::path& file, std::string_view table) {
    std::vector<uint64_t> roots;
    {
        auto reader = open_encrypted_store_read_only(file, test::kCollectDekHex, StoreWriters::None);
        ASSERT_TRUE(reader.ok()) << reader.error().compact();
        auto st = reader->prepare("SELECT rootpage FROM sqlite_schema WHERE tbl_name = ?1 AND rootpage > 0");
        ASSERT_TRUE(st.ok() && st->bind_text(1, table).ok());
        for (auto row = st->step(); row.ok() && *row; row = st->step())
            roots.push_back(static_cast<uint64_t>(st->column_int(0)));
    }
    ASSERT_FALSE(roots.empty()) << table;
    for (uint64_t root : roots) test::damage_store_page(file, root);
}

// A pass over a store whose connection met damage, before the pass or at
// any of its steps, stops at the first step that returns the damage: that
// failure is the one line logged, and nothing more reaches the store (the
// statement that met the damage is the last SQLite ran, none when the
// connection had met it before).
TEST(RetentionPass, APassStopsAtTheFirstStepThatReturnsDamage) {
    struct Case {
        const char* name;
        const char* damaged;   // the table whose pages are damaged
        bool met_before;       // the connection met the damage before the pass
        bool rolled;           // the pass rolls the host domain up
        const char* message;   // the one line logged
        const char* target;
        const char* last_sql;  // how the last statement SQLite ran begins; "" for none
    };
    const Case cases[] = {
        {"met before the pass", "host_metrics", true, true,
         "rollup pass could not begin \u2014 it runs again next pass", "qx_core::summary_store", ""},
        {"met by the ring's prune", "starlink_ring", false, false, "Ring prune failed", "qx_collector::collect",
         "DELETE FROM starlink_ring"},
        {"met by the 5-minute tier's prune", "host_metrics_5min", false, false,
         "frontier-guarded tier prune failed for domain \u2014 continuing", "qx_core::summary_store",
         "DELETE FROM \"host_metrics_5min\""},
        {"met by the raw rows' prune", "host_metrics", false, false, "raw prune failed for domain \u2014 continuing",
         "qx_core::summary_store", "DELETE FROM \"host_metrics\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "collector.db";
        {
            auto conn = open_encrypted_store(file, test::kCollectDekHex);
            ASSERT_TRUE(conn.ok()) << conn.error().compact();
            ASSERT_TRUE(ensure_registered(*conn, host_schema()).ok());
            ASSERT_TRUE(ensure_ring_table(*conn).ok());
            for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
                ASSERT_TRUE(ensure_rollup_table(*conn, host_schema(), tier).ok());
            ASSERT_TRUE(checkpoint_and_close(*conn).ok());
        }
        damage_table_and_indexes(file, c.damaged);

        auto run = test::run_logged([&] {
            CollectorState state;
            state.collector_id = "c-test";
            auto conn = open_encrypted_store(file, test::kCollectDekHex);
            if (!conn) return 10;
            if (c.met_before && conn->execute_batch("SELECT count(*) FROM host_metrics").ok()) return 11;
            // Every statement SQLite runs on the connection from here on.
            std::vector<std::string> ran;
            sqlite3_trace_v2(
                conn->handle(), SQLITE_TRACE_STMT,
                [](unsigned, void* ctx, void*, void* sql) {
                    static_cast<std::vector<std::string>*>(ctx)->emplace_back(static_cast<const char*>(sql));
                    return 0;
                },
                &ran);
            *state.store.lock() = std::move(*conn);
            int renewals = 0;
            renew_into(state, dir / "fresh.db", renewals);
            const SourceSchema* host[] = {&host_schema()};
            run_rollup_and_retention_pass(
                state, state, state.store, state.carried_unshipped,
                c.rolled ? std::span<const SourceSchema* const>(host) : std::span<const SourceSchema* const>(),
                RetentionSettings{}, 100, kCollectT0);
            const std::string last = ran.empty() ? "" : ran.back();
            std::fprintf(stderr, "last statement: %s\n", last.c_str());
            if (!last.starts_with(c.last_sql) || (ran.empty() != (*c.last_sql == '\0'))) return 12;
            return renewals == 1 ? 0 : 13;
        });
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::vector<json::Value> warnings = warnings_in(run);
        ASSERT_EQ(warnings.size(), 1u) << run.err;
        EXPECT_EQ(warnings[0]["level"], "WARN");
        EXPECT_EQ(warnings[0]["message"], c.message);
        EXPECT_EQ(warnings[0]["target"], c.target);
        EXPECT_EQ(warnings[0]["error"], "database disk image is malformed");
    }
}

}  // namespace
}  // namespace qx::collector
