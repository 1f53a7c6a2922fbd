// domain_list_test.cpp: list files, the domain map, counts, reporting, import and export.
#include "engine/records/domain_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

class DomainListTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    Start();  // a new database: both lists empty
  }
  std::string ListFile(int action) const { return File("domain_data." + std::to_string(action)); }

  static std::vector<std::pair<std::string, int>> Report() {
    std::vector<std::pair<std::string, int>> got;
    EXPECT_EQ(getDomainList([&](const char* name, int action) { got.emplace_back(name, action); }),
              0);
    return got;
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(DomainListTest, NameSyntax) {
  const std::string name63 = std::string(59, 'a') + ".com";
  const std::string name64 = "a" + name63;
  const struct { std::string name; int valid; } cases[] = {
      {name63, 1}, {name64, 0}, {"Ab-9.example.org", 1}, {"-lead.example", 1},
      {"trail.example.", 1}, {"a", 1}, {"", 0}, {".lead.example", 0}, {"two..dots", 0},
      {"under_score.com", 0}, {"sp ace.com", 0}, {"sla/sh.com", 0}, {"host.com:80", 0},
      {"caf\xc3\xa9.com", 0}, {"trail.com ", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidDomainName(c.name.c_str()), c.valid);
    EXPECT_EQ(addDomain(c.name.c_str(), 1), c.valid);
  }
  EXPECT_EQ(IsValidDomainName(nullptr), 0);
  EXPECT_EQ(addDomain(nullptr, 0), 0);
  EXPECT_EQ(addDomain("fine.com", 2), 0);
  EXPECT_EQ(getDomainListCount2(1), 5);
}

TEST_F(DomainListTest, LookupMatchesWholeNameExactly) {
  ASSERT_EQ(addDomain("example.org", 1), 1);
  ASSERT_EQ(addDomain("Mixed.org", 0), 1);
  EXPECT_EQ(addDomain("example.org", 0), 0);  // a name is on one list at most
  EXPECT_EQ(addDomain("example.org", 1), 0);
  const struct { const char* host; int list; } cases[] = {
      {"example.org", 1}, {"www.example.org", -1}, {"Example.org", -1}, {"example.org.", -1},
      {"example.org:80", -1}, {"Mixed.org", 0}, {"mixed.org", -1}, {"", -1}, {nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    EXPECT_EQ(LookupDomain(c.host), c.list);
  }
  EXPECT_EQ(getDomainListCount(0), 1);
  EXPECT_EQ(getDomainListCount(1), 1);
}

TEST_F(DomainListTest, DeleteMarksRecordAndReAddAppends) {
  ASSERT_EQ(addDomain("a.example", 1), 1);
  ASSERT_EQ(addDomain("b.example", 1), 1);
  EXPECT_EQ(DeleteDomain("a.example", 0), 1);  // the other list: nothing changes
  EXPECT_EQ(LookupDomain("a.example"), 1);
  EXPECT_EQ(getDomainListCount2(1), 2);

  EXPECT_EQ(DeleteDomain("a.example", 1), 1);
  EXPECT_EQ(LookupDomain("a.example"), -1);
  EXPECT_EQ(getDomainListCount2(1), 1);
  EXPECT_EQ(DeleteDomain("a.example", 1), 1);  // already gone: no change
  EXPECT_EQ(getDomainListCount2(1), 1);

  ASSERT_EQ(addDomain("a.example", 1), 1);
  std::string file = ReadFileBytes(ListFile(1));
  ASSERT_EQ(file.size(), 512u + 3 * 64);
  EXPECT_EQ(file.substr(512, 9), std::string("#.example"));  // only the first byte is marked
  EXPECT_EQ(file.substr(512 + 128, 10), std::string("a.example\0", 10));
  EXPECT_EQ(file[0], 0);  // single adds leave liveCount alone

  Restart();
  EXPECT_EQ(LookupDomain("a.example"), 1);
  EXPECT_EQ(LookupDomain("b.example"), 1);
  EXPECT_EQ(getDomainListCount2(1), 2);
  file = ReadFileBytes(ListFile(1));
  EXPECT_EQ(file.size(), 512u + 3 * 64);
  EXPECT_EQ(file.substr(0, 4), std::string("\x02\0\0\0", 4));  // start-up rewrites liveCount
}

TEST_F(DomainListTest, ReportsAtMost128NamesPerListInFileOrder) {
  ASSERT_EQ(addDomain("allowed.example", 0), 1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(addDomain(("n" + std::to_string(i) + ".example").c_str(), 1), 1);
  }
  DeleteDomain("n5.example", 1);
  const auto got = Report();
  ASSERT_EQ(got.size(), 1u + 128);
  EXPECT_EQ(got[0], std::make_pair(std::string("allowed.example"), 0));
  EXPECT_EQ(got[5], std::make_pair(std::string("n4.example"), 1));
  EXPECT_EQ(got[6], std::make_pair(std::string("n6.example"), 1));
  EXPECT_EQ(got.back(), std::make_pair(std::string("n128.example"), 1));
  EXPECT_EQ(getDomainListCount2(1), 199);
}

TEST_F(DomainListTest, ClearOneListKeepsTheOther) {
  ASSERT_EQ(addDomain("keep.example", 0), 1);
  ASSERT_EQ(addDomain("drop.example", 1), 1);
  EXPECT_EQ(ClearDomainList2(1), 1);
  EXPECT_EQ(LookupDomain("keep.example"), 0);
  EXPECT_EQ(LookupDomain("drop.example"), -1);
  EXPECT_EQ(getDomainListCount2(0), 1);
  EXPECT_EQ(getDomainListCount2(1), 0);
  EXPECT_EQ(ReadFileBytes(ListFile(1)), std::string(512, '\0'));
  EXPECT_EQ(ClearDomainList(), 1);
  EXPECT_EQ(LookupDomain("keep.example"), -1);
  EXPECT_TRUE(Report().empty());
}

TEST_F(DomainListTest, SaveClearImportRestoresNamesInOrder) {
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

TEST_F(DomainListTest, ImportSkipsCommentsAndBadLinesAndReportsEvery16thLine) {
  std::string text = "# a comment on line 0\r\n";
  for (int i = 1; i < 40; ++i) {
    text += "host" + std::to_string(i) + ".example" + (i % 2 ? "\r\n" : "\n");
  }
  text += "spaced.example \n\nunder_score.example\nhost3.example\n";  // 4 refused lines
  text += std::string(1500, 'a') + "\n";  // read in pieces, each too long to be a name
  text += "last.example";                // no line end at all
  const std::string path = File("import.txt");
  WriteText(path, text);
  ASSERT_EQ(addDomain("host7.example", 0), 1);  // already on the other list

  std::vector<std::pair<int, int>> events;
  std::atomic<bool> lockFreeDuringEvents{true};
  const int added = LoadDomainsFromFile2(path.c_str(), 1, [&](int action, int32_t count) {
    events.emplace_back(action, count);
    auto other = std::async(std::launch::async, [] {
      const bool got = EngineLock().try_lock();
      if (got) EngineLock().unlock();
      return got;
    });
    if (!other.get()) lockFreeDuringEvents = false;
  });
  EXPECT_EQ(added, 39 - 1 + 1);  // host1..host39 without host7, plus last.example
  EXPECT_EQ(getDomainListCount2(1), 39);
  EXPECT_EQ(LookupDomain("host7.example"), 0);
  EXPECT_EQ(LookupDomain("last.example"), 1);
  EXPECT_EQ(LookupDomain("spaced.example"), -1);
  EXPECT_EQ(LookupDomain("spaced.example "), -1);
  // Lines 16 and 32 (line 0 is a comment); the count then is the names added so far.
  const std::vector<std::pair<int, int>> want = {{1, 15}, {1, 31}};
  EXPECT_EQ(events, want);
  EXPECT_TRUE(lockFreeDuringEvents);
}

// Between the lines of an import the lock is free, and the administrator may change the list
// being imported into: those changes must survive the import's replacing the list file.
TEST_F(DomainListTest, ChangesDuringAnImportSurviveIt) {
  ASSERT_EQ(addDomain("kept.example", 1), 1);
  ASSERT_EQ(addDomain("gone.example", 1), 1);
  std::string text;
  for (int i = 0; i < 64; ++i) text += "host" + std::to_string(i) + ".example\n";
  const std::string path = File("import.txt");
  WriteText(path, text);
  const struct {
    const char* what;
    std::function<void()> change;  // made once, after line 16 (17 names imported)
    std::vector<std::pair<const char*, int>> listed;
    int count;
  } cases[] = {
      {"add and delete",
       [] {
         EXPECT_EQ(addDomain("side.example", 1), 1);
         EXPECT_EQ(DeleteDomain("gone.example", 1), 1);
       },
       {{"kept.example", 1}, {"gone.example", -1}, {"side.example", 1}, {"host0.example", 1},
        {"host63.example", 1}},
       2 + 64 + 1 - 1},
      {"clear", [] { EXPECT_EQ(ClearDomainList2(1), 1); },
       {{"kept.example", -1}, {"host0.example", -1}, {"host31.example", 1},
        {"host63.example", 1}},
       64 - 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ClearDomainList2(1), 1);
    ASSERT_EQ(addDomain("kept.example", 1), 1);
    ASSERT_EQ(addDomain("gone.example", 1), 1);
    int events = 0;  // at lines 0, 16, 32 and 48
    const int added = LoadDomainsFromFile2(path.c_str(), 1, [&](int, int32_t) {
      if (++events != 2) return;
      const EngineGuard guard(EngineLock());
      c.change();
    });
    EXPECT_EQ(added, 64);
    for (int pass = 0; pass < 2; ++pass) {  // now and at the next start
      EXPECT_EQ(getDomainListCount2(1), c.count);
      for (const auto& [name, list] : c.listed) EXPECT_EQ(LookupDomain(name), list) << name;
      Restart();
    }
  }
}

// The import copies the old file, writes its records and flushes its copy without the lock, while
// other threads change the lists: nothing either side wrote may be lost, now or at the next start.
TEST_F(DomainListTest, ChangesFromAnotherThreadDuringAnImportSurviveIt) {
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

TEST_F(DomainListTest, ImportAndExportFailures) {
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

TEST_F(DomainListTest, MissingListFileKeepsNamesInMemoryOnly) {
  ::unlink(ListFile(1).c_str());
  ASSERT_EQ(addDomain("memory.example", 1), 1);
  EXPECT_EQ(LookupDomain("memory.example"), 1);
  EXPECT_EQ(DeleteDomain("memory.example", 1), 1);
  EXPECT_EQ(LookupDomain("memory.example"), -1);
  EXPECT_EQ(getDomainListCount2(1), 0);
  ASSERT_EQ(addDomain("memory.example", 1), 1);
  Restart();
  EXPECT_EQ(LookupDomain("memory.example"), -1);
}

TEST_F(DomainListTest, SameNameInBothFilesKeepsTheAllowEntry) {
  // Only a file edited outside the engine can hold this: the allow list wins the map, both count.
  ASSERT_EQ(addDomain("both.example", 0), 1);
  std::string record("both.example", 12);
  record.resize(64, '\0');
  std::ofstream(ListFile(1), std::ios::binary | std::ios::app) << record;
  RebuildDomainMap();
  EXPECT_EQ(LookupDomain("both.example"), 0);
  EXPECT_EQ(getDomainListCount2(0), 1);
  EXPECT_EQ(getDomainListCount2(1), 1);
  DeleteDomain("both.example", 1);  // marks the block record, leaves the allow entry
  EXPECT_EQ(LookupDomain("both.example"), 0);
  EXPECT_EQ(getDomainListCount2(1), 0);
}

TEST_F(DomainListTest, RecordsThatHoldNoNameAreNoEntryAnywhere) {
  // A list file can carry records no add ever writes: a zero-filled tail left by a crash, or a
  // name edited in by hand. Start-up does not count or map them, so the report, the export and
  // DeleteDomain must not treat them as entries either.
  auto record = [](const std::string& name) {
    std::string r = name;
    r.resize(64, '\0');
    return r;
  };
  WriteText(ListFile(0), std::string(512, '\0') + record("a.example") + record("") +
                             record("bad name") + record("b.example"));
  RebuildDomainMap();
  ASSERT_EQ(getDomainListCount2(0), 2);

  const std::vector<std::pair<std::string, int>> want = {{"a.example", 0}, {"b.example", 0}};
  EXPECT_EQ(Report(), want);
  const std::string saved = File("saved.txt");
  ASSERT_EQ(SaveDomainFile(saved.c_str(), 0), 1);
  EXPECT_EQ(ReadFileBytes(saved), "a.example\r\nb.example\r\n");
  for (const char* name : {"", "bad name"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DeleteDomain(name, 0), 1);
    EXPECT_EQ(getDomainListCount2(0), 2);
  }
}

TEST_F(DomainListTest, DefaultActionIsStoredInTheSettings) {
  EXPECT_EQ(getDefaultAction(), 0);
  setDefaultAction(0x101);
  EXPECT_EQ(getDefaultAction(), 1);
  Restart();
  EXPECT_EQ(getDefaultAction(), 1);
}

TEST_F(DomainListTest, ImportsTheRealAdultList) {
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
