// sqlite_db.cpp: the connection, statement and transaction types over SQLite's C interface.
#include "engine/records/sqlite_db.h"

#include <utility>

namespace qm {

// Takes the handle and leaves `other` holding nullptr, so its destructor's Close returns at once;
// `openError_` comes along so ErrorText still explains a failed Open.
SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), openError_(other.openError_) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // The connection held before is closed first, or it would be lost when `db_` is overwritten;
    // the self check keeps a self-move from closing its own handle.
    Close();
    db_ = std::exchange(other.db_, nullptr);
    openError_ = other.openError_;
  }
  return *this;
}

int SqliteDb::Open(const std::string& path, int flags) noexcept {
  Close();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);  // SQLite returns a handle to close even when the open failed
    openError_ = rc;
    return rc;
  }
  // Cleared on success so that, after a later Close, ErrorCode reports SQLITE_OK rather than an
  // older failure.
  openError_ = SQLITE_OK;
  db_ = db;
  return SQLITE_OK;
}

int SqliteDb::Close() noexcept {
  if (db_ == nullptr) return SQLITE_OK;
  // A statement still prepared keeps the connection: it closes when the last one is finalised.
  const int rc = sqlite3_close(db_);
  // sqlite3_close refuses (SQLITE_BUSY) while statements are unfinalised; sqlite3_close_v2 then
  // hands the handle over to close when the last one is finalised. The first refusal is still
  // returned, and `db_` is cleared either way so this object never touches the handle again.
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc;
}

int SqliteDb::SetBusyTimeout(int milliseconds) noexcept {
  return db_ != nullptr ? sqlite3_busy_timeout(db_, milliseconds) : SQLITE_MISUSE;
}

int SqliteDb::Exec(const char* sql) noexcept {
  return db_ != nullptr ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

int64_t SqliteDb::Changes() const noexcept {
  return db_ != nullptr ? static_cast<int64_t>(sqlite3_changes(db_)) : 0;
}

// SQLite reports autocommit 0 only between BEGIN and the end of that transaction; a closed
// connection is never inside one.
bool SqliteDb::InTransaction() const noexcept {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

int SqliteDb::ErrorCode() const noexcept {
  return db_ != nullptr ? sqlite3_errcode(db_) : openError_;
}

// While open, the message is the connection's own and may carry detail; once closed, only the
// generic text of the stored code is left.
const char* SqliteDb::ErrorText() const noexcept {
  return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(openError_);
}

const char* SqliteErrorText(int rc) noexcept { return sqlite3_errstr(rc); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    Finalize();
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

int SqliteStatement::Prepare(SqliteDb& db, const char* sql) noexcept {
  Finalize();
  if (db.db_ == nullptr) return SQLITE_MISUSE;
  const int rc = sqlite3_prepare_v2(db.db_, sql, -1, &statement_, nullptr);
  // Keeps `statement_` null after a failed prepare, so IsPrepared stays false and Step returns
  // SQLITE_MISUSE.
  if (rc != SQLITE_OK) Finalize();
  return rc;
}

void SqliteStatement::Finalize() noexcept {
  sqlite3_finalize(statement_);  // a no-op for nullptr
  statement_ = nullptr;
}

int SqliteStatement::Bind(int index, int value) noexcept {
  return sqlite3_bind_int(statement_, index, value);
}

int SqliteStatement::Bind(int index, int64_t value) noexcept {
  return sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value));
}

int SqliteStatement::Bind(int index, double value) noexcept {
  return sqlite3_bind_double(statement_, index, value);
}

int SqliteStatement::Bind(int index, const char* text) noexcept {
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go at
  // once; -1 reads up to the first NUL.
  return sqlite3_bind_text(statement_, index, text, -1, SQLITE_TRANSIENT);
}

int SqliteStatement::Bind(int index, std::string_view text) noexcept {
  // A view of no characters may have no data: it binds the empty text, never NULL.
  return sqlite3_bind_text64(statement_, index, text.data() != nullptr ? text.data() : "",
                             text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// SQLITE_STATIC tells SQLite to read the caller's buffer in place each time the statement runs.
int SqliteStatement::BindUncopied(int index, const char* text) noexcept {
  return sqlite3_bind_text(statement_, index, text, -1, SQLITE_STATIC);
}

int SqliteStatement::BindBlob(int index, const void* data, size_t size) noexcept {
  // A blob of no bytes stays a blob (never NULL): SQLite reads a non-null pointer.
  return sqlite3_bind_blob64(statement_, index, data != nullptr ? data : "", size,
                             SQLITE_TRANSIENT);
}

int SqliteStatement::BindNull(int index) noexcept { return sqlite3_bind_null(statement_, index); }

int SqliteStatement::Step() noexcept {
  return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_MISUSE;
}

// Bindings survive a reset; callers that bound uncopied text pair this with ClearBindings.
int SqliteStatement::Reset() noexcept { return sqlite3_reset(statement_); }

int SqliteStatement::ClearBindings() noexcept {
  return statement_ != nullptr ? sqlite3_clear_bindings(statement_) : SQLITE_OK;
}

int SqliteStatement::ColumnInt(int column) const noexcept {
  return sqlite3_column_int(statement_, column);
}

int64_t SqliteStatement::ColumnInt64(int column) const noexcept {
  return static_cast<int64_t>(sqlite3_column_int64(statement_, column));
}

double SqliteStatement::ColumnDouble(int column) const noexcept {
  return sqlite3_column_double(statement_, column);
}

const char* SqliteStatement::ColumnText(int column) const noexcept {
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
}

std::string SqliteStatement::ColumnString(int column) const {
  const char* text = ColumnText(column);
  // ColumnText runs before ColumnBytes so the byte count is that of the text form: an integer 42
  // reads as "42" with 2 bytes. Using the count also keeps embedded NULs.
  return text != nullptr ? std::string(text, ColumnBytes(column)) : std::string();
}

const void* SqliteStatement::ColumnBlob(int column) const noexcept {
  return sqlite3_column_blob(statement_, column);
}

size_t SqliteStatement::ColumnBytes(int column) const noexcept {
  return static_cast<size_t>(sqlite3_column_bytes(statement_, column));
}

bool SqliteStatement::ColumnIsNull(int column) const noexcept {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The transaction begins in the constructor; `open_` is true only when BEGIN IMMEDIATE succeeded.
SqliteWriteTransaction::SqliteWriteTransaction(SqliteDb& db) noexcept
    : db_(db), begin_(db.Exec("begin immediate")), open_(begin_ == SQLITE_OK) {}

int SqliteWriteTransaction::Commit() noexcept {
  // A transaction that never began returns its BEGIN failure; one already committed or rolled back
  // returns SQLITE_MISUSE.
  if (!open_) return begin_ != SQLITE_OK ? begin_ : SQLITE_MISUSE;
  const int rc = db_.Exec("commit");
  // On failure `open_` stays true, so Rollback (at destruction at the latest) still ends the
  // transaction.
  if (rc == SQLITE_OK) open_ = false;
  return rc;
}

void SqliteWriteTransaction::Rollback() noexcept {
  if (!open_) return;
  // Cleared before the rollback runs, so a second call or the destructor after Commit does
  // nothing.
  open_ = false;
  // A failed statement may already have ended the transaction (SQLITE_FULL, SQLITE_IOERR...).
  if (db_.InTransaction()) db_.Exec("rollback");
}

SqliteReadTransaction::SqliteReadTransaction(SqliteDb* db) noexcept
    : db_(db), begin_(db != nullptr ? db->Exec("begin") : SQLITE_MISUSE) {}

SqliteReadTransaction::~SqliteReadTransaction() {
  // COMMIT ends the read snapshot; a null or failed begin skips it, and so does a transaction that
  // an error already ended.
  if (begin_ == SQLITE_OK && db_->InTransaction()) db_->Exec("commit");
}

}  // namespace qm
