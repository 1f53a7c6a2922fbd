// log_reports_test.cpp: date conversion, paging, filters, escaping and the CSV export.
#include "engine/records/log_reports.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

// Each test gets a fresh workspace with the URL log open, and HTML pages are written to one
// temporary file that every call overwrites.
class LogReportsTest : public RecordsTest {
 protected:
  // The base setup runs first so that Start() opens the log in the new workspace before any test
  // inserts or logs rows.
  void SetUp() override {
    RecordsTest::SetUp();
    Start();
  }

  // A connection of the test's own; the log's writer thread may be in a transaction.
  static SqliteDb OpenSecondConnection() {
    SqliteDb db;
    EXPECT_EQ(db.Open(Workspace().urlLogFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
              SQLITE_OK);
    // A wait of up to 10000 ms lets this connection sit out a transaction held by the log's writer
    // thread rather than fail at once with SQLITE_BUSY.
    db.SetBusyTimeout(10000);
    return db;
  }

  // Rows with chosen times, written through a second connection as history would have left them.
  void InsertRows(const std::string& time, const char* address, int count, int type = 0) {
    // Every call opens its own connection, so rows land in the same database file as the engine's
    // log but bypass LogUrl and keep the chosen time.
    SqliteDb db = OpenSecondConnection();
    SqliteStatement s;
    ASSERT_EQ(s.Prepare(db, "insert into urllog values(?1, ?2, ?3, ?4)"), SQLITE_OK);
    // All rows go in one transaction. The ASSERTs inside this void helper leave only the helper,
    // not the test that called it.
    SqliteWriteTransaction transaction(db);
    ASSERT_EQ(transaction.BeginResult(), SQLITE_OK);
    for (int i = 0; i < count; ++i) {
      // URLs are numbered 0..count-1 in insertion order, which lets later checks find a given row,
      // such as "r.example/128<".
      const std::string url = "http://r.example/" + std::to_string(i);
      s.Bind(1, type);
      s.Bind(2, time.c_str());
      s.Bind(3, address);
      s.Bind(4, url.c_str());
      ASSERT_EQ(s.Step(), SQLITE_DONE);
      // Reset lets the one prepared statement serve the next row, and all four values are bound
      // again on each pass.
      s.Reset();
    }
    ASSERT_EQ(transaction.Commit(), SQLITE_OK);
  }

  // Each data row's URL cell begins "&nbsp;http", so counting that text counts rows. A row whose
  // URL cell is empty is not counted.
  static int CountRows(const std::string& page) {
    int n = 0;
    for (size_t at = page.find("&nbsp;http"); at != std::string::npos;
         at = page.find("&nbsp;http", at + 1)) {
      ++n;
    }
    return n;
  }

  std::string Page(const char* start, const char* end, const char* address, int page, int* result) {
    const std::string path = File("temp.html");
    *result = GenLogHTML(path.c_str(), start, end, address, page);
    return ReadFileBytes(path);
  }
};

// A month/day/year text becomes YYYY-MM-DD without range checks. A two-digit year "08" becomes
// 2008, while "108" stays 0108. Fields past the third are ignored, and letters read as zero, so
// "a/b/c" gives year 0, then 2000. A missing year, or one that overflows, gives -2 and an empty
// output.
TEST(ConvertDateTest, Cases) {
  const struct {
    const char* text;
    int result;
    const char* out;
  } cases[] = {{"1/26/2008", 0, "2008-01-26"},
               {"01-26-08", 0, "2008-01-26"},
               {"12/31/1999", 0, "1999-12-31"},
               {"1/2/108", 0, "0108-01-02"},
               {"13/45/2008", 0, "2008-13-45"},
               {"1/26/2008/7", 0, "2008-01-26"},
               {"1//2008", 0, "2008-01-00"},
               {"a/b/c", 0, "2000-00-00"},
               {"1/26/", -2, ""},
               {"1/26", -2, ""},
               {"", -2, ""},
               {"1/1/99999999999999999999", -2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The output starts as "junk" so the check shows that a failure clears it.
    char out[kConvertedDateSize] = "junk";
    EXPECT_EQ(ConvertDate(c.text, out), c.result);
    EXPECT_STREQ(out, c.out);
  }
  char out[kConvertedDateSize] = "junk";
  EXPECT_EQ(ConvertDate(nullptr, out), -1);
  EXPECT_STREQ(out, "");
}

// 300 rows at 128 per page: pages 0 and 1 are full, page 2 holds 300 - 256 = 44, and page 3 is
// empty. Result 1 marks a full page, and a negative page reads as page 0.
TEST_F(LogReportsTest, PagesOf128Rows) {
  InsertRows("2008-01-26 10:00:00", "10.0.0.7", 300);
  const struct {
    int page, rows, result;
  } pages[] = {{0, 128, 1}, {1, 128, 1}, {2, 44, 0}, {3, 0, 0}, {-1, 128, 1}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    int result = 9;
    const std::string html = Page("1/1/2008", "12/31/2008", "", p.page, &result);
    EXPECT_EQ(result, p.result);
    EXPECT_EQ(CountRows(html), p.rows);
    EXPECT_TRUE(html.ends_with("</html>\r\n"));
  }
  int result = 9;
  EXPECT_NE(Page("1/1/2008", "12/31/2008", "", 1, &result).find("r.example/128<"),
            std::string::npos);  // page 1 starts at row 128, in insertion order
}

TEST_F(LogReportsTest, ExactlyOnePageThenAnEmptyOne) {
  InsertRows("2008-01-26 10:00:00", "10.0.0.7", 128);
  int result = 9;
  // An empty start has no lower bound, and an end of 1/26/2008 still takes the 10:00 rows of that
  // day.
  EXPECT_EQ(CountRows(Page("", "1/26/2008", "", 0, &result)), 128);
  // Result 1 comes from a full page even when no row follows it, as the empty page 1 then shows.
  EXPECT_EQ(result, 1);
  const std::string empty = Page("", "1/26/2008", "", 1, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(CountRows(empty), 0);
  EXPECT_NE(empty.find("</tr>\r\n      <tr>\r\n        <td bgcolor=\"#FBA931\">&nbsp;"),
            std::string::npos);  // the header row runs straight into the tail
}

TEST_F(LogReportsTest, AddressAndDateFilters) {
  InsertRows("2008-01-25 23:59:59", "10.0.0.7", 1);
  InsertRows("2008-01-26 00:00:00", "10.0.0.7", 2);
  InsertRows("2008-01-26 23:59:59", "110.0.0.1", 4);
  InsertRows("2008-01-27 00:00:00", "10.1.0.0", 8);
  const struct {
    const char* start;
    const char* end;
    const char* address;
    int rows;
  } cases[] = {{"1/26/2008", "1/26/2008", "", 6},
               {"01-25-08", "1/27/2008", "10.0.0", 7},
               {"1/27/2008", "1/25/2008", "", 0},
               {"", "1/27/2008", "", 15},
               {"1/25/2008", "", "", 0},
               {"1/25/2008", "bad", "", 0},
               {"1/1/2008", "1/1/2009", "%", 0},
               {"1/1/2008", "1/1/2009", "_0", 0},
               {"1/1/2008", "1/1/2009", "' or '1'='1", 0},
               {"1/1/2008", "1/1/2009", nullptr, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.end + " " + (c.address ? c.address : "null"));
    int result = 9;
    EXPECT_EQ(CountRows(Page(c.start, c.end, c.address, 0, &result)), c.rows);
    EXPECT_EQ(result, 0);
  }
}

// Rows of IPv6 packets carry the address's text form; the filter is a substring of that text.
TEST_F(LogReportsTest, Ipv6RowsAreFilteredOnTheirText) {
  const uint8_t v4[4] = {10, 0, 0, 7};
  // The 16-byte address 2001:db8::7 is stored in its compressed text form. That is why "::7"
  // matches it and 2001:db8::70, while "2001:0db8" matches neither.
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 7;
  LogUrl("http://a.example/", 0, 0, v6, 16);
  v6[15] = 0x70;
  LogUrl("http://b.example/", 0, 1, v6, 16);
  LogUrl("http://c.example/", 0, 0, v4, 4);
  const struct {
    const char* address;
    int rows;
  } cases[] = {{"2001:db8::7", 2}, {"2001:db8::70", 1}, {"::7", 2}, {"10.0.0.7", 1}, {"", 3},
               {"2001:0db8", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    int result = 9;
    EXPECT_EQ(CountRows(Page("1/1/2000", "1/1/2100", c.address, 0, &result)), c.rows);
  }
}

TEST_F(LogReportsTest, StoredValuesAreEscapedAndTypeChoosesTheClass) {
  const uint8_t address[4] = {10, 0, 0, 7};
  // The third argument is the type: type 1 draws the address with the red class, and type 0 draws
  // it with the white one.
  LogUrl("http://x.example/<script>alert('x')</script>&\"", 0, 1, address);
  LogUrl("http://y.example/", 0, 0, address);
  int result = 9;
  const std::string html = Page("", "12/31/2999", "", 0, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&nbsp;http://x.example/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"
                      "&amp;&quot;</td>"),
            std::string::npos);
  const size_t red = html.find("class=\"txt11normalred\">");
  ASSERT_NE(red, std::string::npos);
  // The slice starts 45 characters before the red class to take in the start of that row, and ends
  // at its </tr>, so no white class can belong to it.
  const std::string redRow = html.substr(red - 45, html.find("</tr>", red) - red + 45);
  EXPECT_EQ(redRow.find("txt11normalwhite"), std::string::npos);
  EXPECT_NE(redRow.find("<span class=\"txt11normalred\">10.0.0.7</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"txt11normalwhite\">10.0.0.7</span>"), std::string::npos);
  // Every newline must follow a carriage return. The first '\n' is past index 0, so i - 1 is
  // always valid.
  for (size_t i = html.find('\n'); i != std::string::npos; i = html.find('\n', i + 1)) {
    ASSERT_EQ(html[i - 1], '\r') << "at " << i;
  }
}

TEST_F(LogReportsTest, CsvExportsTheWholeSelection) {
  // The 200 stored rows plus the one logged row all match "10.0.0". Although the last argument is
  // 3, the export holds every row: a header plus 201 lines.
  InsertRows("2008-01-26 10:00:00", "10.0.0.7", 200, 1);
  const uint8_t address[4] = {10, 0, 0, 8};
  LogUrl("http://q.example/say \"hi\", ok", 0, 0, address);
  const std::string path = File("export.csv");
  ASSERT_EQ(GenLogCSV(path.c_str(), "1/1/2008", "12/31/2999", "10.0.0", 3), 1);
  const std::string csv = ReadFileBytes(path);
  EXPECT_TRUE(
      csv.starts_with("Type,Time,Address,URL\r\n"
                      "\"1\",\"2008-01-26 10:00:00\",\"10.0.0.7\",\"http://r.example/0\"\r\n"));
  // Every field is quoted, and a quote inside a field is doubled.
  EXPECT_TRUE(csv.ends_with(",\"10.0.0.8\",\"http://q.example/say \"\"hi\"\", ok\"\r\n")) << csv;
  size_t lines = 0;
  for (char c : csv) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 200 + 1);

  ASSERT_EQ(GenLogCSV(path.c_str(), "1/1/2008", "12/31/2999", "10.0.0.8", 0), 1);
  EXPECT_EQ(ReadFileBytes(path).find("r.example"), std::string::npos);
}

TEST_F(LogReportsTest, Failures) {
  // A null path, or a path in a directory that does not exist, gives -2.
  EXPECT_EQ(GenLogHTML(nullptr, "", "", "", 0), -2);
  EXPECT_EQ(GenLogHTML(File("none/x.html").c_str(), "", "", "", 0), -2);
  EXPECT_EQ(GenLogCSV(File("none/x.csv").c_str(), "", "", "", 0), -2);
  InsertRows("2008-01-26 10:00:00", "10.0.0.7", 3);
  // Once the log is closed, the query fails with -1, yet the HTML is still finished and the CSV
  // keeps its header.
  CloseUrlLog();  // as when the database failed to open at start-up
  int result = 9;
  const std::string html = Page("", "1/1/2009", "", 0, &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(html.ends_with("</html>\r\n"));
  const std::string path = File("x.csv");
  EXPECT_EQ(GenLogCSV(path.c_str(), "", "1/1/2009", "", 0), -1);
  EXPECT_EQ(ReadFileBytes(path), "Type,Time,Address,URL\r\n");
}

TEST_F(LogReportsTest, RowsMissingAValueStopTheCsvExport) {
  InsertRows("2008-01-26 10:00:00", "10.0.0.7", 2);
  // The NULL URL row sits between two pairs of rows, so the export writes the header and the first
  // two rows, then stops with -1. The page shows that row with an empty URL cell, which CountRows
  // does not count.
  ASSERT_EQ(OpenSecondConnection().Exec(
                "insert into urllog values(0, '2008-01-26 11:00:00', '10.0.0.7', NULL)"),
            SQLITE_OK);
  InsertRows("2008-01-26 12:00:00", "10.0.0.7", 2);
  const std::string path = File("x.csv");
  EXPECT_EQ(GenLogCSV(path.c_str(), "", "1/1/2009", "", 0), -1);
  size_t lines = 0;
  for (char c : ReadFileBytes(path)) lines += c == '\n';
  EXPECT_EQ(lines, 3u);
  int result = 9;
  EXPECT_EQ(CountRows(Page("", "1/1/2009", "", 0, &result)), 4);  // the page shows it empty
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace qm::test
