// url_log_rows.h: the rows of the URL log as tests compare them, read through the engine's own
// connection. Header-only: only the test programs that link the engine include it.
#pragma once

#include <sqlite3.h>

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
  sqlite3* db = UrlLogDatabase();
  if (db == nullptr) return rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "select type, ipaddress, url from urllog order by rowid", -1,
                         &statement, nullptr) != SQLITE_OK) {
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* address = sqlite3_column_text(statement, 1);
    const auto* url = sqlite3_column_text(statement, 2);
    rows.push_back({sqlite3_column_int(statement, 0),
                    address != nullptr ? reinterpret_cast<const char*>(address) : "",
                    url != nullptr ? reinterpret_cast<const char*>(url) : ""});
  }
  sqlite3_finalize(statement);
  return rows;
}

}  // namespace qm::test
