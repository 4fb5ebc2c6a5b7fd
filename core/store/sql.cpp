/*
 * Wraps SQLite connections and statements so that calls return Result values. Failing codes become
 * Error values: a full disk or a read-only file system is named as such, with the file and mount
 * point. Every failure of a connection's calls is noted in its StoreHealth, and once damage is
 * noted, prepare, step and execute_batch return the damage error without touching the database.
 * StoreConnection keeps prepared statements by SQL text and evicts the least recently used free
 * one. A Statement taken from that cache is reset and handed back when released, while an uncached
 * one is finalized.
 */
#include "core/store/sql.hpp"

#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "core/clock.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

// The mount point of the file system holding the directory `dir`: the last
// directory up from it on the same device.
std::filesystem::path mount_point_of(const std::filesystem::path& dir) {
    // Climbs one parent at a time while the device id stays that of dir, stopping at the root or
    // at a parent whose stat fails. Example: /data/store on a file system mounted at /data, with /
    // on another device, gives /data. If dir itself fails stat, dir is returned unchanged.
    std::filesystem::path at = dir;
    struct stat here {};
    if (::stat(at.c_str(), &here) != 0) return at;
    while (at.has_relative_path()) {
        std::filesystem::path up = at.parent_path();
        struct stat above {};
        if (::stat(up.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
        at = std::move(up);
    }
    return at;
}

// The database file of `db`'s main schema, with the file system that holds
// its folder; nothing for a database without a file or one not looked at.
struct DatabasePlace {
    std::filesystem::path file;
    std::filesystem::path dir;
    struct statvfs fs {};
};

// A database with no file name (in memory or temporary), or whose folder fails statvfs, yields
// nothing. The callers then fall back to the plain error.
std::optional<DatabasePlace> database_place(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    std::error_code ec;
    DatabasePlace place;
    place.file = std::filesystem::absolute(name, ec);
    if (ec) return std::nullopt;
    place.dir = place.file.parent_path();
    if (::statvfs(place.dir.c_str(), &place.fs) != 0) return std::nullopt;
    return place;
}

}  // namespace

std::optional<Error> full_disk_error(sqlite3* db, int rc) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE (778) has the
    // primary SQLITE_IOERR (10).
    const int primary = rc & 0xff;
    if (db == nullptr || (primary != SQLITE_FULL && primary != SQLITE_IOERR)) return std::nullopt;
    const auto place = database_place(db);
    if (!place) return std::nullopt;
    const auto& [file, dir, space] = *place;
    // SQLITE_FULL always counts; an I/O error counts only when the system said ENOSPC or no blocks
    // are left free to unprivileged users.
    if (primary == SQLITE_IOERR && sqlite3_system_errno(db) != ENOSPC && space.f_bavail != 0) return std::nullopt;
    // The connection's own message describes rc only when its last error has the same primary
    // code. Otherwise the fixed text for rc is used and rc stays the code.
    const bool current = sqlite3_errcode(db) == primary;
    // f_bavail counts free blocks of f_frsize bytes each.
    const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    return Error(fmt::format("The disk holding {} is full: {} bytes free on the file system at {} ({})",
                             file.string(), free_bytes, mount_point_of(dir).string(),
                             current ? sqlite3_errmsg(db) : sqlite3_errstr(rc)),
                 ErrorKind::Io, current ? sqlite3_extended_errcode(db) : rc);
}

std::optional<Error> read_only_fs_error(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (db == nullptr || (primary != SQLITE_IOERR && primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN))
        return std::nullopt;
    const auto place = database_place(db);
    if (!place) return std::nullopt;
    const auto& [file, dir, fs_info] = *place;
    // A connection refusing writes of itself (query_only, a read-only open)
    // says SQLITE_READONLY too, and a missing file SQLITE_CANTOPEN: only the
    // file system's own mark counts then.
    const bool marked = (fs_info.f_flag & ST_RDONLY) != 0;
    // Without that mark, only an I/O error whose system errno was EROFS counts.
    if (!marked && (primary != SQLITE_IOERR || sqlite3_system_errno(db) != EROFS)) return std::nullopt;
    const bool current = sqlite3_errcode(db) == primary;
    return Error(fmt::format("The file system holding {} is read-only (mounted read-only at {}; {}): nothing "
                             "can be stored until it is writable again. A disk remounted read-only after errors "
                             "wants checking (fsck) before it is mounted read-write",
                             file.string(), mount_point_of(dir).string(),
                             current ? sqlite3_errmsg(db) : sqlite3_errstr(rc)),
                 ErrorKind::Io, current ? sqlite3_extended_errcode(db) : rc);
}

// Tries the full disk first, then the read-only file system, and names each ErrorKind::Io.
// Anything else is ErrorKind::Other, with the connection's extended code and message when its last
// error matches rc, and otherwise rc and its fixed text.
Error sqlite_error(sqlite3* db, int rc) {
    if (auto full = full_disk_error(db, rc)) return std::move(*full);
    if (auto read_only = read_only_fs_error(db, rc)) return std::move(*read_only);
    int code = rc;
    std::string msg;
    if (db != nullptr && sqlite3_errcode(db) == (rc & 0xff)) {
        code = sqlite3_extended_errcode(db);
        msg = sqlite3_errmsg(db);
    } else {
        msg = sqlite3_errstr(rc);
    }
    return Error(std::move(msg), ErrorKind::Other, code);
}

// Wraps the name in double quotes and doubles each quote inside it: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string_view sql_type_text(SqlType t) {
    switch (t) {
    case SqlType::Integer: return "Integer";
    case SqlType::Real: return "Real";
    case SqlType::Text: return "Text";
    case SqlType::Blob: return "Blob";
    case SqlType::Null: return "Null";
    }
    // Reached only for a value outside the enumerators.
    return "Null";
}

// ---- Statement ----

bool is_store_damage(const Error& e) {
    // Damage is a primary code of SQLITE_CORRUPT or SQLITE_NOTADB, or exactly
    // SQLITE_IOERR_CORRUPTFS when it was not named a disk or file system error.
    const int primary = e.code() & 0xff;
    // A read the system failed (EIO) is SQLite's damage too, though not
    // every call turns its code into SQLITE_CORRUPT; on a file system
    // remounted read-only it is named as that (read_only_fs_error).
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
           (e.code() == SQLITE_IOERR_CORRUPTFS && e.kind() != ErrorKind::Io);
}

// Decides what counts in StoreHealth::unexplained_failures. Code 0, disk and file system errors,
// damage and the codes listed below all return false.
bool failure_wants_check(const Error& e) {
    const int primary = e.code() & 0xff;
    // A full disk and a read-only file system come as ErrorKind::Io
    // (full_disk_error, read_only_fs_error): they say what they are.
    if (e.code() == 0 || e.kind() == ErrorKind::Io || is_store_damage(e)) return false;
    // Nor does a store that may not be opened or written.
    switch (primary) {
    case SQLITE_OK:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: return false;
    default: return true;
    }
}

// Expects damage to hold a value. Damage from note_damage_found may carry any code, so it is
// returned with SQLITE_CORRUPT and is_store_damage holds for whatever callers get.
Error StoreHealth::damage_error() const {
    if (is_store_damage(*damage)) return *damage;
    return Error(damage->message(), damage->kind(), SQLITE_CORRUPT);
}

// Each damage report is counted, but only the first is kept, and after damage nothing else is
// noted. An I/O error not named Io (neither a full disk nor a read-only file system) marks the
// card as failed, which told reads.
void StoreHealth::note(const Error& e) {
    if (is_store_damage(e)) {
        ++damage_reports;
        if (!damage) damage = e;
        return;
    }
    if (damage) return;
    if ((e.code() & 0xff) == SQLITE_IOERR && e.kind() != ErrorKind::Io) card_failed = true;
    if (failure_wants_check(e)) ++unexplained_failures;
}

namespace {

// A failure as it is told: after the card failed a call of the connection
// (StoreHealth::card_failed), the "out of memory" the bundled SQLCipher
// answers every later call with is named for the card's failing reads (or
// calls), with how many failed and since when (io_failures); its code
// stays, which is never one of damage. Any other failure as it came.
Error told(const StoreHealth& health, Error e) {
    // No count is added when since_ms is 0.
    if (!health.card_failed || health.damage || (e.code() & 0xff) != SQLITE_NOMEM) return e;
    const IoFailures failed = io_failures();
    const bool reads = failed.reads_failed > 0;
    std::string count;
    if (failed.since_ms > 0)
        count = fmt::format(" ({} {} failed since {})", reads ? failed.reads_failed : failed.failed,
                            reads ? "reads" : "calls", format_utc_minute(failed.since_ms));
    return Error(fmt::format("the card holding the store is failing {}{}: this connection to it answers nothing "
                             "more until the store is opened again",
                             reads ? "reads" : "its calls", count),
                 e.kind(), e.code());
}

}  // namespace

// The moved-from statement keeps db_ and health_ but holds no statement, so its release does
// nothing.
Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_), in_use_(o.in_use_), health_(o.health_) {
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held before is released first, either back to the cache or finalized.
        release();
        stmt_ = o.stmt_;
        db_ = o.db_;
        in_use_ = o.in_use_;
        health_ = o.health_;
        o.stmt_ = nullptr;
        o.in_use_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

// A cached statement (in_use_ set) is reset, its bindings are cleared and its slot is marked free,
// so the next prepare of the same text reuses it. An uncached statement is finalized.
void Statement::release() {
    if (stmt_ == nullptr) return;
    if (in_use_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    in_use_ = nullptr;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK) return {};
    return sqlite_error(db_, rc);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }
Status Statement::bind_int(int index, int64_t v) { return check_bind(sqlite3_bind_int64(stmt_, index, v)); }
Status Statement::bind_real(int index, double v) { return check_bind(sqlite3_bind_double(stmt_, index, v)); }

Status Statement::bind_text(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
    return check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const uint8_t> v) {
    // A zero-length blob stays a blob (never NULL): SQLite binds a null
    // pointer as NULL, so an empty span gets a zero-length blob of its own.
    if (v.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check_bind(sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT));
}

// Works from the variant's index: 1 is integer, 2 real, 3 text and 4 blob; index 0 and any other
// index bind NULL.
Status Statement::bind(int index, const SqlValue& value) {
    switch (value.index()) {
    case 1: return bind_int(index, std::get<1>(value));
    case 2: return bind_real(index, std::get<2>(value));
    case 3: return bind_text(index, std::get<3>(value));
    case 4: return bind_blob(index, std::get<4>(value));
    default: return bind_null(index);
    }
}

Status Statement::bind_all(std::span<const SqlValue> values) {
    // The count must match the statement's parameters exactly. Values bind to parameters 1, 2 and
    // so on in order, and the first failing bind stops the loop.
    auto expected = static_cast<size_t>(parameter_count());
    if (values.size() != expected)
        return make_error("wrong number of SQL parameters: {} given, {} expected", values.size(), expected);
    for (size_t i = 0; i < values.size(); ++i) QX_TRY(bind(static_cast<int>(i + 1), values[i]));
    return {};
}

Result<bool> Statement::step() {
    // Once damage is known, no statement steps again.
    if (health_ != nullptr && health_->damage) return health_->damage_error();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error e = sqlite_error(db_, rc);
    // The failed statement is reset so it can be stepped again or handed back to the cache. The
    // error is noted in the health before told renames it.
    sqlite3_reset(stmt_);
    if (health_ == nullptr) return e;
    health_->note(e);
    return told(*health_, std::move(e));
}

// Steps to the end and drops any rows. It then reads the connection's count of rows changed by its
// latest insert, update or delete, and resets the statement for reuse.
Result<int64_t> Statement::execute() {
    for (;;) {
        auto r = step();
        if (!r) return std::move(r).error();
        if (!*r) break;
    }
    int64_t n = sqlite3_changes64(db_);
    sqlite3_reset(stmt_);
    return n;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

SqlType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return SqlType::Integer;
    case SQLITE_FLOAT: return SqlType::Real;
    case SQLITE_TEXT: return SqlType::Text;
    case SQLITE_BLOB: return SqlType::Blob;
    default: return SqlType::Null;
    }
}

std::string_view Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n != nullptr ? std::string_view(n) : std::string_view();
}

int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_real(int col) const { return sqlite3_column_double(stmt_, col); }

// The pointer is read before the byte count, as SQLite requires, so the length is that of the text
// form. The view lasts until the next step or reset.
std::string_view Statement::column_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

// SQLite returns a zero-length blob as a null pointer, which gives an empty span here.
std::span<const uint8_t> Statement::column_blob(int col) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    if (p == nullptr) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

Error Statement::invalid_column_type(int col) const {
    return make_error("invalid column type {} at index {}, name {}", sql_type_text(column_type(col)), col,
                      column_name(col));
}

// Strict: a real, text or NULL value is an error, whereas get_real also takes an integer and
// converts it.
Result<int64_t> Statement::get_int(int col) const {
    if (column_type(col) != SqlType::Integer) return invalid_column_type(col);
    return column_int(col);
}

Result<std::optional<int64_t>> Statement::get_opt_int(int col) const {
    if (column_type(col) == SqlType::Null) return std::optional<int64_t>();
    QX_TRY(get_int(col));
    return std::optional<int64_t>(column_int(col));
}

Result<double> Statement::get_real(int col) const {
    auto t = column_type(col);
    if (t == SqlType::Integer) return static_cast<double>(column_int(col));
    if (t == SqlType::Real) return column_real(col);
    return invalid_column_type(col);
}

Result<std::optional<double>> Statement::get_opt_real(int col) const {
    if (column_type(col) == SqlType::Null) return std::optional<double>();
    auto v = get_real(col);
    if (!v) return std::move(v).error();
    return std::optional<double>(*v);
}

// Only valid UTF-8 is copied out; any other text is an error that names the column.
Result<std::string> Statement::get_text(int col) const {
    if (column_type(col) != SqlType::Text) return invalid_column_type(col);
    std::string_view s = column_text(col);
    if (!text::valid_utf8(s)) return make_error("invalid UTF-8 text at index {}, name {}", col, column_name(col));
    return std::string(s);
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
    if (column_type(col) == SqlType::Null) return std::optional<std::string>();
    auto v = get_text(col);
    if (!v) return std::move(v).error();
    return std::optional<std::string>(std::move(*v));
}

// ---- StoreConnection ----

StoreConnection::StoreConnection(StoreConnection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), use_counter_(o.use_counter_),
      reader_opener_(std::move(o.reader_opener_)) {
    // Statements already handed out hold the health record's address. Swapping keeps that record
    // with the database handle and gives the moved-from object this object's fresh record.
    std::swap(health_, o.health_);
    o.db_ = nullptr;
    o.cache_.clear();
    o.reader_opener_ = nullptr;
}

StoreConnection& StoreConnection::operator=(StoreConnection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        use_counter_ = o.use_counter_;
        reader_opener_ = std::move(o.reader_opener_);
        // The moved-from object ends up with this object's old record, which is then cleared, so
        // it carries no damage from the database that was just closed.
        std::swap(health_, o.health_);
        *o.health_ = StoreHealth();
        o.db_ = nullptr;
        o.cache_.clear();
        o.reader_opener_ = nullptr;
    }
    return *this;
}

Result<StoreConnection> StoreConnection::open_reader() const {
    // A connection without a reader opener fails here rather than opening anything.
    if (!reader_opener_) return make_error("this connection cannot open a reader of its database");
    return reader_opener_();
}

StoreConnection::~StoreConnection() { close(); }

void StoreConnection::close() {
    // Cached statements are finalized before the database closes; close_v2 defers the close while
    // any statement handed out is still open.
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
    if (db_ != nullptr) {
        // The log stays as it is beside a damaged file, for whoever reads
        // the two later.
        if (health_->damage) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
}

// Keeps the first damage found and marks damage as confirmed either way.
void StoreConnection::note_damage_found(Error e) {
    if (!health_->damage) health_->damage = std::move(e);
    health_->damage_confirmed = true;
}

Error StoreConnection::not_open_error() { return Error("the store is not open", ErrorKind::Other, SQLITE_MISUSE); }

// SQLite's autocommit is off only inside an open transaction.
bool StoreConnection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Runs each statement in turn: prepare reads one, tail points past it, and the next prepare starts
// there. Each statement runs uncached through Statement::execute. The first failure returns and
// leaves the earlier statements done. Example: "BEGIN; DELETE FROM t;" runs two statements.
Status StoreConnection::execute_batch(std::string_view sql) {
    if (db_ == nullptr) return not_open_error();
    if (health_->damage) return health_->damage_error();
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
        if (rc != SQLITE_OK) {
            Error e = sqlite_error(db_, rc);
            health_->note(e);
            return told(*health_, std::move(e));
        }
        if (st == nullptr) break;  // only white space or comments left
        Statement s(st, db_, nullptr, health_.get());
        auto r = s.execute();
        if (!r) return std::move(r).error();
        p = tail;
    }
    return {};
}

Result<Statement> StoreConnection::prepare_uncached(std::string_view sql) {
    // sqlite3_prepare_v2 takes the length as an int.
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return make_error("SQL text too long");
    if (db_ == nullptr) return not_open_error();
    if (health_->damage) return health_->damage_error();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(db_, rc);
        health_->note(e);
        return told(*health_, std::move(e));
    }
    // Text with no statement in it prepares to a null handle.
    if (st == nullptr) return make_error("empty SQL statement");
    return Statement(st, db_, nullptr, health_.get());
}

// Picks the least recently used statement that is not in use. When every statement is in use, none
// is evicted.
void StoreConnection::evict_one() {
    auto victim = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->second.in_use) continue;
        if (victim == cache_.end() || it->second.last_used < victim->second.last_used) victim = it;
    }
    if (victim == cache_.end()) return;
    sqlite3_finalize(victim->second.stmt);
    cache_.erase(victim);
}

Result<Statement> StoreConnection::prepare(std::string_view sql) {
    // A damaged connection returns the damage error even for a statement it has cached.
    if (db_ != nullptr && health_->damage) return health_->damage_error();
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        // The same text in use twice at once (a nested query): the second
        // user gets a statement of its own.
        if (it->second.in_use) return prepare_uncached(sql);
        it->second.in_use = true;
        it->second.last_used = ++use_counter_;
        return Statement(it->second.stmt, db_, &it->second.in_use, health_.get());
    }
    auto fresh = prepare_uncached(sql);
    if (!fresh) return fresh;
    // A full cache first tries to free a slot by evicting a statement.
    if (cache_.size() >= kCacheSize) evict_one();
    if (cache_.size() >= kCacheSize) return fresh;  // every slot busy: use it once
    // The handle moves out of fresh so that its release does not finalize it. From here the cache
    // owns the handle, and the Statement points at its slot's in_use flag.
    sqlite3_stmt* st = fresh->stmt_;
    fresh->stmt_ = nullptr;
    auto [slot, inserted] = cache_.emplace(std::string(sql), Cached{st, true, ++use_counter_});
    (void)inserted;
    return Statement(st, db_, &slot->second.in_use, health_.get());
}

// Takes a cached statement, binds every parameter, runs it to the end and returns the rows
// changed.
Result<int64_t> StoreConnection::execute(std::string_view sql, std::span<const SqlValue> params) {
    auto st = prepare(sql);
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_all(params));
    return st->execute();
}

}  // namespace qx
