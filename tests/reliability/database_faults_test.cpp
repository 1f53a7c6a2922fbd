// database_faults_test.cpp: the URL log database locked by another process or damaged. Rows wait
// in the queue while the lock is held and only a full queue loses rows (counted and shown);
// filtering and the reports go on, and rows written before and after are all kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/records/domain_list.h"
#include "engine/records/log_reports.h"
#include "engine/records/url_log.h"
#include "tests/common/url_log_rows.h"
#include "tests/reliability/reliability_fixture.h"

namespace qm::test {
namespace {

const uint8_t kAddress[4] = {10, 0, 0, 2};

// The sqlite3 shell in a process of its own, fed through a pipe.
class Shell {
 public:
  explicit Shell(const std::string& database) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("sqlite3", "sqlite3", "-batch", database.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Shell() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Sends `sql` and returns the first line it prints ("" when the shell ended).
  std::string Ask(const std::string& sql) {
    if (to_ == nullptr) return "";
    std::fputs(sql.c_str(), to_);
    std::fflush(to_);
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) return "";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void Quit() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

class DatabaseFaultsTest : public ReliabilityTest {};

TEST_F(DatabaseFaultsTest, WriteLockOfAnotherProcessKeepsRowsQueuedUntilTheQueueIsFull) {
  Start();
  ASSERT_EQ(addDomain("blocked.test", 1), 1);
  LogUrl("http://before.test/", 0, 0, kAddress);
  FlushUrlLog();
  Shell shell(Workspace().urlLogFile);
  const std::string held = shell.Ask("begin immediate; select 'held';\n");
  if (held.empty()) GTEST_SKIP() << "no sqlite3 shell";
  ASSERT_EQ(held, "held");

  LogUrl("http://while.test/", 0, 1, kAddress);
  FlushUrlLog();  // comes back after the writer has met the lock
  EXPECT_EQ(messages_, std::vector<std::string>{
                           "Unable to write to the URL log: database is locked; rows wait in the "
                           "queue"});
  EXPECT_EQ(LookupDomain("blocked.test"), 1);
  // A report only reads, which the lock of a writer does not stop.
  EXPECT_EQ(GenLogCSV((dir_.str() + "/report.csv").c_str(), "01/01/2000", "12/31/2999", "", 0), 1);
  // The queue holds "while" and kUrlLogQueueRows - 1 more; the last three find it full.
  for (int i = 0; i < kUrlLogQueueRows + 2; ++i) {
    LogUrl(("http://fill.test/" + std::to_string(i)).c_str(), 0, 0, kAddress);
  }
  EXPECT_EQ(UrlLogRowsLost(), 3);
  EXPECT_EQ(messages_.size(), 1u);
  shell.Ask("rollback; select 'released';\n");
  shell.Quit();

  FlushUrlLog();                                 // the queue empties once the lock is gone
  LogUrl("http://after.test/", 0, 0, kAddress);  // finds room: the run of losses has ended
  FlushUrlLog();
  EXPECT_EQ(messages_.back(), "The URL log queue was full: 3 rows were lost");
  EXPECT_EQ(messages_.size(), 2u);
  Restart();
  const std::vector<UrlRow> rows = UrlLogRows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kUrlLogQueueRows) + 2);
  EXPECT_EQ(rows[0], (UrlRow{0, "10.0.0.2", "http://before.test/"}));
  EXPECT_EQ(rows[1], (UrlRow{1, "10.0.0.2", "http://while.test/"}));
  EXPECT_EQ(rows[2].url, "http://fill.test/0");
  EXPECT_EQ(rows[kUrlLogQueueRows].url, "http://fill.test/" + std::to_string(kUrlLogQueueRows - 2));
  EXPECT_EQ(rows.back(), (UrlRow{0, "10.0.0.2", "http://after.test/"}));
}

TEST_F(DatabaseFaultsTest, DamagedTableIsShownAndFilteringGoesOn) {
  Start();
  ASSERT_EQ(addDomain("blocked.test", 1), 1);
  LogUrl("http://before.test/", 0, 0, kAddress);
  CloseUrlLog();  // its rows are now in the database file itself
  {
    // Page 2 holds the table; the schema on page 1 stays readable.
    std::fstream file(Workspace().urlLogFile, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    file << std::string(4096, '\xA5');
  }
  Restart();
  EXPECT_TRUE(messages_.empty()) << testing::PrintToString(messages_);
  EXPECT_EQ(LookupDomain("blocked.test"), 1);
  LogUrl("http://after.test/", 0, 0, kAddress);
  FlushUrlLog();
  EXPECT_TRUE(Said("Unable to write to the URL log: database disk image is malformed"))
      << testing::PrintToString(messages_);
  EXPECT_EQ(GenLogCSV((dir_.str() + "/report.csv").c_str(), "01/01/2000", "12/31/2999", "", 0), -1);
}

}  // namespace
}  // namespace qm::test
