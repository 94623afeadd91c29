// A small RAII layer over the SQLite C API: a pool of connections, prepared statements cached per
// connection, bound values (never text spliced into SQL) and IMMEDIATE transactions.
//
// A Db hands out connections one at a time (Acquire); a connection is used by one thread until its
// lease ends. Readers never share a connection with a writer's open transaction, so a read outside
// a transaction never sees uncommitted rows, and write-ahead logging lets reads run beside the one
// writer.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/status.h"

namespace vexil::repo::sql {

// SQL NULL as an argument.
struct Null {};
// Bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view data;
};

// A value bound at run time (for statements whose argument list is built dynamically).
struct BlobValue {
  std::string data;
};
using Value = std::variant<std::monostate, int64_t, double, std::string, BlobValue>;

// The error detail every database error carries: the SQLite result code (extended).
struct SqliteError : base::ErrorDetail {
  int code = 0;
  explicit SqliteError(int c) : code(c) {}
};

// True when the database reported that another writer held it for longer than the busy timeout.
// Recognised by the text, as every layer above formats errors with "SQLITE_BUSY" in them.
bool IsBusy(const base::Status& st);
// Whether st says the disk (or the file system's quota) has no room left: SQLITE_FULL, or a file
// write that failed with ENOSPC or EDQUOT.
bool IsFull(const base::Status& st);

// "no rows in result set": a query that had to return one row returned none.
extern const base::Status& ErrNoRows;

class Conn;

// One prepared statement in use. Destroying it resets the statement (and hands it back to its
// connection's cache).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1, 2, ... (copies are made).
  template <typename... A>
  base::Status BindAll(const A&... args) {
    int i = 0;
    base::Status st;
    ((st.ok() ? (st = Bind(++i, args), 0) : 0), ...);
    return st;
  }
  base::Status BindValues(const std::vector<Value>& values, int first = 1);

  base::Status Bind(int idx, int64_t v);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t>)
  base::Status Bind(int idx, T v) {
    return Bind(idx, static_cast<int64_t>(v));
  }
  base::Status Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  base::Status Bind(int idx, double v);
  base::Status Bind(int idx, std::string_view v);
  base::Status Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  base::Status Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  base::Status Bind(int idx, Null);
  base::Status Bind(int idx, std::nullptr_t) { return Bind(idx, Null{}); }
  base::Status Bind(int idx, Blob v);
  base::Status Bind(int idx, const std::optional<std::string>& v);
  base::Status Bind(int idx, const Value& v);

  // Advances: true when a row is available, false when done, or the error.
  base::Result<bool> Step();

  // Steps through the remaining rows and hands each to fn(const Stmt&); the first error ends it.
  template <typename F>
  base::Status ForEachRow(F&& fn) {
    for (;;) {
      ASSIGN_OR_RETURN(bool row, Step());
      if (!row) return base::OkStatus();
      fn(static_cast<const Stmt&>(*this));
    }
  }

  bool IsNull(int col) const;
  int64_t Int64(int col) const;  // NULL reads as 0
  double Double(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  // The same text without a copy, valid until the statement steps again.
  std::string_view TextView(int col) const;
  std::optional<std::string> TextOrNull(int col) const;
  std::string Bytes(int col) const;  // a BLOB (or text) column's bytes
  int ColumnCount() const;

 private:
  friend class Conn;
  Stmt(Conn* c, sqlite3_stmt* s, bool cached) : conn_(c), s_(s), cached_(cached) {}
  void Release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool cached_ = false;
};

// One database connection. Not shared between threads while leased.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A prepared statement for sql (from this connection's cache when it is free).
  base::Result<Stmt> Prepare(std::string_view sql);

  // Prepares and binds; iterate with Step().
  template <typename... A>
  base::Result<Stmt> Query(std::string_view sql, const A&... args) {
    ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    RETURN_IF_ERROR(st.BindAll(args...));
    return st;
  }

  // Runs one statement to completion and returns the number of rows it changed.
  template <typename... A>
  base::Result<int64_t> ExecChanges(std::string_view sql, const A&... args) {
    ASSIGN_OR_RETURN(Stmt st, Query(sql, args...));
    RETURN_IF_ERROR(RunToEnd(st));
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }
  template <typename... A>
  base::Status Exec(std::string_view sql, const A&... args) {
    ASSIGN_OR_RETURN(Stmt st, Query(sql, args...));
    return RunToEnd(st);
  }

  // Runs a script of several statements without arguments.
  base::Status ExecScript(const std::string& sql);

  // The first row's first column as an integer; ErrNoRows when no row.
  template <typename... A>
  base::Result<int64_t> QueryInt(std::string_view sql, const A&... args) {
    ASSIGN_OR_RETURN(Stmt st, Query(sql, args...));
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ErrNoRows;
    return st.Int64(0);
  }

  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // The error for a result code, with the connection's message when there is one.
  base::Status Error(int rc) const;

  sqlite3* raw() const { return db_; }

 private:
  friend class Db;
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  static base::Status RunToEnd(Stmt& st);
  void Return(sqlite3_stmt* s);
  base::Status CloseHandle();

  sqlite3* db_ = nullptr;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> cache_key_;
};

// A transaction that takes the database's write lock when it begins (BEGIN IMMEDIATE) and rolls
// back when it is destroyed without Commit.
class Tx {
 public:
  static base::Result<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() { Rollback(); }
  base::Status Commit();
  void Rollback();
  Conn& conn() { return *c_; }

 private:
  explicit Tx(Conn* c) : c_(c) {}
  Conn* c_;
};

struct DbOptions {
  std::string path;
  int busy_timeout_ms = 30000;
  // "OFF", "NORMAL", "FULL" or empty (the database's default).
  std::string synchronous;
  int max_conns = 4;
};

// A pool of at most max_conns connections to one database file.
class Db {
 public:
  static base::Result<std::unique_ptr<Db>> Open(DbOptions opts);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : db_(o.db_), c_(std::move(o.c_)) { o.db_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Conn& operator*() const { return *c_; }
    Conn* operator->() const { return c_.get(); }
    Conn& conn() const { return *c_; }

   private:
    friend class Db;
    Lease(Db* db, std::unique_ptr<Conn> c) : db_(db), c_(std::move(c)) {}
    Db* db_;
    std::unique_ptr<Conn> c_;
  };

  // A connection for this thread's exclusive use until the lease ends; waits while all are leased.
  base::Result<Lease> Acquire();

  // Closes every idle connection; connections still leased are closed when they come back.
  base::Status Close();

  const DbOptions& options() const { return opts_; }

 private:
  explicit Db(DbOptions opts) : opts_(std::move(opts)) {}
  base::Result<std::unique_ptr<Conn>> OpenConn();
  void Release(std::unique_ptr<Conn> c);

  DbOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace vexil::repo::sql
