/*
 * Wraps SQLite calls so that failures come back as a Status and handles are released by
 * destructors. A Connection opens the file, applies its settings and hands out cached statements;
 * the caller binds values, steps through rows, reads columns and then resets the statement for its
 * next use. Bound bytes and column views are borrowed, not copied, so they must be used within
 * that cycle. Lock conflicts become kUnavailable and other database errors mostly kInternal, which
 * lets callers tell a busy database from a broken one.
 */
#include "sqlite.h"

#include <string>

namespace brivel::dev_store {

namespace {
// How long a writer waits for another connection's write transaction.
constexpr int kBusyTimeoutMs = 10'000;
}  // namespace

void Statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Statement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL; an empty blob must stay a (zero-length) blob.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                      SQLITE_STATIC);
}

void Statement::bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

// After true the columns of the current row can be read; after false there are none.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Busy is reported only after the connection's busy timeout has run out, so kUnavailable here
  // means the lock was held for long.
  StatusCode code = (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) ? StatusCode::kUnavailable
                                                               : StatusCode::kInternal;
  return Status(code, std::string("database error: ") + sqlite3_errmsg(db));
}

// A row, if there is one, is ignored and the statement is not stepped further.
Status Statement::run() {
  auto r = step();
  if (!r.ok()) return std::move(r).status();
  return Status::Ok();
}

// Resetting alone keeps the old bindings, which would still point at the caller's bytes; clearing
// them turns every parameter back to NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The text is fetched before its length because fetching may convert the value and change the byte
// count. The view lasts until the next step or reset, and NULL reads as empty.
std::string_view Statement::column_text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// SQLite returns a null pointer for a zero-length blob too, so NULL and an empty blob both read as
// an empty view.
std::string_view Statement::column_blob(int index) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually provides a handle even when opening fails; it holds the error text, so the
    // message is built before the close.
    std::string msg = "cannot open database " + path + ": " +
                      (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Status::Unavailable(msg);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets readers run beside the one writer; synchronous=FULL fsyncs the
  // log on every commit, so an acknowledged write survives a crash or power cut.
  if (Status s = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            " PRAGMA foreign_keys=ON;");
      !s.ok()) {
    return Status(s.code, "cannot open database " + path + ": " + s.message);
  }
  return conn;
}

Connection::~Connection() {
  statements_.clear();  // statements must be finalized before the close
  sqlite3_close(db_);
}

Status Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Status::Ok();
  // The text belongs to SQLite and is copied before it is freed.
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  StatusCode code = (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) ? StatusCode::kUnavailable
                                                               : StatusCode::kInternal;
  return Status(code, "database error: " + msg);
}

Result<Statement*> Connection::prepared(std::string_view sql) {
  // The exact text is the key, so even a different space compiles a second statement.
  std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second.get();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return error_status(rc, "prepare");
  auto owned = std::make_unique<Statement>(stmt);
  Statement* raw = owned.get();
  // The map may rehash, but the Statement stays where it is on the heap, so pointers handed out
  // earlier remain valid.
  statements_.emplace(std::move(key), std::move(owned));
  return raw;
}

Status Connection::error_status(int rc, std::string_view what) const {
  StatusCode code = (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) ? StatusCode::kUnavailable
                                                               : StatusCode::kInternal;
  return Status(code, "database error (" + std::string(what) + "): " + sqlite3_errmsg(db_));
}

WriteTransaction::~WriteTransaction() {
  if (open_) conn_.exec("ROLLBACK");
}

Status WriteTransaction::begin() {
  Status s = conn_.exec("BEGIN IMMEDIATE");
  open_ = s.ok();
  return s;
}

Status WriteTransaction::commit() {
  // After a failed commit open_ stays true, so the destructor still rolls back.
  Status s = conn_.exec("COMMIT");
  if (s.ok()) open_ = false;
  return s;
}

}  // namespace brivel::dev_store
