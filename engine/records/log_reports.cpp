// log_reports.cpp: date conversion and the HTML and CSV reports of the URL log.
#include "engine/records/log_reports.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/records/url_log.h"
#include "engine/support/trace.h"
#include "engine/support/workspace.h"
#include "interface/report_pages.h"

namespace qm {
namespace {

constexpr long kMaxDateField = 999999;

// instr() keeps the address filter a plain substring test: "%" and "_" in it match themselves.
constexpr const char* kSelection =
    "select `type`,`time`,`ipaddress`,`url` from urllog "
    "where instr(ipaddress, ?1) > 0 and date(time) >= ?2 and date(time) <= ?3";
constexpr const char* kPageSuffix = " limit ?4,?5";

// Prepares the selection on `db` with its three filters bound; nullptr when the database is not
// open or SQLite refuses.
sqlite3_stmt* PrepareSelection(sqlite3* db, bool paged, const char* address, const char* start,
                               const char* end) noexcept {
  if (db == nullptr) return nullptr;
  try {
    std::string sql = kSelection;
    if (paged) sql += kPageSuffix;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(statement, 1, address != nullptr ? address : "", -1, SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        sqlite3_bind_text(statement, 2, start, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(statement, 3, end, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
      Trace("report: %s\n", sqlite3_errmsg(db));
      sqlite3_finalize(statement);
      return nullptr;
    }
    return statement;
  } catch (...) {
    return nullptr;
  }
}

const char* Text(sqlite3_stmt* statement, int column) noexcept {
  return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

// A report file: any earlier file of that name is removed first.
std::FILE* CreateReport(const char* file) noexcept {
  if (file == nullptr) return nullptr;
  ::unlink(file);
  return CreateEngineFile(file);
}

// One read transaction on a connection of the report's own: every row it reads comes from the
// same state of the log, while the writer goes on committing beside it.
struct ReadTransaction {
  explicit ReadTransaction(sqlite3* connection) noexcept : db(connection) {
    if (db != nullptr && sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Trace("report: %s\n", sqlite3_errmsg(db));
    }
  }
  ~ReadTransaction() {
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
      sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  sqlite3* db;
};

void AppendCsvValue(std::string& out, const char* value) {
  out += '"';
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  out += '"';
}

}  // namespace

int ConvertDate(const char* text, char (&out)[kConvertedDateSize]) noexcept {
  out[0] = '\0';
  if (text == nullptr) return -1;
  const size_t length = std::strlen(text);
  if (length == 0) return -2;
  long fields[3] = {0, 0, 0};
  int count = 0;
  size_t fieldStart = 0;
  for (size_t i = 0; i < length && count < 3; ++i) {
    const bool separator = text[i] == '/' || text[i] == '-';
    if (!separator && i + 1 < length) continue;
    // The field runs from fieldStart; it is read from its leading digits.
    long value = 0;
    for (size_t j = fieldStart; j < length && text[j] >= '0' && text[j] <= '9'; ++j) {
      value = value * 10 + (text[j] - '0');
      if (value > kMaxDateField) return -2;
    }
    fields[count++] = value;
    fieldStart = i + 1;
  }
  if (count < 3) return -2;
  long year = fields[2];
  if (year < 100) year += 2000;
  std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld", year, fields[0], fields[1]);
  return 0;
}

int GenLogHTML(const char* file, const char* startDate, const char* endDate, const char* address,
               int page) noexcept {
  std::FILE* output = CreateReport(file);
  if (output == nullptr) return -2;
  const int result = WriteLogPage(output, startDate, endDate, address, page);
  std::fclose(output);
  return result;
}

int WriteLogPage(std::FILE* output, const char* startDate, const char* endDate, const char* address,
                 int page) noexcept {
  FlushUrlLog();  // a report shows every row logged before it was asked for
  return WritePageFrom(UrlLogDatabase(), output, startDate, endDate, address, page);
}

int StreamLogPage(sqlite3* db, std::FILE* output, const char* startDate, const char* endDate,
                  const char* address, int page) noexcept {
  const ReadTransaction read(db);
  return WritePageFrom(db, output, startDate, endDate, address, page);
}

int WritePageFrom(sqlite3* db, std::FILE* output, const char* startDate, const char* endDate,
                  const char* address, int page) noexcept {
  char start[kConvertedDateSize];
  char end[kConvertedDateSize];
  ConvertDate(startDate, start);
  ConvertDate(endDate, end);
  WritePageHead(output);
  bool failed = true;
  int rows = 0;
  if (sqlite3_stmt* statement = PrepareSelection(db, true, address, start, end)) {
    const sqlite3_int64 first = static_cast<sqlite3_int64>(page < 0 ? 0 : page) * kReportPageRows;
    if (sqlite3_bind_int64(statement, 4, first) == SQLITE_OK &&
        sqlite3_bind_int(statement, 5, kReportPageRows) == SQLITE_OK) {
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        WritePageRow(output, sqlite3_column_int(statement, 0) != 0, Text(statement, 1),
                     Text(statement, 2), Text(statement, 3));
        ++rows;
      }
      failed = rc != SQLITE_DONE;
    }
    sqlite3_finalize(statement);
  }
  WritePageTail(output);
  std::fflush(output);
  if (failed) return -1;
  return rows == kReportPageRows ? 1 : 0;
}

int GenLogCSV(const char* file, const char* startDate, const char* endDate, const char* address,
              int type) noexcept {
  std::FILE* output = CreateReport(file);
  if (output == nullptr) return -2;
  const int result = WriteLogCsv(output, startDate, endDate, address, type);
  std::fclose(output);
  return result;
}

int WriteLogCsv(std::FILE* output, const char* startDate, const char* endDate, const char* address,
                int type) noexcept {
  FlushUrlLog();
  return WriteCsvFrom(UrlLogDatabase(), output, startDate, endDate, address, type);
}

int StreamLogCsv(sqlite3* db, std::FILE* output, const char* startDate, const char* endDate,
                 const char* address, int type) noexcept {
  const ReadTransaction read(db);
  return WriteCsvFrom(db, output, startDate, endDate, address, type);
}

int WriteCsvFrom(sqlite3* db, std::FILE* output, const char* startDate, const char* endDate,
                 const char* address, int /*type*/) noexcept {
  char start[kConvertedDateSize];
  char end[kConvertedDateSize];
  ConvertDate(startDate, start);
  ConvertDate(endDate, end);
  std::fputs("Type,Date,IP Address, URL\r\n", output);
  bool failed = true;
  if (sqlite3_stmt* statement = PrepareSelection(db, false, address, start, end)) {
    try {
      std::string line;
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const char* time = Text(statement, 1);
        const char* ip = Text(statement, 2);
        const char* url = Text(statement, 3);
        if (time == nullptr || ip == nullptr || url == nullptr) break;
        line.clear();
        line += '"';
        line += std::to_string(sqlite3_column_int(statement, 0));
        line += "\",";
        AppendCsvValue(line, time);
        line += ',';
        AppendCsvValue(line, ip);
        line += ',';
        AppendCsvValue(line, url);
        line += "\r\n";
        std::fwrite(line.data(), 1, line.size(), output);
      }
      failed = rc != SQLITE_DONE;
    } catch (...) {
    }
    sqlite3_finalize(statement);
  }
  std::fflush(output);
  return failed ? -1 : 1;
}

}  // namespace qm
