#include "collector/store_care/store_salvage.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/store_carry.hpp"
#include "collector/store_care/store_renewal.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"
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

// The daemon's state around a store cell whose renewal is the daemon's.
struct Renewing {
    test::TempDir dir;
    ManualClock clock;
    StoreContext state;

    std::shared_ptr<const SecretString> key = std::make_shared<const SecretString>(std::string(test::kFixtureDekHex));

    Renewing() {
        state.db_path = dir / "collector.db";
        state.schemas = {builtin_schema("host")};
        state.store.set_renewal(damaged_store_renewal(state, {}, key, host_tables, clock, clock, {}));
    }
    stdfs::path db() const { return state.db_path; }

    // Steps the carry's worker until no carry is under way, `between` run
    // between two steps; the number of steps.
    int carry_through(SteadyClock::duration step = kCarryStep, const std::function<void()>& between = {}) {
        StoreCarry carry(state, {}, key, clock, clock, step);
        int steps = 1;
        for (; carry.step(); ++steps) {
            if (between) between();
            if (steps > 10'000) break;
        }
        return steps;
    }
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
        EXPECT_EQ(test::integrity_words(*reader, "; "), "ok");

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
    EXPECT_EQ(test::integrity_words(*after, "; "), "ok");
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

// The page of host rows in the middle of the store at `db` (closed), the
// rows on either side of it whole: damaged.
void damage_a_middle_page(const stdfs::path& db) {
    const auto page = test::find_store_page(db, [&] {
        auto reader = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
        if (!reader) return false;
        // The read that fails last: the connection fails every call after it.
        return count_of(*reader, "SELECT count(*) FROM host_metrics WHERE id BETWEEN 2800 AND 2850") == 51 &&
               count_of(*reader, "SELECT count(*) FROM host_metrics WHERE id BETWEEN 3150 AND 3200") == 51 &&
               count_of(*reader, "SELECT count(*) FROM host_metrics WHERE id BETWEEN 2990 AND 3010") < 0;
    });
    ASSERT_TRUE(page);
    test::damage_store_page(db, *page);
}

// The daemon's store at r's path, a page of its host rows in the middle
// damaged (damage_a_middle_page), and the damage met by a read of it.
void damage_and_meet(Renewing& r) {
    {
        StoreConnection conn = daemon_store(r.db());
        ASSERT_TRUE(checkpoint_and_close(conn).ok());
    }
    damage_a_middle_page(r.db());
    if (::testing::Test::HasFatalFailure()) return;
    auto conn = open_encrypted_store(r.db(), test::kFixtureDekHex);
    ASSERT_TRUE(conn.ok()) << conn.error().compact();
    meet_damage(r, std::move(*conn), "SELECT count(*) FROM host_metrics WHERE id BETWEEN 2990 AND 3010");
}

// A reading the collection stores, as it stores it, at `ts`.
void store_a_reading(Renewing& r, int64_t ts) {
    auto store = r.state.store.lock();
    ASSERT_TRUE(store
                    ->execute(fmt::format("INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, "
                                          "cpu_count, mem_total, mem_used, disk_total, disk_used, load_1, load_5, "
                                          "load_15, uptime_secs) VALUES ('c-test', {}, 'site-pc', 0.5, 4, 8, 2, 16, "
                                          "4, 0.1, 0.2, 0.3, 1)",
                                          ts))
                    .ok());
}

// A store whose damage lies in a table (a page of host rows in the middle
// no longer reads) is moved aside, and the carry of what still reads of it
// is begun in the new store before it takes a reading; the carry's worker
// then goes through it in steps, each a range of a table, letting the
// store go between them: the collection stores its readings meanwhile
// (their ids past the copy's, never meeting a carried row), and at the end
// the new store holds every host row but those of the damaged page, with
// one line naming what was carried, what was lost, by rows and times, and
// when it finished. The record goes, the log is merged and cut back, and
// the carried rows' times wait for the beat sender.
TEST(StoreSalvage, TheCarryGoesOnInStepsBesideTheCollection) {
    test::LogCapture logs;
    Renewing r;
    damage_and_meet(r);
    if (HasFatalFailure()) return;

    const auto copies = damaged_copies(r.db());
    ASSERT_EQ(copies.size(), 1u);
    {
        // Begun, and nothing carried yet: the renewal hands the store back at once.
        auto store = r.state.store.lock();
        ASSERT_TRUE(store->is_open());
        EXPECT_EQ(count_of(*store, "SELECT count(*) FROM host_metrics"), 0);
        auto recorded = carry_record(*store);
        ASSERT_TRUE(recorded.ok() && *recorded);
        EXPECT_EQ((*recorded)->copy, copies[0].path.string());
    }
    const int64_t first_new = kFirstMs + int64_t{kHostRows} * 1000 + 60'000;
    int readings = 0;
    // No time for more than one range a step.
    const int steps = r.carry_through(0s, [&] { store_a_reading(r, first_new + 1000 * readings++); });
    EXPECT_GE(steps, 3);  // the 6000 rows are three ranges at least
    EXPECT_EQ(readings, steps - 1);

    auto store = r.state.store.lock();
    const std::vector<int64_t> ids = host_ids(*store);
    // The readings stored meanwhile, past every id of the copy.
    EXPECT_EQ(count_of(*store, fmt::format("SELECT count(*) FROM host_metrics WHERE timestamp >= {}", first_new)),
              readings);
    EXPECT_EQ(count_of(*store, fmt::format("SELECT min(id) FROM host_metrics WHERE timestamp >= {}", first_new)),
              kHostRows + 1);
    // The carried ids that are not there are one run, the damaged page's.
    std::vector<int64_t> carried;
    for (int64_t id : ids)
        if (id <= kHostRows) carried.push_back(id);
    EXPECT_GE(static_cast<int64_t>(carried.size()), kHostRows - kCarryLostGrain);
    int64_t gap_from = 0, gap_to = 0;
    for (size_t i = 1; i < carried.size(); ++i)
        if (carried[i] != carried[i - 1] + 1) {
            EXPECT_EQ(gap_from, 0) << "a second gap at " << carried[i - 1];
            gap_from = carried[i - 1] + 1;
            gap_to = carried[i] - 1;
        }
    ASSERT_NE(gap_from, 0);
    EXPECT_LE(gap_from, 3001);
    EXPECT_GE(gap_to, 3000);
    EXPECT_EQ(carried.front(), 1);
    EXPECT_EQ(carried.back(), kHostRows);
    const std::string lost = fmt::format("host_metrics: at most {} rows from {} to {}", gap_to - gap_from + 1,
                                         format_utc_minute(kFirstMs + (gap_from - 2) * 1000),
                                         format_utc_minute(kFirstMs + gap_to * 1000));
    size_t lines = 0;
    for (const auto& e : logs.events()) {
        if (e.field("event") != "collector.store_carried") continue;
        ++lines;
        EXPECT_NE(e.message.find(fmt::format("Carried {} rows of the damaged store into the new store (host_metrics {})",
                                             carried.size(), carried.size())),
                  std::string::npos)
            << e.message;
        EXPECT_NE(e.message.find(lost), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("; the carry finished at "), std::string::npos) << e.message;
        EXPECT_EQ(e.field("moved_to"), copies[0].path.string());
    }
    EXPECT_EQ(lines, 1u);
    // The record is gone with the last step, and the log merged and cut back.
    auto recorded = carry_record(*store);
    ASSERT_TRUE(recorded.ok());
    EXPECT_FALSE(*recorded);
    EXPECT_EQ(stdfs::file_size(r.db().string() + "-wal"), 0u);
    // The times of the carried rows wait for the beat sender.
    auto unshipped = r.state.carried_unshipped.lock();
    ASSERT_EQ(unshipped->count("host"), 1u);
    ASSERT_FALSE(unshipped->at("host").empty());
    EXPECT_EQ(unshipped->at("host").front().from_ms, kFirstMs);
    EXPECT_EQ(unshipped->at("host").back().to_ms, kFirstMs + (kHostRows - 1) * 1000);
}

// A carry cut short (the process ended between two steps: nothing held
// but what the store records) goes on from its record with a worker of a
// next start, and ends with every row that reads, counted once.
TEST(StoreSalvage, ACarryCutShortGoesOnFromItsRecord) {
    test::LogCapture logs;
    Renewing r;
    damage_and_meet(r);
    if (HasFatalFailure()) return;
    {
        StoreCarry first(r.state, {}, r.key, r.clock, r.clock, 0s);
        ASSERT_TRUE(first.step());
    }
    int64_t after_one = 0;
    {
        auto store = r.state.store.lock();
        after_one = count_of(*store, "SELECT count(*) FROM host_metrics");
        EXPECT_EQ(after_one, kCarryRangeRows);
        auto recorded = carry_record(*store);
        ASSERT_TRUE(recorded.ok() && *recorded);
    }
    r.carry_through(0s);
    auto store = r.state.store.lock();
    const int64_t rows = count_of(*store, "SELECT count(*) FROM host_metrics");
    EXPECT_GE(rows, kHostRows - kCarryLostGrain);
    EXPECT_LT(rows, kHostRows);
    bool said = false;
    for (const auto& e : logs.events())
        if (e.field("event") == "collector.store_carried") {
            said = true;
            EXPECT_NE(e.message.find(fmt::format("Carried {} rows", rows)), std::string::npos) << e.message;
        }
    EXPECT_TRUE(said);
}

// A carry's record the service user garbled, or that names no copy beside
// the store, is set aside at the care's next turn with one WARN naming it:
// nothing of it is trusted, nothing carried, and the store goes on.
TEST(StoreSalvage, AGarbledCarryRecordIsSetAside) {
    const struct {
        const char* name;
        const char* change;
        const char* said;
    } cases[] = {
        {"a count below zero", "UPDATE store_carry_tables SET carried = -5",
         "The store records a carry whose record is garbled (the place of its table 1 is not one a carry records): "
         "the record is set aside and nothing is carried"},
        {"a copy elsewhere", "UPDATE store_carry SET copy = '../../outside.db'",
         "The store records a carry from ../../outside.db, which is no copy of it beside its file: the record is "
         "set aside and nothing is carried"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        Renewing r;
        damage_and_meet(r);
        if (HasFatalFailure()) return;
        {
            auto store = r.state.store.lock();
            auto recorded = carry_record(*store);
            ASSERT_TRUE(recorded.ok() && *recorded);
            ASSERT_TRUE(store->execute_batch(c.change).ok());
        }
        StoreCarry carry(r.state, {}, r.key, r.clock, r.clock, 0s);
        EXPECT_FALSE(carry.step());
        auto store = r.state.store.lock();
        auto recorded = carry_record(*store);
        ASSERT_TRUE(recorded.ok());
        EXPECT_FALSE(recorded->has_value());
        EXPECT_EQ(count_of(*store, "SELECT count(*) FROM host_metrics"), 0);
        bool said = false;
        for (const auto& e : logs.events())
            if (e.message == c.said) said = true;
        EXPECT_TRUE(said);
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
    r.carry_through();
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

// The carry's line and its fields tell the same loss: where the line
// gives the rows lost no number (read from or to a table's end, a table
// not read), the field `lost` says they were not counted and names their
// tables, never 0; where every loss is counted, it is their number.
TEST(StoreSalvage, TheLostFieldAgreesWithTheWords) {
    const stdfs::path copy = "/data/collector.db.damaged-20261217T003500Z";
    const auto table = [](std::string name, uint64_t carried, std::vector<LostRows> lost) {
        TableCarry t;
        t.table = std::move(name);
        t.carried = carried;
        t.lost = std::move(lost);
        t.whole = t.begun = true;
        return t;
    };
    const int64_t end = std::numeric_limits<int64_t>::max();
    TableCarry unread = table("ping_metrics", 0, {});
    unread.unreadable = Error("no such table");
    const struct {
        const char* name;
        std::vector<TableCarry> tables;
        std::string words;  // found in the line
        std::string lost, uncounted, counted;
    } cases[] = {
        {"every row of a table", {table("host_metrics", 0, {{1, end, false, {}, {}}}), table("sys", 4, {})},
         "lost, as they no longer read: host_metrics: every row", "uncounted", "host_metrics", "0"},
        {"the rows after an id beside a counted range",
         {table("host_metrics", 10, {{3, 66, true, {}, {}}, {81, end, false, {}, {}}})},
         "host_metrics: at most 64 rows (ids 3 to 66), host_metrics: the rows after id 80", "uncounted",
         "host_metrics", "64"},
        {"a table not read", {table("host_metrics", 5, {}), unread}, "ping_metrics: not read (no such table)",
         "uncounted", "ping_metrics", "0"},
        {"a counted range", {table("host_metrics", 10, {{3, 66, true, {}, {}}})},
         "host_metrics: at most 64 rows (ids 3 to 66)", "64", "<absent>", "<absent>"},
        {"nothing lost", {table("host_metrics", 10, {})}, "; nothing lost", "0", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        CarryReport report;
        report.tables = c.tables;
        report.finished = true;
        log_carry_end(report, copy, kFirstMs, kFirstMs + 60'000);
        const auto events = logs.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].message.find(c.words), std::string::npos) << events[0].message;
        EXPECT_EQ(events[0].field("lost"), c.lost);
        EXPECT_EQ(events[0].field("lost_uncounted"), c.uncounted);
        EXPECT_EQ(events[0].field("lost_counted"), c.counted);
    }
}

}  // namespace
}  // namespace qx::collector
