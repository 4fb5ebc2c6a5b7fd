// The daemon's store, as the built executable in a child process: damage
// named, mended or moved aside and renewed, a move or a carry cut short and
// finished, a full disk, and a card failing beneath it for a while.
// Every address is loopback or a closed local port; the local pages are off.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <pwd.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/enrolment/identity.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/store_care/store_lock.hpp"
#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_move_record.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/json.hpp"
#include "collector/store_care/row_carry.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/process_maps.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/collector/daemon/daemon_fixture.hpp"

namespace qx::collector {
namespace {

using namespace daemon_tests;

// A store damaged where it lies (a folder in its place, a file cut short)
// is named by `status`, with what is wrong in words and what to do, and by
// the daemon at start where it is not damage that a new store mends (a
// folder; a file cut short is renewed: DamageFoundAtStartIsRenewed, and
// `status` says so, a report and no failure); a store under another key is
// still a wrong key.
TEST_F(DaemonTest, ADamagedStoreIsNamedWithWhatToDo) {
    const stdfs::path db = data() / "collector.db";
    const stdfs::path seed = dir_ / "seed.db";
    {
        // Rows enough for the store to reach well past 100 KiB; closed, so
        // that they are all in the file itself.
        auto store = open_encrypted_store(seed, test::kFixtureDekHex);
        ASSERT_TRUE(store.ok()) << store.error().compact();
        ASSERT_TRUE(store
                        ->execute_batch(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                            "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                            "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                            "SELECT 'c-test', 1700000000000 + i * 1000, 'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, 0.2, "
                            "0.3, i FROM n")
                        .ok());
    }
    const auto seed_size = stdfs::file_size(seed);
    ASSERT_GT(seed_size, 2u * 100 * 1024);
    const auto cut_to = [&](uintmax_t bytes) {
        return [&, bytes] {
            stdfs::copy_file(seed, db);
            stdfs::resize_file(db, bytes);
        };
    };
    const std::string folder = db.string() + " is a folder, where the store's file should be: move the folder aside "
                                             "to start a new store, or put the store back there from a copy";
    const std::string damaged = "The store " + db.string() + " is damaged (database disk image is malformed); this "
                                "is NOT a wrong-key error: move it aside, with its -wal and -shm files beside it, to "
                                "start a new store, or restore it from a copy";
    // The key is not suspected of damage, and damage not of a wrong key:
    // the store and where its key came from are named instead.
    const std::string wrong_key =
        "The database " + db.string() + " does not open with the key read from " + (data() / "dek.key").string() +
        ": that key is not the one it was made with, or the file is not this collector's store (another "
        "program's database). Restore the key that goes with this database, or move the database "
        "aside, with its -wal and -shm files, to start a new one";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
        std::string context = "Failed to open database";
        bool renewed_by_daemon = false;
    };
    const Case cases[] = {
        {"a folder in its place", [&] { stdfs::create_directory(db); }, folder},
        {"cut to half", cut_to(seed_size / 2), damaged, "Failed to open database", true},
        {"cut to 100 KiB", cut_to(100 * 1024), damaged, "Failed to open database", true},
        {"cut to 4096 bytes", cut_to(4096), damaged, "Failed to open database", true},
        {"its first page damaged, the key opening the others",
         [&] {
             stdfs::copy_file(seed, db);
             test::damage_store_page(db, 1);
         },
         damaged, "Failed to open database", true},
        {"made under another key",
         [&] { ASSERT_TRUE(open_encrypted_store(db, std::string(64, 'e')).ok()); },
         "Incorrect database encryption key", wrong_key},
        {"another program's unencrypted database",
         [&] {
             sqlite3* plain = nullptr;
             ASSERT_EQ(sqlite3_open(db.c_str(), &plain), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(plain);
         },
         "Incorrect database encryption key", wrong_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        c.arrange();
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        auto o = options();
        o.args.insert(o.args.begin(), "status");
        auto status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        if (c.renewed_by_daemon) {
            EXPECT_EQ(status.exit_code, 0) << status.err;
            EXPECT_NE(status.out.find("\n  damaged       " + db.string() +
                                      " is damaged (database disk image is malformed); once the daemon is started "
                                      "and meets the damage, it moves it aside with its -wal and -shm, starts a new "
                                      "store in its place and carries into it what still reads of it\n"),
                      std::string::npos)
                << status.out;
            EXPECT_EQ(status.out.find("move it aside"), std::string::npos) << status.out;
            o.args.push_back("--json");
            auto json_status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
            EXPECT_EQ(json_status.exit_code, 0) << json_status.err;
            auto doc = json::parse_strict(json_status.out);
            ASSERT_TRUE(doc.ok()) << json_status.out;
            EXPECT_EQ((*doc)["store_care"]["step"], "move_and_carry") << json_status.out;
            continue;
        }
        EXPECT_EQ(status.exit_code, 2) << status.err;
        EXPECT_EQ(status.out, "");
        const std::string status_context = c.context == "Failed to open database" ? "" : c.context + ": ";
        EXPECT_EQ(status.err, "status: open local store: " + status_context + c.cause + "\n");
        // With --json, the same words in a JSON document.
        o.args.push_back("--json");
        auto json_status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        EXPECT_EQ(json_status.exit_code, 2) << json_status.err;
        EXPECT_EQ(json_status.err, status.err);
        auto doc = json::parse_strict(json_status.out);
        ASSERT_TRUE(doc.ok()) << json_status.out;
        EXPECT_EQ((*doc)["error"], "open local store: " + status_context + c.cause) << json_status.out;

        auto r = run();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(at), "Error: " + c.context + "\n\nCaused by:\n    " + c.cause + "\n");
    }
}

// A store damaged inside, the file otherwise whole (8 bytes of 0xff in its
// third page, as a failing card leaves it), opens and is found at the
// first write: moved aside with its -wal and -shm beside the file it is
// (behind a link: beside the link's target, on the disk the link leads to),
// a new store started in its place that rows go into again, said once as
// an ERROR naming both paths, in status.json and by `status`; never the
// "out of memory" that a damaged connection answers afterwards.
TEST_F(DaemonTest, AStoreDamagedInsideIsMovedAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        bool behind_link;
    };
    const Case cases[] = {{"the store in the data directory", false}, {"the store behind a link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        stdfs::remove_all(dir_ / "disk");
        enrol_fixture();
        const stdfs::path db = data() / "collector.db";
        const stdfs::path file = c.behind_link ? dir_ / "disk" / "store.db" : db;
        stdfs::create_directories(file.parent_path());
        if (c.behind_link) stdfs::create_symlink(file, db);
        ASSERT_TRUE(open_encrypted_store(file, test::kFixtureDekHex).ok());
        ASSERT_GE(test::store_page_count(file), 3u);
        test::damage_store_page(file, 3);
        const std::string damaged_bytes = *fs::read_bounded_file(file, 1 << 24);
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        env_["QX_POLL_INTERVAL"] = "1";

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_damaged\"", 30s)) << daemon.stderr_so_far();
        // The new store takes the rows, the reading of the pass that met the
        // damage first (read beside the daemon).
        std::optional<TimeSpan> stored;
        for (int i = 0; i < 3000 && !stored; ++i) {
            if (auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex))
                if (auto span = raw_time_span(*store, "host", "c-test"); span && *span) stored = **span;
            if (!stored) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(stored);
        std::optional<StatusSnapshot> snap;
        for (int i = 0; i < 3000 && !(snap && snap->store_notice); ++i) {
            snap = read_status_snapshot(data());
            if (!(snap && snap->store_notice)) std::this_thread::sleep_for(10ms);
        }
        auto o = options();
        o.args.insert(o.args.begin(), "status");
        auto status = test::run_process(QX_COLLECTOR_EXE, o, 20s);
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        // Moved aside beside the store's own file, never deleted.
        std::vector<stdfs::path> moved;
        for (const auto& e : stdfs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-"))
                moved.push_back(e.path());
        std::sort(moved.begin(), moved.end());
        ASSERT_FALSE(moved.empty());
        const stdfs::path aside = moved.front();
        EXPECT_EQ(*fs::read_bounded_file(aside, 1 << 24), damaged_bytes);
        // The first copy, numbered 1; sampled before the move (named to the
        // second), not at a later pass.
        EXPECT_TRUE(aside.filename().string().starts_with(file.filename().string() + ".damaged-1-")) << aside;
        std::tm moved_at{};
        const std::string stamp = aside.filename().string().substr(file.filename().string().size() + 11);
        ASSERT_NE(::strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &moved_at), nullptr) << stamp;
        EXPECT_LE(stored->oldest / 1000, static_cast<int64_t>(::timegm(&moved_at))) << stamp;
        for (const auto& m : moved)
            EXPECT_TRUE(m == aside || m.string() == aside.string() + "-wal" || m.string() == aside.string() + "-shm")
                << m;
        if (c.behind_link) {
            EXPECT_TRUE(stdfs::is_symlink(db));
            EXPECT_EQ(stdfs::read_symlink(db), file);
            EXPECT_TRUE(stdfs::is_regular_file(file));
        }

        // The cause is SQLite's word, with what the check that confirmed it
        // found when the check said it first.
        const std::string said = file.string() + " was damaged (database disk image is malformed";
        const std::string moved_words = " and moved aside to " + aside.string() + " at ";
        ASSERT_TRUE(snap && snap->store_notice) << r.err;
        EXPECT_TRUE(snap->store_notice->starts_with(said)) << *snap->store_notice;
        const size_t moved_at_words = snap->store_notice->find(moved_words);
        ASSERT_NE(moved_at_words, std::string::npos) << *snap->store_notice;
        const std::string notice = snap->store_notice->substr(0, moved_at_words + moved_words.size());
        EXPECT_TRUE(snap->store_notice->ends_with("; a new store was started")) << *snap->store_notice;
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_NE(status.out.find("  store         " + notice), std::string::npos) << status.out;

        size_t errors = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l["level"] != "ERROR") continue;
            ++errors;
            EXPECT_EQ(l["event"], "collector.store_damaged");
            EXPECT_EQ(l["path"], file.string());
            EXPECT_EQ(l["moved_to"], aside.string());
            EXPECT_TRUE(l["cause"].get<std::string>().starts_with("database disk image is malformed")) << l.dump();
        }
        EXPECT_EQ(errors, 1u) << r.err;
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
    }
}

// A store made as the daemon makes it: its tables, the host domain's and
// the summary tiers of every built-in domain (`with_tiers`); closed, so
// that everything is in the file itself.
void make_daemon_store(const stdfs::path& file, bool with_tiers, int host_rows = 0,
                       const std::function<void(StoreConnection&)>& more = {}) {
    auto store = open_encrypted_store(file, test::kFixtureDekHex);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    ASSERT_TRUE(ensure_registered(*store, *builtin_schema("host")).ok());
    if (with_tiers)
        for (std::string_view domain : kBuiltinDomainKeys)
            if (const SourceSchema* schema = builtin_schema(domain))
                for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
                    ASSERT_TRUE(ensure_rollup_table(*store, *schema, tier).ok());
    if (host_rows > 0)
        ASSERT_TRUE(store
                        ->execute_batch(fmt::format(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                            "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                            "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                            "SELECT 'c-test', 1700000000000 + i * 1000, 'site-pc', 0.5, 4, 8, 2, 16, 4, 0.1, "
                            "0.2, 0.3, i FROM n",
                            host_rows))
                        .ok());
    if (more) more(*store);
    ASSERT_TRUE(checkpoint_and_close(*store).ok());
}

void fill_free_list(StoreConnection& store) { ASSERT_TRUE(test::fill_free_list(store).ok()); }

// Whether the daemon's host rows reach the store at `db` within 30 s
// (read beside the daemon).
bool host_rows_stored(const stdfs::path& db) {
    return test::eventually(
        [&] {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            if (!store) return false;
            auto n = count_raw_rows(*store, "host", "c-test");
            return n && *n > 0;
        },
        30s);
}

// What a renewal of the damaged store `db` leaves, seen from the daemon's
// log `err` (the daemon stopped): the store moved aside with its bytes as
// they were, one ERROR naming both paths and the cause (`cause` begins
// it), the notice in status.json, and a new store that took the daemon's
// rows.
void expect_renewed(const stdfs::path& data_dir, const stdfs::path& db, const std::string& damaged_bytes,
                    const std::string& err, const std::string& cause) {
    std::vector<stdfs::path> moved;
    for (const auto& e : stdfs::directory_iterator(db.parent_path()))
        if (e.path().filename().string().starts_with(db.filename().string() + ".damaged-")) moved.push_back(e.path());
    std::sort(moved.begin(), moved.end());
    ASSERT_FALSE(moved.empty()) << err;
    const stdfs::path aside = moved.front();
    EXPECT_EQ(*fs::read_bounded_file(aside, 1 << 26), damaged_bytes);
    for (const auto& m : moved)
        EXPECT_TRUE(m == aside || m.string() == aside.string() + "-wal" || m.string() == aside.string() + "-shm")
            << m;

    size_t errors = 0;
    for (const auto& l : json_lines(err)) {
        if (l["level"] != "ERROR") continue;
        ++errors;
        EXPECT_EQ(l["event"], "collector.store_damaged") << l.dump();
        EXPECT_EQ(l["path"], db.string());
        EXPECT_EQ(l["moved_to"], aside.string());
        EXPECT_TRUE(l.value("cause", std::string()).starts_with(cause)) << l.dump();
    }
    EXPECT_EQ(errors, 1u) << err;

    const auto snap = read_status_snapshot(data_dir);
    ASSERT_TRUE(snap && snap->store_notice) << err;
    EXPECT_TRUE(snap->store_notice->starts_with(db.string() + " was damaged (" + cause)) << *snap->store_notice;
    EXPECT_NE(snap->store_notice->find(") and moved aside to " + aside.string() + " at "), std::string::npos)
        << *snap->store_notice;
    EXPECT_TRUE(snap->store_notice->ends_with("; a new store was started")) << *snap->store_notice;

    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    auto rows = count_raw_rows(*store, "host", "c-test");
    ASSERT_TRUE(rows.ok()) << rows.error().compact();
    EXPECT_GT(*rows, 0);
}

// Damage that start-up meets, opening the store, making its tables or
// reading them (a page of each kind it reads, as a failing card leaves
// it), is renewed as damage met while running, and the daemon starts:
// never the same refusal at every start. Damage SQLite does not call so
// (the free list, met where start-up makes a table) is found by the
// store's check.
TEST_F(DaemonTest, DamageFoundAtStartIsRenewed) {
    const stdfs::path db = data() / "collector.db";
    const std::string malformed = "database disk image is malformed";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string cause;
    };
    const auto page_of = [&](const char* name) {
        return [&, name] {
            make_daemon_store(db, true, 300);
            const auto page = test::store_root_page(db, test::kFixtureDekHex, name);
            ASSERT_TRUE(page) << name;
            test::damage_store_page(db, *page);
        };
    };
    const Case cases[] = {
        {"a file cut short",
         [&] {
             make_daemon_store(db, true, 6000);
             stdfs::resize_file(db, stdfs::file_size(db) / 2);
         },
         malformed},
        {"a page of the schema",
         [&] {
             make_daemon_store(db, true, 300);
             const auto page = test::find_schema_page(db, test::kFixtureDekHex);
             ASSERT_TRUE(page);
             test::damage_store_page(db, *page);
         },
         malformed},
        {"the page of the domains' table", page_of("source_schema"), malformed},
        {"the page of its index", page_of("sqlite_autoindex_source_schema_1"), malformed},
        {"its first page, which a wrong key fails too",
         [&] {
             make_daemon_store(db, true, 300);
             test::damage_store_page(db, 1);
         },
         malformed},
        {"the free list, where start-up makes tables",
         [&] {
             make_daemon_store(db, false, 300, fill_free_list);
             const auto trunk = test::find_free_list_trunk(db, test::kFixtureDekHex);
             ASSERT_TRUE(trunk);
             test::damage_store_page(db, *trunk);
         },
         malformed + "; its check found: Freelist: size is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        c.arrange();
        if (HasFatalFailure()) return;
        const std::string damaged_bytes = *fs::read_bounded_file(db, 1 << 26);
        host_source_every_second();

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        if (!daemon.wait_for_stderr("\"Collector started\"", 30s)) {
            ADD_FAILURE() << daemon.stderr_so_far();
            continue;
        }
        EXPECT_TRUE(host_rows_stored(db));  // in the new store
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("Start-up failed"), std::string::npos) << r.err;
        expect_renewed(data(), db, damaged_bytes, r.err, c.cause);
    }
}

// An index damaged in a stopped store (its first page no longer reads, as
// a failing card leaves it) is met at the first reading the daemon stores:
// the index is built again in the store, which stays in service with every
// row it held, said in one WARN; nothing is moved aside and no ERROR said.
TEST_F(DaemonTest, AnIndexDamagedInAStoppedStoreIsMendedInPlace) {
    const stdfs::path db = data() / "collector.db";
    enrol_fixture();
    make_daemon_store(db, true, 300);
    const auto page = test::store_root_page(db, test::kFixtureDekHex, "idx_metrics_ts");
    ASSERT_TRUE(page);
    test::damage_store_page(db, *page);
    host_source_every_second();

    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_mended\"", 30s)) << daemon.stderr_so_far();
    EXPECT_TRUE(test::eventually(
        [&] {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            if (!store) return false;
            auto n = count_raw_rows(*store, "host", "c-test");
            return n && *n > 300;
        },
        30s));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    for (const auto& e : stdfs::directory_iterator(data()))
        EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
    ASSERT_TRUE(store.ok()) << store.error().compact();
    auto seeded = store->prepare("SELECT count(*) FROM host_metrics INDEXED BY idx_metrics_ts "
                                 "WHERE timestamp BETWEEN 1700000001000 AND 1700000300000");
    ASSERT_TRUE(seeded.ok());
    auto row = seeded->step();
    ASSERT_TRUE(row.ok() && *row) << (row ? "" : row.error().compact());
    EXPECT_EQ(seeded->column_int(0), 300);
    auto found = check_store_pages(*store);
    ASSERT_TRUE(found.ok()) << found.error().compact();
    EXPECT_FALSE(*found) << (*found)->compact();

    size_t mended = 0;
    for (const auto& l : json_lines(r.err)) {
        EXPECT_NE(l["level"], "ERROR") << l.dump();
        if (l.value("event", std::string()) != "collector.store_mended") continue;
        ++mended;
        EXPECT_EQ(l["level"], "WARN");
        EXPECT_NE(l["message"].get<std::string>().find("idx_metrics_ts (of host_metrics) was damaged"),
                  std::string::npos)
            << l.dump();
    }
    EXPECT_EQ(mended, 1u) << r.err;
}

// A read of the store's file that fails once as the daemon starts (EIO,
// injected at its system call as a card that timed out gives it) is tried
// again beneath SQLite, which never hears of it: the store stays where it
// is with its rows and goes on taking them, and nothing is said.
// Skipped where strace cannot trace.
TEST_F(DaemonTest, AReadThatFailsOnceAtStartIsNotDamage) {
    const stdfs::path strace = "/usr/bin/strace";
    if (!stdfs::exists(strace)) GTEST_SKIP() << "strace is not installed";
    {
        test::SpawnOptions probe;
        probe.args = {"-qq", "-o", "/dev/null", "/bin/true"};
        if (test::run_process(strace, probe, 20s).exit_code != 0)
            GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    }
    const stdfs::path db = data() / "collector.db";
    // The first reads of the file: its first page as the key is applied,
    // and the pages of its schema after it.
    for (int nth : {1, 2, 3}) {
        SCOPED_TRACE(nth);
        stdfs::remove_all(data());
        enrol_fixture();
        make_daemon_store(db, true, 300);
        if (HasFatalFailure()) return;
        host_source_every_second();
        auto o = options();
        // The daemon's first thread, which opens the store, as `strace -p`
        // would reach it.
        o.args.insert(o.args.begin(), {"-qq", "-o", "/dev/null", "-e", "trace=pread64", "-e",
                                       fmt::format("inject=pread64:error=EIO:when={}", nth), "-P", db.string(),
                                       QX_COLLECTOR_EXE});
        test::Subprocess daemon(strace, o);
        if (!daemon.wait_for_stderr("\"Collector started\"", 30s)) {
            ADD_FAILURE() << daemon.stderr_so_far();
            continue;
        }
        EXPECT_TRUE(test::eventually(
            [&] {
                auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
                auto n = store ? count_raw_rows(*store, "host", "c-test") : Result<int64_t>(int64_t{0});
                return n && *n > 300;
            },
            30s));
        // strace passes the daemon's end on; the daemon is the one told to stop.
        const auto holder = lock_holder(store_lock_path(db));
        ASSERT_TRUE(holder);
        ::kill(holder->pid, SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("collector.store_damaged"), std::string::npos) << r.err;
        size_t passed = 0;
        for (const auto& l : json_lines(r.err))
            if (l.value("event", std::string()) == "collector.store_checked") {
                ++passed;
                EXPECT_EQ(l["level"], "WARN");
                EXPECT_EQ(l["message"],
                          "The store failed as it was opened, and opened when tried again: a read that failed for a "
                          "moment, as a failing card gives. It stays in service");
            }
        // Waited out beneath SQLite (core/store/brownout_vfs.hpp): SQLite
        // never hears of it, and there is nothing to say.
        EXPECT_EQ(passed, 0u) << r.err;
        for (const auto& e : stdfs::directory_iterator(data()))
            EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    }
}

// A damaged page of the free list opens and reads; the first page the
// daemon must take from it fails "SQL logic error", every use after it
// "out of memory", and SQLite never calls it damage. After a few such
// failures the store's check finds it, and it is renewed as other damage
// is: the collection goes on in a new store, the failures end.
TEST_F(DaemonTest, AFreeListDamagedWhileRunningIsFoundByTheStoresCheck) {
    const stdfs::path db = data() / "collector.db";
    enrol_fixture();
    make_daemon_store(db, true, 0, [](StoreConnection& store) {
        // Host rows until the next would want a page of its own: the
        // daemon's first row takes one from the free list.
        for (int64_t i = 0;; ++i) {
            auto pages = [&] {
                auto st = store.prepare("PRAGMA page_count");
                EXPECT_TRUE(st && *st->step());
                return st->column_int(0);
            };
            const int64_t before = pages();
            ASSERT_TRUE(store.execute_batch("SAVEPOINT probe").ok());
            ASSERT_TRUE(store
                            .execute_batch(fmt::format(
                                "INSERT INTO host_metrics (collector_id, timestamp, hostname, cpu_usage, cpu_count, "
                                "mem_total, mem_used, disk_total, disk_used, load_1, load_5, load_15, uptime_secs) "
                                "VALUES ('c-test', {}, 'h', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
                                1700000000000 + i * 1000))
                            .ok());
            if (pages() > before) {
                ASSERT_TRUE(store.execute_batch("ROLLBACK TO probe; RELEASE probe").ok());
                break;
            }
            ASSERT_TRUE(store.execute_batch("RELEASE probe").ok());
        }
        fill_free_list(store);
    });
    const auto trunk = test::find_free_list_trunk(db, test::kFixtureDekHex);
    ASSERT_TRUE(trunk);
    test::damage_store_page(db, *trunk);
    const std::string damaged_bytes = *fs::read_bounded_file(db, 1 << 26);
    host_source_every_second();

    test::Subprocess daemon(QX_COLLECTOR_EXE, options());
    ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_damaged\"", 60s)) << daemon.stderr_so_far();
    EXPECT_TRUE(host_rows_stored(db));
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_renewed(data(), db, damaged_bytes, r.err, "database disk image is malformed; its check found: Freelist: ");

    // Met while running, after the start; the failures before the check,
    // none after the renewal.
    const auto lines = json_lines(r.err);
    size_t started = lines.size(), renewed = lines.size(), failed_before = 0, failed_after = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].value("event", std::string()) == "collector.started") started = std::min(started, i);
        if (lines[i].value("event", std::string()) == "collector.store_damaged") renewed = std::min(renewed, i);
        if (lines[i].value("message", std::string()) == "Failed to insert reading")
            ++(i < renewed ? failed_before : failed_after);
    }
    EXPECT_LT(started, renewed) << r.err;
    EXPECT_GE(failed_before, 1u) << r.err;
    EXPECT_EQ(failed_after, 0u) << r.err;
}

// A move aside of a damaged store cut short by the process's end (killed
// between its renames) is finished at the next start, before the store is
// opened: the store's -wal (and -shm) join its file under the copy's name,
// where the rows of its log read, a new store is started, and one ERROR
// names both, as status.json does. The copy is the one its record names,
// whatever another copy's name says (a later time, with the clock set back
// since); an earlier version's move, without a record, is found from the
// layout when no other copy could be the one.
TEST_F(DaemonTest, AStartFinishesAMoveAsideCutShort) {
    const struct {
        const char* name;
        bool wal_moved;
        bool recorded;
    } cases[] = {{"an earlier version's, cut after the file", false, false},
                 {"an earlier version's, cut after the -wal", true, false},
                 {"recorded, cut after the file, beside a copy named later", false, true},
                 {"recorded, cut after the -wal, beside a copy named later", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        const stdfs::path db = data() / "collector.db";
        const std::string copy =
            db.string() + (c.recorded ? ".damaged-1-20261216T093512Z" : ".damaged-20261216T093512Z");
        const std::string other = db.string() + ".damaged-20261217T093512Z";
        if (c.recorded) {
            put(other, "another store");
            ASSERT_TRUE(write_store_move_record({db, copy}).ok());
        }
        {
            auto conn = open_encrypted_store(db, test::kFixtureDekHex);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn->execute_batch("CREATE TABLE kept(x)").ok());
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(conn->execute("INSERT INTO kept VALUES (randomblob(100))").ok());
            // Left as a killed process leaves it: the rows in the log.
            sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        stdfs::rename(db, copy);
        if (c.wal_moved) stdfs::rename(db.string() + "-wal", copy + "-wal");
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        // Past start-up: the stop is watched for by then.
        ASSERT_TRUE(daemon.wait_for_stderr("\"Collection loop started\"", 30s)) << daemon.stderr_so_far();
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        EXPECT_TRUE(stdfs::is_regular_file(copy));
        EXPECT_TRUE(stdfs::is_regular_file(copy + "-shm"));
        EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
        if (c.recorded) {
            EXPECT_EQ(*fs::read_bounded_file(other, 1 << 10), "another store");
            EXPECT_FALSE(stdfs::exists(other + "-wal"));
            EXPECT_FALSE(stdfs::exists(other + "-shm"));
        }
        {
            auto moved = open_encrypted_store_read_only(copy, test::kFixtureDekHex);
            ASSERT_TRUE(moved.ok()) << moved.error().compact();
            auto count = moved->prepare("SELECT count(*) FROM kept");
            ASSERT_TRUE(count.ok()) << count.error().compact();
            auto row = count->step();
            ASSERT_TRUE(row.ok() && *row);
            EXPECT_EQ(count->column_int(0), 40);
        }
        {
            auto fresh = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            ASSERT_TRUE(fresh.ok()) << fresh.error().compact();
            EXPECT_FALSE(fresh->prepare("SELECT count(*) FROM kept").ok());
        }
        size_t errors = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l["level"] != "ERROR") continue;
            ++errors;
            EXPECT_EQ(l["event"], "collector.store_damaged");
            EXPECT_EQ(l["path"], db.string());
            EXPECT_EQ(l["moved_to"], copy);
        }
        EXPECT_EQ(errors, 1u) << r.err;
        auto snap = read_status_snapshot(data());
        ASSERT_TRUE(snap && snap->store_notice) << r.err;
        EXPECT_TRUE(snap->store_notice->starts_with(db.string() + " was damaged and moved aside to " + copy +
                                                    "; the move, cut short by the daemon's end, was finished at "))
            << *snap->store_notice;
        EXPECT_TRUE(snap->store_notice->ends_with(" and a new store was started")) << *snap->store_notice;
    }
}

// A record of a move that describes none (garbled, cut short, empty, all
// NUL, naming a path outside, the store itself or another store) beside a
// whole store at its name never stops the start: the record is set aside,
// named in a WARN, and the daemon starts on the store as it is, its rows
// (those in its -wal too) there.
TEST_F(DaemonTest, ARecordThatDescribesNoMoveIsSetAsideAndTheStartGoesOn) {
    const struct {
        const char* name;
        std::string record;
    } cases[] = {
        {"garbled", "{\"file\": \"collector.db\", \"moved_to\""},
        {"cut short", R"({"file":"collector.db","moved_to":"collector.db.dam)"},
        {"empty", ""},
        {"all NUL", std::string(64, '\0')},
        {"a path outside", R"({"file":"collector.db","moved_to":"../../outside.db"})"},
        {"the store itself", R"({"file":"collector.db","moved_to":"collector.db"})"},
        {"another store", R"({"file":"other.db","moved_to":"other.db.damaged-1-20261216T093512Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        const stdfs::path db = data() / "collector.db";
        {
            auto conn = open_encrypted_store(db, test::kFixtureDekHex);
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn->execute_batch("CREATE TABLE kept(x)").ok());
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(conn->execute("INSERT INTO kept VALUES (randomblob(100))").ok());
            // Left as a killed process leaves it: the rows in the log.
            sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        put(store_move_record_path(db), c.record);
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";

        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(daemon.wait_for_stderr("\"Collection loop started\"", 30s)) << daemon.stderr_so_far();
        daemon.signal(SIGTERM);
        auto r = daemon.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;

        EXPECT_FALSE(stdfs::exists(store_move_record_path(db)));
        const std::string aside = store_move_record_path(db).string() + ".set-aside";
        auto set_aside_record = fs::read_bounded_file(aside, 1 << 10);
        ASSERT_TRUE(set_aside_record.ok()) << set_aside_record.error().compact() << "\n" << r.err;
        EXPECT_EQ(*set_aside_record, c.record);
        EXPECT_TRUE(damaged_copies(db).empty());
        {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
            ASSERT_TRUE(store.ok()) << store.error().compact();
            auto count = store->prepare("SELECT count(*) FROM kept");
            ASSERT_TRUE(count.ok()) << count.error().compact();
            auto row = count->step();
            ASSERT_TRUE(row.ok() && *row);
            EXPECT_EQ(count->column_int(0), 40);
        }
        size_t set_aside = 0;
        for (const auto& l : json_lines(r.err)) {
            EXPECT_NE(l["level"], "ERROR") << l.dump();
            if (l.value("event", "") != "collector.store_move_record_set_aside") continue;
            ++set_aside;
            EXPECT_EQ(l["level"], "WARN");
            EXPECT_EQ(l["path"], store_move_record_path(db).string());
            EXPECT_EQ(l["set_aside"], aside);
        }
        EXPECT_EQ(set_aside, 1u) << r.err;
    }
}

// The host rows of the store at `db` from before `until_ms` (read beside
// a daemon, or after it), -1 when it does not read.
int64_t host_rows_before(const stdfs::path& db, int64_t until_ms) {
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
    if (!store) return -1;
    auto st = store->prepare(fmt::format("SELECT count(*) FROM host_metrics WHERE timestamp < {}", until_ms));
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->column_int(0) : -1;
}

// A daemon killed (SIGKILL, as a board that resets) in the middle of the
// carry of a damaged store's rows into the new store, which it goes
// through in steps beside the collection: the next start goes on where
// the carry stopped and finishes it, every row that reads in the copy in
// the new store once, said in its line. So with the carry begun by a
// start that finished a move cut short.
TEST_F(DaemonTest, ACarryCutShortByAKillIsFinishedByTheNextStart) {
    constexpr int kRows = 300'000;
    const int64_t until_ms = 1'700'000'000'000 + int64_t{kRows + 1} * 1000;
    const stdfs::path db = data() / "collector.db";
    const struct {
        const char* name;
        bool cut_move;
        // The copy removed by hand before the next start: the carry ends
        // with what it had carried.
        bool copy_removed;
    } cases[] = {{"a store damaged in a table, renewed at start", false, false},
                 {"a move cut short, finished at start", true, false},
                 {"the copy removed before the next start", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data());
        enrol_fixture();
        make_daemon_store(db, true, kRows);
        if (HasFatalFailure()) return;
        if (c.cut_move) {
            const std::string copy = db.string() + ".damaged-1-20261216T093512Z";
            ASSERT_TRUE(write_store_move_record({db, copy}).ok());
            stdfs::rename(db, copy);
        } else {
            // The domains' table, which every start reads: the host rows read whole.
            const auto page = test::store_root_page(db, test::kFixtureDekHex, "source_schema");
            ASSERT_TRUE(page);
            test::damage_store_page(db, *page);
        }
        host_source_every_second();
        {
            test::Subprocess first(QX_COLLECTOR_EXE, options());
            ASSERT_TRUE(first.wait_for_stderr("\"collector.store_carry_begun\"", 60s)) << first.stderr_so_far();
            // Some of the rows carried, not all.
            ASSERT_TRUE(test::eventually([&] { return host_rows_before(db, until_ms) > 0; }, 60s))
                << first.stderr_so_far();
            first.signal(SIGKILL);
            auto killed = first.wait(30s);
            EXPECT_EQ(killed.term_signal, SIGKILL) << killed.err;
            EXPECT_EQ(killed.err.find("the carry finished"), std::string::npos) << "the carry was not cut short";
        }
        {
            auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
            ASSERT_TRUE(store.ok()) << store.error().compact();
            auto recorded = carry_record(*store);
            ASSERT_TRUE(recorded.ok() && *recorded);
        }
        const int64_t carried_before = host_rows_before(db, until_ms);
        EXPECT_GT(carried_before, 0);
        EXPECT_LT(carried_before, kRows);
        if (c.copy_removed) {
            size_t removed = 0;
            for (const auto& e : stdfs::directory_iterator(data()))
                if (e.path().filename().string().starts_with("collector.db.damaged-")) removed += stdfs::remove(e.path());
            ASSERT_GT(removed, 0u);
        }

        // Without its copy the carry ends with what it had carried.
        const std::string end_words = c.copy_removed ? "carries nothing more" : "the carry finished at";
        test::Subprocess next(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(next.wait_for_stderr(end_words, 120s)) << next.stderr_so_far();
        next.signal(SIGTERM);
        auto r = next.wait(30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(host_rows_before(db, until_ms), c.copy_removed ? carried_before : kRows);
        size_t lines = 0;
        for (const auto& l : json_lines(r.err)) {
            if (l.value("event", std::string()) == "collector.store_carry_begun" && !c.copy_removed)
                EXPECT_NE(l["message"].get<std::string>().find("goes on where it stopped"), std::string::npos)
                    << l.dump();
            if (l.value("event", std::string()) != "collector.store_carried") continue;
            ++lines;
            const std::string words = l["message"].get<std::string>();
            EXPECT_NE(words.find(end_words), std::string::npos) << words;
            if (c.copy_removed) {
                EXPECT_EQ(words.find("stay in"), std::string::npos) << words;
                EXPECT_GE(l["carried"].get<int64_t>(), carried_before) << words;
            } else {
                EXPECT_NE(words.find(fmt::format("host_metrics {}", kRows)), std::string::npos) << words;
            }
        }
        EXPECT_EQ(lines, 1u) << r.err;
        auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex, StoreWriters::None);
        ASSERT_TRUE(store.ok());
        auto recorded = carry_record(*store);
        ASSERT_TRUE(recorded.ok());
        EXPECT_FALSE(*recorded);
    }
}

// A store found damaged on a nearly full disk, beside older copies that
// hold the space a new store needs: the copies beyond their bound are
// removed, each named, before the new store is started in the space they
// leave.
TEST_F(DaemonTest, ARenewalOnANearlyFullDiskRemovesOlderCopiesFirst) {
    const stdfs::path seed = dir_ / "seed";
    stdfs::remove_all(seed);
    stdfs::remove_all(data());
    enrol_fixture();
    env_["QX_DATA_DIR"] = data().string();
    env_["QX_SOURCES"] = "host";
    env_["QX_SETUP_PAGE"] = "0";
    env_["QX_POLL_INTERVAL"] = "1";
    // The store as a daemon leaves it, every table made.
    {
        test::Subprocess first(QX_COLLECTOR_EXE, options());
        // Past start-up: the stop is watched for by then.
        ASSERT_TRUE(first.wait_for_stderr("\"Collection loop started\"", 30s)) << first.stderr_so_far();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(30s).exit_code, 0);
    }
    const stdfs::path db = data() / "collector.db";
    test::damage_table_page(db, raw_table_name("host"), test::kFixtureDekHex);
    const uint64_t store_bytes = stdfs::file_size(db);
    const std::vector<stdfs::path> older = {data() / "collector.db.damaged-20261201T000000Z",
                                            data() / "collector.db.damaged-20261202T000000Z"};
    for (const auto& copy : older) put(copy, std::string(2 * store_bytes, 'x'));
    stdfs::rename(data(), seed);
    stdfs::create_directories(data());
    std::string why;
    // Less free than a new store takes.
    const auto full = test::full_disk_mount(data(), seed, 8 * store_bytes, why, store_bytes / 4);
    if (!full) GTEST_SKIP() << why;

    auto o = options();
    o.args.insert(o.args.begin(), QX_COLLECTOR_EXE);
    o.args.insert(o.args.begin(), full->begin() + 1, full->end());
    test::Subprocess daemon(full->front(), o);
    ASSERT_TRUE(daemon.wait_for_stderr("\"collector.store_damaged\"", 30s)) << daemon.stderr_so_far();
    daemon.signal(SIGTERM);
    auto r = daemon.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> removed;
    size_t errors = 0;
    for (const auto& l : json_lines(r.err)) {
        if (l.value("event", std::string()) == "collector.store_copy_removed") {
            EXPECT_EQ(l["level"], "WARN");
            removed.push_back(l["path"].get<std::string>());
        }
        if (l["level"] != "ERROR") continue;
        ++errors;
        EXPECT_TRUE(l["message"].get<std::string>().starts_with("The store was damaged: it was moved aside"))
            << l["message"].get<std::string>();
        // Said as the carry begins: the line after the carry says what it carried.
        EXPECT_NE(l["message"].get<std::string>().find("what still reads is being carried into the new store"),
                  std::string::npos)
            << l["message"].get<std::string>();
    }
    EXPECT_EQ(removed, (std::vector<std::string>{older[0].string(), older[1].string()})) << r.err;
    EXPECT_EQ(errors, 1u) << r.err;
}

// A start on a file system with no space left says so, naming the store,
// the bytes free and the file system, whether the store is to be made or is
// there already; the key is not suspected.
TEST_F(DaemonTest, AFullDiskIsNamedAsSuch) {
    const struct {
        const char* name;
        bool store_there;
    } cases[] = {{"a new store", false}, {"a store made before", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path seed = dir_ / "seed";
        stdfs::remove_all(seed);
        stdfs::remove_all(data());
        stdfs::create_directories(data());
        write_identity(seed);
        put(seed / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
        if (c.store_there) ASSERT_TRUE(open_encrypted_store(seed / "collector.db", test::kFixtureDekHex).ok());
        std::string why;
        const auto full = test::full_disk_mount(data(), seed, 1 << 20, why);
        if (!full) GTEST_SKIP() << why;
        env_["QX_DATA_DIR"] = data().string();
        env_["QX_SOURCES"] = "host";
        env_["QX_SETUP_PAGE"] = "0";
        auto r = test::run_mounted(*full, QX_COLLECTOR_EXE, options());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto at = r.err.find("Error: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string full_words = "The disk holding " + (data() / "collector.db").string() +
                                       " is full: 0 bytes free on the file system at " + data().string() + " (";
        EXPECT_TRUE(r.err.substr(at).starts_with("Error: Failed to open database\n\nCaused by:\n    " + full_words))
            << r.err;
        EXPECT_EQ(r.err.find("wrong-key"), std::string::npos) << r.err;
    }
}

// The times of the host rows in the store at `db`, in order (read beside
// the daemon); nothing when it does not read.
std::vector<int64_t> host_times(const stdfs::path& db) {
    std::vector<int64_t> out;
    auto store = open_encrypted_store_read_only(db, test::kFixtureDekHex);
    if (!store) return out;
    auto st = store->prepare("SELECT timestamp FROM host_metrics ORDER BY timestamp");
    if (!st) return out;
    auto times = st->collect([](Statement& row) { return row.get_int(0); });
    return times ? std::move(*times) : out;
}

// The daemon with its data directory on the tests' failing file system: a
// card that fails everything for a while and then answers again is waited
// out (windows of reads or writes alone are the store's own tests:
// brownout_vfs_test.cpp and store_check_test.cpp). Nothing
// is moved aside, no row committed before it is lost, and readings are
// stored again within 15 s of the card answering.
class BrownoutDaemon : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        stdfs::create_directories(dir_ / "card");
        stdfs::create_directories(data());
        fs_ = std::make_unique<test::FaultFs>(dir_ / "card", data());
        if (auto why = fs_->start()) GTEST_SKIP() << *why;
    }

    void brownout(test::Fault fault, std::chrono::milliseconds window) {
        enrol_fixture();
        host_source_every_second();
        const stdfs::path db = data() / "collector.db";
        test::Subprocess daemon(QX_COLLECTOR_EXE, options());
        ASSERT_TRUE(host_rows_stored(db)) << daemon.stderr_so_far();
        const std::vector<int64_t> committed = host_times(db);
        ASSERT_FALSE(committed.empty());

        fs_->fail(fault, window);
        ASSERT_TRUE(test::eventually([&] { return !fs_->failing(); }, window + 10s));
        const auto answered = std::chrono::steady_clock::now();
        // A reading the store did not hold when the card began failing:
        // one held while it failed, or one taken since (every 10 s).
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto times = host_times(db);
                return !times.empty() && times.back() > committed.back();
            },
            15s))
            << daemon.stderr_so_far();
        const auto storing_again = std::chrono::steady_clock::now() - answered;

        daemon.signal(SIGTERM);
        auto r = daemon.wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("collector.store_damaged"), std::string::npos) << r.err;
        EXPECT_TRUE(damaged_copies(db).empty()) << r.err;
        const std::vector<int64_t> after = host_times(db);
        for (int64_t t : committed) EXPECT_TRUE(std::ranges::binary_search(after, t)) << "lost the row of " << t;
        EXPECT_GT(fs_->failed(fault), 0u);
        std::cout << fmt::format("[ brownout ] {} ms window: {} operations failed; storing again {} ms after "
                                 "the card answered\n",
                                 window.count(), fs_->failed(fault),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(storing_again).count());
    }

    std::unique_ptr<test::FaultFs> fs_;
};

TEST_F(BrownoutDaemon, EverythingFailedForTenSeconds) { brownout(test::Fault::All, 10s); }

}  // namespace
}  // namespace qx::collector
