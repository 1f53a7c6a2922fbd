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

TEST_F(DiskFullTest, UrlLogRowsUpToTheFullDiskAreKept) {
  const uint8_t address[4] = {10, 0, 0, 2};
  FillDisk();
  messages_.clear();
  int tried = 0;
  const std::string kFailure = "Unable to write to the URL log: database or disk is full";
  while (tried < 20000 && messages_.empty()) {
    LogUrl(("http://row.test/" + std::to_string(tried++)).c_str(), 0, 0, address);
  }
  ASSERT_EQ(messages_, std::vector<std::string>{kFailure});
  const int written = tried - 1;
  for (int i = 0; i < 3; ++i) LogUrl("http://lost.test/", 0, 0, address);
  EXPECT_EQ(messages_.size(), 1u);  // one message for a run of failures
  FreeDisk();
  LogUrl("http://after.test/", 0, 1, address);

  Restart();
  const std::vector<UrlRow> rows = UrlLogRows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(written) + 1);
  if (written > 0) {
    EXPECT_EQ(rows[static_cast<size_t>(written) - 1].url,
              "http://row.test/" + std::to_string(written - 1));
  }
  EXPECT_EQ(rows.back(), (UrlRow{1, "10.0.0.2", "http://after.test/"}));
}

}  // namespace
}  // namespace qm::test
