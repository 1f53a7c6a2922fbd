// log_reports.cpp: date conversion and the HTML and CSV reports of the URL log.
#include "engine/records/log_reports.h"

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

// A field stops with -2 as soon as its value passes this, which keeps `value * 10` within a long
// and the result short: three fields of at most 6 digits and two dashes make 20 characters, within
// the 32 bytes of `out`.
constexpr long kMaxDateField = 999999;

// instr() keeps the address filter a plain substring test: "%" and "_" in it match themselves.
constexpr const char* kSelection =
    "select `type`,`time`,`ipaddress`,`url` from urllog "
    "where instr(ipaddress, ?1) > 0 and date(time) >= ?2 and date(time) <= ?3";
// SQLite's "limit offset,count" form: ?4 is the number of rows skipped and ?5 the most rows
// returned; for page 2 that is 256 and 128.
constexpr const char* kPageSuffix = " limit ?4,?5";

// Prepares the selection on `db` with its three filters bound; false when the database is not
// open or SQLite refuses.
bool PrepareSelection(SqliteDb* db, bool paged, const char* address, const char* start,
                      const char* end, SqliteStatement* statement) noexcept {
  // With no database the selection fails, and the callers report -1.
  if (db == nullptr) return false;
  try {
    std::string sql = kSelection;
    if (paged) sql += kPageSuffix;
    // A nullptr address is bound as "": instr() of any text and "" is 1, so every address passes.
    if (statement->Prepare(*db, sql.c_str()) != SQLITE_OK ||
        statement->Bind(1, address != nullptr ? address : "") != SQLITE_OK ||
        statement->Bind(2, start) != SQLITE_OK || statement->Bind(3, end) != SQLITE_OK) {
      Trace("report: %s\n", db->ErrorText());
      // The statement is finalized on failure, so the caller only has to check the false result.
      statement->Finalize();
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// A report file: any earlier file of that name is removed first.
std::FILE* CreateReport(const char* file) noexcept {
  if (file == nullptr) return nullptr;
  ::unlink(file);
  // Created afresh after the unlink above, so nothing of an earlier report stays in it.
  return CreateEngineFile(file);
}

// One read transaction on a connection of the report's own: every row it reads comes from the
// same state of the log, while the writer goes on committing beside it.
void TraceBeginFailure(SqliteDb* db, const SqliteReadTransaction& read) noexcept {
  // A failed begin is only traced; the report still runs on the same connection.
  if (db != nullptr && read.BeginResult() != SQLITE_OK) Trace("report: %s\n", db->ErrorText());
}

// Wraps the value in double quotes and writes each quote inside it twice: a"b becomes "a""b". It
// can throw on allocation, so it is called only inside WriteCsvFrom's try.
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
  // A field ends at each "/" or "-" and at the last character, and scanning stops after three
  // fields, so any rest is ignored. For example, "1/2/24" gives the fields 1, 2 and 24, and so
  // "2024-01-02".
  for (size_t i = 0; i < length && count < 3; ++i) {
    const bool separator = text[i] == '/' || text[i] == '-';
    if (!separator && i + 1 < length) continue;
    // The field runs from fieldStart; it is read from its leading digits.
    long value = 0;
    // Digits are read from `fieldStart` up to the first other character: "03x" gives 3, and a
    // field with no leading digit gives 0.
    for (size_t j = fieldStart; j < length && text[j] >= '0' && text[j] <= '9'; ++j) {
      value = value * 10 + (text[j] - '0');
      if (value > kMaxDateField) return -2;
    }
    fields[count++] = value;
    fieldStart = i + 1;
  }
  if (count < 3) return -2;
  long year = fields[2];
  // A two-digit year is taken as 20yy: 24 becomes 2024 and 0 becomes 2000; 100 and above are kept
  // as written.
  if (year < 100) year += 2000;
  std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld", year, fields[0], fields[1]);
  return 0;
}

int GenLogHTML(const char* file, const char* startDate, const char* endDate, const char* address,
               int page) noexcept {
  std::FILE* output = CreateReport(file);
  if (output == nullptr) return -2;
  const int result = WriteLogPage(output, startDate, endDate, address, page);
  // Closed whatever the result, so the rows written before a failure stay in the file.
  std::fclose(output);
  return result;
}

int WriteLogPage(std::FILE* output, const char* startDate, const char* endDate, const char* address,
                 int page) noexcept {
  FlushUrlLog();  // a report shows every row logged before it was asked for
  return WritePageFrom(UrlLogDatabase(), output, startDate, endDate, address, page);
}

int StreamLogPage(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                  const char* address, int page) noexcept {
  // Held until the function returns, so the whole page is read within one read transaction.
  const SqliteReadTransaction read(db);
  TraceBeginFailure(db, read);
  return WritePageFrom(db, output, startDate, endDate, address, page);
}

int WritePageFrom(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                  const char* address, int page) noexcept {
  char start[kConvertedDateSize];
  char end[kConvertedDateSize];
  // A failed conversion leaves an empty string, which is still bound as the date.
  ConvertDate(startDate, start);
  ConvertDate(endDate, end);
  // The head and tail are written whatever the query does, so even a -1 result leaves a complete
  // page.
  WritePageHead(output);
  // Stays true when preparing or binding fails, giving -1.
  bool failed = true;
  int rows = 0;
  if (SqliteStatement statement; PrepareSelection(db, true, address, start, end, &statement)) {
    // Computed in 64 bits: page 3 skips 384 rows, and no int page number can overflow the product.
    const int64_t first = static_cast<int64_t>(page < 0 ? 0 : page) * kReportPageRows;
    if (statement.Bind(4, first) == SQLITE_OK && statement.Bind(5, kReportPageRows) == SQLITE_OK) {
      int rc;
      while ((rc = statement.Step()) == SQLITE_ROW) {
        WritePageRow(output, statement.ColumnInt(0) != 0, statement.ColumnText(1),
                     statement.ColumnText(2), statement.ColumnText(3));
        ++rows;
      }
      // Any code other than SQLITE_ROW ends the loop; only SQLITE_DONE means that every row was
      // read.
      failed = rc != SQLITE_DONE;
    }
  }
  WritePageTail(output);
  std::fflush(output);
  if (failed) return -1;
  // Exactly 128 rows gives 1 even when no row follows, so the next page may be empty.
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

int StreamLogCsv(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                 const char* address, int type) noexcept {
  const SqliteReadTransaction read(db);
  TraceBeginFailure(db, read);
  return WriteCsvFrom(db, output, startDate, endDate, address, type);
}

int WriteCsvFrom(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                 const char* address, int /*type*/) noexcept {
  char start[kConvertedDateSize];
  char end[kConvertedDateSize];
  ConvertDate(startDate, start);
  ConvertDate(endDate, end);
  // The header is written even when the query then fails.
  std::fputs("Type,Time,Address,URL\r\n", output);
  bool failed = true;
  if (SqliteStatement statement; PrepareSelection(db, false, address, start, end, &statement)) {
    try {
      std::string line;
      int rc;
      while ((rc = statement.Step()) == SQLITE_ROW) {
        const char* time = statement.ColumnText(1);
        const char* ip = statement.ColumnText(2);
        const char* url = statement.ColumnText(3);
        // A NULL value stops the file here; `rc` is still SQLITE_ROW, so `failed` becomes true and
        // the result is -1.
        if (time == nullptr || ip == nullptr || url == nullptr) break;
        line.clear();
        line += '"';
        line += std::to_string(statement.ColumnInt(0));
        line += "\",";
        AppendCsvValue(line, time);
        line += ',';
        AppendCsvValue(line, ip);
        line += ',';
        AppendCsvValue(line, url);
        line += "\r\n";
        std::fwrite(line.data(), 1, line.size(), output);
      }
      // A failed allocation in the loop skips this line, leaving `failed` true.
      failed = rc != SQLITE_DONE;
    } catch (...) {
    }
  }
  std::fflush(output);
  return failed ? -1 : 1;
}

}  // namespace qm
