// A thin layer over the bundled SQLCipher: the connection with its cache of
// prepared statements, statements with checked binding and typed reads, and
// SQLite failures as qx::Error.
//
// Nothing here locks or logs: a StoreConnection is used by one thread at a
// time (its owner serialises access) and callers add the context of a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qx {

struct SqlNull {
    bool operator==(const SqlNull&) const = default;
};

// A value bound to a statement parameter.
using SqlValue = std::variant<SqlNull, int64_t, double, std::string, std::vector<uint8_t>>;

// The error of a failed SQLite call: SQLite's own message and its extended
// result code (the primary code is code() & 0xff). A failure that a full
// disk caused is full_disk_error's instead, and one that a read-only file
// system caused read_only_fs_error's.
Error sqlite_error(sqlite3* db, int rc);

// The error of a failed SQLite call on `db` when the disk holding its
// database file is full: SQLITE_FULL, or an I/O error whose system error is
// ENOSPC or whose file system has no space left. It names the file, the
// bytes free and the file system's mount point, SQLite's message in
// parentheses: "The disk holding /data/collector.db is full: 0 bytes free
// on the file system at /data (database or disk is full)", with the
// extended result code and ErrorKind::Io. None for any other failure, or
// when the file's name or file system cannot be learnt.
std::optional<Error> full_disk_error(sqlite3* db, int rc);

// The error of a failed SQLite call on `db` when the file system holding
// its database file is read-only (mounted so, or remounted read-only under
// a running daemon after disk errors): SQLITE_IOERR, SQLITE_READONLY or
// SQLITE_CANTOPEN on a file system marked read-only, or SQLITE_IOERR with
// the system error EROFS. It names
// the file and the mount point, SQLite's message inside, and what to do,
// with the extended result code and ErrorKind::Io. None for any other
// failure. sqlite_error gives it.
std::optional<Error> read_only_fs_error(sqlite3* db, int rc);

// `name` in double quotes, any double quote inside doubled, so that it can
// only ever be read as one identifier.
std::string quote_identifier(std::string_view name);

// What a result column holds in the current row.
enum class SqlType : uint8_t { Integer, Real, Text, Blob, Null };
std::string_view sql_type_text(SqlType t);  // "Integer", "Real", "Text", "Blob", "Null"

class StoreConnection;

// What a connection's failures have said of its store so far: the first
// that said it is damaged (is_store_damage), kept from then on, with how
// many said so, and whether a check of the store's pages confirmed it; and
// how many others had no cause but the store's own (failure_wants_check)
// since the count was last cleared.
struct StoreHealth {
    std::optional<Error> damage;
    bool damage_confirmed = false;
    uint64_t damage_reports = 0;
    uint64_t unexplained_failures = 0;
    // A call failed with an I/O error the card gave for longer than the
    // store waits (core/store/brownout_vfs.hpp). The bundled SQLCipher
    // decrypts the page a failed read left, and answers "out of memory" to
    // every later call of the connection: it is opened again once the card
    // answers, and no damage is taken from it.
    bool card_failed = false;
    void note(const Error& e);
    // What every call of a connection with damage noted fails with: the
    // damage, named as damage (is_store_damage) when a check found it in
    // words of its own.
    Error damage_error() const;
};

// A prepared statement. One taken from the connection's cache goes back to it
// (reset, bindings cleared) when this object is destroyed; an uncached one is
// finalised. A statement must not outlive its connection.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* handle() const { return stmt_; }
    int parameter_count() const;

    // Parameters are numbered from 1. Text and blobs are copied by SQLite.
    Status bind(int index, const SqlValue& value);
    Status bind_null(int index);
    Status bind_int(int index, int64_t v);
    Status bind_real(int index, double v);
    Status bind_text(int index, std::string_view v);
    Status bind_blob(int index, std::span<const uint8_t> v);
    // Binds values to parameters 1..n after checking that the statement has
    // exactly n parameters.
    Status bind_all(std::span<const SqlValue> values);

    // Advances to the next result row: true when a row is ready, false when
    // the statement has finished.
    Result<bool> step();
    // Steps through every result row, turning each into a value with `map`
    // (a callable taking this statement and returning Result<T>).
    template <typename Map>
    auto collect(Map&& map) -> Result<std::vector<typename std::invoke_result_t<Map&, Statement&>::value_type>> {
        std::vector<typename std::invoke_result_t<Map&, Statement&>::value_type> out;
        for (;;) {
            auto more = step();
            if (!more) return std::move(more).error();
            if (!*more) return out;
            auto item = map(*this);
            if (!item) return std::move(item).error();
            out.push_back(std::move(*item));
        }
    }
    // Runs the statement to its end; returns the number of rows it changed.
    Result<int64_t> execute();
    // Back to the start with the bindings kept.
    void reset();

    // Raw access to the current row (columns numbered from 0).
    int column_count() const;
    SqlType column_type(int col) const;
    std::string_view column_name(int col) const;
    int64_t column_int(int col) const;
    double column_real(int col) const;
    std::string_view column_text(int col) const;
    std::span<const uint8_t> column_blob(int col) const;

    // Typed reads that fail with an invalid-column-type error naming the
    // column's index, name and stored type: an integer column reads only an
    // INTEGER; a real column reads REAL or INTEGER (converted); a text column
    // reads TEXT that is valid UTF-8. The optional forms read NULL as none.
    Result<int64_t> get_int(int col) const;
    Result<std::optional<int64_t>> get_opt_int(int col) const;
    Result<double> get_real(int col) const;
    Result<std::optional<double>> get_opt_real(int col) const;
    Result<std::string> get_text(int col) const;
    Result<std::optional<std::string>> get_opt_text(int col) const;

    // The invalid-column-type error for column `col` of the current row.
    Error invalid_column_type(int col) const;

private:
    friend class StoreConnection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, bool* in_use, StoreHealth* health)
        : stmt_(stmt), db_(db), in_use_(in_use), health_(health) {}
    void release();
    Status check_bind(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    bool* in_use_ = nullptr;  // the cache slot's flag; null for an uncached statement
    StoreHealth* health_ = nullptr;  // the connection's notes of its failures
};

// Whether `e`, a failure of an open store, says that the store's file is
// damaged (SQLite's "database disk image is malformed", a page that no
// longer reads as the store's own, or a read the system failed, which the
// bundled SQLCipher says so of too: such damage is confirmed before it is
// acted on).
bool is_store_damage(const Error& e);

// Whether `e`, a failure of SQLite on an open store, may come of damage
// that SQLite does not call so: any failure but damage itself, a full disk,
// a read-only file system, a lock (SQLITE_BUSY, SQLITE_LOCKED) and a store
// that may not be opened or written (SQLITE_CANTOPEN, SQLITE_READONLY,
// SQLITE_PERM), which say what they are. A page
// that fails its check leaves the connection answering "SQL logic error",
// "out of memory" or "cannot commit - no transaction is active" to every
// later call; only a check of the store's pages tells that from a passing
// fault. Failures of this layer's own (a wrong number of parameters, a
// column of another type) have no SQLite code and are never counted.
bool failure_wants_check(const Error& e);

// One open database connection, opened without SQLite's per-connection mutex.
// Not safe for two threads at once; it does no locking of its own. A reader
// it opens (open_reader) is a connection of its own, which another thread
// may use while this one is in use.
class StoreConnection {
public:
    StoreConnection() = default;
    // Takes ownership of an open handle.
    explicit StoreConnection(sqlite3* db) : db_(db) {}
    StoreConnection(StoreConnection&& o) noexcept;
    StoreConnection& operator=(StoreConnection&& o) noexcept;
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;
    ~StoreConnection();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    // Whether a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
    bool in_transaction() const;

    // The first failure of this connection that said its store is damaged
    // (is_store_damage), or the damage a check of its store found
    // (note_damage_found), kept from then on: after it SQLite may report
    // anything ("out of memory") for the same cause, so every later call of
    // the connection (a statement prepared, stepped or run) fails with the
    // damage itself, without reaching SQLite, and its callers need not ask.
    // A connection with damage noted never merges its log into the damaged
    // file on close.
    const std::optional<Error>& damage() const { return health_->damage; }
    // Damage found otherwise than by a failure of this connection (a check
    // of the store's pages on a reader); kept when none was noted yet, and
    // confirmed either way.
    void note_damage_found(Error e);
    // Whether the damage noted was found by a check (note_damage_found), not
    // only said by SQLite: the bundled SQLCipher says a read that failed
    // once (EIO from a card) is damage too, so what it says alone is
    // confirmed before the store is given up.
    bool damage_confirmed() const { return health_->damage_confirmed; }
    // How many failures of this connection said its store is damaged.
    uint64_t damage_reports() const { return health_->damage_reports; }
    // A failure of another connection to the same store (a reader on
    // another thread) noted as this connection's own.
    void note_failure(const Error& e) { health_->note(e); }

    // Failures since the count was last cleared that may come of damage
    // SQLite does not call so (failure_wants_check).
    uint64_t unexplained_failures() const { return health_->unexplained_failures; }
    // Whether a call of this connection failed with an I/O error of the
    // card (StoreHealth::card_failed): it answers nothing more.
    bool card_failed() const { return health_->card_failed; }
    void clear_unexplained_failures() { health_->unexplained_failures = 0; }

    // Runs every statement of `sql` in turn, stopping at the first failure.
    // No parameters; nothing is cached. Here and in what follows, a
    // connection that is not open (none was opened, or it was closed) fails
    // with "the store is not open".
    Status execute_batch(std::string_view sql);

    // A statement from the cache (prepared on first use). Statements are kept
    // per SQL text; the least recently used one is dropped beyond kCacheSize.
    Result<Statement> prepare(std::string_view sql);
    // A statement used once and finalised afterwards.
    Result<Statement> prepare_uncached(std::string_view sql);

    // prepare + bind_all + execute: the number of rows changed.
    Result<int64_t> execute(std::string_view sql, std::span<const SqlValue> params = {});

    static constexpr size_t kCacheSize = 64;

    // How to open a read-only connection to the same database, left by the
    // code that opened this one (open_encrypted_store leaves one).
    using ReaderOpener = std::function<Result<StoreConnection>()>;
    void set_reader_opener(ReaderOpener opener) { reader_opener_ = std::move(opener); }
    bool can_open_reader() const { return static_cast<bool>(reader_opener_); }
    // The way to open readers, for a thread of their own.
    ReaderOpener reader_opener() const { return reader_opener_; }
    // A new read-only connection to the same database; an error when no way
    // to open one was left.
    Result<StoreConnection> open_reader() const;

private:
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
        uint64_t last_used = 0;
    };
    void close();
    void evict_one();

    // What every use of a connection that is not open fails with, instead of
    // SQLite's "bad parameter or other API misuse".
    static Error not_open_error();

    sqlite3* db_ = nullptr;
    // On the heap, so that statements keep its address across moves.
    std::unique_ptr<StoreHealth> health_ = std::make_unique<StoreHealth>();
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
    uint64_t use_counter_ = 0;
    ReaderOpener reader_opener_;
};

}  // namespace qx
