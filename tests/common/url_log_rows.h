// url_log_rows.h: the rows of the URL log as tests compare them, read through the engine's own
// connection. Header-only: only the test programs that link the engine include it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "engine/records/url_log.h"

namespace qm::test {

// One row of the URL log as the tests compare it.
struct UrlRow {
  int type;
  std::string address;
  std::string url;
  bool operator==(const UrlRow&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const UrlRow& r) {
  return out << r.type << " " << r.address << " " << r.url;
}

// Every row in insertion order (after the queued ones are written); none when the log is not open.
inline std::vector<UrlRow> UrlLogRows() {
  std::vector<UrlRow> rows;
  FlushUrlLog();
  SqliteDb* db = UrlLogDatabase();
  if (db == nullptr) return rows;
  SqliteStatement statement;
  if (statement.Prepare(*db, "select type, ipaddress, url from urllog order by rowid") !=
      SQLITE_OK) {
    return rows;
  }
  while (statement.Step() == SQLITE_ROW) {
    rows.push_back({statement.ColumnInt(0), statement.ColumnString(1), statement.ColumnString(2)});
  }
  return rows;
}

}  // namespace qm::test
