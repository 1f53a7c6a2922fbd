// domain_list_test.cpp: list files, the domain map, counts, reporting, adding and deleting.
#include "engine/records/domain_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/records/domain_import.h"
#include "tests/records/domain_list_fixture.h"

namespace qm::test {
namespace {

TEST_F(DomainListTest, NameSyntax) {
  const std::string name63 = std::string(59, 'a') + ".com";
  const std::string name64 = "a" + name63;
  // `valid`: a record holding the text is an entry; `added`: addDomain takes the text, read as a
  // person means it (a URL's host, a port and blanks dropped, an international name in ASCII).
  const struct {
    std::string name;
    int valid;
    int added;
  } cases[] = {{name63, 1, 1},
               {name64, 1, 1},  // in two records
               {"Ab-9.example.org", 1, 1},
               {"-lead.example", 1, 1},
               {"trail.example.", 1, 1},
               {"a", 1, 1},
               {"under_score.com", 1, 1},
               {"=exact.example", 1, 1},
               {"", 0, 0},
               {"=", 0, 0},
               {".lead.example", 0, 0},
               {"two..dots", 0, 0},
               {"sp ace.com", 0, 0},
               {"host.com:80", 0, 1},
               {"caf\xc3\xa9.com", 0, 1},
               {"trail.com ", 0, 1},
               {"com", 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidDomainName(c.name.c_str()), c.valid);
    EXPECT_EQ(addDomain(c.name.c_str(), 1), c.added);
  }
  EXPECT_EQ(IsValidDomainName(nullptr), 0);
  EXPECT_EQ(addDomain(nullptr, 0), 0);
  EXPECT_EQ(addDomain("fine.com", 2), 0);
  EXPECT_EQ(getDomainListCount2(1), 11);
  EXPECT_EQ(LookupDomain("xn--caf-dma.com"), 1);
}

TEST_F(DomainListTest, LookupCoversNamesBelowAnEntryInTheirNormalForm) {
  // Names are stored and looked up lowercase, without a port and without one trailing dot:
  // "Caps.TEST" once never matched the lowercased name of a request.
  ASSERT_EQ(addDomain("example.org", 1), 1);
  ASSERT_EQ(addDomain("Mixed.ORG.", 0), 1);
  EXPECT_EQ(addDomain("example.org", 0), 0);  // an entry is on one list at most
  EXPECT_EQ(addDomain("EXAMPLE.org:8080", 1), 0);
  const struct {
    const char* host;
    int list;
  } cases[] = {{"example.org", 1},
               {"www.example.org", 1},
               {"a.b.example.org", 1},
               {"badexample.org", -1},
               {"org", -1},
               {"Example.org", 1},
               {"example.org.", 1},
               {"example.org:80", 1},
               {"EXAMPLE.ORG.:443", 1},
               {"example.org..", -1},
               {"Mixed.org", 0},
               {"mixed.org", 0},
               {"", -1},
               {nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    EXPECT_EQ(LookupDomain(c.host), c.list);
  }
  EXPECT_EQ(getDomainListCount(0), 1);
  EXPECT_EQ(getDomainListCount(1), 1);
  // The record on disk is the normal form.
  EXPECT_EQ(ReadFileBytes(ListFile(0)).substr(512, 10), std::string("mixed.org\0", 10));
  EXPECT_EQ(DeleteDomain("MIXED.org", 0), 1);
  EXPECT_EQ(LookupDomain("mixed.org"), -1);
  EXPECT_EQ(getDomainListCount(0), 0);
}

// An exact-only entry matches its name alone; the allow list wins over the block list wherever
// its entry stands, above or at the name; an entry below an allowed name is its own entry.
TEST_F(DomainListTest, ExactEntriesAndTheAllowListWinning) {
  ASSERT_EQ(addDomain("=only.example", 1), 1);
  ASSERT_EQ(addDomain("site.example", 1), 1);
  ASSERT_EQ(addDomain("=site.example", 0), 1);  // the site's own page, not its subdomains
  ASSERT_EQ(addDomain("cdn.site.example", 0), 1);
  ASSERT_EQ(addDomain("free.example", 0), 1);
  ASSERT_EQ(addDomain("ads.free.example", 1), 1);  // the allow entry above still wins
  EXPECT_EQ(addDomain("=only.example", 0), 0);     // the same entry on the other list
  EXPECT_EQ(addDomain("only.example", 0), 1);      // a different entry
  const struct {
    const char* host;
    int list;
    int entryAt;  // where the deciding entry starts; -1 the exact-only entry
  } cases[] = {{"only.example", 0, 0},     {"www.only.example", 0, 4},
               {"site.example", 0, -1},    {"www.site.example", 1, 4},
               {"cdn.site.example", 0, 0}, {"img.cdn.site.example", 0, 4},
               {"ads.free.example", 0, 4}, {"x.ads.free.example", 0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    int entryAt = 99;
    EXPECT_EQ(LookupDomain(c.host, &entryAt), c.list);
    EXPECT_EQ(entryAt, c.entryAt);
  }
  EXPECT_EQ(LookupDomainEntry("=site.example"), 0);
  EXPECT_EQ(LookupDomainEntry("site.example"), 1);
  // Exact entries are kept across a start, and deleted by their own form.
  RebuildDomainMap();
  EXPECT_EQ(LookupDomain("site.example"), 0);
  EXPECT_EQ(DeleteDomain("=site.example", 0), 1);
  EXPECT_EQ(LookupDomain("site.example"), 1);
  EXPECT_EQ(LookupDomain("cdn.site.example"), 0);
}

// Entries up to 253 characters: a long one takes several records, none of which is an entry to a
// reader of single records; it comes back at the next start and is deleted whole; one cut short
// by a write that never finished is no entry, and the record after it still is.
TEST_F(DomainListTest, LongEntriesTakeSeveralRecords) {
  const std::string label(63, 'a');
  const std::string name253 = label + "." + label + "." + label + "." + std::string(61, 'b');
  const std::string name125 = std::string(62, 'c') + "." + std::string(62, 'd');
  ASSERT_EQ(addDomain(name253.c_str(), 1), 1);
  ASSERT_EQ(addDomain(("=" + name125).c_str(), 0), 1);  // 126 characters: a "+" record ends it
  ASSERT_EQ(addDomain("short.example", 1), 1);
  const std::string block = ReadFileBytes(ListFile(1));
  ASSERT_EQ(block.size(), 512u + 5 * 64 + 64);
  EXPECT_EQ(block[512], '>');
  EXPECT_EQ(ReadFileBytes(ListFile(0)).size(), 512u + 3 * 64);
  for (size_t at = 512; at < block.size() - 64; at += 64) {
    DomainRecord record;
    std::memcpy(record, block.data() + at, sizeof record);
    const char* name = nullptr;
    EXPECT_FALSE(LiveName(record, &name)) << at;
  }
  for (int pass = 0; pass < 2; ++pass) {  // now and at the next start
    SCOPED_TRACE(pass);
    EXPECT_EQ(LookupDomain(name253.c_str()), 1);
    EXPECT_EQ(LookupDomain(name125.c_str()), 0);
    EXPECT_EQ(LookupDomain(("www." + name125).c_str()), -1);  // exact-only
    EXPECT_EQ(getDomainListCount2(1), 2);
    EXPECT_EQ(Report(), (std::vector<std::pair<std::string, int>>{
                            {"=" + name125, 0}, {name253, 1}, {"short.example", 1}}));
    RebuildDomainMap();
  }
  EXPECT_EQ(DeleteDomain(name253.c_str(), 1), 1);
  EXPECT_EQ(LookupDomain(name253.c_str()), -1);
  // A long entry cut short, then a whole record.
  {
    std::ofstream out(ListFile(1), std::ios::binary | std::ios::app);
    std::string cut(128, '\0');
    cut[0] = '>';
    cut.replace(1, 63, std::string(63, 'x'));
    cut[64] = '+';
    cut.replace(65, 63, std::string(63, 'y'));
    std::string after("after.example");
    after.resize(64, '\0');
    out << cut << after;
  }
  RebuildDomainMap();
  EXPECT_EQ(LookupDomain(name253.c_str()), -1);
  EXPECT_EQ(LookupDomain("after.example"), 1);
  EXPECT_EQ(getDomainListCount2(1), 2);
}

// What a person typed comes back as the entry stored, or why it was refused, in words.
TEST_F(DomainListTest, AddListEntrySaysWhatWasStored) {
  const struct {
    const char* text;
    int action;
    int result;
    const char* stored;
    const char* words;
  } cases[] = {
      {"https://www.Example.COM/path", 1, kListEntryAdded, "www.example.com",
       "added www.example.com to the block list"},
      {"www.example.com", 1, kListEntryOnThisList, "www.example.com",
       "www.example.com is already on the block list"},
      {"http://www.example.com:8080/", 0, kListEntryOnOtherList, "www.example.com",
       "www.example.com is already on the block list; delete it there first"},
      {"=b\xc3\xbc"
       "cher.example",
       0, kListEntryAdded, "=xn--bcher-kva.example",
       "added =xn--bcher-kva.example to the allow list"},
      {"com", 1, kListEntryRefused, "",
       "refused: \"com\" is a public suffix alone (it would cover every site below it)"},
      {"not a name", 1, kListEntryRefused, "",
       "refused: \"not a name\" is not a host name (spaces inside, or no host in it)"},
      {"fine.example", 3, kListEntryBadList, "", "refused: the list is 0 (allow) or 1 (block)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ListEntryOutcome outcome = AddListEntry(c.text, c.action);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.stored, c.stored);
    EXPECT_EQ(DescribeListEntryOutcome(outcome, c.action, c.text), c.words);
  }
  EXPECT_EQ(LookupDomain("www.example.com"), 1);
  EXPECT_EQ(LookupDomain("xn--bcher-kva.example"), 0);
}

TEST_F(DomainListTest, ListFileWithCapitalsIsReadInTheNormalForm) {
  // A list file written before names were normalized, or by hand.
  auto record = [](const std::string& name) {
    std::string r = name;
    r.resize(64, '\0');
    return r;
  };
  WriteText(ListFile(1), std::string(512, '\0') + record("Caps.TEST") + record("dot.test."));
  RebuildDomainMap();
  EXPECT_EQ(LookupDomain("caps.test"), 1);
  EXPECT_EQ(LookupDomain("dot.test"), 1);
  EXPECT_EQ(DeleteDomain("caps.test", 1), 1);  // the record with capitals is the one marked
  RebuildDomainMap();
  EXPECT_EQ(LookupDomain("caps.test"), -1);
  EXPECT_EQ(getDomainListCount2(1), 1);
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

}  // namespace
}  // namespace qm::test
