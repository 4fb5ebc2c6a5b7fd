#include "core/store/summary_store.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

StoreConnection open_ok(const std::filesystem::path& p, const std::string& key = kKey) {
    auto c = open_encrypted_store(p, key);
    EXPECT_TRUE(c) << (c ? "" : c.error().compact());
    return c ? std::move(*c) : StoreConnection();
}

void exec(StoreConnection& c, std::string_view sql) {
    Status st = c.execute_batch(sql);
    ASSERT_TRUE(st) << st.error().message() << " in " << sql;
}

int64_t one_int(StoreConnection& c, std::string_view sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->column_int(0);
}

std::string one_text(StoreConnection& c, std::string_view sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return std::string(st->column_text(0));
}

bool exists(StoreConnection& c, std::string_view table) {
    auto r = table_exists(c, table);
    EXPECT_TRUE(r);
    return r && *r;
}

ColumnDef col(std::string name, ValueType t) {
    ColumnDef c;
    c.name = std::move(name);
    c.label = c.name;
    c.value_type = t;
    return c;
}

SourceSchema net_schema() {
    SourceSchema s;
    s.domain_key = "net";
    s.title = "Net";
    s.columns = {col("rtt_ms", ValueType::Real), col("up", ValueType::Int), col("carrier", ValueType::Text)};
    s.schema_version = 3;
    return s;
}

Row net_row(int64_t ts, CellValue rtt, CellValue up, CellValue carrier) {
    return Row{"net", {std::move(rtt), std::move(up), std::move(carrier)}, ts};
}

TEST(Store, NewStoreIsEncryptedAndComplete) {
    test::TempDir dir;
    auto path = dir / "deep" / "er" / "collector.db";
    {
        StoreConnection c = open_ok(path);
        ASSERT_TRUE(c.is_open());
        for (const char* t : {"host_metrics", "collectors", "fleets", "collector_events", "starlink_ring",
                              "live_extra_snapshots", "cert_log", "audit_log", "source_schema", "org_settings",
                              "alert_settings", "alert_outbox", "alert_instances", "alert_acks", "alert_silences",
                              "maintenance_windows", "verdict_events"})
            EXPECT_TRUE(exists(c, t)) << t;
        EXPECT_EQ(one_int(c, "SELECT count(*) FROM source_schema"), 0);
        EXPECT_EQ(one_text(c, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(one_int(c, "PRAGMA synchronous"), 1);
        EXPECT_EQ(one_int(c, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(one_int(c, "PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(one_int(c, "SELECT count(*) FROM sqlite_master WHERE name IN "
                             "('idx_metrics_unique', 'idx_metrics_ts', 'idx_verdict_events_collector_at')"),
                  3);
        auto cols = table_columns(c, "collectors");
        ASSERT_TRUE(cols);
        EXPECT_TRUE(cols->contains("local_status") && cols->contains("location_config"));
        exec(c, "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, mem_total, "
                "mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                "VALUES ('c1', 1, 'h', 1.0, 1, 1, 1, 1, 1, 1.0, 1.0, 1.0, 1)");
    }
    std::string bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_NE(std::memcmp(bytes.data(), "SQLite format 3\0", 16), 0);

    // Reopens with its key and the row is there.
    StoreConnection again = open_ok(path);
    EXPECT_EQ(one_int(again, "SELECT count(*) FROM host_metrics"), 1);
}

TEST(Store, WrongKeyIsRefusedAndFileLeftAlone) {
    test::TempDir dir;
    auto path = dir / "collector.db";
    { StoreConnection c = open_ok(path); }
    std::string before = file_bytes(path);

    auto r = open_encrypted_store(path, kOtherKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Incorrect database encryption key");
    EXPECT_EQ(r.error().kind(), ErrorKind::WrongKey);
    EXPECT_EQ(r.error().code(), 26);
    EXPECT_EQ(file_bytes(path), before);

    // A file that is no database at all reads the same way.
    auto junk = dir / "junk.db";
    std::ofstream(junk) << std::string(4096, 'j');
    auto j = open_encrypted_store(junk, kKey);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "Incorrect database encryption key");
}

// A first page that does not read (bytes of it changed, as a worn card
// tears the page each merge rewrites) fails as a wrong key does at first;
// the key opening the store's other pages tells it apart: it is damage,
// said as damage is, and the file is left as it was. A store of another
// key, or no store at all, is still a wrong key.
TEST(Store, AFirstPageDamagedIsDamageNotAWrongKey) {
    test::TempDir dir;
    const auto path = dir / "collector.db";
    {
        StoreConnection c = open_ok(path);
        ASSERT_TRUE(c.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                                    "INSERT INTO verdict_events (collector_id, at_ms, verdict) "
                                    "SELECT 'c', i, hex(randomblob(500)) FROM n")
                        .ok());
        ASSERT_TRUE(checkpoint_and_close(c).ok());
    }
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2000);
        f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    }
    const std::string before = file_bytes(path);
    struct Case {
        const char* name;
        std::string key;
        bool read_only;
        bool wrong_key;
    };
    const Case cases[] = {
        {"its own key", kKey, false, false},
        {"its own key, read only", kKey, true, false},
        {"another key", kOtherKey, false, true},
        {"another key, read only", kOtherKey, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.read_only ? open_encrypted_store_read_only(path, c.key, StoreWriters::None)
                             : open_encrypted_store(path, c.key);
        ASSERT_FALSE(r);
        if (c.wrong_key) {
            EXPECT_EQ(r.error().kind(), ErrorKind::WrongKey);
            EXPECT_EQ(r.error().message(), "Incorrect database encryption key");
        } else {
            EXPECT_NE(r.error().kind(), ErrorKind::WrongKey);
            EXPECT_TRUE(is_store_damage(r.error())) << r.error().compact();
            EXPECT_EQ(r.error().message(),
                      "The store " + path.string() +
                          " is damaged (database disk image is malformed); this is NOT a wrong-key error: move it "
                          "aside, with its -wal and -shm files beside it, to start a new store, or restore it from "
                          "a copy");
        }
        EXPECT_EQ(file_bytes(path), before);
    }
}

// A copy of a running store's file and of its -wal taken either side of a
// merge (the file while the tables were in the log alone, the log emptied
// by the merge) opens with the key but holds no tables: it is refused,
// named with what it most likely is, and left as it was, never made into
// an empty store. A new store (no file, or an empty one) is made as before.
TEST(Store, ACopyTornWhileTheStoreRanIsRefusedNotMadeEmpty) {
    test::TempDir dir;
    const auto copy = dir / "copy.db";
    ASSERT_TRUE(test::make_torn_copy(dir.path(), copy, kKey));
    ASSERT_GT(std::filesystem::file_size(copy), 0u);
    const std::string before = file_bytes(copy);

    auto r = open_encrypted_store(copy, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "The store " + copy.string() +
                  " opens with its key but holds no tables: it is not a store to go on with, but most likely a "
                  "copy torn while a daemon was writing it (its file and its -wal copied at different moments). "
                  "Restore a copy taken with the daemon stopped, or move it aside, with its -wal and -shm files "
                  "beside it, to start a new store");
    EXPECT_NE(r.error().kind(), ErrorKind::WrongKey);
    EXPECT_EQ(file_bytes(copy), before);

    const auto empty = dir / "empty.db";
    test::put_file(empty, "");
    for (const auto& fresh : {empty, dir / "new.db"}) {
        SCOPED_TRACE(fresh.string());
        StoreConnection made = open_ok(fresh);
        EXPECT_TRUE(made.is_open());
        EXPECT_GT(one_int(made, "SELECT count(*) FROM sqlite_master"), 0);
    }
}

// A new store's first moments cut by a power cut: its tables are in its
// file, whole, before it has a log, so that what the cut leaves is a store
// to go on with (or none), never one a torn copy looks like. Cut where its
// log had not reached the disk (the log lost), and where its first commit
// had written part of the file but not yet let go of its journal (a copy
// of the file and the journal taken then: the journal takes it back to
// nothing, a new store).
TEST(Store, ANewStoreCutOffInItsFirstMomentsStartsAgain) {
    test::TempDir dir;
    {
        SCOPED_TRACE("its log lost");
        const auto path = dir / "cut.db";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Made, and the process gone without a close, which would merge the log.
            auto made = open_encrypted_store(path, kKey);
            _exit(made ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
        ASSERT_GT(std::filesystem::file_size(path), 0u);
        StoreConnection again = open_ok(path);
        EXPECT_TRUE(exists(again, "host_metrics"));
    }
    {
        SCOPED_TRACE("its first commit under way");
        const auto live = dir / "first.db";
        const auto copy = dir / "first-copy.db";
        sqlite3* db = test::open_keyed_file(live, kKey);
        ASSERT_NE(db, nullptr);
        // A cache of a few pages spills the transaction into the file.
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA cache_size = 2; BEGIN; CREATE TABLE filler (b BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                               "INSERT INTO filler SELECT randomblob(3000) FROM n;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        std::filesystem::copy_file(live, copy);
        std::filesystem::copy_file(live.string() + "-journal", copy.string() + "-journal");
        sqlite3_close(db);
        ASSERT_GT(std::filesystem::file_size(copy), 0u);
        StoreConnection again = open_ok(copy);
        EXPECT_TRUE(exists(again, "host_metrics"));
        EXPECT_FALSE(exists(again, "filler"));
    }
}

TEST(Store, KeyTextIsCheckedBeforeTheFileIsTouched) {
    test::TempDir dir;
    const std::string bad[] = {
        "",
        kKey.substr(0, 63),
        kKey + "0",
        kKey.substr(0, 62) + "g0",
        kKey.substr(0, 60) + "'\";x",
        " " + kKey.substr(1),
    };
    for (const auto& key : bad) {
        auto path = dir / "never.db";
        auto r = open_encrypted_store(path, key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().message(), "Database key must be 64 hexadecimal characters");
        EXPECT_FALSE(std::filesystem::exists(path)) << key;
    }
    // Upper-case digits are the same key bytes.
    auto path = dir / "case.db";
    { StoreConnection c = open_ok(path); }
    std::string upper = kKey;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    StoreConnection c = open_ok(path, upper);
    EXPECT_TRUE(c.is_open());
}

TEST(Store, ProbeFailureOtherThanKeyIsNamedAsSuch) {
    test::TempDir dir;
    auto path = dir / "collector.db";
    StoreConnection holder = open_ok(path);
    // Exclusive locking in WAL mode keeps every other connection out, even
    // from reading the schema.
    exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                 "INSERT INTO source_schema VALUES ('x', 1); COMMIT;");
    auto r = open_encrypted_store(path, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Could not read this database after applying the key — this is NOT a wrong-key error: "
              "database is locked");
    EXPECT_EQ(r.error().code() & 0xff, SQLITE_BUSY);
    EXPECT_NE(r.error().kind(), ErrorKind::WrongKey);
}

// A store damaged inside (8 bytes of 0xff at offset 8,192, the file
// otherwise whole) opens; the first use that meets the damage is kept as
// the connection's note of it, whatever SQLite answers after it ("out of
// memory"), while a failure of another kind on a whole store leaves none.
TEST(Store, TheConnectionKeepsTheFirstWordOfDamage) {
    const std::string insert = "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                               "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                               "VALUES ('c', 1, 'h', 0.5, 4, 8, 2, 16, 4, 0.1, 0.2, 0.3, 1)";
    struct Case {
        const char* name;
        bool damaged;
        std::string sql;  // fails either way
        std::optional<std::string> noted;
    };
    const Case cases[] = {
        {"damaged inside", true, insert, "database disk image is malformed"},
        {"whole, a statement that cannot run", false, "INSERT INTO no_such_table VALUES (1)", std::nullopt},
        {"whole, a constraint", false, "INSERT INTO source_schema VALUES (NULL, NULL)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir / "collector.db";
        { StoreConnection made = open_ok(path); }
        if (c.damaged) {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(8192);
            f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
        }
        StoreConnection conn = open_ok(path);
        EXPECT_FALSE(conn.damage());
        EXPECT_FALSE(conn.execute_batch(c.sql));
        // What SQLite says next leaves the first word as it was.
        (void)conn.execute_batch(c.sql);
        (void)conn.execute("SELECT count(*) FROM host_metrics");
        ASSERT_EQ(conn.damage().has_value(), c.noted.has_value());
        if (c.noted) {
            EXPECT_EQ(conn.damage()->message(), *c.noted);
            EXPECT_TRUE(is_store_damage(*conn.damage()));
        }
        // A connection moved keeps its note; a new one has none.
        StoreConnection moved = std::move(conn);
        EXPECT_EQ(moved.damage().has_value(), c.noted.has_value());
        moved = StoreConnection();
        EXPECT_FALSE(moved.damage());
    }
}

// A connection that met damage fails every later call by itself with the
// damage, named as damage even when a check found it in words of its own,
// and never reaches SQLite again: a statement prepared before it fails as
// one prepared after it does, and nothing more is written.
TEST(Store, AConnectionThatMetDamageFailsEveryCallWithIt) {
    struct Case {
        const char* name;
        std::function<Status(StoreConnection&)> call;
    };
    const Case cases[] = {
        {"a batch", [](StoreConnection& c) { return c.execute_batch("INSERT INTO t VALUES (2)"); }},
        {"a cached statement run",
         [](StoreConnection& c) -> Status {
             auto r = c.execute("INSERT INTO t VALUES (?)", std::vector<SqlValue>{int64_t{2}});
             if (!r) return std::move(r).error();
             return {};
         }},
        {"an uncached statement prepared",
         [](StoreConnection& c) -> Status {
             auto st = c.prepare_uncached("SELECT count(*) FROM t");
             if (!st) return std::move(st).error();
             return {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto path = dir / "collector.db";
        StoreConnection conn = open_ok(path);
        ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
        auto prepared = conn.prepare("SELECT x FROM t");
        ASSERT_TRUE(prepared.ok());
        // Damage as a check of the pages words it: no SQLite code of its own.
        conn.note_damage_found(Error("Tree 4 page 4: btreeInitPage() returns error code 11"));
        const Status failed = c.call(conn);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(), "Tree 4 page 4: btreeInitPage() returns error code 11");
        EXPECT_TRUE(is_store_damage(failed.error()));
        auto stepped = prepared->step();
        ASSERT_FALSE(stepped.ok());
        EXPECT_TRUE(is_store_damage(stepped.error()));
        prepared = Statement();
        conn = StoreConnection();
        StoreConnection again = open_ok(path);
        auto st = again.prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->step().ok());
        EXPECT_EQ(st->column_int(0), 1);
    }
}

// A store on a file system remounted read-only (a small one of this test's
// own, in a child with a mount namespace of its own; the kernel refuses to
// remount one with files open for writing, as a disk's errors can): opening
// it for writing names the store, the read-only file system and what to do.
TEST(Store, AFileSystemRemountedReadOnlyIsNamedAsSuch) {
    test::TempDir dir;
    const auto disk = dir / "disk";
    std::filesystem::create_directory(disk);
    constexpr int kNoMount = 77;
    auto r = test::run_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
            return kNoMount;
        {
            auto conn = open_encrypted_store(disk / "collector.db", kKey);
            if (!conn || !conn->execute_batch("INSERT INTO source_schema VALUES ('a', 1)")) return 1;
        }
        if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
        auto conn = open_encrypted_store(disk / "collector.db", kKey);
        if (conn) return 3;
        std::fputs(conn.error().message().c_str(), stdout);
        return 0;
    });
    ASSERT_TRUE(r.exited);
    if (r.exit_code == kNoMount) GTEST_SKIP() << "no mount namespace with a file system of its own here";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "The file system holding " + (disk / "collector.db").string() +
                             " is read-only (mounted read-only at " + disk.string() + "; ";
    EXPECT_TRUE(r.out.starts_with(head)) << "[" << r.out << "]";
    EXPECT_TRUE(r.out.ends_with("): nothing can be stored until it is writable again. A disk remounted read-only "
                                "after errors wants checking (fsck) before it is mounted read-write"))
        << r.out;
}

// "name TYPE", then " not null", " pk N" and " default D" where they apply,
// one entry per column in table order.
std::vector<std::string> column_shapes(StoreConnection& c, const std::string& table) {
    std::vector<std::string> out;
    auto st = c.prepare("PRAGMA table_info(" + table + ")");
    EXPECT_TRUE(st);
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        std::string shape = fmt::format("{} {}", st->column_text(1), st->column_text(2));
        if (st->column_int(3) != 0) shape += " not null";
        if (st->column_int(5) != 0) shape += fmt::format(" pk {}", st->column_int(5));
        if (st->column_type(4) != SqlType::Null) shape += fmt::format(" default {}", st->column_text(4));
        out.push_back(shape);
    }
    return out;
}

// "name(col, col)", with "unique " in front for a unique index, sorted by name.
std::vector<std::string> index_shapes(StoreConnection& c, const std::string& table) {
    std::vector<std::string> out;
    auto list =
        c.prepare_uncached("SELECT name, \"unique\" FROM pragma_index_list('" + table + "') ORDER BY name");
    EXPECT_TRUE(list);
    while (true) {
        auto row = list->step();
        if (!row || !*row) break;
        std::string name(list->column_text(0));
        std::string cols;
        auto info = c.prepare_uncached("SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno");
        EXPECT_TRUE(info);
        while (true) {
            auto r = info->step();
            if (!r || !*r) break;
            cols += fmt::format("{}{}", cols.empty() ? "" : ", ", info->column_text(0));
        }
        out.push_back(fmt::format("{}{}({})", list->column_int(1) ? "unique " : "", name, cols));
    }
    return out;
}

TEST(Store, TablesAndIndexesTheCollectorUses) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    ASSERT_TRUE(ensure_registered(c, net_schema()));
    using Shapes = std::vector<std::string>;
    struct Case {
        std::string table;
        Shapes columns;  // empty: only the indexes are checked
        Shapes indexes;
    };
    const Case cases[] = {
        {"host_metrics",
         {"id INTEGER pk 1", "collector_id TEXT not null", "timestamp INTEGER not null",
          "hostname TEXT not null", "cpu_usage REAL not null", "cpu_count INTEGER not null",
          "mem_total INTEGER not null", "mem_used INTEGER not null", "disk_total INTEGER not null",
          "disk_used INTEGER not null", "load_1 REAL not null", "load_5 REAL not null",
          "load_15 REAL not null", "uptime_secs INTEGER not null"},
         {"idx_metrics_ts(timestamp)", "unique idx_metrics_unique(collector_id, timestamp)"}},
        {"starlink_ring",
         {"collector_id TEXT not null pk 1", "timestamp INTEGER not null pk 2", "downlink_mbps REAL",
          "uplink_mbps REAL", "ping_ms REAL", "pop_ping_drop_rate REAL", "power_w REAL"},
         {"unique sqlite_autoindex_starlink_ring_1(collector_id, timestamp)"}},
        {"source_schema",
         {"domain_key TEXT pk 1", "schema_version INTEGER not null"},
         {"unique sqlite_autoindex_source_schema_1(domain_key)"}},
        {"metrics_net",
         {"id INTEGER pk 1", "collector_id TEXT not null", "timestamp INTEGER not null", "rtt_ms REAL",
          "up INTEGER", "carrier TEXT"},
         {"idx_metrics_net_ts(timestamp)", "unique sqlite_autoindex_metrics_net_1(collector_id, timestamp)"}},
        {"verdict_events", {}, {"idx_verdict_events_collector_at(collector_id, at_ms)"}},
    };
    for (const auto& k : cases) {
        if (!k.columns.empty()) EXPECT_EQ(column_shapes(c, k.table), k.columns) << k.table;
        EXPECT_EQ(index_shapes(c, k.table), k.indexes) << k.table;
    }
    // Row ids of the raw tables are never reused.
    for (const char* t : {"host_metrics", "metrics_net"})
        EXPECT_EQ(one_int(c, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}' AND sql LIKE "
                                         "'%id INTEGER PRIMARY KEY AUTOINCREMENT%'",
                                         t)),
                  1)
            << t;

    // The fleet server's columns that the upkeep adds, and the organisation default.
    struct Upkeep {
        const char* table;
        const char* shape;
    };
    const Upkeep upkeep[] = {
        {"collectors", "org_id TEXT not null default 'org-default'"},
        {"collectors", "local_status TEXT"},
        {"collectors", "location_config TEXT"},
        {"alert_outbox", "rule TEXT not null default ''"},
        {"alert_settings", "webhook_secret_set_ms INTEGER not null default 0"},
        {"alert_outbox", "last_error TEXT not null default ''"},
        {"alert_outbox", "channel TEXT not null default ''"},
    };
    for (const auto& u : upkeep) {
        auto shapes = column_shapes(c, u.table);
        EXPECT_NE(std::find(shapes.begin(), shapes.end(), u.shape), shapes.end())
            << u.table << ": " << u.shape;
    }
}

TEST(Store, OpeningTwiceChangesNothing) {
    test::TempDir dir;
    auto path = dir / "collector.db";
    std::string first;
    const char* q = "SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), '|') FROM "
                    "(SELECT * FROM sqlite_master ORDER BY name)";
    {
        StoreConnection c = open_ok(path);
        first = one_text(c, q);
    }
    StoreConnection c = open_ok(path);
    EXPECT_EQ(one_text(c, q), first);
}

TEST(Store, LegacyLinkTablesTakeTheNewName) {
    test::TempDir dir;
    auto path = dir / "collector.db";
    {
        StoreConnection c = open_ok(path);
        exec(c, "CREATE TABLE metrics_link (id INTEGER PRIMARY KEY, collector_id TEXT, timestamp INTEGER);"
                "INSERT INTO metrics_link VALUES (1, 'c', 10), (2, 'c', 20);"
                "CREATE TABLE metrics_link_hourly (id INTEGER PRIMARY KEY, bucket_start INTEGER);"
                "INSERT INTO metrics_link_hourly VALUES (1, 3600000);"
                "INSERT INTO source_schema VALUES ('link', 1);");
    }
    StoreConnection c = open_ok(path);
    EXPECT_FALSE(exists(c, "metrics_link"));
    EXPECT_FALSE(exists(c, "metrics_link_hourly"));
    EXPECT_EQ(one_int(c, "SELECT count(*) FROM metrics_connection"), 2);
    EXPECT_EQ(one_int(c, "SELECT count(*) FROM metrics_connection_hourly"), 1);
    EXPECT_FALSE(exists(c, "metrics_connection_5min"));
    EXPECT_EQ(one_text(c, "SELECT group_concat(domain_key) FROM source_schema"), "connection");
}

TEST(Store, LegacyLinkTableStaysWhenTheNewOneExists) {
    test::TempDir dir;
    auto path = dir / "collector.db";
    {
        StoreConnection c = open_ok(path);
        exec(c, "CREATE TABLE metrics_link (x INTEGER); INSERT INTO metrics_link VALUES (1);"
                "CREATE TABLE metrics_connection (x INTEGER);"
                "INSERT INTO source_schema VALUES ('link', 1), ('connection', 2);");
    }
    StoreConnection c = open_ok(path);
    EXPECT_EQ(one_int(c, "SELECT count(*) FROM metrics_link"), 1);
    EXPECT_EQ(one_int(c, "SELECT count(*) FROM metrics_connection"), 0);
    EXPECT_EQ(one_text(c, "SELECT group_concat(domain_key || '=' || schema_version) FROM "
                          "(SELECT * FROM source_schema ORDER BY domain_key)"),
              "connection=2,link=1");
}

TEST(Store, EnsureRegisteredCreatesTableAndRecordsVersion) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    SourceSchema s = net_schema();
    ASSERT_TRUE(ensure_registered(c, s));
    auto cols = table_columns(c, "metrics_net");
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, (std::set<std::string>{"id", "collector_id", "timestamp", "rtt_ms", "up", "carrier"}));
    EXPECT_TRUE(exists(c, "metrics_net"));
    EXPECT_EQ(one_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_metrics_net_ts'"),
              1);
    EXPECT_EQ(one_int(c, "SELECT schema_version FROM source_schema WHERE domain_key = 'net'"), 3);

    s.schema_version = 4;
    ASSERT_TRUE(ensure_registered(c, s));
    EXPECT_EQ(one_int(c, "SELECT schema_version FROM source_schema WHERE domain_key = 'net'"), 4);

    auto none = table_columns(c, "metrics_nothing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Store, EnsureRegisteredHostWritesOnlyItsVersion) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    SourceSchema host;
    host.domain_key = "host";
    host.columns = {col("hostname", ValueType::Text)};
    host.schema_version = 1;
    std::string tables_before = one_text(c, "SELECT group_concat(name) FROM sqlite_master");
    ASSERT_TRUE(ensure_registered(c, host));
    EXPECT_EQ(one_text(c, "SELECT group_concat(name) FROM sqlite_master"), tables_before);
    EXPECT_EQ(one_int(c, "SELECT schema_version FROM source_schema WHERE domain_key = 'host'"), 1);
}

TEST(Store, AddedColumnTakesDefaultsAndStillAcceptsNulls) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    SourceSchema old_schema = net_schema();
    old_schema.columns.pop_back();  // rtt_ms, up
    ASSERT_TRUE(ensure_registered(c, old_schema));
    RawInsert old_insert(old_schema);
    ASSERT_TRUE(old_insert.run(c, "c1", Row{"net", {CellValue::Real(1.0), CellValue::Int(1)}, 100}));

    SourceSchema s = net_schema();
    s.columns.push_back(col("hops", ValueType::Int));
    ASSERT_TRUE(ensure_registered(c, s));
    auto info = c.prepare("SELECT name, \"notnull\", dflt_value FROM pragma_table_info('metrics_net') "
                          "WHERE name IN ('carrier', 'hops') ORDER BY name");
    ASSERT_TRUE(info);
    std::vector<std::string> seen;
    while (*info->step())
        seen.push_back(fmt::format("{} {} {}", info->column_text(0), info->column_int(1), info->column_text(2)));
    EXPECT_EQ(seen, (std::vector<std::string>{"carrier 0 ''", "hops 0 0"}));

    // Rows stored before read the defaults.
    auto old_row = latest_raw_row(c, s, "c1");
    ASSERT_TRUE(old_row && *old_row);
    EXPECT_EQ((*old_row)->values[2], CellValue::Text(""));
    EXPECT_EQ((*old_row)->values[3], CellValue::Int(0));

    // A later row with nothing in the added columns is stored, not dropped.
    RawInsert insert(s);
    auto n = insert.run(c, "c1", Row{"net", {CellValue::Real(2.0), CellValue::Int(1), CellValue(), CellValue()}, 200});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    auto newest = latest_raw_row(c, s, "c1");
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->timestamp, 200);
    EXPECT_TRUE((*newest)->values[3].is_null());

    // A second registration adds nothing.
    std::string sql_before = one_text(c, "SELECT sql FROM sqlite_master WHERE name = 'metrics_net'");
    ASSERT_TRUE(ensure_registered(c, s));
    EXPECT_EQ(one_text(c, "SELECT sql FROM sqlite_master WHERE name = 'metrics_net'"), sql_before);
}

TEST(Store, EnsureRegisteredRefusesUnsafeNames) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    SourceSchema s = net_schema();
    s.columns[1].name = "up\" INT); DROP TABLE x; --";
    Status st = ensure_registered(c, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "net.up\" INT); DROP TABLE x; --: only [a-z0-9_] are allowed");
    EXPECT_TRUE(exists(c, "host_metrics"));
    EXPECT_FALSE(exists(c, "metrics_net"));
}

TEST(Store, RawInsertIgnoresRepeatedTimestamp) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    SourceSchema s = net_schema();
    ASSERT_TRUE(ensure_registered(c, s));
    RawInsert insert(s);
    Row row = net_row(1000, CellValue::Real(20.5), CellValue::Int(1), CellValue::Text("AS1"));
    auto first = insert.run(c, "c1", row);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    row.values[0] = CellValue::Real(99.0);
    auto second = insert.run(c, "c1", row);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(one_int(c, "SELECT count(*) FROM metrics_net"), 1);
    auto other = insert.run(c, "c2", row);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 1);

    Row short_row{"net", {CellValue::Real(1.0)}, 2000};
    auto bad = insert.run(c, "c1", short_row);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "wrong number of SQL parameters: 1 given, 3 expected");
}

TEST(Store, StoreSizeBytes) {
    test::TempDir dir;
    auto path = dir / "collector.db";
    EXPECT_EQ(store_size_bytes(path), 0u);
    StoreConnection c = open_ok(path);
    exec(c, "INSERT INTO source_schema VALUES ('a', 1)");
    auto wal = std::filesystem::path(path.string() + "-wal");
    auto shm = std::filesystem::path(path.string() + "-shm");
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_EQ(store_size_bytes(path), std::filesystem::file_size(path) + std::filesystem::file_size(wal) +
                                          std::filesystem::file_size(shm));
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
}

// A path that is a symbolic link, or a chain of them: SQLite opens the
// final target and keeps its companions beside it; stale files beside a
// link are not the store's. A link that leads nowhere measures 0.
TEST(Store, StoreSizeBytesFollowsLinks) {
    test::TempDir dir;
    const auto target = dir / "real" / "site.db";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_symlink(target, dir / "link.db");
    std::filesystem::create_symlink("link.db", dir / "chain.db");
    std::filesystem::create_symlink("nowhere.db", dir / "dangling.db");
    std::filesystem::create_symlink("loop-b.db", dir / "loop-a.db");
    std::filesystem::create_symlink("loop-a.db", dir / "loop-b.db");
    StoreConnection c = open_ok(dir / "chain.db");
    exec(c, "INSERT INTO source_schema VALUES ('a', 1)");
    ASSERT_TRUE(std::filesystem::exists(target.string() + "-wal"));
    for (const char* stale : {"link.db-wal", "chain.db-wal", "chain.db-shm"})
        std::ofstream(dir / stale) << std::string(100'000, 'x');

    const uint64_t real = std::filesystem::file_size(target) + std::filesystem::file_size(target.string() + "-wal") +
                          std::filesystem::file_size(target.string() + "-shm");
    EXPECT_EQ(store_size_bytes(target), real);
    EXPECT_EQ(store_size_bytes(dir / "link.db"), real);
    EXPECT_EQ(store_size_bytes(dir / "chain.db"), real);
    EXPECT_EQ(store_size_bytes(dir / "dangling.db"), 0u);
    EXPECT_EQ(store_size_bytes(dir / "loop-a.db"), 0u);
}

// Rows in source_schema, for the read-only opens below.
constexpr std::string_view kThreeRows = "INSERT INTO source_schema VALUES ('a', 1), ('b', 2), ('c', 3)";

// A store at `at` whose three rows are still in its write-ahead log, copied
// with the log and its index while the writer had it open: what a killed
// writer leaves behind. With `index` false the index is not copied.
void copy_of_open_store(const std::filesystem::path& scratch, const std::filesystem::path& at, bool index) {
    StoreConnection live = open_ok(scratch / "live.db");
    exec(live, "PRAGMA wal_autocheckpoint = 0");
    exec(live, kThreeRows);
    std::filesystem::create_directories(at.parent_path());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (!index && std::string_view(suffix) == "-shm") continue;
        std::filesystem::copy_file(scratch / ("live.db" + std::string(suffix)), at.string() + suffix);
    }
    ASSERT_GT(std::filesystem::file_size(at.string() + "-wal"), 32u);
}

// A read-only open reads every row and makes, removes or changes no file,
// however the store was left: closed (its log merged and gone), with an
// empty log, with rows in the log of a writer that is gone (read through its
// index without writing to it), through a symbolic link, beside a writer
// that has it open, and as a power cut leaves it when the log had just
// begun again (the log's header alone, beside an index the writer's open
// cut to 3 bytes, with no writer left). Rows in a log without its index are
// refused with nothing made.
TEST(Store, ReadOnlyOpenReadsEveryRowAndChangesNothing) {
    struct Case {
        const char* name;
        // Makes the store at dir/store/collector.db; a writer it leaves open stays open for the read.
        std::function<void(const std::filesystem::path& dir, StoreConnection& writer)> make;
        std::string error;  // empty: three rows read
        bool stamps_kept = true;
        StoreWriters writers = StoreWriters::Possible;
    };
    const auto closed = [](const std::filesystem::path& dir, StoreConnection&) {
        StoreConnection c = open_ok(dir / "store" / "collector.db");
        exec(c, kThreeRows);
    };
    const Case cases[] = {
        {"closed", closed},
        {"closed, with an empty log",
         [&](const std::filesystem::path& dir, StoreConnection& w) {
             closed(dir, w);
             std::ofstream(dir / "store" / "collector.db-wal");
         }},
        {"rows in the log of a writer that is gone",
         [](const std::filesystem::path& dir, StoreConnection&) {
             copy_of_open_store(dir, dir / "store" / "collector.db", true);
         }},
        {"rows in the log, through a link",
         [](const std::filesystem::path& dir, StoreConnection&) {
             copy_of_open_store(dir, dir / "real" / "site.db", true);
             std::filesystem::create_directories(dir / "store");
             std::filesystem::create_symlink("../real/site.db", dir / "store" / "collector.db");
         }},
        {"beside a writer that has it open",
         [](const std::filesystem::path& dir, StoreConnection& w) {
             w = open_ok(dir / "store" / "collector.db");
             exec(w, "PRAGMA wal_autocheckpoint = 0");
             exec(w, kThreeRows);
         },
         "", false},
        {"a log of its header alone, no writer left",
         [](const std::filesystem::path& dir, StoreConnection&) {
             const auto db = dir / "store" / "collector.db";
             std::string header;
             {
                 StoreConnection c = open_ok(db);
                 exec(c, kThreeRows);
                 auto log = fs::read_regular_file(db.string() + "-wal", 1 << 20);
                 ASSERT_TRUE(log) << log.error().compact();
                 header = log->substr(0, 32);
             }  // the rows merged into the file, the log and its index gone
             ASSERT_FALSE(std::filesystem::exists(db.string() + "-wal"));
             std::ofstream(db.string() + "-wal", std::ios::binary) << header;
             std::ofstream(db.string() + "-shm", std::ios::binary) << std::string(3, '\0');
         },
         "", true, StoreWriters::None},
        {"rows in the log without its index",
         [](const std::filesystem::path& dir, StoreConnection&) {
             copy_of_open_store(dir, dir / "store" / "collector.db", false);
         },
         "{store}/collector.db-wal holds changes not yet merged into the store, and their index "
         "{store}/collector.db-shm is missing: reading them would make it. A copy needs both files beside the "
         "store; the daemon merges the changes when it next opens it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        StoreConnection writer;
        c.make(dir.path(), writer);
        const auto db = dir / "store" / "collector.db";
        const std::string before = test::file_stamps(dir / "store") + test::file_stamps(dir / "real");
        {
            auto r = open_encrypted_store_read_only(db, kKey, c.writers);
            if (c.error.empty()) {
                ASSERT_TRUE(r) << r.error().compact();
                EXPECT_EQ(one_int(*r, "SELECT count(*) FROM source_schema"), 3);
                EXPECT_FALSE(r->execute_batch("INSERT INTO source_schema VALUES ('d', 4)"));
            } else {
                ASSERT_FALSE(r);
                std::string want = c.error;
                for (size_t at; (at = want.find("{store}")) != std::string::npos;)
                    want.replace(at, 7, (dir / "store").string());
                EXPECT_EQ(r.error().message(), want);
                EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
            }
        }
        if (c.stamps_kept)
            EXPECT_EQ(test::file_stamps(dir / "store") + test::file_stamps(dir / "real"), before);
    }
    // The key is checked as for a read-write open.
    test::TempDir dir;
    StoreConnection none;
    closed(dir.path(), none);
    auto wrong = open_encrypted_store_read_only(dir / "store" / "collector.db", kOtherKey);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::WrongKey);
    EXPECT_EQ(wrong.error().message(), "Incorrect database encryption key");
}

TEST(Store, CachedStatementsNestAndReset) {
    test::TempDir dir;
    StoreConnection c = open_ok(dir / "collector.db");
    exec(c, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);");
    const char* q = "SELECT x FROM t ORDER BY x";
    auto outer = c.prepare(q);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(*outer->step());
    {
        auto inner = c.prepare(q);  // same text while the first is mid-way
        ASSERT_TRUE(inner);
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(inner->column_int(0), 1);
    }
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(outer->column_int(0), 2);
    outer = Statement();
    // Back in the cache, reset: starts from the first row again.
    auto again = c.prepare(q);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_int(0), 1);

    auto p = c.prepare("SELECT ?1 + ?2");
    ASSERT_TRUE(p);
    std::vector<SqlValue> one = {SqlValue(std::in_place_index<1>, int64_t{1})};
    Status st = p->bind_all(one);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "wrong number of SQL parameters: 1 given, 2 expected");
}

// ---- Raw-table reads ----

class RawReads : public ::testing::Test {
protected:
    void SetUp() override {
        conn_ = open_ok(dir_ / "collector.db");
        ASSERT_TRUE(ensure_registered(conn_, schema_));
        RawInsert insert(schema_);
        for (int64_t ts : {100, 200, 300, 400})
            ASSERT_TRUE(insert.run(conn_, "me", net_row(ts, CellValue::Real(double(ts) / 10), CellValue::Int(ts % 3),
                                                        CellValue::Text("t" + std::to_string(ts)))));
        ASSERT_TRUE(insert.run(conn_, "other", net_row(500, CellValue(), CellValue(), CellValue())));
    }
    test::TempDir dir_;
    SourceSchema schema_ = net_schema();
    StoreConnection conn_;
};

TEST_F(RawReads, SpanCountAndLatestPerCollector) {
    auto span = raw_time_span(conn_, "net", "me");
    ASSERT_TRUE(span && *span);
    EXPECT_EQ(**span, (TimeSpan{100, 400}));
    EXPECT_EQ(*count_raw_rows(conn_, "net", "me"), 4);
    auto latest = latest_raw_row(conn_, schema_, "me");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, net_row(400, CellValue::Real(40.0), CellValue::Int(1), CellValue::Text("t400")));

    // Another collector's NULLs read as Null cells.
    auto theirs = latest_raw_row(conn_, schema_, "other");
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ(**theirs, net_row(500, CellValue(), CellValue(), CellValue()));

    EXPECT_FALSE(*raw_time_span(conn_, "net", "nobody"));
    EXPECT_EQ(*count_raw_rows(conn_, "net", "nobody"), 0);
    EXPECT_FALSE(*latest_raw_row(conn_, schema_, "nobody"));
    EXPECT_TRUE(raw_rows_since(conn_, schema_, "nobody", 0, 10)->empty());
}

TEST_F(RawReads, RowsSinceIsStrictOldestFirstAndLimited) {
    struct Case {
        int64_t since;
        uint32_t limit;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {0, 10, {100, 200, 300, 400}},
        {200, 10, {300, 400}},
        {199, 2, {200, 300}},
        {400, 10, {}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        auto rows = raw_rows_since(conn_, schema_, "me", c.since, c.limit);
        ASSERT_TRUE(rows);
        std::vector<int64_t> got;
        for (const auto& r : *rows) got.push_back(r.timestamp);
        EXPECT_EQ(got, c.want) << c.since << " " << c.limit;
    }
}

TEST_F(RawReads, StoredTypesMapByValueType) {
    // An integer in a Real column reads as Real; text where a number belongs,
    // or a fraction in an Int column, fails the whole read.
    exec(conn_, "INSERT INTO metrics_net (collector_id, timestamp, rtt_ms, up, carrier) VALUES ('x', 1, 7, 1, 'a')");
    auto ok = latest_raw_row(conn_, schema_, "x");
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->values[0], CellValue::Real(7.0));

    struct Case {
        const char* insert;
        const char* want;
    };
    const Case cases[] = {
        {"INSERT INTO metrics_net (collector_id, timestamp, up) VALUES ('y', 1, 2.5)",
         "invalid column type Real at index 2, name up"},
        {"INSERT INTO metrics_net (collector_id, timestamp, rtt_ms) VALUES ('y', 1, 'fast')",
         "invalid column type Text at index 1, name rtt_ms"},
        {"INSERT INTO metrics_net (collector_id, timestamp, carrier) VALUES ('y', 1, x'00')",
         "invalid column type Blob at index 3, name carrier"},
    };
    for (const auto& c : cases) {
        exec(conn_, "DELETE FROM metrics_net WHERE collector_id = 'y'");
        exec(conn_, c.insert);
        auto latest = latest_raw_row(conn_, schema_, "y");
        ASSERT_FALSE(latest) << c.insert;
        EXPECT_EQ(latest.error().message(), c.want);
        auto since = raw_rows_since(conn_, schema_, "y", 0, 10);
        ASSERT_FALSE(since) << c.insert;
        EXPECT_EQ(since.error().message(), c.want);
    }
}

TEST_F(RawReads, MissingTableOrColumnFailsAtPreparation) {
    SourceSchema never = net_schema();
    never.domain_key = "never";
    auto r = latest_raw_row(conn_, never, "me");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such table: metrics_never");
    EXPECT_FALSE(count_raw_rows(conn_, "never", "me"));

    SourceSchema wider = net_schema();
    wider.columns.push_back(col("extra", ValueType::Int));
    auto w = raw_rows_since(conn_, wider, "me", 0, 10);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("no such column: \"extra\"")) << w.error().message();
}

TEST_F(RawReads, HostDomainReadsHostMetrics) {
    exec(conn_, "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, mem_total, "
                "mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                "VALUES ('me', 5, 'box', 12.5, 4, 100, 50, 1000, 10, 0.5, 0.25, 0.125, 77)");
    EXPECT_EQ(*count_raw_rows(conn_, "host", "me"), 1);
    SourceSchema host;
    host.domain_key = "host";
    host.columns = {col("hostname", ValueType::Text), col("cpu_usage", ValueType::Real),
                    col("uptime_secs", ValueType::Int)};
    auto latest = latest_raw_row(conn_, host, "me");
    ASSERT_TRUE(latest && *latest) << (latest ? "" : latest.error().message());
    EXPECT_EQ(**latest, (Row{"host", {CellValue::Text("box"), CellValue::Real(12.5), CellValue::Int(77)}, 5}));
}

}  // namespace
}  // namespace qx
