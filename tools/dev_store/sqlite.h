#pragma once
// A thin RAII layer over the SQLite C API: one open connection with its own
// cache of prepared statements, statements that reset themselves, and a
// write transaction guard. Errors come back as brivel::Status.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/status.h"

namespace brivel::dev_store {

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Bind by 1-based position. Text and blobs are not copied: the bytes must
  // stay alive until the statement is reset.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::string_view bytes);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);

  // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> error status.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Status run();
  // Clears bindings and rewinds, so the cached statement is ready for reuse.
  void reset();

  std::int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::string_view column_text(int index) const;
  std::string_view column_blob(int index) const;
  bool column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_;
};

// Resets a cached statement on scope exit, whatever path leaves the scope.
class StatementUse {
 public:
  explicit StatementUse(Statement& s) : s_(s) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { s_.reset(); }
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

class Connection {
 public:
  // Opens (creating if needed) the database file with the settings every
  // connection needs: WAL journal, full fsync on commit, a busy timeout so
  // concurrent writers (the server and the CLI) wait instead of failing.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without results (schema, pragmas).
  Status exec(const char* sql);
  // The prepared statement for `sql`, compiled on first use and kept for the
  // life of the connection.
  Result<Statement*> prepared(std::string_view sql);

  Status error_status(int rc, std::string_view what) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed.
// IMMEDIATE takes the write lock up front, so two writers never deadlock
// upgrading from a read transaction.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& conn) : conn_(conn) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Status begin();
  Status commit();

 private:
  Connection& conn_;
  bool open_ = false;
};

}  // namespace brivel::dev_store
