// url_log_test.cpp: the URL log database: creation, rows exactly as logged, restarts, failures.
#include "engine/records/url_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

// One urllog row as read back: the row's type, its time text, its address text and its URL, in the
// order ReadRows selects the columns.
struct Row {
  int type;
  std::string time, address, url;
};

// Reads the table through a connection of its own, as another program would.
std::vector<Row> ReadRows(const std::string& path) {
  FlushUrlLog();  // rows still queued are written first
  std::vector<Row> rows;
  SqliteDb db;
  // Opened read-only, so the check cannot add rows or change the file it is checking.
  EXPECT_EQ(db.Open(path, SQLITE_OPEN_READONLY), SQLITE_OK);
  SqliteStatement s;
  EXPECT_EQ(s.Prepare(db, "select type, time, ipaddress, url from urllog"), SQLITE_OK);
  // The loop stops at any result other than SQLITE_ROW, so a step that fails ends the read with
  // the rows gathered so far.
  while (s.Step() == SQLITE_ROW) {
    rows.push_back({s.ColumnInt(0), s.ColumnString(1), s.ColumnString(2), s.ColumnString(3)});
  }
  return rows;
}

// "YYYY-MM-DD HH:MM:SS", as datetime() gives it.
bool IsDateTime(const std::string& text) {
  // Each 'd' must be a digit and every other character must match exactly; a text one character
  // longer or shorter fails at the size check.
  const std::string form = "dddd-dd-dd dd:dd:dd";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // The char is cast to unsigned char because passing a negative char to std::isdigit is
    // undefined.
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) {
      return false;
    }
  }
  return true;
}

class UrlLogTest : public RecordsTest {};

TEST_F(UrlLogTest, FirstStartCreatesPrivateDatabaseEmptyListsAndStartPage) {
  // Builds a list file of 512 zero bytes and then one 64-byte record; "stale.example" has 13
  // characters, so 51 zero bytes pad it to 64.
  std::string stale(512, '\0');
  stale += std::string("stale.example").append(64 - 13, '\0');
  std::ofstream(File("domain_data.1"), std::ios::binary) << stale;

  Start();
  EXPECT_TRUE(messages_.empty());
  const std::string db = Workspace().urlLogFile;
  struct stat info {};
  ASSERT_EQ(::stat(db.c_str(), &info), 0);
  // Only the permission bits are compared, and they must be exactly owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadRows(db).empty());
  // A new log (first start, or the log lost) never takes the lists with it.
  EXPECT_EQ(LookupDomain("stale.example"), 1);
  EXPECT_EQ(getDomainListCount2(1), 1);

  {
    SqliteDb other;
    // A second connection sees the journal mode stored in the file, so "wal" here shows that the
    // engine set write-ahead logging on the database itself.
    ASSERT_EQ(other.Open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), SQLITE_OK);
    SqliteStatement s;
    ASSERT_EQ(s.Prepare(other, "PRAGMA journal_mode"), SQLITE_OK);
    ASSERT_EQ(s.Step(), SQLITE_ROW);
    EXPECT_STREQ(s.ColumnText(0), "wal");
  }

  const std::string page = ReadFileBytes(db + "_home.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"", 0), 0u);
  EXPECT_NE(page.find("Select search options and click <b>View<b></td>\r\n      <tr>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</body>\r\n</html>\r\n"));
  // Every '\n' must follow a '\r'; page[i - 1] is in range because the page starts with the
  // DOCTYPE text, so no '\n' is at index 0.
  for (size_t i = page.find('\n'); i != std::string::npos; i = page.find('\n', i + 1)) {
    ASSERT_EQ(page[i - 1], '\r') << "at " << i;
  }
  EXPECT_EQ(GetLog(0, 0), "");
  EXPECT_EQ(GetLog(0, 3), "");
}

TEST_F(UrlLogTest, RowsHoldTheUrlExactlyAndTheAddressInDottedDecimal) {
  Start();
  // The URLs hold quotes, markup, SQL text and printf conversions, and each must come back byte
  // for byte.
  const std::string urls[] = {
      "http://example.org/it's", "http://example.org/<script>alert(1)</script>",
      "http://example.org/'); drop table urllog; --", "http://example.org/%s%d?a=\"b\"&c=1"};
  // Four address bytes each; {0, 1, 20, 255} checks that a zero byte prints as "0" with no
  // padding.
  const uint8_t addresses[][4] = {
      {10, 0, 0, 7}, {255, 255, 255, 255}, {0, 1, 20, 255}, {192, 168, 1, 2}};
  for (int i = 0; i < 4; ++i) LogUrl(urls[i].c_str(), 0, i % 2, addresses[i]);
  const auto rows = ReadRows(Workspace().urlLogFile);
  ASSERT_EQ(rows.size(), 4u);
  const char* dotted[] = {"10.0.0.7", "255.255.255.255", "0.1.20.255", "192.168.1.2"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].url, urls[i]);
    EXPECT_EQ(rows[i].address, dotted[i]);
    EXPECT_EQ(rows[i].type, i % 2);
    EXPECT_TRUE(IsDateTime(rows[i].time)) << rows[i].time;
  }
}

TEST_F(UrlLogTest, SecondStartKeepsRowsAndLists) {
  Start();
  ASSERT_EQ(addDomain("kept.example", 1), 1);
  const uint8_t address[4] = {10, 0, 0, 7};
  LogUrl("http://a.example/", 0, 0, address);
  Restart();
  EXPECT_EQ(LookupDomain("kept.example"), 1);
  LogUrl("http://b.example/", 0, 1, address);
  EXPECT_EQ(ReadRows(Workspace().urlLogFile).size(), 2u);
  EXPECT_TRUE(messages_.empty());

  // Removing the database clears the log at the next start; the lists stay.
  CloseUrlLog();
  // The database goes together with its -wal and -shm files, so no part of the old log is left to
  // be read back at the next start.
  for (const char* suffix : {"", "-wal", "-shm"})
    ::unlink((Workspace().urlLogFile + suffix).c_str());
  Restart();
  EXPECT_EQ(LookupDomain("kept.example"), 1);
  EXPECT_TRUE(ReadRows(Workspace().urlLogFile).empty());
}

TEST_F(UrlLogTest, CommittedRowsSurviveACrashOfTheEngine) {
  Start();
  CloseUrlLog();
  // The fork comes after CloseUrlLog, so the child opens a connection of its own instead of
  // sharing the parent's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // an engine that logs and dies without closing anything
    {
      const EngineGuard guard(EngineLock());
      OpenUrlLog();
    }
    const uint8_t address[4] = {10, 0, 0, 9};
    for (int i = 0; i < 50; ++i)
      LogUrl(("http://crash.example/" + std::to_string(i)).c_str(), 0, 0, address);
    // _exit skips destructors and atexit handlers, so only the rows that FlushUrlLog committed can
    // reach the file.
    FlushUrlLog();  // committed; the process then ends without closing anything
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED checks that the child ended through _exit and not through a signal before it logged
  // all 50 rows.
  ASSERT_TRUE(WIFEXITED(status));
  Restart();
  const auto rows = ReadRows(Workspace().urlLogFile);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[49].url, "http://crash.example/49");
}

TEST_F(UrlLogTest, UnreadableDatabaseIsReportedAndListsStillLoad) {
  Start();
  ASSERT_EQ(addDomain("blocked.example", 1), 1);
  CloseUrlLog();
  for (const char* suffix : {"", "-wal", "-shm"})
    ::unlink((Workspace().urlLogFile + suffix).c_str());
  std::ofstream(Workspace().urlLogFile, std::ios::binary) << std::string(4096, 'x');
  ::unlink((Workspace().urlLogFile + "_home.html").c_str());

  Restart();
  EXPECT_EQ(messages_, std::vector<std::string>{"Error: Unable to open DB File"});
  EXPECT_EQ(UrlLogDatabase(), nullptr);
  EXPECT_EQ(LookupDomain("blocked.example"), 1);  // the lists are kept and loaded
  // The list file is still its 512-byte header plus the one 64-byte record.
  EXPECT_EQ(ReadFileBytes(File("domain_data.1")).size(), 512u + 64);
  EXPECT_FALSE(std::ifstream(Workspace().urlLogFile + "_home.html").good());
  const uint8_t address[4] = {1, 2, 3, 4};
  LogUrl("http://lost.example/", 0, 0, address);  // silently lost
}

// A replay has the producer wait for room: with the writer held up by another program's lock
// and three queues' worth of rows and blocks logged, every one of them reaches the database.
TEST_F(UrlLogTest, AWaitingProducerLosesNoRowWhileTheWriterIsHeldUp) {
  Start();
  SetUrlLogWaits(true);
  SqliteDb other;
  ASSERT_EQ(other.Open(Workspace().urlLogFile, SQLITE_OPEN_READWRITE), SQLITE_OK);
  // "begin immediate" takes the write lock at once; the thread rolls back after 300 ms, and the
  // writer is held up until then.
  ASSERT_EQ(other.Exec("begin immediate"), SQLITE_OK);
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("rollback");
  });
  const uint8_t address[4] = {10, 0, 0, 9};
  // Even values of i go to LogUrl and odd ones to LogBlock, so urllog gets kRows / 2 rows and the
  // last one is kRows - 2.
  constexpr int kRows = 3 * kUrlLogQueueRows;
  {
    const EngineGuard guard(EngineLock());
    for (int i = 0; i < kRows; ++i) {
      const std::string url = "http://many.example/" + std::to_string(i);
      if (i % 2 == 0) {
        LogUrl(url.c_str(), 0, 1, address);
      } else {
        LogBlock(url.c_str(), "block list", address);
      }
    }
  }
  release.join();
  const auto rows = ReadRows(Workspace().urlLogFile);
  EXPECT_EQ(UrlLogRowsLost(), 0);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows / 2));
  EXPECT_EQ(rows.back().url, "http://many.example/" + std::to_string(kRows - 2));
  SqliteStatement blocks;
  // Blocks are counted through the other connection, which is free again after its rollback.
  ASSERT_EQ(blocks.Prepare(other, "select count(*) from blocks"), SQLITE_OK);
  ASSERT_EQ(blocks.Step(), SQLITE_ROW);
  EXPECT_EQ(blocks.ColumnInt(0), kRows / 2);
  // Any message that contains "lost" would mean a row was dropped while the writer waited.
  for (const std::string& m : messages_) EXPECT_EQ(m.find("lost"), std::string::npos) << m;
}

}  // namespace
}  // namespace qm::test
