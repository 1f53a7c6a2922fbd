// unwritable_files_test.cpp: files of the workspace that cannot be written, replaced or created.
// Each failed change is shown and reported as failed, and the next start finds the old state.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "tests/reliability/reliability_fixture.h"

namespace qm::test {
namespace {

// The fixture adds nothing to ReliabilityTest; the test relies on its Restart, SetImmutable, Said
// and messages_ members.
class UnwritableFilesTest : public ReliabilityTest {};

// Each case makes one file or folder immutable, tries one change and expects its failure answer
// and message, then restarts and expects the block list to still hold exactly the three kept
// names, with the settings read from the file and the password "brisk" still accepted.
TEST_F(UnwritableFilesTest, RefusedChangesLeaveTheOldStateForTheNextStart) {
  // Only the two import cases use this list; the checks after each restart expect new0.test to be
  // absent, so none of these names may survive a refused import.
  const std::string list = TextList(Names("new", 20));
  const struct {
    const char* what;
    // A plain function pointer, so each lambda here must capture nothing; it is called after
    // Restart, so the path is read from the workspace at that point rather than when the table is
    // built.
    std::string (*path)();  // the file or folder made immutable
    std::function<int()> change;
    // The import answers -3 when its list cannot be written; every other change here answers 0.
    int failed;  // what the change answers
    const char* message;
  } cases[] = {
      {"settings file cannot be replaced", [] { return Workspace().settingsFile; },
       [] { return ChangePassword("brisk", "other"); }, 0, "Unable to save the settings file"},
      {"folder takes no new file", [] { return Workspace().tempFolder; },
       [] { return ChangePassword("brisk", "other"); }, 0, "Unable to save the settings file"},
      {"block list cannot be written", [] { return Workspace().domainBase + ".1"; },
       [] { return addDomain("late.test", 1); }, 0, "Unable to write the domain list file"},
      {"block list cannot be written", [] { return Workspace().domainBase + ".1"; },
       [] { return DeleteDomain("kept0.test", 1); }, 0, "Unable to write the domain list file"},
      {"block list cannot be replaced", [] { return Workspace().domainBase + ".1"; },
       [&] { return LoadDomainsFromFile2(list.c_str(), 1, {}); }, -3,
       "Unable to write the domain list file"},
      {"folder takes no new file", [] { return Workspace().tempFolder; },
       [&] { return LoadDomainsFromFile2(list.c_str(), 1, {}); }, -3,
       "Unable to write the domain list file"},
      {"folder takes no new file", [] { return Workspace().tempFolder; },
       [] { return ClearDomainList2(1); }, 0, "Unable to write the domain list file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    // Only the first pass finds an empty list; every later case starts from the three names kept
    // by the earlier restarts, since each refused change leaves them in place.
    if (getDomainListCount2(1) == 0) {
      for (const std::string& n : Names("kept", 3)) ASSERT_EQ(addDomain(n.c_str(), 1), 1);
    }
    // GTEST_SKIP ends the whole test, not just this case, where the file system cannot set the
    // flag.
    if (!SetImmutable(c.path(), true)) GTEST_SKIP() << "no immutable files here";
    messages_.clear();
    EXPECT_EQ(c.change(), c.failed);
    EXPECT_TRUE(Said(c.message)) << testing::PrintToString(messages_);
    EXPECT_EQ(LookupDomain("kept0.test"), 1);  // filtering goes on
    // Cleared before the restart so that the next start, and the next case, can write these files
    // again.
    SetImmutable(c.path(), false);
    Restart();
    EXPECT_EQ(getDomainListCount2(1), 3);
    EXPECT_EQ(LookupDomain("kept0.test"), 1);
    EXPECT_EQ(LookupDomain("new0.test"), -1);
    EXPECT_EQ(LookupDomain("late.test"), -1);
    // kFile shows the settings came from the untouched file, so the refused ChangePassword left
    // "brisk" as the password.
    EXPECT_EQ(LastSettingsSource(), SettingsSource::kFile);
    EXPECT_EQ(Authenticate("brisk"), 1);
  }
}

}  // namespace
}  // namespace qm::test
