#include "collector/store_care/store_salvage.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/store_renewal.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin_schemas.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kFirstMs = 1'800'000'000'000;
constexpr int kHostRows = 6000;  // one a second, from kFirstMs

// A store as the daemon makes it, the host domain's table and every tier,
// holding kHostRows host rows, left open.
StoreConnection daemon_store(const stdfs::path& db) {
    auto store = open_encrypted_store(db, test::kFixtureDekHex);
    EXPECT_TRUE(store.ok()) << store.error().compact();
    EXPECT_TRUE(ensure_registered(*store, *builtin_schema("host")).ok());
    for (std::string_view domain : kBuiltinDomainKeys)
        if (const SourceSchema* schema = builtin_schema(domain))
            for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
                EXPECT_TRUE(ensure_rollup_table(*store, *schema, tier).ok());
    EXPECT_TRUE(store
                    ->execute_batch(fmt::format(
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                        "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                        "SELECT 'c-test', {} + i * 1000, 'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, 0.2, 0.3, i FROM n",
                        kHostRows - 1, kFirstMs))
                    .ok());
    return std::move(*store);
}

Status host_tables(StoreConnection& conn) {
    QX_TRY(ensure_registered(conn, *builtin_schema("host")));
    for (std::string_view domain : kBuiltinDomainKeys)
        if (const SourceSchema* schema = builtin_schema(domain))
            for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
                QX_TRY(ensure_rollup_table(conn, *schema, tier));
    return {};
}

int64_t count_of(StoreConnection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->column_int(0) : -1;
}

// SQLite's own integrity_check of the store `conn` reads, its lines joined.
std::string integrity_words(StoreConnection& conn) {
    auto st = conn.prepare_uncached("PRAGMA integrity_check");
    if (!st) return st.error().compact();
    std::string words;
    for (;;) {
        auto row = st->step();
        if (!row) return row.error().compact();
        if (!*row) break;
        if (!words.empty()) words += "; ";
        words += st->column_text(0);
    }
    return words;
}

// The daemon's state around a store cell whose renewal is the daemon's.
struct Renewing {
    test::TempDir dir;
    ManualClock clock;
    CollectorState state;
    std::shared_ptr<LinkStatus> link = std::make_shared<LinkStatus>();

    explicit Renewing(SteadyClock::duration budget = kCarryBudget, const SteadyClock* steady = nullptr) {
        state.db_path = dir / "collector.db";
        state.data_dir = dir.path();
        state.collector_id = "c-test";
        state.schemas = {builtin_schema("host")};
        state.store.set_renewal(damaged_store_renewal(
            state, link, std::make_shared<const SecretString>(std::string(test::kFixtureDekHex)), host_tables, clock,
            steady ? *steady : clock, {}, budget));
    }
    stdfs::path db() const { return state.db_path; }
};

// Hands `conn` to the cell, finds the damage with `use` and lets the cell
// go, as a use that meets damage does.
void meet_damage(Renewing& r, StoreConnection conn, const std::string& use) {
    auto store = r.state.store.lock();
    *store = std::move(conn);
    (void)store->execute_batch(use);
    EXPECT_TRUE(store->damage().has_value()) << use;
}

// Damage in an index alone (its first page no longer reads, as a failing
// card leaves it), met by a use of a running store or by the first use of
// a stopped one, is mended: the index is built again from its table, the
// store stays where it is, in service, every row there, its pages whole,
// and one WARN says so. Never a move aside.
TEST(StoreSalvage, DamageInAnIndexIsMendedInPlace) {
    struct Case {
        const char* name;
        const char* index;
        bool running;
    };
    const Case cases[] = {
        {"the time index of a running store", "idx_metrics_ts", true},
        {"the time index of a stopped store", "idx_metrics_ts", false},
        {"the unique index of a stopped store", "idx_metrics_unique", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        Renewing r;
        StoreConnection conn = daemon_store(r.db());
        ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").ok());
        if (!c.running) ASSERT_TRUE(checkpoint_and_close(conn).ok());
        const auto root = test::store_root_page(r.db(), test::kFixtureDekHex, c.index);
        ASSERT_TRUE(root);
        test::damage_store_page(r.db(), *root);
        if (c.running) {
            // What the connection holds in memory goes: the next read is the card's.
            sqlite3_db_release_memory(conn.handle());
        } else {
            auto reopened = open_encrypted_store(r.db(), test::kFixtureDekHex);
            ASSERT_TRUE(reopened.ok()) << reopened.error().compact();
            conn = std::move(*reopened);
        }
        meet_damage(r, std::move(conn),
                    "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, mem_total, "
                    "mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) VALUES ('c-test', 1, "
                    "'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, 0.2, 0.3, 1)");

        EXPECT_TRUE(damaged_copies(r.db()).empty());
        {
            auto store = r.state.store.lock();
            ASSERT_TRUE(store->is_open());
            EXPECT_FALSE(store->damage());
            EXPECT_EQ(count_of(*store, "SELECT count(*) FROM host_metrics NOT INDEXED"), kHostRows);
            EXPECT_EQ(count_of(*store, fmt::format("SELECT count(*) FROM host_metrics INDEXED BY {} WHERE {} > 0",
                                                   c.index, c.index == std::string("idx_metrics_ts")
                                                                    ? "timestamp"
                                                                    : "collector_id = 'c-test' AND timestamp")),
                      kHostRows);
            // It takes rows again, the one that met the damage too.
            EXPECT_TRUE(store
                            ->execute("INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, "
                                      "cpu_count, mem_total, mem_used, disk_total, disk_used, load_1, load_5, "
                                      "load_15, uptime_secs) VALUES ('c-test', 2, 'site-pc', 0.5, 4, 8, 2, 16, 4, "
                                      "0.1, 0.2, 0.3, 1)")
                            .ok());
        }
        auto reader = open_encrypted_store_read_only(r.db(), test::kFixtureDekHex);
        ASSERT_TRUE(reader.ok());
        auto found = check_store_pages(*reader);
        ASSERT_TRUE(found.ok()) << found.error().compact();
        EXPECT_FALSE(*found) << (*found)->compact();
        // SQLite's own check too: the pages the damaged index had are
        // reclaimed, none left "never used".
        EXPECT_EQ(integrity_words(*reader), "ok");

        size_t mended = 0;
        for (const auto& e : logs.events()) {
            EXPECT_NE(e.level, "ERROR") << e.message;
            if (e.field("event") != "collector.store_mended") continue;
            ++mended;
            EXPECT_EQ(e.level, "WARN");
            EXPECT_NE(e.message.find(std::string("index ") + c.index + " (of host_metrics) was damaged"),
                      std::string::npos)
                << e.message;
            EXPECT_NE(e.message.find("nothing was lost"), std::string::npos) << e.message;
            EXPECT_NE(e.message.find("pages no table or index used were reclaimed"), std::string::npos) << e.message;
        }
        EXPECT_EQ(mended, 1u);
    }
}

// A store whose only problem is pages that no tree uses (an index built
// again around a page that no longer read, by a version that left them so)
// is found so by its check, and the care reclaims them: the store stays,
// every row in it, and passes SQLite's own integrity_check. Never a move.
TEST(StoreSalvage, PagesNoTreeUsesAreReclaimedInPlace) {
    test::LogCapture logs;
    Renewing r;
    StoreConnection conn = daemon_store(r.db());
    ASSERT_TRUE(conn
                    .execute_batch("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = "
                                   "'idx_metrics_ts'; PRAGMA writable_schema = RESET; CREATE INDEX idx_metrics_ts ON "
                                   "host_metrics(timestamp)")
                    .ok());
    ASSERT_TRUE(checkpoint_and_close(conn).ok());
    auto reader = open_encrypted_store_read_only(r.db(), test::kFixtureDekHex);
    ASSERT_TRUE(reader.ok());
    auto found = check_store_pages(*reader);
    ASSERT_TRUE(found.ok()) << found.error().compact();
    ASSERT_TRUE(*found);
    EXPECT_NE((*found)->compact().find("never used"), std::string::npos) << (*found)->compact();
    *reader = StoreConnection();

    auto opened = open_encrypted_store(r.db(), test::kFixtureDekHex);
    ASSERT_TRUE(opened.ok());
    {
        auto store = r.state.store.lock();
        *store = std::move(*opened);
        store->note_damage_found(**found);
    }
    EXPECT_TRUE(damaged_copies(r.db()).empty());
    {
        auto store = r.state.store.lock();
        ASSERT_TRUE(store->is_open());
        EXPECT_FALSE(store->damage());
        EXPECT_EQ(count_of(*store, "SELECT count(*) FROM host_metrics INDEXED BY idx_metrics_ts WHERE timestamp > 0"),
                  kHostRows);
    }
    auto after = open_encrypted_store_read_only(r.db(), test::kFixtureDekHex);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(integrity_words(*after), "ok");
    size_t reclaimed = 0;
    for (const auto& e : logs.events()) {
        EXPECT_NE(e.level, "ERROR") << e.message;
        if (e.field("event") != "collector.store_mended") continue;
        ++reclaimed;
        EXPECT_NE(e.message.find("pages no table or index used were reclaimed"), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("nothing was lost"), std::string::npos) << e.message;
    }
    EXPECT_EQ(reclaimed, 1u);
}

// A steady clock that moves on a second each time it is read.
class TickingClock final : public SteadyClock {
public:
    time_point now() const override { return time_point(std::chrono::seconds(++reads_)); }
    bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token, time_point,
                    const std::function<bool()>& ready) const override {
        return ready();
    }

private:
    mutable int64_t reads_ = 0;
};

// The ids of the host rows the store at `db` holds.
std::vector<int64_t> host_ids(StoreConnection& conn) {
    std::vector<int64_t> ids;
    auto st = conn.prepare("SELECT id FROM host_metrics NOT INDEXED ORDER BY id");
    if (!st) return ids;
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        ids.push_back(st->column_int(0));
    }
    return ids;
}

// A store whose damage lies in a table (a page of host rows in the middle
// no longer reads) is moved aside, and what still reads of it goes into the
// new store before it takes a reading: every host row but those of the
// damaged page, the rows the fleet has not acknowledged among them, with
// one line naming what was carried and what was lost, by rows and times.
// The budget of time bounds it: with none, nothing is carried, and the
// line says that what was not carried stays in the copy; with time for one
// range alone, the rows not acknowledged go first.
TEST(StoreSalvage, WhatReadsOfADamagedTableIsCarriedIntoTheNewStore) {
    struct Case {
        const char* name;
        SteadyClock::duration budget;
        bool ticking;
        int64_t min_rows;
        int64_t max_rows;
        std::vector<std::string> words;
    };
    const int64_t unshipped_from = kFirstMs + (kHostRows - 200) * 1000;
    const Case cases[] = {
        {"time enough", kCarryBudget, false, kHostRows - kCarryLostGrain, kHostRows - 1,
         {"Carried ", " rows of the damaged store into the new store (host_metrics ",
          "; lost, as they no longer read: host_metrics: at most "}},
        {"no time", 0s, false, 0, 0,
         {"Carried no rows of the damaged store into the new store", "; the time for it ran out, and what it did "
                                                                    "not carry (host_metrics, and ",
          " tables not begun) stays in "}},
        {"time for one range", 1500ms, true, 200, kCarryRangeRows,
         {"; the time for it ran out, and what it did not carry (host_metrics before "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        TickingClock ticking;
        Renewing r(c.budget, c.ticking ? &ticking : nullptr);
        // The fleet has the summaries up to the bucket before the last 200 rows.
        r.state.summary_cursor->store(unshipped_from - 300'000);
        {
            StoreConnection conn = daemon_store(r.db());
            ASSERT_TRUE(checkpoint_and_close(conn).ok());
        }
        // A leaf of host rows in the middle, the rows on either side whole.
        const auto page = test::find_store_page(r.db(), [&] {
            auto reader = open_encrypted_store_read_only(r.db(), test::kFixtureDekHex, StoreWriters::None);
            if (!reader) return false;
            // The read that fails last: the connection fails every call after it.
            return count_of(*reader, "SELECT count(*) FROM host_metrics WHERE id BETWEEN 2800 AND 2850") == 51 &&
                   count_of(*reader, "SELECT count(*) FROM host_metrics WHERE id BETWEEN 3150 AND 3200") == 51 &&
                   count_of(*reader, "SELECT count(*) FROM host_metrics WHERE id BETWEEN 2990 AND 3010") < 0;
        });
        ASSERT_TRUE(page);
        test::damage_store_page(r.db(), *page);
        auto conn = open_encrypted_store(r.db(), test::kFixtureDekHex);
        ASSERT_TRUE(conn.ok()) << conn.error().compact();
        meet_damage(r, std::move(*conn), "SELECT count(*) FROM host_metrics WHERE id BETWEEN 2990 AND 3010");

        const auto copies = damaged_copies(r.db());
        ASSERT_EQ(copies.size(), 1u);
        auto store = r.state.store.lock();
        ASSERT_TRUE(store->is_open());
        const std::vector<int64_t> ids = host_ids(*store);
        EXPECT_GE(static_cast<int64_t>(ids.size()), c.min_rows);
        EXPECT_LE(static_cast<int64_t>(ids.size()), c.max_rows);
        // The rows the fleet has not acknowledged are there whenever any are.
        if (!ids.empty())
            EXPECT_EQ(count_of(*store, fmt::format("SELECT count(*) FROM host_metrics WHERE timestamp >= {}",
                                                   unshipped_from)),
                      200);
        // The ids that are not there are one run, the damaged page's.
        if (c.min_rows == kHostRows - kCarryLostGrain) {
            int64_t gap_from = 0, gap_to = 0;
            for (size_t i = 1; i < ids.size(); ++i)
                if (ids[i] != ids[i - 1] + 1) {
                    EXPECT_EQ(gap_from, 0) << "a second gap at " << ids[i - 1];
                    gap_from = ids[i - 1] + 1;
                    gap_to = ids[i] - 1;
                }
            ASSERT_NE(gap_from, 0);
            EXPECT_LE(gap_from, 3001);
            EXPECT_GE(gap_to, 3000);
            EXPECT_EQ(ids.front(), 1);
            EXPECT_EQ(ids.back(), kHostRows);
            const std::string lost = fmt::format("host_metrics: at most {} rows from {} to {}", gap_to - gap_from + 1,
                                                 format_utc_minute(kFirstMs + (gap_from - 2) * 1000),
                                                 format_utc_minute(kFirstMs + gap_to * 1000));
            bool said = false;
            for (const auto& e : logs.events())
                if (e.field("event") == "collector.store_carried") said = e.message.find(lost) != std::string::npos;
            EXPECT_TRUE(said) << lost;
        }
        size_t lines = 0;
        for (const auto& e : logs.events()) {
            if (e.field("event") != "collector.store_carried") continue;
            ++lines;
            for (const auto& w : c.words) EXPECT_NE(e.message.find(w), std::string::npos) << e.message;
            if (c.budget < kCarryBudget) EXPECT_NE(e.message.find(copies[0].path.string()), std::string::npos);
            EXPECT_EQ(e.field("moved_to"), copies[0].path.string());
        }
        EXPECT_EQ(lines, 1u);
    }
}

// Rows still in the damaged store's -wal when it was moved aside (never
// merged into its file) are carried with the rest.
TEST(StoreSalvage, RowsInTheCopysLogAreCarried) {
    test::LogCapture logs;
    Renewing r;
    StoreConnection conn = daemon_store(r.db());
    ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    ASSERT_TRUE(conn.execute_batch("UPDATE host_metrics SET hostname = 'in-the-log' WHERE id > 5000").ok());
    conn.note_damage_found(Error("database disk image is malformed", ErrorKind::Other, SQLITE_CORRUPT));
    { *r.state.store.lock() = std::move(conn); }

    ASSERT_EQ(damaged_copies(r.db()).size(), 1u);
    auto store = r.state.store.lock();
    EXPECT_EQ(count_of(*store, "SELECT count(*) FROM host_metrics WHERE hostname = 'in-the-log'"), kHostRows - 5000);
    EXPECT_EQ(count_of(*store, "SELECT count(*) FROM host_metrics"), kHostRows);
}

// A copy that does not open for its damage (its first page, which says
// where every table starts) is said in SQLite's word: the words that send
// one to move a damaged store aside do not belong where it was.
TEST(StoreSalvage, ACopyThatDoesNotOpenIsSaidInSQLitesWord) {
    CarryReport report;
    const stdfs::path copy = "/data/collector.db.damaged-1-20261217T003500Z";
    report.failed = damaged_store_error(copy, Error("malformed", ErrorKind::Other, SQLITE_CORRUPT));
    EXPECT_EQ(carry_words(report, copy),
              "Nothing of the damaged store could be carried into the new store (the copy does not open: database "
              "disk image is malformed): its rows stay in /data/collector.db.damaged-1-20261217T003500Z");
}

}  // namespace
}  // namespace qx::collector
