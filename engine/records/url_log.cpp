// url_log.cpp: the URL log database connection, its start-up step and the row insert.
#include "engine/records/url_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/records/domain_list.h"
#include "engine/records/report_pages.h"
#include "engine/support/address_text.h"
#include "engine/support/messages.h"
#include "engine/support/trace.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

constexpr const char* kInsert =
    "insert into urllog (`type`,`time`,`ipaddress`, `url`) "
    "values(?1,datetime('now','localtime'),?2,?3)";
constexpr const char* kTableExists =
    "select count(*) from sqlite_master where type='table' and name='urllog'";

struct UrlLogState {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;  // prepared once, reused for every row
  bool failing = false;            // the latest insert failed (shown once until one succeeds)
};
UrlLogState g_log;

bool Exec(const char* sql) noexcept {
  char* error = nullptr;
  const int rc = sqlite3_exec(g_log.db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) Trace("url log: %s: %s\n", sql, error != nullptr ? error : "?");
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

// 1 the table exists, 0 it does not, -1 the database cannot be read.
int TableExists() noexcept {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(g_log.db, kTableExists, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return -1;
  }
  int result = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) result = sqlite3_column_int(statement, 0) > 0 ? 1 : 0;
  sqlite3_finalize(statement);
  return result;
}

// Creates the database file with mode 0600 (and narrows an existing one to it) before SQLite
// opens it; SQLite gives its WAL and shared-memory files the mode of the database file.
void CreatePrivateFile(const std::string& path) noexcept {
  const int fd = OpenEngineFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

void OpenUrlLog() noexcept {
  CloseUrlLog();
  const std::string& path = Workspace().urlLogFile;
  CreatePrivateFile(path);
  sqlite3* db = nullptr;
  // The log is never opened through a symbolic link.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  g_log.db = db;
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 2000);
  const int exists = rc == SQLITE_OK ? TableExists() : -1;
  if (exists < 0) {
    // Unopenable, or not a database at all. The domain lists are kept exactly as their files hold
    // them (never reset for a log that is only unreadable) and still loaded, so that domain
    // filtering goes on without the log.
    CloseUrlLog();
    ShowMessage("Error: Unable to open DB File");
    RebuildDomainMap();
    return;
  }
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  // Each insert commits one page to the log file; a checkpoint (which flushes to disk) runs every
  // 8192 pages instead of every 1000, so the packet path meets a disk flush eight times less often.
  Exec("PRAGMA wal_autocheckpoint=8192");
  if (exists == 0) {
    // A new log gives each list a file when it has none, and leaves the files there as they
    // are: a log removed or lost must never take the administrator's lists with it.
    if (!Exec(kUrlLogCreate)) ShowMessage("Unable to create table");
    CreateDomainListIfMissing(0);
    CreateDomainListIfMissing(1);
  }
  if (sqlite3_prepare_v2(g_log.db, kInsert, -1, &g_log.insert, nullptr) != SQLITE_OK) {
    sqlite3_finalize(g_log.insert);
    g_log.insert = nullptr;
  }
  RebuildDomainMap();
  WriteStartPage(path + "_home.html");
}

void LogUrl(const char* url, int /*length*/, int type, const uint8_t* sourceAddress,
            int addressLength) noexcept {
  sqlite3_stmt* insert = g_log.insert;
  if (insert == nullptr) return;
  char address[kAddressTextCapacity] = "0.0.0.0";
  if (sourceAddress != nullptr) {
    FormatAddress(sourceAddress, addressLength == 16 ? 16 : 4, address, sizeof address);
  }
  if (sqlite3_bind_int(insert, 1, type) == SQLITE_OK &&
      sqlite3_bind_text(insert, 2, address, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(insert, 3, url != nullptr ? url : "", -1, SQLITE_STATIC) == SQLITE_OK) {
    const int rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) {
      Trace("url log: insert failed: %s\n", sqlite3_errstr(rc));
      if (!g_log.failing) {
        // Once per run of failures: a full disk or a locked database fails every row.
        g_log.failing = true;
        try {
          ShowMessage(std::string("Unable to write to the URL log: ") + sqlite3_errstr(rc));
        } catch (...) {
        }
      }
    } else {
      g_log.failing = false;
    }
  }
  sqlite3_reset(insert);
  sqlite3_clear_bindings(insert);
}

std::string GetLog(int /*type*/, int /*pageNumber*/) noexcept { return std::string(); }

sqlite3* UrlLogDatabase() noexcept { return g_log.db; }

void CloseUrlLog() noexcept {
  sqlite3_finalize(g_log.insert);
  g_log.insert = nullptr;
  g_log.failing = false;
  if (g_log.db != nullptr && sqlite3_close(g_log.db) != SQLITE_OK) {
    Trace("url log: close failed: %s\n", sqlite3_errmsg(g_log.db));
    sqlite3_close_v2(g_log.db);
  }
  g_log.db = nullptr;
}

}  // namespace qm
