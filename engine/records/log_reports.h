// log_reports.h: the URL log reports: one HTML page of 128 rows, or the whole selection as CSV.
//
// Both select the rows whose address contains `address` (a plain substring; empty or nullptr
// selects every address) and whose date lies between the converted start and end dates, both
// included, in insertion order. Every value reaches SQLite as a bound parameter.
// GenLogHTML, GenLogCSV, WriteLogPage and WriteLogCsv read through the engine's connection:
// caller holds EngineLock. StreamLogPage and StreamLogCsv read through a connection of the
// caller's own and need no lock.
#pragma once

#include <cstdio>

#include "engine/records/sqlite_db.h"

namespace qm {

inline constexpr int kReportPageRows = 128;
inline constexpr int kConvertedDateSize = 32;  // at most 31 characters and the NUL

// Turns "month/day/year" (fields separated by "/" or "-", each read from its leading digits, a
// year below 100 taken as 20yy) into "yyyy-mm-dd". `out` is emptied first and keeps the empty text
// on failure. Returns 0 converted; -1 `text` absent; -2 empty text, fewer than three fields, or a
// field value above 999,999 (the result would not be a date SQLite can produce).
int ConvertDate(const char* text, char (&out)[kConvertedDateSize]) noexcept;

// Writes page `page` (0 = first; a negative number counts as 0) of the selection to `file` as an
// HTML page with escaped values. Returns 1 the page holds 128 rows (a further page may exist);
// 0 it holds fewer; -1 the query failed (the page is still complete, with the rows written before
// the failure); -2 `file` absent or cannot be created.
int GenLogHTML(const char* file, const char* startDate, const char* endDate, const char* address,
               int page) noexcept;

// Writes the whole selection to `file` as CSV with CR LF line ends: a header line, then
// "type","time","address","url" per row, a double quote inside a value written twice. `type` is
// not used. Returns 1 done; -1 the query failed or a row lacked a value (the file keeps the rows
// before it); -2 `file` absent or cannot be created.
int GenLogCSV(const char* file, const char* startDate, const char* endDate, const char* address,
              int type) noexcept;

// The two reports written to a stream already open for writing (flushed, left open), with the
// results above but for -2.
int WriteLogPage(std::FILE* output, const char* startDate, const char* endDate, const char* address,
                 int page) noexcept;
int WriteLogCsv(std::FILE* output, const char* startDate, const char* endDate, const char* address,
                int type) noexcept;

// The two reports read from `db` (a connection of the caller's own, see OpenUrlLogReader) in one
// read transaction and written to `output` row by row as they are read, so memory stays within
// the stream's buffer whatever the size of the log, and no EngineLock is needed (the caller
// should not hold it: a slow output would hold up the packets). The caller calls FlushUrlLog
// first to include every row queued before. Results as above but for -2; -1 when `db` is nullptr.
int StreamLogPage(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                  const char* address, int page) noexcept;
int StreamLogCsv(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                 const char* address, int type) noexcept;

// The two reports' bodies on a given connection (the engine's or a reader's), without the flush
// or the transaction: the functions above call them.
int WritePageFrom(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                  const char* address, int page) noexcept;
int WriteCsvFrom(SqliteDb* db, std::FILE* output, const char* startDate, const char* endDate,
                 const char* address, int type) noexcept;

}  // namespace qm
