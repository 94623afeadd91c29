/*
 * Wraps SQLite in owning types and shares a bounded pool of connections between threads.
 * Db::Acquire lends a connection as a Lease, Conn::Prepare gives out statements from a
 * per-connection cache, and the destructors of Stmt and Lease hand both back. Statements must
 * therefore be gone before their lease, and leases before the Db. Tx brackets writes on one
 * connection, and SQLite failures become a Status whose text carries the name of the result code,
 * which IsBusy and IsFull look for.
 */
#include "repo/sqlite.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vexil::repo::sql {

const base::Status& ErrNoRows = base::Sentinel("sql: no rows in result set");

namespace {

// Connections report extended codes, which keep the primary code in the low byte. For example 517
// (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, so it is named SQLITE_BUSY and IsBusy recognises it.
const char* CodeName(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_UNKNOWN";
  }
}

// Copies msg into the status, so callers may free or close its source afterwards. A null or empty
// msg falls back to SQLite's general text for the code. The full code, not the masked one, goes
// into the detail.
base::Status MakeError(int rc, const char* msg) {
  std::string text = msg != nullptr && *msg != '\0' ? msg : sqlite3_errstr(rc);
  return base::Status::WithDetail(fmt::format("{} ({})", text, CodeName(rc)),
                                  std::make_shared<SqliteError>(rc));
}

}  // namespace

// Works on the text, so it still matches after a caller has put its own words around the message.
// Changing the format in MakeError or the names in CodeName would break it.
bool IsBusy(const base::Status& st) {
  return !st.ok() && st.message().find("SQLITE_BUSY") != std::string::npos;
}

// Besides SQLite's own code, this accepts the system's texts for a full disk and an exceeded
// quota, so failures of plain file writes that quote strerror count too.
bool IsFull(const base::Status& st) {
  if (st.ok()) return false;
  const std::string& m = st.message();
  for (const char* part : {static_cast<const char*>("SQLITE_FULL"), static_cast<const char*>(std::strerror(ENOSPC)),
                           static_cast<const char*>(std::strerror(EDQUOT))}) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// ---- Stmt ------------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), cached_(o.cached_) {
  o.conn_ = nullptr;
  o.s_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    s_ = o.s_;
    cached_ = o.cached_;
    o.conn_ = nullptr;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

// Safe to call twice, since s_ is cleared. A cached statement is reset first because an unfinished
// one can keep its read transaction open, and its bindings are cleared so that the next user of
// the same SQL does not inherit old values. An uncached statement is destroyed.
void Stmt::Release() {
  if (s_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    conn_->Return(s_);
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  conn_ = nullptr;
}

base::Status Stmt::Bind(int idx, int64_t v) {
  int rc = sqlite3_bind_int64(s_, idx, v);
  return rc == SQLITE_OK ? base::OkStatus() : conn_->Error(rc);
}

base::Status Stmt::Bind(int idx, double v) {
  int rc = sqlite3_bind_double(s_, idx, v);
  return rc == SQLITE_OK ? base::OkStatus() : conn_->Error(rc);
}

// SQLite binds NULL when given a null pointer, so an empty view without data is replaced by "" to
// stay an empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go
// away after the call.
base::Status Stmt::Bind(int idx, std::string_view v) {
  int rc = sqlite3_bind_text64(s_, idx, v.data() != nullptr ? v.data() : "", v.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? base::OkStatus() : conn_->Error(rc);
}

base::Status Stmt::Bind(int idx, Null) {
  int rc = sqlite3_bind_null(s_, idx);
  return rc == SQLITE_OK ? base::OkStatus() : conn_->Error(rc);
}

// The same substitution as for text keeps an empty blob from turning into NULL.
base::Status Stmt::Bind(int idx, Blob v) {
  int rc = sqlite3_bind_blob64(s_, idx, v.data.data() != nullptr ? v.data.data() : "",
                               v.data.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? base::OkStatus() : conn_->Error(rc);
}

base::Status Stmt::Bind(int idx, const std::optional<std::string>& v) {
  return v ? Bind(idx, std::string_view(*v)) : Bind(idx, Null{});
}

base::Status Stmt::Bind(int idx, const Value& v) {
  struct Visitor {
    Stmt* s;
    int i;
    base::Status operator()(std::monostate) { return s->Bind(i, Null{}); }
    base::Status operator()(int64_t x) { return s->Bind(i, x); }
    base::Status operator()(double x) { return s->Bind(i, x); }
    base::Status operator()(const std::string& x) { return s->Bind(i, std::string_view(x)); }
    base::Status operator()(const BlobValue& x) { return s->Bind(i, Blob{x.data}); }
  };
  return std::visit(Visitor{this, idx}, v);
}

// SQLite numbers parameters from 1: three values with first = 2 fill parameters 2, 3 and 4. The
// first failure stops the loop and leaves the earlier values bound.
base::Status Stmt::BindValues(const std::vector<Value>& values, int first) {
  for (size_t i = 0; i < values.size(); ++i) {
    RETURN_IF_ERROR(Bind(first + static_cast<int>(i), values[i]));
  }
  return base::OkStatus();
}

// True means a row is ready to read, false that the statement has finished. An error is neither,
// so callers must check the result before its value.
base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->Error(rc);
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

// The view points into SQLite's memory and is valid only until the statement is stepped, reset or
// released; Text makes a copy. The text is fetched before the length because fetching may convert
// the value and change its size. NULL gives an empty view, so use TextOrNull to tell the two
// apart.
std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::TextOrNull(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
// an empty string.
std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

int Stmt::ColumnCount() const { return sqlite3_column_count(s_); }

// ---- Conn ------------------------------------------------------------------------------------

Conn::~Conn() { (void)CloseHandle(); }

base::Status Conn::CloseHandle() {
  if (db_ == nullptr) return base::OkStatus();
  // Cached statements go first, because sqlite3_close refuses with SQLITE_BUSY while any statement
  // is still open.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  cache_key_.clear();
  int rc = sqlite3_close(db_);
  base::Status st;
  if (rc != SQLITE_OK) {
    st = MakeError(rc, sqlite3_errmsg(db_));
    // The failed close left the handle open. This variant lets SQLite free it once the last
    // statement is finalized. The error text was copied before, while the handle was still valid.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return st;
}

base::Status Conn::Error(int rc) const {
  return MakeError(rc, db_ != nullptr ? sqlite3_errmsg(db_) : nullptr);
}

// A cached statement that is free is handed out again. If the text is new, it is compiled and
// cached. If the cached one is in use, as when a query runs inside a loop over the same query, a
// separate statement is compiled and destroyed after use, so the outer loop keeps its position.
base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, true);
  }
  sqlite3_stmt* s = nullptr;
  const bool cache = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) return Error(rc);
  // SQLite reports success but gives no statement for text that holds only spaces or comments.
  if (s == nullptr) return base::Error("sql: empty statement");
  if (!cache) return Stmt(this, s, false);  // the cached one is busy (a nested use)
  cache_[std::string(sql)] = Cached{s, true};
  // The reverse map lets Return find the cache entry from the statement pointer alone.
  cache_key_[s] = std::string(sql);
  return Stmt(this, s, true);
}

void Conn::Return(sqlite3_stmt* s) {
  auto k = cache_key_.find(s);
  if (k == cache_key_.end()) return;
  cache_[k->second].in_use = false;
}

base::Status Conn::RunToEnd(Stmt& st) {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return base::OkStatus();
  }
}

// Runs all statements in the text, without the cache and without parameters. The error text is
// allocated by SQLite and must be released with sqlite3_free, after MakeError has copied it.
base::Status Conn::ExecScript(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return base::OkStatus();
  base::Status st = MakeError(rc, err != nullptr ? err : sqlite3_errmsg(db_));
  sqlite3_free(err);
  return st;
}

// ---- Tx --------------------------------------------------------------------------------------

base::Result<Tx> Tx::Begin(Conn& c) {
  // IMMEDIATE takes the write lock at once. Contention then shows up here, before any work is
  // done, and not at the first write in the middle of the transaction.
  RETURN_IF_ERROR(c.Exec("BEGIN IMMEDIATE"));
  return Tx(&c);
}

base::Status Tx::Commit() {
  if (c_ == nullptr) return base::Error("sql: transaction has already been committed or rolled back");
  base::Status st = c_->Exec("COMMIT");
  if (!st.ok()) {
    // A failed COMMIT can leave the transaction open, and the connection would carry it into its
    // next use.
    Rollback();
    return st;
  }
  c_ = nullptr;
  return base::OkStatus();
}

void Tx::Rollback() {
  if (c_ == nullptr) return;
  // SQLite ends the transaction by itself after some errors, such as a full disk, and ROLLBACK
  // would then fail. Clearing c_ makes later calls do nothing.
  if (c_->InTransaction()) (void)c_->ExecScript("ROLLBACK");
  c_ = nullptr;
}

// ---- Db --------------------------------------------------------------------------------------

base::Result<std::unique_ptr<Db>> Db::Open(DbOptions opts) {
  std::unique_ptr<Db> db(new Db(std::move(opts)));
  // Open one connection at once so that a database that cannot be opened fails here.
  ASSIGN_OR_RETURN(auto c, db->OpenConn());
  db->idle_.push_back(std::move(c));
  db->open_ = 1;
  return db;
}

Db::~Db() { (void)Close(); }

base::Result<std::unique_ptr<Conn>> Db::OpenConn() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(opts_.path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Status st = MakeError(rc, raw != nullptr ? sqlite3_errmsg(raw) : nullptr);
    // SQLite usually sets the handle even when opening fails, and it still has to be closed.
    sqlite3_close_v2(raw);
    return st;
  }
  std::unique_ptr<Conn> c(new Conn(raw));
  sqlite3_extended_result_codes(raw, 1);
  // Set first, so that the switch to WAL already waits for a lock held by another connection.
  RETURN_IF_ERROR(c->ExecScript(fmt::format("PRAGMA busy_timeout = {}", opts_.busy_timeout_ms)));
  RETURN_IF_ERROR(c->ExecScript("PRAGMA journal_mode = WAL"));
  RETURN_IF_ERROR(c->ExecScript("PRAGMA mmap_size = 268435456"));
  if (!opts_.synchronous.empty()) {
    RETURN_IF_ERROR(c->ExecScript(fmt::format("PRAGMA synchronous = {}", opts_.synchronous)));
  }
  return c;
}

// Reuses the connection returned last, opens a new one while fewer than max_conns exist, or waits.
// The state is checked again after each wake-up, since another thread may have taken the
// connection or closed the pool.
base::Result<Db::Lease> Db::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Error("sql: database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < opts_.max_conns) break;
    cv_.wait(lock);
  }
  // The slot is taken before the lock is released, so threads opening at the same time cannot
  // exceed the limit. Opening itself runs without the lock and does not hold up the others.
  ++open_;
  lock.unlock();
  auto c = OpenConn();
  if (!c.ok()) {
    lock.lock();
    // Gives the slot back and wakes one waiter, which may now try to open a connection itself.
    --open_;
    cv_.notify_one();
    return c.status();
  }
  return Lease(this, std::move(*c));
}

// A connection that comes back after Close is closed here and not pooled, outside the lock because
// closing may touch the disk.
void Db::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    (void)c->CloseHandle();
    return;
  }
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

Db::Lease::~Lease() {
  if (db_ != nullptr && c_ != nullptr) db_->Release(std::move(c_));
}

// Closes only idle connections and does not wait for leased ones, which Release closes on return.
// Waiters are woken so that they see closed_ and fail instead of sleeping on. Every idle
// connection is closed even if one fails, and the first error is returned.
base::Status Db::Close() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::OkStatus();
    closed_ = true;
    conns.swap(idle_);
    open_ -= static_cast<int>(conns.size());
    cv_.notify_all();
  }
  base::Status first;
  for (auto& c : conns) {
    base::Status st = c->CloseHandle();
    if (first.ok() && !st.ok()) first = st;
  }
  return first;
}

}  // namespace vexil::repo::sql
