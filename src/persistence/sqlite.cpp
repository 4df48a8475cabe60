// The SQLite connection, its statement cache, typed column reads and the transaction guard.
#include "persistence/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#include "runtime/utf8.hpp"

namespace zv::persistence {
namespace {

// Dynamic statements (searches with optional filters) add variants; past this many the cache is
// emptied rather than grown without bound.
constexpr std::size_t kMaxCachedStatements = 256;

// SQLITE_NULL has no case of its own and takes the default, so a type error can name each of the
// five storage classes.
const char* storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

// --- RowReader ---------------------------------------------------------------------------------

void RowReader::fail(int col, std::string_view why) {
    // Later failures are dropped: error() keeps naming the first bad column, while the reads after
    // it still run and return whatever they find.
    if (error_.empty()) error_ = fmt::format("column {}: {}", col, why);
}

// The storage class is checked first because sqlite3_column_text would silently convert a number
// to text and hide a wrong column.
std::string RowReader::text(int col) {
    int t = sqlite3_column_type(s_, col);
    if (t != SQLITE_TEXT) {
        fail(col, fmt::format("expected TEXT, found {}", storage_name(t)));
        return {};
    }
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    std::string_view v(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
    // A text stored before every road in was made UTF-8 is mended here, so a session that holds
    // one can be resumed and sent again.
    return is_valid_utf8(v) ? std::string(v) : to_valid_utf8(v);
}

// NULL is a valid value here and leaves the row readable; another non-text type still fails inside
// text().
std::optional<std::string> RowReader::opt_text(int col) {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
}

std::int64_t RowReader::i64(int col) {
    int t = sqlite3_column_type(s_, col);
    if (t != SQLITE_INTEGER) {
        fail(col, fmt::format("expected INTEGER, found {}", storage_name(t)));
        return 0;
    }
    return sqlite3_column_int64(s_, col);
}

// A failed i64() returns 0, which passes the range check, so its error stands. 2147483648 is one
// past the top and yields 0 with an error.
std::int32_t RowReader::i32(int col) {
    std::int64_t v = i64(col);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        fail(col, fmt::format("integer {} out of range for i32", v));
        return 0;
    }
    return static_cast<std::int32_t>(v);
}

// An INTEGER is accepted too, so a stored whole number such as 3 reads as 3.0 rather than failing
// the row.
std::optional<double> RowReader::opt_real(int col) {
    int t = sqlite3_column_type(s_, col);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
        fail(col, fmt::format("expected REAL, found {}", storage_name(t)));
        return std::nullopt;
    }
    return sqlite3_column_double(s_, col);
}

std::span<const std::uint8_t> RowReader::blob_view(int col) {
    int t = sqlite3_column_type(s_, col);
    if (t != SQLITE_BLOB) {
        fail(col, fmt::format("expected BLOB, found {}", storage_name(t)));
        return {};
    }
    // SQLite returns a null pointer for a zero-length BLOB; that becomes an empty span and is not
    // an error.
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
    return p ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>{};
}

// Copies the bytes, so unlike the view they outlive the next step.
std::vector<std::uint8_t> RowReader::blob(int col) {
    auto v = blob_view(col);
    return {v.begin(), v.end()};
}

// --- Stmt --------------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), s_(o.s_), cached_(o.cached_), error_(std::move(o.error_)) {
    // Disarms the source; otherwise both destructors would give back or finalize the same
    // statement.
    o.s_ = nullptr;
}

// A cached statement goes back through db_, so the connection must outlive this object.
Stmt::~Stmt() {
    if (!s_) return;
    if (cached_) {
        db_->give_back(s_);
    } else {
        sqlite3_finalize(s_);
    }
}

// Records the first binding failure only. step() then refuses to execute, which lets callers chain
// binds and check once.
#define ZV_BIND(call)                                                       \
    do {                                                                    \
        int rc_ = (call);                                                   \
        if (rc_ != SQLITE_OK && error_.empty()) error_ = db_->last_error(); \
    } while (0)

Stmt& Stmt::bind(int idx, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before step().
    ZV_BIND(sqlite3_bind_text64(s_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int idx, std::int64_t v) {
    ZV_BIND(sqlite3_bind_int64(s_, idx, v));
    return *this;
}
Stmt& Stmt::bind(int idx, double v) {
    ZV_BIND(sqlite3_bind_double(s_, idx, v));
    return *this;
}
Stmt& Stmt::bind(int idx, std::nullopt_t) {
    ZV_BIND(sqlite3_bind_null(s_, idx));
    return *this;
}
Stmt& Stmt::bind(int idx, Blob v) {
    // A zero-length BLOB still has to be a BLOB, not NULL: SQLite needs a non-null pointer.
    static const std::uint8_t empty = 0;
    const void* p = v.bytes.empty() ? &empty : v.bytes.data();
    ZV_BIND(sqlite3_bind_blob64(s_, idx, p, v.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}
#undef ZV_BIND

// A failure is sticky: with error_ set, each later call returns Error without touching SQLite,
// until run() clears it.
Stmt::Step Stmt::step() {
    if (!error_.empty()) return Step::Error;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    error_ = db_->last_error();
    return Step::Error;
}

Status<std::string> Stmt::run() {
    for (;;) {
        switch (step()) {
            case Step::Row:
                continue;
            case Step::Done:
                sqlite3_reset(s_);
                return ok();
            case Step::Error: {
                sqlite3_reset(s_);
                auto e = std::move(error_);
                error_.clear();  // the statement can be bound and run again
                return err(std::move(e));
            }
        }
    }
}

std::int64_t Stmt::changes() const {
    return sqlite3_changes64(db_->raw());
}

// --- Db ----------------------------------------------------------------------------------------

Result<std::unique_ptr<Db>> Db::open(const std::string& path) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        // SQLite can hand out a connection even when opening fails, so it is closed here, after
        // its message has been copied.
        sqlite3_close_v2(raw);
        return err(e);
    }
    return std::unique_ptr<Db>(new Db(raw));
}

Db::~Db() {
    // Statements are finalized before the connection closes; with any left over, sqlite3_close_v2
    // would keep it open as a zombie.
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db_);
}

std::string Db::last_error() const {
    return sqlite3_errmsg(db_);
}

Status<std::string> Db::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return ok();
    std::string e = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return err(e);
}

// An idle cached statement is reused, a busy one gets an uncached twin, and unknown text is
// compiled and cached. The key is the exact SQL text, so a different space makes another entry.
Result<Stmt> Db::prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Stmt(this, it->second.stmt, true);
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return err(last_error());
    }
    // Blank text or a lone comment compiles successfully to no statement at all.
    if (!s) return err(std::string("empty statement"));
    // The same text already in use (a nested use) gets a statement of its own.
    if (it != cache_.end()) return Stmt(this, s, false);
    // Entries in use are spared because a live Stmt holds their pointer. With 256 entries and 3 in
    // use, 253 are finalized and the new one becomes the fourth.
    if (cache_.size() >= kMaxCachedStatements) {
        for (auto i = cache_.begin(); i != cache_.end();) {
            if (i->second.in_use) {
                ++i;
            } else {
                sqlite3_finalize(i->second.stmt);
                i = cache_.erase(i);
            }
        }
    }
    cache_.emplace(std::string(sql), Cached{s, true});
    return Stmt(this, s, true);
}

// The reset ends a SELECT abandoned midway, which would otherwise keep its read open. Bindings
// survive a reset, so they are cleared separately, lest the next user inherit old values.
void Db::give_back(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (auto& [sql, c] : cache_) {
        if (c.stmt == s) {
            c.in_use = false;
            return;
        }
    }
    sqlite3_finalize(s);
}

// --- Tx ----------------------------------------------------------------------------------------

Result<Tx> Tx::begin(Db& db) {
    // Autocommit is off exactly while a transaction is open, so this detects nesting without a
    // counter.
    const bool nested = sqlite3_get_autocommit(db.raw()) == 0;
    // IMMEDIATE takes the write lock now, so contention shows up here rather than halfway through
    // the work. Nested savepoints share one name and SQLite picks the innermost, so guards must
    // end in reverse order.
    auto st = db.prepare(nested ? "SAVEPOINT zv_tx" : "BEGIN IMMEDIATE");
    if (!st) return err(st.error());
    if (auto r = st->run(); !r) return err(r.error());
    return Tx(&db, nested);
}

Status<std::string> Tx::commit() {
    auto st = db_->prepare(nested_ ? "RELEASE zv_tx" : "COMMIT");
    if (!st) return err(st.error());
    if (auto r = st->run(); !r) return r;  // the destructor rolls back
    // Switches the destructor off once the commit has succeeded.
    db_ = nullptr;
    return ok();
}

Tx::~Tx() {
    // Some errors make SQLite roll back the whole transaction itself; autocommit is then on again
    // and there is nothing left to undo.
    if (!db_ || sqlite3_get_autocommit(db_->raw()) != 0) return;
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE has to follow.
    // exec() is used because prepare() compiles just the first statement of a text.
    if (nested_)
        db_->exec("ROLLBACK TO zv_tx; RELEASE zv_tx");
    else
        db_->exec("ROLLBACK");
}

}  // namespace zv::persistence
