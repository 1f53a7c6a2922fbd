// domain_import_test.cpp: bulk imports into a list, alone and beside other changes, and export.
#include "engine/records/domain_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/records/domain_list_fixture.h"

namespace qm::test {
namespace {

class DomainImportTest : public DomainListTest {};

TEST_F(DomainImportTest, SaveClearImportRestoresNamesInOrder) {
  const char* names[] = {"zeta.example", "alpha.example", "m-1.example", "x.y.z.example"};
  for (const char* n : names) ASSERT_EQ(addDomain(n, 1), 1);
  DeleteDomain("alpha.example", 1);
  ASSERT_EQ(addDomain("alpha.example", 1), 1);  // re-added: now last
  const std::string saved = File("export.txt");
  ASSERT_EQ(SaveDomainFile(saved.c_str(), 1), 1);
  const std::string text = ReadFileBytes(saved);
  EXPECT_EQ(text, "zeta.example\r\nm-1.example\r\nx.y.z.example\r\nalpha.example\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ClearDomainList2(1);
  EXPECT_EQ(LoadDomainsFromFile2(saved.c_str(), 1, nullptr), 4);
  const std::string again = File("again.txt");
  ASSERT_EQ(SaveDomainFile(again.c_str(), 1), 1);
  EXPECT_EQ(ReadFileBytes(again), text);
  EXPECT_EQ(getDomainListCount2(1), 4);
  EXPECT_EQ(ReadFileBytes(ListFile(1)).substr(0, 4), std::string("\x04\0\0\0", 4));

  Restart();  // the imported names are in the file, not only in memory
  EXPECT_EQ(LookupDomain("x.y.z.example"), 1);
  EXPECT_EQ(getDomainListCount2(1), 4);
}

TEST_F(DomainImportTest, ImportSkipsCommentsAndBadLinesAndReportsEvery16thLine) {
  std::string text = "# a comment on line 0\r\n";
  for (int i = 1; i < 40; ++i) {
    text += "host" + std::to_string(i) + ".example" + (i % 2 ? "\r\n" : "\n");
  }
  // Blanks around a name go; a blank line is nothing; a name again is already there.
  text += "spaced.example \n\nunder_score.example\nhost3.example\n";
  text += std::string(1500, 'a') + "\n";  // read in pieces, each too long to be a name
  text += "http://www.url.example/page\n0.0.0.0 hosts.example\ncom\nnot a name\n";
  text += "last.example";  // no line end at all
  const std::string path = File("import.txt");
  WriteText(path, text);
  ASSERT_EQ(addDomain("host7.example", 0), 1);  // already on the other list

  std::vector<std::pair<int, int>> events;
  std::atomic<bool> lockFreeDuringEvents{true};
  ImportTally tally;
  const int added = LoadDomainsFromFile2(
      path.c_str(), 1,
      [&](int action, int32_t count) {
        events.emplace_back(action, count);
        auto other = std::async(std::launch::async, [] {
          const bool got = EngineLock().try_lock();
          if (got) EngineLock().unlock();
          return got;
        });
        if (!other.get()) lockFreeDuringEvents = false;
      },
      &tally);
  // host1..host39 without host7, spaced, under_score, the URL's host, the hosts line's, last.
  EXPECT_EQ(added, 38 + 5);
  EXPECT_EQ(getDomainListCount2(1), 43);
  EXPECT_EQ(LookupDomain("host7.example"), 0);
  EXPECT_EQ(LookupDomain("last.example"), 1);
  EXPECT_EQ(LookupDomain("spaced.example"), 1);
  EXPECT_EQ(LookupDomain("www.url.example"), 1);
  EXPECT_EQ(LookupDomain("hosts.example"), 1);
  EXPECT_EQ(LookupDomain("com"), -1);
  EXPECT_EQ(tally.added, 43);
  EXPECT_EQ(tally.alreadyThere, 2);  // host7 (allow list) and host3 again
  EXPECT_EQ(tally.refused, 2 + 2);   // the two pieces of the long line, "com", "not a name"
  ASSERT_EQ(tally.reasons.size(), 4u);
  EXPECT_EQ(tally.reasons[0].rfind("line 45: \"aaaa", 0), 0u) << tally.reasons[0];
  EXPECT_NE(tally.reasons[0].find("is longer than 253 characters"), std::string::npos);
  EXPECT_EQ(tally.reasons[2],
            "line 49: \"com\" is a public suffix alone (it would cover every site below it)");
  EXPECT_EQ(tally.Describe().rfind("added 43, already there 2, refused 4\n  line 45: ", 0), 0u)
      << tally.Describe();
  // Lines 16, 32 and 48 (line 0 is a comment); the count then is the names added so far.
  const std::vector<std::pair<int, int>> want = {{1, 15}, {1, 31}, {1, 42}};
  EXPECT_EQ(events, want);
  EXPECT_TRUE(lockFreeDuringEvents);
}

TEST_F(DomainImportTest, ImportStoresNamesInTheirNormalForm) {
  const std::string path = File("import.txt");
  WriteText(path, "Caps.Example.\nCAPS.example\nport.example:8080\n");
  EXPECT_EQ(LoadDomainsFromFile2(path.c_str(), 1, nullptr), 2);  // the second is the first again
  EXPECT_EQ(LookupDomain("caps.example"), 1);
  EXPECT_EQ(LookupDomain("port.example"), 1);
  const std::string records = ReadFileBytes(ListFile(1));
  ASSERT_EQ(records.size(), 512u + 2 * 64);
  EXPECT_EQ(records.substr(512, 13), std::string("caps.example\0", 13));
  EXPECT_EQ(records.substr(576, 13), std::string("port.example\0", 13));
}

// Between the steps of an import the lock is free, and the administrator may change the list
// being imported into: those changes must survive the import's replacing the list file. The
// change is made at the second progress report, after the import's first step.
TEST_F(DomainImportTest, ChangesDuringAnImportSurviveIt) {
  constexpr int kLines = 1000;  // several steps of the import
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "host" + std::to_string(i) + ".example\n";
  const std::string path = File("import.txt");
  WriteText(path, text);
  const struct {
    const char* what;
    std::function<void()> change;
    bool cleared;  // the change empties the list: only the names imported after it stay
  } cases[] = {
      {"add and delete",
       [] {
         EXPECT_EQ(addDomain("side.example", 1), 1);
         EXPECT_EQ(DeleteDomain("gone.example", 1), 1);
       },
       false},
      {"clear", [] { EXPECT_EQ(ClearDomainList2(1), 1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ClearDomainList2(1), 1);
    ASSERT_EQ(addDomain("kept.example", 1), 1);
    ASSERT_EQ(addDomain("gone.example", 1), 1);
    int events = 0;
    int importedBefore = -1;  // names of the file on the list when the change was made
    const int added = LoadDomainsFromFile2(path.c_str(), 1, [&](int, int32_t) {
      if (++events != 2) return;
      const EngineGuard guard(EngineLock());
      importedBefore = getDomainListCount2(1) - 2;
      c.change();
    });
    EXPECT_EQ(added, kLines);
    ASSERT_GT(importedBefore, 0);
    ASSERT_LT(importedBefore, kLines);
    const std::string firstAfter = "host" + std::to_string(importedBefore) + ".example";
    const std::string lastBefore = "host" + std::to_string(importedBefore - 1) + ".example";
    for (int pass = 0; pass < 2; ++pass) {  // now and at the next start
      SCOPED_TRACE(pass);
      EXPECT_EQ(getDomainListCount2(1), c.cleared ? kLines - importedBefore : 2 + kLines);
      EXPECT_EQ(LookupDomain("kept.example"), c.cleared ? -1 : 1);
      EXPECT_EQ(LookupDomain("gone.example"), -1);
      EXPECT_EQ(LookupDomain("side.example"), c.cleared ? -1 : 1);
      EXPECT_EQ(LookupDomain(lastBefore.c_str()), c.cleared ? -1 : 1);
      EXPECT_EQ(LookupDomain(firstAfter.c_str()), 1);
      EXPECT_EQ(LookupDomain("host999.example"), 1);
      Restart();
    }
  }
}

// The import copies the old file, writes its records and flushes its copy without the lock, while
// other threads change the lists: nothing either side wrote may be lost, now or at the next start.
TEST_F(DomainImportTest, ChangesFromAnotherThreadDuringAnImportSurviveIt) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "host" + std::to_string(i) + ".example\n";
  const std::string path = File("import.txt");
  WriteText(path, text);
  std::string second;
  for (int i = 0; i < 300; ++i) second += "second" + std::to_string(i) + ".example\n";
  const std::string secondPath = File("second.txt");
  WriteText(secondPath, second);
  const struct {
    const char* what;
    std::function<int(int)> change;  // the i-th change; returns the names it adds to list 1
    std::vector<std::pair<const char*, int>> listed;
  } cases[] = {
      {"adds and deletes on the same list",
       [](int i) {
         const std::string name = "side" + std::to_string(i) + ".example";
         const EngineGuard guard(EngineLock());
         EXPECT_EQ(addDomain(name.c_str(), 1), 1);
         if (i % 2 == 0) return 1;
         EXPECT_EQ(DeleteDomain(name.c_str(), 1), 1);
         return 0;
       },
       {{"side0.example", 1}, {"side1.example", -1}}},
      {"clears of the other list",
       [](int i) {
         const EngineGuard guard(EngineLock());
         EXPECT_EQ(addDomain(("allow" + std::to_string(i) + ".example").c_str(), 0), 1);
         EXPECT_EQ(ClearDomainList2(0), 1);
         return 0;
       },
       {{"allow0.example", -1}}},
      {"a second import into the same list",
       [&](int i) { return i == 0 ? LoadDomainsFromFile2(secondPath.c_str(), 1, nullptr) : 0; },
       {{"second0.example", 1}, {"second299.example", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ClearDomainList(), 1);
    std::atomic<bool> importing{true};
    int extra = 0;
    std::thread other([&] {
      for (int i = 0; i == 0 || importing; ++i) {
        extra += c.change(i);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    EXPECT_EQ(LoadDomainsFromFile2(path.c_str(), 1, nullptr), 2000);
    importing = false;
    other.join();
    for (int pass = 0; pass < 2; ++pass) {  // now and at the next start
      EXPECT_EQ(getDomainListCount2(1), 2000 + extra);
      EXPECT_EQ(LookupDomain("host0.example"), 1);
      EXPECT_EQ(LookupDomain("host1999.example"), 1);
      for (const auto& [name, list] : c.listed) EXPECT_EQ(LookupDomain(name), list) << name;
      Restart();
    }
  }
}

TEST_F(DomainImportTest, ImportAndExportFailures) {
  EXPECT_EQ(LoadDomainsFromFile2(nullptr, 1, nullptr), -1);
  EXPECT_EQ(LoadDomainsFromFile2(File("missing.txt").c_str(), 1, nullptr), -2);
  EXPECT_EQ(LoadDomainsFromFile2(Workspace().tempFolder.c_str(), 1, nullptr), -2);  // a folder
  EXPECT_EQ(SaveDomainFile(nullptr, 1), -2);
  EXPECT_EQ(SaveDomainFile(File("no/such/folder.txt").c_str(), 1), -2);
  ::unlink(ListFile(1).c_str());
  const std::string out = File("out.txt");
  EXPECT_EQ(SaveDomainFile(out.c_str(), 1), -1);
  EXPECT_EQ(ReadFileBytes(out), "");  // created, left empty
  EXPECT_EQ(loadDomainsFromFile(1), 1);
}

TEST_F(DomainImportTest, ImportsTheRealAdultList) {
  const std::string list = TestDataPath("domains/adult-domains-10k.txt");
  std::ifstream in(list);
  ASSERT_TRUE(in) << list;
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  const int added = LoadDomainsFromFile2(list.c_str(), 1, nullptr);
  EXPECT_GT(added, lines * 9 / 10);
  EXPECT_EQ(getDomainListCount2(1), added);
  const std::string saved = File("saved.txt");
  ASSERT_EQ(SaveDomainFile(saved.c_str(), 1), 1);
  ClearDomainList2(1);
  EXPECT_EQ(LoadDomainsFromFile2(saved.c_str(), 1, nullptr), added);
}

}  // namespace
}  // namespace qm::test
