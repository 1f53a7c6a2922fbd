// crash_test.cpp: an engine process killed (SIGKILL) in the middle of a list import, of settings
// saves, of single additions and with URL log rows queued. The next start finds every file either
// as it was before the write or as the write left it, never a mix, and no scratch file is left
// behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "tests/common/url_log_rows.h"
#include "tests/reliability/reliability_fixture.h"

namespace qm::test {
namespace {

class CrashTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    Start();
  }
};

TEST_F(CrashTest, ImportKilledHalfwayLeavesTheListAsItWas) {
  for (const std::string& n : Names("kept", 3)) ASSERT_EQ(addDomain(n.c_str(), 1), 1);
  const std::string list = TextList(Names("new", 5000));
  ExpectKilled(Child([&] {
    LoadDomainsFromFile2(list.c_str(), 1, [](int, int32_t count) {
      if (count >= 2000) ::raise(SIGKILL);
    });
  }));
  Restart();
  EXPECT_EQ(getDomainListCount2(1), 3);
  EXPECT_EQ(LookupDomain("kept2.test"), 1);
  EXPECT_EQ(LookupDomain("new0.test"), -1);
  for (const std::string& name : FolderNames()) EXPECT_EQ(name.find(".import"), std::string::npos);
  EXPECT_EQ(LoadDomainsFromFile2(list.c_str(), 1, {}), 5000);
}

TEST_F(CrashTest, SettingsSaveKilledAtAnyMomentLeavesAWholeRecord) {
  for (int delay : {3, 11, 29, 47}) {
    SCOPED_TRACE(delay);
    Restart();
    const pid_t child = Child([] {
      for (int i = 0;; ++i) ChangeSettings(i & 0xFF, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(child, SIGKILL);
    ExpectKilled(child);
    Restart();
    EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);
    EXPECT_EQ(GetP2PFlag(), 1);
    EXPECT_EQ(Settings().ContentFilter(), 1);
    EXPECT_EQ(Authenticate("brisk"), 1);  // the password bytes are those of the old record
  }
}

TEST_F(CrashTest, AdditionsKilledAtAnyMomentKeepEveryFinishedName) {
  const pid_t child = Child([] {
    for (int i = 0;; ++i) addDomain(("n" + std::to_string(i) + ".test").c_str(), 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child, SIGKILL);
  ExpectKilled(child);
  Restart();
  const int kept = getDomainListCount2(1);
  for (int i = 0; i < kept; ++i)
    ASSERT_EQ(LookupDomain(("n" + std::to_string(i) + ".test").c_str()), 1) << i;
  EXPECT_EQ(LookupDomain(("n" + std::to_string(kept) + ".test").c_str()), -1);

  // A piece of a record, as a write cut short by the crash leaves it, is no name, and the next
  // addition takes its place.
  std::ofstream(Workspace().domainBase + ".1", std::ios::app | std::ios::binary)
      << std::string("cut-short.te");
  Restart();
  EXPECT_EQ(getDomainListCount2(1), kept);
  ASSERT_EQ(addDomain("after.test", 1), 1);
  Restart();
  EXPECT_EQ(getDomainListCount2(1), kept + 1);
  EXPECT_EQ(LookupDomain("after.test"), 1);
}

TEST_F(CrashTest, UrlLogKilledWithRowsQueuedKeepsEveryCommittedRow) {
  CloseUrlLog();  // the child starts a writer of its own: a thread does not cross fork
  constexpr int kCommitted = 500;
  ExpectKilled(Child([] {
    {
      const EngineGuard guard(EngineLock());
      OpenUrlLog();
    }
    const uint8_t address[4] = {10, 0, 0, 9};
    auto log = [&](int i) {
      LogUrl(("http://row.test/" + std::to_string(i)).c_str(), 0, 0, address);
    };
    for (int i = 0; i < kCommitted; ++i) log(i);
    FlushUrlLog();
    // Killed with these queued and the writer in the middle of them.
    for (int i = kCommitted; i < kCommitted + kUrlLogQueueRows; ++i) log(i);
  }));
  Restart();
  ASSERT_NE(UrlLogDatabase(), nullptr);
  {  // finalised before the reads below: an unfinished statement would keep its snapshot
    SqliteStatement check;
    ASSERT_EQ(check.Prepare(*UrlLogDatabase(), "pragma integrity_check"), SQLITE_OK);
    ASSERT_EQ(check.Step(), SQLITE_ROW);
    EXPECT_STREQ(check.ColumnText(0), "ok");
  }
  const std::vector<UrlRow> rows = UrlLogRows();
  ASSERT_GE(rows.size(), static_cast<size_t>(kCommitted));
  for (size_t i = 0; i < rows.size(); ++i) {  // whole batches, in order, none twice
    ASSERT_EQ(rows[i].url, "http://row.test/" + std::to_string(i));
  }
  const uint8_t address[4] = {10, 0, 0, 9};
  LogUrl("http://after.test/", 0, 0, address);
  EXPECT_EQ(UrlLogRows().back().url, "http://after.test/");
}

}  // namespace
}  // namespace qm::test
