// A thin RAII layer over the SQLite C interface: one connection, prepared statements cached per
// connection, values only ever bound as parameters, typed column reads and a transaction guard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::persistence {

class Db;

// Bytes bound as a BLOB (a plain std::string or std::span would be ambiguous with text).
struct Blob {
    std::span<const std::uint8_t> bytes;
};

// Reads the columns of the current row. A read of the wrong storage class (or an integer out of
// range) gives a default value and marks the row as unreadable; check ok() after reading.
class RowReader {
  public:
    explicit RowReader(sqlite3_stmt* s) : s_(s) {}
    std::string text(int col);
    std::optional<std::string> opt_text(int col);
    std::int32_t i32(int col);
    std::int64_t i64(int col);
    std::optional<double> opt_real(int col);
    std::vector<std::uint8_t> blob(int col);
    // The BLOB's bytes in place, valid until the statement steps again.
    std::span<const std::uint8_t> blob_view(int col);
    bool ok() const { return error_.empty(); }
    // Names the first column that failed and why.
    const std::string& error() const { return error_; }

  private:
    void fail(int col, std::string_view why);
    sqlite3_stmt* s_;
    std::string error_;
};

// One use of a prepared statement. It comes from the connection's cache and goes back to it, reset
// and with its bindings cleared, when this object ends.
class Stmt {
  public:
    enum class Step { Row, Done, Error };

    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    Stmt& bind(int idx, std::string_view v);
    Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    Stmt& bind(int idx, std::int64_t v);
    Stmt& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Stmt& bind(int idx, std::uint32_t v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Stmt& bind(int idx, double v);
    Stmt& bind(int idx, std::nullopt_t);
    Stmt& bind(int idx, Blob v);
    template <class T>
    Stmt& bind(int idx, const std::optional<T>& v) {
        return v ? bind(idx, *v) : bind(idx, std::nullopt);
    }
    // Binds the values to ?1, ?2, … in order.
    template <class... A>
    Stmt& bind_all(const A&... a) {
        int i = 1;
        (bind(i++, a), ...);
        return *this;
    }

    Step step();
    // Steps to the end, then resets so that it can be bound and run again (bindings are kept);
    // the error text of the database on failure.
    Status<std::string> run();
    RowReader row() const { return RowReader(s_); }
    // Rows changed by the last run of this statement.
    std::int64_t changes() const;
    const std::string& error() const { return error_; }

  private:
    friend class Db;
    Stmt(Db* db, sqlite3_stmt* s, bool cached) : db_(db), s_(s), cached_(cached) {}
    Db* db_;
    sqlite3_stmt* s_;
    bool cached_;
    std::string error_;  // first binding or stepping failure
};

// One SQLite connection. Owned by one thread at a time; it is not safe to share.
class Db {
  public:
    // Opens (creating when missing) a read-write connection without a per-connection mutex.
    static Result<std::unique_ptr<Db>> open(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs a batch of statements that take no parameters; stops at the first failure.
    Status<std::string> exec(std::string_view sql);
    // The cached prepared statement for this SQL text, or the database's error text.
    Result<Stmt> prepare(std::string_view sql);
    std::string last_error() const;
    sqlite3* raw() const { return db_; }

  private:
    friend class Stmt;
    explicit Db(sqlite3* db) : db_(db) {}
    void give_back(sqlite3_stmt* s);

    sqlite3* db_;
    struct Cached {
        sqlite3_stmt* stmt;
        bool in_use;
    };
    std::unordered_map<std::string, Cached> cache_;
};

// BEGIN IMMEDIATE … COMMIT; rolls back when it ends uncommitted. Inside a transaction already
// open it is a savepoint of it: its commit keeps its changes for the outer one, its roll-back
// undoes only its own.
class Tx {
  public:
    static Result<Tx> begin(Db& db);
    Tx(Tx&& o) noexcept : db_(o.db_), nested_(o.nested_) { o.db_ = nullptr; }
    Tx& operator=(Tx&&) = delete;
    ~Tx();
    Status<std::string> commit();

  private:
    Tx(Db* db, bool nested) : db_(db), nested_(nested) {}
    Db* db_;
    bool nested_;
};

}  // namespace zv::persistence
