// sqlite_db.h: the one way this program talks to SQLite: a connection, prepared statements and
// transactions, each owning what it opened and releasing it when it goes out of scope.
//
// Nothing here throws: every call that can fail returns SQLite's result code (SQLITE_OK,
// SQLITE_ROW, SQLITE_DONE, SQLITE_BUSY...), as the engine's callers already expect, and the
// connection gives the text of its latest failure. Values always reach SQLite as bound
// parameters; a statement's text is never built from a value.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// One connection. Closed on destruction; movable, not copyable.
class SqliteDb {
 public:
  SqliteDb() noexcept = default;
  ~SqliteDb() { Close(); }
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens `path` with SQLITE_OPEN_* `flags` (closing any connection held before). On failure
  // nothing stays open and the failure's text is kept for ErrorText.
  int Open(const std::string& path, int flags) noexcept;
  // Closes the connection. Statements still prepared on it keep it alive until they are
  // finalised (then it closes): the result is then SQLite's refusal (SQLITE_BUSY).
  int Close() noexcept;
  bool IsOpen() const noexcept { return db_ != nullptr; }

  // How long a statement waits for another connection's lock before SQLITE_BUSY.
  int SetBusyTimeout(int milliseconds) noexcept;
  // Runs `sql` (statements without parameters: schema, pragmas, transaction control).
  int Exec(const char* sql) noexcept;
  // Rows changed by the latest insert, update or delete.
  int64_t Changes() const noexcept;
  // True inside a transaction begun with BEGIN (not in autocommit mode).
  bool InTransaction() const noexcept;
  // The latest failure's result code and text ("not an error", or the reason Open failed, when
  // the connection is not open).
  int ErrorCode() const noexcept;
  const char* ErrorText() const noexcept;

 private:
  friend class SqliteStatement;
  sqlite3* db_ = nullptr;
  int openError_ = SQLITE_OK;  // why the latest Open failed
};

// The text of a result code ("database is locked").
const char* SqliteErrorText(int rc) noexcept;

// One prepared statement. Finalised on destruction (or when prepared again); movable.
// Bind indexes start at 1, column indexes at 0, as in SQL.
class SqliteStatement {
 public:
  SqliteStatement() noexcept = default;
  ~SqliteStatement() { Finalize(); }
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Prepares `sql` on `db`; SQLITE_MISUSE when `db` is not open.
  int Prepare(SqliteDb& db, const char* sql) noexcept;
  void Finalize() noexcept;
  bool IsPrepared() const noexcept { return statement_ != nullptr; }

  int Bind(int index, int value) noexcept;
  int Bind(int index, int64_t value) noexcept;
  int Bind(int index, double value) noexcept;
  // Text, copied by SQLite. A nullptr `text` binds NULL.
  int Bind(int index, const char* text) noexcept;
  int Bind(int index, std::string_view text) noexcept;
  // Text not copied: it must stay unchanged until the statement is reset with its bindings
  // cleared, or finalised (the writer's rows, bound from their queue slots).
  int BindUncopied(int index, const char* text) noexcept;
  int BindBlob(int index, const void* data, size_t size) noexcept;
  int BindNull(int index) noexcept;

  // SQLITE_ROW (a row can be read), SQLITE_DONE, or the failure.
  int Step() noexcept;
  // Ready to run again with the same bindings; returns the latest Step's failure, if any.
  int Reset() noexcept;
  // Every parameter back to NULL.
  int ClearBindings() noexcept;

  int ColumnInt(int column) const noexcept;
  int64_t ColumnInt64(int column) const noexcept;
  double ColumnDouble(int column) const noexcept;
  // nullptr for NULL; valid until the next Step, Reset or Finalize.
  const char* ColumnText(int column) const noexcept;
  // The text, or "" for NULL (may throw std::bad_alloc).
  std::string ColumnString(int column) const;
  const void* ColumnBlob(int column) const noexcept;
  size_t ColumnBytes(int column) const noexcept;
  bool ColumnIsNull(int column) const noexcept;

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// A write transaction: BEGIN IMMEDIATE (the write lock taken at once, waiting for the busy
// timeout). Rolled back on destruction unless committed.
class SqliteWriteTransaction {
 public:
  explicit SqliteWriteTransaction(SqliteDb& db) noexcept;
  ~SqliteWriteTransaction() { Rollback(); }
  SqliteWriteTransaction(const SqliteWriteTransaction&) = delete;
  SqliteWriteTransaction& operator=(const SqliteWriteTransaction&) = delete;

  // SQLITE_OK when the transaction began; nothing else is valid otherwise.
  int BeginResult() const noexcept { return begin_; }
  // Commits; on failure the transaction is rolled back (at destruction at the latest).
  int Commit() noexcept;
  // Rolls back now when still open.
  void Rollback() noexcept;

 private:
  SqliteDb& db_;
  int begin_;
  bool open_;
};

// A read transaction (BEGIN): every statement run inside it sees the same committed state, while
// a writer on another connection goes on (WAL). Ended on destruction.
class SqliteReadTransaction {
 public:
  explicit SqliteReadTransaction(SqliteDb* db) noexcept;
  ~SqliteReadTransaction();
  SqliteReadTransaction(const SqliteReadTransaction&) = delete;
  SqliteReadTransaction& operator=(const SqliteReadTransaction&) = delete;

  int BeginResult() const noexcept { return begin_; }

 private:
  SqliteDb* db_;
  int begin_;
};

}  // namespace qm
