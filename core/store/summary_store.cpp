#include "core/store/summary_store.hpp"

#include <sqlcipher/sqlite3.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/dish_ring.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

// Every statement creates only what is missing, so the script runs on every
// open. The tables after host_metrics, starlink_ring and source_schema belong
// to the fleet server, which shares this file layout; the collector leaves
// them empty and they carry only a minimal set of columns here.
constexpr std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS host_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    hostname TEXT NOT NULL,
    cpu_usage REAL NOT NULL,
    cpu_count INTEGER NOT NULL,
    mem_total INTEGER NOT NULL,
    mem_used INTEGER NOT NULL,
    disk_total INTEGER NOT NULL,
    disk_used INTEGER NOT NULL,
    load_1 REAL NOT NULL,
    load_5 REAL NOT NULL,
    load_15 REAL NOT NULL,
    uptime_secs INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_metrics_unique ON host_metrics (collector_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_metrics_ts ON host_metrics (timestamp);

CREATE TABLE IF NOT EXISTS collectors (
    collector_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL DEFAULT 'org-default',
    fleet_id TEXT,
    name TEXT,
    enrolled_at_ms INTEGER,
    last_seen_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_collectors_org ON collectors (org_id);

CREATE TABLE IF NOT EXISTS fleets (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fleets_org ON fleets (org_id);

CREATE TABLE IF NOT EXISTS collector_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_collector_events_collector_at ON collector_events (collector_id, at_ms);

)sql";

// The tables after the dish's samples (made by ensure_ring_table between the
// two scripts, in the place they have always had in the file).
constexpr std::string_view kSchemaScriptAfterRing = R"sql(
CREATE TABLE IF NOT EXISTS live_extra_snapshots (
    collector_id TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    payload BLOB NOT NULL,
    PRIMARY KEY (collector_id, at_ms)
);

CREATE TABLE IF NOT EXISTS cert_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT NOT NULL,
    serial TEXT NOT NULL,
    issued_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cert_log_collector ON cert_log (collector_id);

CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at_ms INTEGER NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_log_at ON audit_log (at_ms);

CREATE TABLE IF NOT EXISTS source_schema (
    domain_key TEXT PRIMARY KEY,
    schema_version INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS org_settings (
    org_id TEXT PRIMARY KEY,
    settings TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS alert_settings (
    org_id TEXT PRIMARY KEY,
    webhook_url TEXT,
    enabled INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS alert_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_ms INTEGER NOT NULL,
    payload TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_alert_outbox_next ON alert_outbox (next_attempt_ms);

CREATE TABLE IF NOT EXISTS alert_instances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT NOT NULL,
    rule TEXT NOT NULL,
    opened_ms INTEGER NOT NULL,
    closed_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_alert_instances_collector ON alert_instances (collector_id, opened_ms);

CREATE TABLE IF NOT EXISTS alert_acks (
    instance_id INTEGER PRIMARY KEY,
    acked_by TEXT NOT NULL,
    acked_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS alert_silences (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT,
    rule TEXT,
    until_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_alert_silences_until ON alert_silences (until_ms);

CREATE TABLE IF NOT EXISTS maintenance_windows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT,
    starts_ms INTEGER NOT NULL,
    ends_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_maintenance_windows_ends ON maintenance_windows (ends_ms);
)sql";

constexpr std::string_view kVerdictEventsScript = R"sql(
CREATE TABLE IF NOT EXISTS verdict_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector_id TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    verdict TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_verdict_events_collector_at ON verdict_events (collector_id, at_ms);
)sql";

struct ColumnUpkeep {
    std::string_view table;
    std::string_view column;
    std::string_view sql;
};

constexpr std::array<ColumnUpkeep, 6> kColumnUpkeep = {{
    {"collectors", "local_status", "ALTER TABLE collectors ADD COLUMN local_status TEXT"},
    {"collectors", "location_config", "ALTER TABLE collectors ADD COLUMN location_config TEXT"},
    {"alert_outbox", "rule", "ALTER TABLE alert_outbox ADD COLUMN rule TEXT NOT NULL DEFAULT ''"},
    {"alert_settings", "webhook_secret_set_ms",
     "ALTER TABLE alert_settings ADD COLUMN webhook_secret_set_ms INTEGER NOT NULL DEFAULT 0"},
    {"alert_outbox", "last_error", "ALTER TABLE alert_outbox ADD COLUMN last_error TEXT NOT NULL DEFAULT ''"},
    {"alert_outbox", "channel", "ALTER TABLE alert_outbox ADD COLUMN channel TEXT NOT NULL DEFAULT ''"},
}};

// The raw table's suffix (none) and each tier's.
constexpr std::array<std::string_view, 4> kTierSuffixes = {"", tier_suffix(RollupTier::FiveMin),
                                                           tier_suffix(RollupTier::Hourly),
                                                           tier_suffix(RollupTier::Daily)};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text form of a 32-byte key: exactly 64 hexadecimal digits.
bool is_key_text(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex_digit); }

// Applies the raw key. The statement is built only from 64 hexadecimal
// digits (lower-cased: the key bytes are the same), so nothing else can ever
// reach the PRAGMA; the text is wiped once SQLite has it.
Status apply_key(StoreConnection& conn, std::string_view dek_hex) {
    if (!is_key_text(dek_hex)) return make_error("Database key must be 64 hexadecimal characters");
    std::string stmt;
    stmt.reserve(96);  // no reallocation leaves a copy of the key behind
    stmt = "PRAGMA key = \"x'";
    for (char c : dek_hex) stmt += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    stmt += "'\";";
    Status st = conn.execute_batch(stmt);
    sodium_memzero(stmt.data(), stmt.size());
    return st;
}

// Whether `dek_hex` authenticates a page of the store named `name` (opened
// with `flags`) other than the first: SQLCipher's check of every page's
// HMAC, which reads the file itself, page 1 or not, on a connection of its
// own (the one whose first page failed answers nothing more). A wrong key,
// or a file that is no store of this kind, authenticates none; a store
// whose first page is damaged, as a worn card tears the page rewritten at
// every merge, fails there alone. Asked only when the first page fails, so
// it costs a store that opens nothing.
bool key_opens_other_pages(const std::string& name, int flags, std::string_view dek_hex) {
    sqlite3* raw = nullptr;
    const int rc_open = sqlite3_open_v2(name.c_str(), &raw, (flags & ~SQLITE_OPEN_CREATE & ~SQLITE_OPEN_READWRITE) |
                                                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                                                               SQLITE_OPEN_NOMUTEX,
                                        brownout_vfs());
    StoreConnection conn(raw);
    if (rc_open != SQLITE_OK || !apply_key(conn, dek_hex)) return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA cipher_integrity_check", -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    int64_t failed_beyond_first = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const std::string_view said = line != nullptr ? line : "";
        // "HMAC verification failed for page 7", "error reading … page 7 …"
        if (said != "ok" && said.find("page 1 ") == std::string_view::npos && !said.ends_with("page 1"))
            ++failed_beyond_first;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return false;
    const char* file = sqlite3_db_filename(raw, "main");
    struct stat info {};
    if (file == nullptr || ::stat(file, &info) != 0) return false;
    int64_t page_size = 0;
    if (sqlite3_prepare_v2(raw, "PRAGMA cipher_page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        page_size = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    const int64_t pages = page_size > 0 ? info.st_size / page_size : 0;
    return pages >= 2 && failed_beyond_first < pages - 1;
}

Status probe_key(StoreConnection& conn) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), "SELECT count(*) FROM sqlite_master;", -1, &raw, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    std::string message = rc == SQLITE_OK ? "" : sqlite3_errmsg(conn.handle());
    int extended = rc == SQLITE_OK ? 0 : sqlite3_extended_errcode(conn.handle());
    std::optional<Error> full = rc == SQLITE_OK ? std::nullopt : full_disk_error(conn.handle(), rc);
    if (!full && rc != SQLITE_OK) full = read_only_fs_error(conn.handle(), rc);
    sqlite3_finalize(raw);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xff) == SQLITE_NOTADB) return Error("Incorrect database encryption key", ErrorKind::WrongKey, 26);
    // No key can help here: the disk is full, or read-only, and said to be.
    if (full) return std::move(*full);
    return Error(fmt::format("Could not read this database after applying the key — this is NOT a wrong-key "
                             "error: {}",
                             message),
                 ErrorKind::Other, extended);
}

// The domain that is now "connection" was once "link": its raw table, tiers
// and schema row take the new name unless the new ones already exist.
Status rename_legacy_link(StoreConnection& conn) {
    for (std::string_view suffix : kTierSuffixes) {
        std::string old_name = fmt::format("metrics_link{}", suffix);
        std::string new_name = fmt::format("metrics_connection{}", suffix);
        auto old_exists = table_exists(conn, old_name);
        if (!old_exists) return std::move(old_exists).error();
        if (!*old_exists) continue;
        auto new_exists = table_exists(conn, new_name);
        if (!new_exists) return std::move(new_exists).error();
        if (*new_exists) continue;
        QX_TRY(conn.execute_batch(fmt::format("ALTER TABLE {} RENAME TO {}", old_name, new_name)));
    }
    auto has_schema_table = table_exists(conn, "source_schema");
    if (!has_schema_table) return std::move(has_schema_table).error();
    if (*has_schema_table)
        QX_TRY(conn.execute_batch(
            "UPDATE OR IGNORE source_schema SET domain_key = 'connection' WHERE domain_key = 'link'"));
    return {};
}

Status upkeep_columns(StoreConnection& conn) {
    for (const auto& u : kColumnUpkeep) {
        auto cols = table_columns(conn, u.table);
        if (!cols) return std::move(cols).error();
        if (!cols->contains(std::string(u.column))) QX_TRY(conn.execute_batch(u.sql));
    }
    return {};
}

Status check_names(const SourceSchema& schema) {
    if (auto why = name_rule_violation(schema.domain_key))
        return make_error("domain_key '{}': {}", schema.domain_key, *why);
    for (const auto& c : schema.columns)
        if (auto why = name_rule_violation(c.name)) return make_error("{}.{}: {}", schema.domain_key, c.name, *why);
    return {};
}

// The quoted names of the schema's columns joined by ", ".
std::string quoted_column_list(const SourceSchema& schema) {
    std::string out;
    for (const auto& c : schema.columns) {
        if (!out.empty()) out += ", ";
        out += quote_identifier(c.name);
    }
    return out;
}

Result<Row> read_raw_row(const Statement& st, const SourceSchema& schema) {
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    Row row{schema.domain_key, {}, *ts};
    row.values.reserve(schema.columns.size());
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        auto cell = read_cell(st, static_cast<int>(i + 1), schema.columns[i].value_type);
        if (!cell) return std::move(cell).error();
        row.values.push_back(std::move(*cell));
    }
    return row;
}

// A connection to the store named `name` (a path, or a "file:" URI) opened
// with `flags`, the key applied and checked.
Result<StoreConnection> open_keyed(const std::string& name, int flags, std::string_view dek_hex) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, brownout_vfs());
    StoreConnection conn(raw);  // closes the handle on every early return
    if (rc != SQLITE_OK) {
        if (raw == nullptr) return sqlite_error(nullptr, rc);
        return sqlite_error(raw, rc);
    }

    // Names in generated SQL are double-quoted; with SQLite's legacy reading
    // of double-quoted text a missing column would turn into a string
    // literal instead of failing, so that reading is switched off.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);

    QX_TRY(apply_key(conn, dek_hex));
    if (auto probed = probe_key(conn); !probed) {
        // The first page alone does not tell a wrong key from a damaged page.
        if (probed.error().kind() == ErrorKind::WrongKey && key_opens_other_pages(name, flags, dek_hex))
            return Error(fmt::format("{}: its first page does not read, though the key opens its others",
                                     sqlite3_errstr(SQLITE_CORRUPT)),
                         ErrorKind::Other, SQLITE_CORRUPT);
        return std::move(probed).error();
    }
    return conn;
}

// A read-only connection to the store at `path`: the key applied and
// checked, nothing else touched.
Result<StoreConnection> open_store_reader(const std::filesystem::path& path, std::string_view dek_hex) {
    auto conn = open_keyed(path.string(), SQLITE_OPEN_READONLY, dek_hex);
    if (!conn) return conn;
    QX_TRY(conn->execute_batch("PRAGMA busy_timeout = 5000;"
                               "PRAGMA query_only = ON;"));
    return conn;
}

// A write-ahead log of this size or less holds its header at most, no rows.
constexpr uintmax_t kWalHeaderBytes = 32;

// The URI of the database file at `path` with the parameters `query`: the
// absolute path with '%', '?' and '#' escaped, so that no part of a name
// can be read as a parameter.
std::string store_file_uri(const std::filesystem::path& path, std::string_view query) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    const std::string name = (ec ? path : absolute).string();
    std::string uri = name.starts_with('/') ? "file://" : "file:";
    for (char c : name) {
        if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02x}", static_cast<unsigned char>(c));
        else uri += c;
    }
    uri += '?';
    uri += query;
    return uri;
}

// How many tables, indexes and the like the store's schema holds.
Result<int64_t> table_count(StoreConnection& conn) {
    auto st = conn.prepare_uncached("SELECT count(*) FROM sqlite_master");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->get_int(0) : Result<int64_t>(int64_t{0});
}

bool is_empty_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// A store that cannot be opened for what stands at its path, not for its
// key: named, with what is wrong in words and what to do. Any other
// failure is returned as it is.
Error name_store_damage(const std::filesystem::path& path, Error failure) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Error(fmt::format("{} is a folder, where the store's file should be: move the folder aside to start "
                                 "a new store, or put the store back there from a copy",
                                 path.string()),
                     ErrorKind::Other, failure.code());
    if ((failure.code() & 0xff) == SQLITE_CORRUPT) return damaged_store_error(path, failure);
    return failure;
}

}  // namespace

Status refuse_store_without_tables(StoreConnection& conn, const std::filesystem::path& path) {
    auto count = table_count(conn);
    if (!count) return std::move(count).error();
    if (*count > 0) return {};
    return make_error("The store {} opens with its key but holds no tables: it is not a store to go on with, "
                      "but most likely a copy torn while a daemon was writing it (its file and its -wal copied "
                      "at different moments). Restore a copy taken with the daemon stopped, or move it aside, "
                      "with its -wal and -shm files beside it, to start a new store",
                      path.string());
}

namespace {

Result<StoreConnection> open_store_for_writing(const std::filesystem::path& path, std::string_view dek_hex) {
    // Refuse an unusable key before the file is created or touched.
    if (!is_key_text(dek_hex)) return make_error("Database key must be 64 hexadecimal characters");

    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);  // opening reports it
    // A file with something in it is a store made before, not a new one.
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) && before.st_size > 0;

    auto opened = open_keyed(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, dek_hex);
    if (!opened) return opened;
    StoreConnection conn = std::move(*opened);
    bool fresh = !existed;
    if (existed) {
        auto count = table_count(conn);
        if (!count) return std::move(count).error();
        // A first commit cut short, rolled back from its journal as the
        // count read the file, leaves it empty: a new store after all.
        if (*count == 0 && !is_empty_file(path)) QX_TRY(refuse_store_without_tables(conn, path));
        fresh = *count == 0;
    }
    QX_TRY(conn.execute_batch("PRAGMA foreign_keys = ON;"
                              "PRAGMA busy_timeout = 5000;"));
    const auto make_tables = [&]() -> Status {
        QX_TRY(rename_legacy_link(conn));
        QX_TRY(conn.execute_batch(kSchemaScript));
        QX_TRY(ensure_ring_table(conn));
        QX_TRY(conn.execute_batch(kSchemaScriptAfterRing));
        QX_TRY(conn.execute_batch(kVerdictEventsScript));
        return upkeep_columns(conn);
    };
    if (fresh) {
        // A new store gets its tables in one commit before it has a log: a
        // commit without one is on the disk whole when it returns, so a
        // power cut at any moment leaves no store or one with its tables,
        // never the bare first page a torn copy leaves (with a log, the
        // tables would wait in it, unsynced, until its first merge).
        QX_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
        if (auto made = make_tables(); !made) {
            (void)conn.execute_batch("ROLLBACK");
            return std::move(made).error();
        }
        QX_TRY(conn.execute_batch("COMMIT"));
    }
    QX_TRY(conn.execute_batch("PRAGMA journal_mode = WAL;"
                              "PRAGMA synchronous = NORMAL;"));
    if (!fresh) QX_TRY(make_tables());
    // Readers of the same store, for work that reads on another thread. The
    // key text stays with the connection, wiped when the last of its
    // copies goes.
    auto key = std::make_shared<const SecretString>(dek_hex);
    conn.set_reader_opener([path, key] { return open_store_reader(path, key->view()); });
    return conn;
}

Result<StoreConnection> open_store_for_reading(const std::filesystem::path& path, std::string_view dek_hex,
                                               StoreWriters writers) {
    if (!is_key_text(dek_hex)) return make_error("Database key must be 64 hexadecimal characters");

    // SQLite names the log and its index after the file a link leads to.
    const std::filesystem::path file = fs::follow_links(path).at;
    std::filesystem::path wal = file;
    wal += "-wal";
    std::filesystem::path shm = file;
    shm += "-shm";
    std::error_code ec;
    const bool has_wal = std::filesystem::exists(wal, ec);
    const uintmax_t wal_bytes = has_wal ? std::filesystem::file_size(wal, ec) : 0;
    const bool wal_has_rows = has_wal && !ec && wal_bytes > kWalHeaderBytes;
    const bool has_shm = std::filesystem::exists(shm, ec);

    std::string query;
    if (has_wal && has_shm && (wal_has_rows || writers == StoreWriters::Possible)) {
        // The log is read through its index, mapped read-only: beside a
        // daemon writing the store, its index as the daemon keeps it; in a
        // store nobody has open, rebuilt in this process's memory from the
        // log. A log without rows is read so only while a writer may be
        // adding to it.
        query = "mode=ro&readonly_shm=1";
    } else if (wal_has_rows) {
        return Error(fmt::format("{} holds changes not yet merged into the store, and their index {} is "
                                 "missing: reading them would make it. A copy needs both files beside the "
                                 "store; the daemon merges the changes when it next opens it",
                                 wal.string(), shm.string()),
                     ErrorKind::NotFound);
    } else {
        // Every row is in the file itself: it is read as a file that does
        // not change, which makes no log or index and takes no lock.
        query = "mode=ro&immutable=1";
    }
    auto opened = open_keyed(store_file_uri(path, query), SQLITE_OPEN_READONLY, dek_hex);
    if (!opened) return opened;
    // A read-only connection never merges the log, nor removes it on close.
    sqlite3_db_config(opened->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    QX_TRY(opened->execute_batch("PRAGMA busy_timeout = 5000;"
                                 "PRAGMA query_only = ON;"));
    return opened;
}

}  // namespace

Error damaged_store_error(const std::filesystem::path& path, const Error& failure) {
    return Error(fmt::format("The store {} is damaged ({}); this is NOT a wrong-key error: move it aside, with "
                             "its -wal and -shm files beside it, to start a new store, or restore it from a copy",
                             path.string(), sqlite3_errstr(failure.code() & 0xff)),
                 ErrorKind::Other, failure.code());
}

Result<StoreConnection> open_encrypted_store(const std::filesystem::path& path, std::string_view dek_hex) {
    auto conn = open_store_for_writing(path, dek_hex);
    if (!conn) return name_store_damage(path, std::move(conn).error());
    return conn;
}

Result<StoreConnection> open_encrypted_store_read_only(const std::filesystem::path& path,
                                                       std::string_view dek_hex, StoreWriters writers) {
    auto conn = open_store_for_reading(path, dek_hex, writers);
    if (!conn) return name_store_damage(path, std::move(conn).error());
    return conn;
}

namespace {

// Whether a problem quick_check names is a page whose read failed with an
// I/O error ("error code=266"), not one that read and did not hold what it
// should.
bool names_card_failure(std::string_view line) {
    const auto at = line.find("error code=");
    if (at == std::string_view::npos) return false;
    int code = 0;
    for (char c : line.substr(at + 11)) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
    }
    return (code & 0xff) == SQLITE_IOERR && code != SQLITE_IOERR_CORRUPTFS;
}

}  // namespace

Result<std::optional<Error>> check_store_pages(StoreConnection& conn) {
    const auto damaged = [](std::string what) {
        return std::optional<Error>(Error(fmt::format("{}; {}", sqlite3_errstr(SQLITE_CORRUPT), what),
                                          ErrorKind::Other, SQLITE_CORRUPT));
    };
    // A page that fails its check ends the statement as a failure, often
    // after the problems found before it.
    const auto stopped = [&](Error e) -> Result<std::optional<Error>> {
        // A read the card failed (brownout_vfs.hpp) tells nothing of the
        // pages: the check could not run.
        if ((e.code() & 0xff) == SQLITE_IOERR && !is_store_damage(e)) return e;
        if (!is_store_damage(e) && (!failure_wants_check(e) || (e.code() & 0xff) == SQLITE_NOMEM)) return e;
        return damaged(fmt::format("its check could not read it: {}", e.message()));
    };
    auto st = conn.prepare_uncached("PRAGMA quick_check");
    if (!st) return stopped(std::move(st).error());
    std::string first;
    uint64_t more = 0;
    std::optional<Error> failure;
    for (;;) {
        auto row = st->step();
        if (!row) {
            failure = std::move(row).error();
            break;
        }
        if (!*row) break;
        // One problem a line, under a heading per schema ("*** in database
        // main ***"); a whole store answers "ok" alone.
        for (std::string_view line : text::split_lines(st->column_text(0))) {
            // A page no tree uses, off the free list too, is a problem of
            // its own: the store's care reclaims it.
            if (line.empty() || line == "ok" || line.starts_with("*** ")) continue;
            // "Page 7: unable to get the page. error code=266": a read the
            // card failed, not a page that read wrong.
            if (names_card_failure(line))
                return Error(fmt::format("{}; its check could not read a page: {}", sqlite3_errstr(SQLITE_IOERR), line),
                             ErrorKind::Other, SQLITE_IOERR_READ);
            if (first.empty()) first = line;
            else ++more;
        }
    }
    if (!first.empty())
        return damaged(more == 0 ? fmt::format("its check found: {}", first)
                                 : fmt::format("its check found: {}, and {} more problems", first, more));
    if (failure) return stopped(std::move(*failure));
    return std::optional<Error>();
}

Status checkpoint_and_close(StoreConnection& conn) {
    Status merged;
    if (conn.is_open()) {
        const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) merged = sqlite_error(conn.handle(), rc);
    }
    conn = StoreConnection();
    return merged;
}

Status ensure_registered(StoreConnection& conn, const SourceSchema& schema) {
    QX_TRY(check_names(schema));
    if (schema.domain_key != "host") {
        std::string table = raw_table_name(schema.domain_key);
        std::string qt = quote_identifier(table);
        std::string defs;
        for (const auto& c : schema.columns) {
            if (!defs.empty()) defs += ",\n            ";
            defs += fmt::format("{} {}", quote_identifier(c.name), sql_type_name(c.value_type));
        }
        QX_TRY(conn.execute_batch(fmt::format(
            "CREATE TABLE IF NOT EXISTS {0} (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            collector_id TEXT NOT NULL,\n"
            "            timestamp INTEGER NOT NULL,\n"
            "            {1},\n"
            "            UNIQUE(collector_id, timestamp)\n"
            "        );\n"
            "        CREATE INDEX IF NOT EXISTS {2} ON {0}(timestamp);",
            qt, defs, quote_identifier("idx_" + table + "_ts"))));

        auto existing = table_columns(conn, table);
        if (!existing) return std::move(existing).error();
        for (const auto& c : schema.columns) {
            if (existing->contains(c.name)) continue;
            // No NOT NULL here: rows of sources that leave this column empty
            // must still be stored (INSERT OR IGNORE would drop them), while
            // the default gives the rows stored before a value.
            QX_TRY(conn.execute_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {} DEFAULT {};", qt,
                                                  quote_identifier(c.name), sql_type_name(c.value_type),
                                                  c.value_type == ValueType::Text ? "''" : "0")));
        }
    }
    std::array<SqlValue, 2> params = {SqlValue(std::in_place_index<3>, schema.domain_key),
                                      SqlValue(std::in_place_index<1>, int64_t{schema.schema_version})};
    auto r = conn.execute(
        "INSERT INTO source_schema (domain_key, schema_version) VALUES (?1, ?2) "
        "ON CONFLICT(domain_key) DO UPDATE SET schema_version = excluded.schema_version",
        params);
    if (!r) return std::move(r).error();
    return {};
}

Result<std::set<std::string>> table_columns(StoreConnection& conn, std::string_view table) {
    auto st = conn.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table)));
    if (!st) return std::move(st).error();
    std::set<std::string> names;
    for (;;) {
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) break;
        auto name = st->get_text(1);
        if (!name) return std::move(name).error();
        names.insert(std::move(*name));
    }
    return names;
}

Result<bool> table_exists(StoreConnection& conn, std::string_view table) {
    auto st = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, table));
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return false;
    auto n = st->get_int(0);
    if (!n) return std::move(n).error();
    return *n > 0;
}

uint64_t store_size_bytes(const std::filesystem::path& path) {
    // SQLite keeps its companions beside the database file itself, so beside
    // a symbolic link's final target; they are the whole name plus "-wal" and
    // "-shm" (for "collector.db": "collector.db-wal" and "collector.db-shm").
    const std::filesystem::path file = fs::follow_links(path).at;
    uint64_t total = 0;
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::path p = file;
        p += suffix;
        auto size = std::filesystem::file_size(p, ec);
        if (!ec) total += size;
    }
    return total;
}

SqlValue cell_to_sql(const CellValue& cell) {
    switch (cell.type()) {
    case CellValue::Type::Int: return SqlValue(std::in_place_index<1>, *cell.if_int());
    case CellValue::Type::Real: return SqlValue(std::in_place_index<2>, *cell.if_real());
    case CellValue::Type::Text: return SqlValue(std::in_place_index<3>, *cell.if_text());
    case CellValue::Type::Null: break;
    }
    return SqlNull{};
}

std::string raw_table_name(std::string_view domain_key) {
    if (domain_key == "host") return "host_metrics";
    return fmt::format("metrics_{}", domain_key);
}

// ---- RawInsert ----

RawInsert::RawInsert(const SourceSchema& schema) : columns_(schema.columns.size()) {
    sql_ = fmt::format("INSERT OR IGNORE INTO {} (collector_id, timestamp",
                       quote_identifier(raw_table_name(schema.domain_key)));
    for (const auto& c : schema.columns) {
        sql_ += ", ";
        sql_ += quote_identifier(c.name);
    }
    sql_ += ") VALUES (";
    for (size_t i = 1; i <= columns_ + 2; ++i) sql_ += i == 1 ? fmt::format("?{}", i) : fmt::format(", ?{}", i);
    sql_ += ")";
}

Result<int> RawInsert::run(StoreConnection& conn, std::string_view collector_id, const Row& row) const {
    if (row.values.size() != columns_)
        return make_error("wrong number of SQL parameters: {} given, {} expected", row.values.size(), columns_);
    auto st = conn.prepare(sql_);
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, row.timestamp));
    for (size_t i = 0; i < columns_; ++i) QX_TRY(st->bind(static_cast<int>(i + 3), cell_to_sql(row.values[i])));
    auto n = st->execute();
    if (!n) return std::move(n).error();
    return static_cast<int>(*n);
}

// ---- Raw-table reads ----

Result<CellValue> read_cell(const Statement& st, int col, ValueType type) {
    SqlType stored = st.column_type(col);
    if (stored == SqlType::Null) return CellValue::Null();
    switch (type) {
    case ValueType::Int:
        if (stored == SqlType::Integer) return CellValue::Int(st.column_int(col));
        break;
    case ValueType::Real:
        if (stored == SqlType::Integer) return CellValue::Real(static_cast<double>(st.column_int(col)));
        if (stored == SqlType::Real) return CellValue::Real(st.column_real(col));
        break;
    case ValueType::Text:
        if (stored == SqlType::Text) {
            auto text = st.get_text(col);
            if (!text) return std::move(text).error();
            return CellValue::Text(std::move(*text));
        }
        break;
    }
    return st.invalid_column_type(col);
}

Result<std::optional<TimeSpan>> raw_time_span(StoreConnection& conn, std::string_view domain_key,
                                              std::string_view collector_id) {
    auto st = conn.prepare(fmt::format("SELECT MIN(timestamp), MAX(timestamp) FROM {} WHERE collector_id = ?1",
                                       quote_identifier(raw_table_name(domain_key))));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<TimeSpan>();
    auto lo = st->get_opt_int(0);
    if (!lo) return std::move(lo).error();
    auto hi = st->get_opt_int(1);
    if (!hi) return std::move(hi).error();
    if (!*lo || !*hi) return std::optional<TimeSpan>();
    return std::optional<TimeSpan>(TimeSpan{**lo, **hi});
}

Result<int64_t> count_raw_rows(StoreConnection& conn, std::string_view domain_key, std::string_view collector_id) {
    auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE collector_id = ?1",
                                       quote_identifier(raw_table_name(domain_key))));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return int64_t{0};
    return st->get_int(0);
}

Result<std::vector<Row>> raw_rows_since(StoreConnection& conn, const SourceSchema& schema,
                                        std::string_view collector_id, int64_t since_ms, uint32_t limit) {
    auto st = conn.prepare(fmt::format(
        "SELECT timestamp, {} FROM {} WHERE collector_id = ?1 AND timestamp > ?2 ORDER BY timestamp ASC LIMIT ?3",
        quoted_column_list(schema), quote_identifier(raw_table_name(schema.domain_key))));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, since_ms));
    QX_TRY(st->bind_int(3, int64_t{limit}));
    return st->collect([&](Statement& s) { return read_raw_row(s, schema); });
}

Result<std::vector<Row>> newest_raw_rows_since(StoreConnection& conn, const SourceSchema& schema,
                                               std::string_view collector_id, int64_t since_ms, uint32_t limit) {
    auto st = conn.prepare(fmt::format(
        "SELECT timestamp, {} FROM {} WHERE collector_id = ?1 AND timestamp > ?2 ORDER BY timestamp DESC LIMIT ?3",
        quoted_column_list(schema), quote_identifier(raw_table_name(schema.domain_key))));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    QX_TRY(st->bind_int(2, since_ms));
    QX_TRY(st->bind_int(3, int64_t{limit}));
    auto rows = st->collect([&](Statement& s) { return read_raw_row(s, schema); });
    if (rows) std::reverse(rows->begin(), rows->end());
    return rows;
}

Result<std::optional<Row>> latest_raw_row(StoreConnection& conn, const SourceSchema& schema,
                                          std::string_view collector_id) {
    auto st = conn.prepare(
        fmt::format("SELECT timestamp, {} FROM {} WHERE collector_id = ?1 ORDER BY timestamp DESC LIMIT 1",
                    quoted_column_list(schema), quote_identifier(raw_table_name(schema.domain_key))));
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_text(1, collector_id));
    auto more = st->step();
    if (!more) return std::move(more).error();
    if (!*more) return std::optional<Row>();
    auto row = read_raw_row(*st, schema);
    if (!row) return std::move(row).error();
    return std::optional<Row>(std::move(*row));
}

}  // namespace qx
