// disk_full_test.cpp: the stores on a full disk: every write that cannot finish is shown and
// reported as failed, filtering goes on with what the engine has, and the next start finds each
// file as it was before the write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "tests/common/url_log_rows.h"
#include "tests/reliability/reliability_fixture.h"

namespace qm::test {
namespace {

constexpr long kDiskBytes = 1 << 20;
// 512 + 56 * 64 = 4096: the block list file ends on a page, so the next record needs a new one.
constexpr int kPageOfNames = 56;

class DiskFullTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    if (!UseSmallDisk(kDiskBytes)) GTEST_SKIP() << "this process cannot mount a tmpfs";
    Start();
  }

  void ExpectNoScratchFiles() {
    for (const std::string& name : FolderNames()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(name.find(".import"), std::string::npos);
      EXPECT_EQ(name.find(".new"), std::string::npos);
    }
  }
};

TEST_F(DiskFullTest, ListChangesFailWholeAndTheOldListStays) {
  for (const std::string& n : Names("kept", kPageOfNames)) ASSERT_EQ(addDomain(n.c_str(), 1), 1);
  const std::string list = TextList(Names("new", 400));
  const struct {
    const char* what;
    long leave;
  } imports[] = {{"no room for the copy", 0}, {"room for the copy and a few names", 8192}};
  for (const auto& c : imports) {
    SCOPED_TRACE(c.what);
    messages_.clear();
    FillDisk(c.leave);
    EXPECT_EQ(LoadDomainsFromFile2(list.c_str(), 1, {}), -3);
    EXPECT_TRUE(Said("Unable to write the domain list file")) << testing::PrintToString(messages_);
    EXPECT_EQ(getDomainListCount2(1), kPageOfNames);
    EXPECT_EQ(LookupDomain("new0.test"), -1);
    EXPECT_EQ(LookupDomain("kept0.test"), 1);  // filtering goes on with the old list
    FreeDisk();
  }

  FillDisk();
  messages_.clear();
  EXPECT_EQ(addDomain("late.test", 1), 0);
  EXPECT_EQ(LookupDomain("late.test"), -1);
  EXPECT_EQ(ClearDomainList2(1), 0);
  EXPECT_EQ(getDomainListCount2(1), kPageOfNames);
  EXPECT_EQ(LookupDomain("kept55.test"), 1);
  EXPECT_GE(messages_.size(), 2u);
  FreeDisk();

  Restart();
  EXPECT_EQ(getDomainListCount2(1), kPageOfNames);
  EXPECT_EQ(LookupDomain("kept55.test"), 1);
  EXPECT_EQ(LookupDomain("late.test"), -1);
  ExpectNoScratchFiles();
  // With room again, the same changes go through.
  EXPECT_EQ(addDomain("late.test", 1), 1);
  EXPECT_EQ(LoadDomainsFromFile2(list.c_str(), 1, {}), 400);
  Restart();
  EXPECT_EQ(getDomainListCount2(1), kPageOfNames + 401);
}

TEST_F(DiskFullTest, SettingsThatCannotBeSavedAreNotLost) {
  ChangeSettings(40, 1);
  FillDisk();
  messages_.clear();
  ChangeSettings(90, 0);
  EXPECT_TRUE(Said("Unable to save the settings file: No space left on device"))
      << testing::PrintToString(messages_);
  EXPECT_EQ(GetFilterStrength(), 90);  // this run filters with the new value
  EXPECT_EQ(ChangePassword("brisk", "newer"), 0);
  EXPECT_EQ(Authenticate("brisk"), 1);
  FreeDisk();

  Restart();
  EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);
  EXPECT_EQ(GetFilterStrength(), 40);
  EXPECT_EQ(GetP2PFlag(), 1);
  EXPECT_EQ(Authenticate("brisk"), 1);
  ExpectNoScratchFiles();
}

TEST_F(DiskFullTest, UrlLogRowsWaitForRoomAndOnlyAFullQueueLosesRows) {
  const uint8_t address[4] = {10, 0, 0, 2};
  LogUrl("http://first.test/", 0, 0, address);
  FlushUrlLog();
  FillDisk();
  messages_.clear();
  // More rows than the queue holds: the first ones wait (or fit in what was left of the disk's
  // last page), the newest find the queue full.
  const int tried = kUrlLogQueueRows + 500;
  for (int i = 0; i < tried; ++i) {
    LogUrl(("http://row.test/" + std::to_string(i)).c_str(), 0, 0, address);
  }
  FlushUrlLog();
  EXPECT_EQ(messages_, std::vector<std::string>{
                           "Unable to write to the URL log: database or disk is full; rows wait "
                           "in the queue"});
  const int64_t lost = UrlLogRowsLost();
  EXPECT_GE(lost, 500);
  FreeDisk();
  FlushUrlLog();                                // the queue empties once there is room
  LogUrl("http://after.test/", 0, 1, address);  // finds room: the run of losses has ended
  FlushUrlLog();
  EXPECT_EQ(messages_.back(),
            "The URL log queue was full: " + std::to_string(lost) + " rows were lost");

  Restart();
  const std::vector<UrlRow> rows = UrlLogRows();
  const size_t kept = static_cast<size_t>(tried - lost);
  ASSERT_EQ(rows.size(), kept + 2);
  EXPECT_EQ(rows[1].url, "http://row.test/0");
  EXPECT_EQ(rows[kept].url, "http://row.test/" + std::to_string(kept - 1));  // none skipped
  EXPECT_EQ(rows.back(), (UrlRow{1, "10.0.0.2", "http://after.test/"}));
}

}  // namespace
}  // namespace qm::test
