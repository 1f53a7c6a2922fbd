// database_faults_test.cpp: the URL log database locked by another process or damaged. Rows that
// cannot be written are shown as lost, filtering and the reports go on, and rows written before
// and after are all kept.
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

TEST_F(DatabaseFaultsTest, WriteLockOfAnotherProcessLosesOnlyTheRowsWhileItIsHeld) {
  Start();
  ASSERT_EQ(addDomain("blocked.test", 1), 1);
  LogUrl("http://before.test/", 0, 0, kAddress);
  Shell shell(Workspace().urlLogFile);
  const std::string held = shell.Ask("begin immediate; select 'held';\n");
  if (held.empty()) GTEST_SKIP() << "no sqlite3 shell";
  ASSERT_EQ(held, "held");

  LogUrl("http://while.test/", 0, 1, kAddress);
  EXPECT_EQ(messages_, std::vector<std::string>{"Unable to write to the URL log: database is locked"});
  EXPECT_EQ(LookupDomain("blocked.test"), 1);
  // A report only reads, which the lock of a writer does not stop.
  EXPECT_EQ(GenLogCSV((dir_.str() + "/report.csv").c_str(), "01/01/2000", "12/31/2999", "", 0), 1);
  shell.Ask("rollback; select 'released';\n");
  shell.Quit();

  LogUrl("http://after.test/", 0, 0, kAddress);
  Restart();
  EXPECT_EQ(UrlLogRows(), (std::vector<UrlRow>{{0, "10.0.0.2", "http://before.test/"},
                                                {0, "10.0.0.2", "http://after.test/"}}));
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
  EXPECT_TRUE(Said("Unable to write to the URL log: database disk image is malformed"))
      << testing::PrintToString(messages_);
  EXPECT_EQ(GenLogCSV((dir_.str() + "/report.csv").c_str(), "01/01/2000", "12/31/2999", "", 0),
            -1);
}

}  // namespace
}  // namespace qm::test
